/*
 * Exercises a result type that holds either a value or an error, over int, void, string and
 * move-only contents. Two small helpers produce both outcomes, and the tests read them back
 * through the truth test, the accessors and the fallback. Success is returned as a plain value,
 * while an error has to be wrapped first. Compile-time assertions pin down which of these
 * conversions are implicit.
 */
#include "voxtera/expected.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using voxtera::expected;
using voxtera::unexpected;

struct Failure {
    int code;
    std::string text;
};

// For '7' the result is '7' - '0' = 7, converted to the value side; for 'x' the message ends in
// the offending character.
expected<int, Failure> parse_digit(char c) {
    if (c < '0' || c > '9') return unexpected(Failure{1, std::string("not a digit: ") + c});
    return c - '0';
}

expected<void, std::string> check(bool good) {
    if (!good) return unexpected(std::string("bad"));
    // With no value to carry, empty braces mean success.
    return {};
}

TEST(Expected, ValueAndErrorSides) {
    struct Case {
        char input;
        bool has_value;
        int value;
        std::string error;
    };
    // The value column is what value_or(-1) must give, so the failing row holds the fallback -1.
    const Case cases[] = {
        {'7', true, 7, ""},
        {'0', true, 0, ""},
        {'x', false, -1, "not a digit: x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = parse_digit(c.input);
        EXPECT_EQ(r.has_value(), c.has_value);
        EXPECT_EQ(static_cast<bool>(r), c.has_value);
        EXPECT_EQ(r.value_or(-1), c.value);
        if (c.has_value) {
            EXPECT_EQ(*r, c.value);
            EXPECT_EQ(r.value(), c.value);
        } else {
            EXPECT_EQ(r.error().code, 1);
            EXPECT_EQ(r.error().text, c.error);
        }
    }
}

TEST(Expected, VoidIsTrueOnSuccessOnly) {
    EXPECT_TRUE(check(true));
    EXPECT_TRUE(check(true).has_value());
    auto bad = check(false);
    EXPECT_FALSE(bad);
    EXPECT_EQ(bad.error(), "bad");
}

TEST(Expected, SameValueAndErrorTypeStayApart) {
    // Both sides are strings here, so only the wrapper decides which side is filled.
    expected<std::string, std::string> ok = std::string("text");
    expected<std::string, std::string> failed = unexpected(std::string("why"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "text");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "why");
    EXPECT_EQ(failed.value_or("fallback"), "fallback");
}

TEST(Expected, MoveOnlyValueAndError) {
    expected<std::unique_ptr<int>, std::unique_ptr<std::string>> held = std::make_unique<int>(5);
    ASSERT_TRUE(held);
    // A unique_ptr can't be copied, so the result must be an rvalue for its content to be moved
    // out.
    std::unique_ptr<int> taken = std::move(held).value();
    EXPECT_EQ(*taken, 5);

    expected<std::unique_ptr<int>, std::unique_ptr<std::string>> failed =
        unexpected(std::make_unique<std::string>("gone"));
    ASSERT_FALSE(failed);
    std::unique_ptr<std::string> why = std::move(failed).error();
    EXPECT_EQ(*why, "gone");

    expected<std::vector<int>, std::string> list = std::vector<int>{1, 2};
    EXPECT_EQ(list->size(), 2u);
}

TEST(Expected, ErrorTypeAloneDoesNotConvert) {
    // Checked at compile time: a bare error doesn't convert, so returning one without the wrapper
    // fails to build instead of passing for a value.
    static_assert(!std::is_convertible_v<Failure, expected<int, Failure>>);
    static_assert(!std::is_convertible_v<std::string, expected<void, std::string>>);
    static_assert(std::is_convertible_v<unexpected<const char*>, expected<int, std::string>>);
    expected<int, std::string> from_literal = unexpected("literal");
    EXPECT_EQ(from_literal.error(), "literal");
}

}  // namespace
