/*
 * Decides which clipboard targets are worth saving, in what order, and when a missing one makes
 * the whole save fail. save_order turns the names an owner offers into a fetch list with text
 * first and at most one image format. save_targets walks such a list with the caller's `fetch`,
 * within a deadline and a byte budget. The name tests serve both steps.
 */
#include "voxtera/paste/rules.hpp"

#include "voxtera/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace voxtera::paste {

namespace {

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(s[i]) != lower(prefix[i])) return false;
    }
    return true;
}

}  // namespace

// These names ask the owner for information or for an action instead of content; requesting
// DELETE, for example, asks it to delete the selection. An empty name is refused as well.
bool is_transfer_meta(std::string_view name) {
    constexpr std::string_view meta[] = {"TARGETS",          "TIMESTAMP",       "MULTIPLE",    "DELETE",
                                         "INSERT_SELECTION", "INSERT_PROPERTY", "SAVE_TARGETS"};
    return name.empty() || std::find(std::begin(meta), std::end(meta), name) != std::end(meta);
}

bool is_text_alias(std::string_view name) {
    return name == kUtf8Target || name == kLatin1Target || name == kTextTarget || name == "COMPOUND_TEXT" ||
           name == "text/plain" || starts_with_nocase(name, "text/plain;charset=");
}

bool is_image_format(std::string_view name) {
    return name.starts_with("image/") || name == "application/ico" || name == "text/ico" ||
           name == "application/x-qt-image";
}

std::vector<std::string> save_order(const std::vector<std::string>& offered) {
    // An owner may offer tens of thousands of names: each is looked up once, in a set.
    std::vector<std::string> order;
    // The views point at the strings in `offered`, which must stay unchanged while the set is in
    // use.
    std::unordered_set<std::string_view> added;
    added.reserve(offered.size());
    auto add = [&](const std::string& n) {
        if (is_transfer_meta(n)) return;
        if (added.insert(n).second) order.push_back(n);
    };
    for (std::string_view t : {kUtf8Target, kMimeUtf8Target, kLatin1Target, kTextTarget}) {
        for (const auto& n : offered) {
            if (n == t) add(n);
        }
    }
    for (const auto& n : offered) {
        if (is_text_alias(n)) add(n);
    }
    const std::string* image = nullptr;
    // PNG wins wherever it stands, otherwise the first image format does: from image/bmp,
    // image/png, image/jpeg the choice moves from bmp to png and stays there. The last loop leaves
    // the other image formats out.
    for (const auto& n : offered) {
        if (n == "image/png") image = &n;
        if (!image && is_image_format(n)) image = &n;
    }
    if (image) add(*image);
    for (const auto& n : offered) {
        if (!is_image_format(n)) add(n);
    }
    return order;
}

expected<std::vector<ClipboardTarget>, std::string> save_targets(const std::vector<std::string>& order,
                                                                 std::chrono::steady_clock::time_point deadline,
                                                                 std::chrono::milliseconds save_deadline,
                                                                 std::size_t max_bytes, const FetchTarget& fetch) {
    using Clock = std::chrono::steady_clock;
    std::vector<ClipboardTarget> out;
    std::size_t total = 0, skipped = 0;
    bool have_text = false;
    FetchFailure why = FetchFailure::Nothing;
    for (const auto& name : order) {
        // Once the deadline has passed, nothing more is fetched. The byte limit handed down is
        // what remains: with 100 allowed and 70 saved it is 30, and std::min keeps the subtraction
        // from wrapping below zero.
        auto r = Clock::now() >= deadline
                     ? expected<ClipboardTarget, std::string>(unexpected(std::string("out of time")))
                     : fetch(name, deadline, max_bytes - std::min(max_bytes, total), why);
        // Lost is kept even past the deadline, because it ends the save whatever the target is.
        if (!r && Clock::now() >= deadline && why != FetchFailure::Lost) why = FetchFailure::TimedOut;
        if (r) {
            total += r.value().data.size();
            have_text = have_text || is_text_alias(name);
            out.push_back(std::move(r.value()));
            continue;
        }
        if (why == FetchFailure::Lost) return unexpected(r.error());
        const bool lost_content = why == FetchFailure::TimedOut || why == FetchFailure::TooLarge;
        // Content that came too late or was too large fails the save, with one exception: another
        // spelling of text when some text is already saved. Failures of other kinds, such as an
        // owner refusing a target, are logged and skipped.
        if (lost_content && !(have_text && is_text_alias(name))) {
            // The owner is delivering content we cannot keep: better no paste than losing it.
            if (why == FetchFailure::TooLarge) {
                return unexpected(fmt::format("{} is larger than {}", name, size_text(max_bytes)));
            }
            return unexpected(
                fmt::format("the clipboard owner did not deliver {} within {}", name, duration_text(save_deadline)));
        }
        skipped += 1;
        log::line("[paste] Clipboard target {} not saved: {}", name, r.error());
    }
    if (skipped > 0) log::line("[paste] Saved {} of {} clipboard targets", out.size(), order.size());
    return out;
}

// Whole seconds are shortened: 2000 ms reads "2 s", while 1500 ms stays "1500 ms".
std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
    return fmt::format("{} ms", d.count());
}

// Only exact multiples are shortened: 3145728 reads "3 MiB", one byte more reads "3145729 bytes".
std::string size_text(std::size_t bytes) {
    if (bytes > 0 && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
    return fmt::format("{} bytes", bytes);
}

}  // namespace voxtera::paste
