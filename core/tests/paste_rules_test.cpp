// The clipboard rules every window system's service follows: what is saved in which order, when a
// save gives up, and what the keeper process is handed.

#include "voxtera/paste/keeper.hpp"
#include "voxtera/paste/rules.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

using namespace voxtera::paste;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The offer's own order does not decide among text names: in the first case STRING and TEXT are
// offered before UTF8_STRING but come out after it. Names that are about the selection and not its
// content, such as TIMESTAMP and TARGETS, are dropped. Once one picture format is chosen the
// others go too, so image/bmp and application/ico give way to image/png.
TEST(ClipboardRules, SaveOrderPutsTextFirstAndOnePicture) {
    struct Case {
        std::string name;
        std::vector<std::string> offered;
        std::vector<std::string> order;
    };
    // In the second case image/jpeg is kept because no PNG is offered, and TEXT goes before
    // text/plain although it is offered last. The third case shows that letter case is ignored for
    // the ranking but kept in the result. An empty name is dropped, and a repeated one is kept
    // once.
    const Case cases[] = {
        {"GTK text and picture on X11",
         {"TIMESTAMP", "TARGETS", "MULTIPLE", "SAVE_TARGETS", "image/bmp", "text/html", "image/png", "STRING", "TEXT",
          "UTF8_STRING", "text/plain", "application/ico"},
         {"UTF8_STRING", "STRING", "TEXT", "text/plain", "image/png", "text/html"}},
        {"Wayland MIME types",
         {"text/html", "text/plain;charset=utf-8", "image/jpeg", "text/plain", "TEXT"},
         {"text/plain;charset=utf-8", "TEXT", "text/plain", "image/jpeg", "text/html"}},
        {"charset in upper case is text",
         {"x-custom", "TEXT/PLAIN;CHARSET=UTF-8"},
         {"TEXT/PLAIN;CHARSET=UTF-8", "x-custom"}},
        {"repeats and empty names", {"text/html", "", "text/html", "UTF8_STRING"}, {"UTF8_STRING", "text/html"}},
        {"nothing offered", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(save_order(c.offered), c.order);
    }
}

// An owner that offers 60,000 names (some twice): every name once, in the order above, without a
// pass over the list for each name (which took seconds before the paste could start).
TEST(ClipboardRules, SaveOrderOfAHugeOfferHasEveryNameOnce) {
    std::vector<std::string> offered;
    for (int i = 0; i < 60'000; ++i) offered.push_back("application/x-vendor-" + std::to_string(i));
    // These repeat the first thousand names, so the 61,002 names offered must shrink to 60,002.
    for (int i = 0; i < 1'000; ++i) offered.push_back("application/x-vendor-" + std::to_string(i));
    offered.push_back("image/png");
    offered.push_back("text/plain");
    const auto order = save_order(offered);
    // Ends the test on a wrong size, since the indexing below could read outside a shorter vector.
    ASSERT_EQ(order.size(), 60'002u);
    EXPECT_EQ(order[0], "text/plain");
    EXPECT_EQ(order[1], "image/png");
    // Names with no rank of their own follow in the order of the offer, which is why number 0
    // comes right after the picture and 59999 is last.
    EXPECT_EQ(order[2], "application/x-vendor-0");
    EXPECT_EQ(order.back(), "application/x-vendor-59999");
}

TEST(ClipboardRules, SaveGivesUpOnlyWhenContentWouldBeLost) {
    // What the fake owner does per target: deliver `bytes` of data, or fail.
    struct Answer {
        std::size_t bytes = 0;
        FetchFailure failure = FetchFailure::Nothing;
    };
    struct Case {
        std::string name;
        // Read with at(), which throws for a name it does not hold, so each target that gets asked
        // for needs an entry here.
        std::map<std::string, Answer> owner;
        std::vector<std::string> order;
        std::size_t max_bytes;
        std::variant<std::vector<std::string>, std::string> result;  // the names saved, or the error
    };
    // The same failure can have two outcomes: a late STRING is skipped because UTF8_STRING already
    // carried the text, but a late UTF8_STRING with no text saved yet ends the save. In the
    // picture case the fake reports TooLarge because the table says so, without comparing 2000
    // bytes with the cap; the cap is 1 MiB to give the message a round figure.
    const Case cases[] = {
        {"everything fits",
         {{"UTF8_STRING", {5}}, {"image/png", {100}}, {"text/html", {10}}},
         {"UTF8_STRING", "image/png", "text/html"},
         1000,
         std::vector<std::string>{"UTF8_STRING", "image/png", "text/html"}},
        {"a refused target is left out",
         {{"UTF8_STRING", {5}}, {"text/html", {0, FetchFailure::Refused}}},
         {"UTF8_STRING", "text/html"},
         1000,
         std::vector<std::string>{"UTF8_STRING"}},
        {"the picture over the cap fails the save",
         {{"UTF8_STRING", {5}}, {"image/png", {2000, FetchFailure::TooLarge}}},
         {"UTF8_STRING", "image/png"},
         1u << 20,
         std::string("image/png is larger than 1 MiB")},
        {"a second text name too slow is left out once the text is saved",
         {{"UTF8_STRING", {5}}, {"STRING", {0, FetchFailure::TimedOut}}, {"text/html", {3}}},
         {"UTF8_STRING", "STRING", "text/html"},
         1000,
         std::vector<std::string>{"UTF8_STRING", "text/html"}},
        {"the first text too slow fails the save",
         {{"UTF8_STRING", {0, FetchFailure::TimedOut}}},
         {"UTF8_STRING"},
         1000,
         std::string("the clipboard owner did not deliver UTF8_STRING within 8 s")},
        {"a lost connection fails the save",
         {{"UTF8_STRING", {5}}, {"text/html", {0, FetchFailure::Lost}}},
         {"UTF8_STRING", "text/html"},
         1000,
         std::string("gone")},
        {"a broken transfer is left out",
         {{"text/html", {0, FetchFailure::Broken}}, {"image/png", {4}}},
         {"image/png", "text/html"},
         1000,
         std::vector<std::string>{"image/png"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::size_t> caps;  // the cap each fetch was given
        auto fetch = [&](const std::string& name, Clock::time_point, std::size_t max_bytes,
                         FetchFailure& why) -> voxtera::expected<ClipboardTarget, std::string> {
            caps.push_back(max_bytes);
            const Answer a = c.owner.at(name);
            // Set before any return, because save_targets judges a failed fetch by this reason.
            // The text "no" turns up in none of the expected results, while the "gone" of a lost
            // connection is passed on unchanged.
            why = a.failure;
            if (a.failure == FetchFailure::Lost) return voxtera::unexpected(std::string("gone"));
            if (a.failure != FetchFailure::Nothing) return voxtera::unexpected(std::string("no"));
            return ClipboardTarget{name, name, 8, std::string(a.bytes, 'x')};
        };
        // The limit is passed twice: the time point says when to stop, here too far off to matter,
        // and kSaveDeadline supplies the "8 s" of the timeout message.
        auto r = save_targets(c.order, Clock::now() + 60s, kSaveDeadline, c.max_bytes, fetch);
        if (auto* names = std::get_if<std::vector<std::string>>(&c.result)) {
            ASSERT_TRUE(r) << r.error();
            std::vector<std::string> saved;
            for (const auto& t : r.value()) saved.push_back(t.name);
            EXPECT_EQ(saved, *names);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), std::get<std::string>(c.result));
        }
        // The cap is for the whole content: each target gets what the targets saved before it left.
        std::size_t used = 0;
        // A save that gives up leaves fewer caps than names, so the loop runs over the caps;
        // fetches follow `order`, which lets one index serve both. With everything delivered the
        // caps are 1000, 995 and 895. When STRING is late they are 1000, 995 and 995, as a failed
        // fetch uses nothing up.
        for (std::size_t i = 0; i < caps.size(); ++i) {
            EXPECT_EQ(caps[i], c.max_bytes - used) << c.order[i];
            if (c.owner.at(c.order[i]).failure == FetchFailure::Nothing) used += c.owner.at(c.order[i]).bytes;
        }
    }
}

// This fetch would succeed if called, so the error can come only from the deadline check made
// before the first fetch. The message names the 250 ms passed in, not the time by which the
// deadline was missed.
TEST(ClipboardRules, PastTheDeadlineNothingMoreIsAsked) {
    int asked = 0;
    auto fetch = [&](const std::string&, Clock::time_point, std::size_t,
                     FetchFailure&) -> voxtera::expected<ClipboardTarget, std::string> {
        ++asked;
        return ClipboardTarget{};
    };
    auto r = save_targets({"UTF8_STRING"}, Clock::now() - 1ms, 250ms, 1000, fetch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the clipboard owner did not deliver UTF8_STRING within 250 ms");
    EXPECT_EQ(asked, 0);
}

TEST(ClipboardKeeperStream, RoundTripsEveryByte) {
    // The length is given because the data holds zero bytes: built from the literal alone, the
    // string would end after the first 8 bytes.
    const std::string binary("\x89PNG\r\n\x1a\n\0\0\xff", 11);
    const KeptClipboard cases[] = {
        {KeptClipboard::System::X11,
         0x2a00001,
         {{"UTF8_STRING", "UTF8_STRING", 8, "março"}, {"image/png", "image/png", 8, binary}}},
        {KeptClipboard::System::Wayland, 0, {{"text/plain;charset=utf-8", "text/plain;charset=utf-8", 8, ""}}},
    };
    for (const auto& kept : cases) {
        const std::string bytes = encode_kept(kept);
        EXPECT_EQ(decode_kept(bytes), kept);
        // Anything short of the whole stream is refused.
        for (std::size_t cut : {std::size_t{0}, std::size_t{5}, bytes.size() / 2, bytes.size() - 1}) {
            EXPECT_EQ(decode_kept(bytes.substr(0, cut)), std::nullopt) << cut;
        }
        // Trailing bytes are refused as well, so a stream must have exactly the length its content
        // calls for.
        EXPECT_EQ(decode_kept(bytes + "x"), std::nullopt);
    }
    // Nothing to keep, or an X11 content with no owner to take it from.
    EXPECT_EQ(decode_kept(encode_kept({KeptClipboard::System::Wayland, 0, {}})), std::nullopt);
    // An owner of 0 is refused for X11 alone; the Wayland case above has the same 0 and decodes.
    EXPECT_EQ(decode_kept(encode_kept({KeptClipboard::System::X11, 0, {{"STRING", "STRING", 8, "a"}}})), std::nullopt);
}
