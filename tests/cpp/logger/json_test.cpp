/*
 * Pins the exact bytes produced by the JSON string encoder and by the object writer built for log
 * lines. Strings are compared with their surrounding quotes, and objects as the finished text.
 */
#include "logger/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using zelvara_logger::append_json_string;
using zelvara_logger::JsonObjectWriter;

std::string encoded(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

struct EscapeCase {
  std::string input;
  std::string expected;
};

class JsonEscape : public testing::TestWithParam<EscapeCase> {};

TEST_P(JsonEscape, WritesExactlyTheRequiredEscapes) {
  EXPECT_EQ(encoded(GetParam().input), GetParam().expected);
}

// The control character case passes a length because a NUL would end the literal early. "\xFF" "b"
// is split since the hex escape would otherwise swallow the b. Each malformed sequence here, from
// one to four bytes long, becomes a single U+FFFD, written EF BF BD.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonEscape,
    testing::Values(EscapeCase{"go", "\"go\""}, EscapeCase{"", "\"\""},
                    EscapeCase{"a\"b\\c\td\ne", R"("a\"b\\c\td\ne")"},
                    EscapeCase{"\b\f\r", R"("\b\f\r")"},
                    EscapeCase{std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
                    // Solidus, DEL and non-ASCII text are left alone.
                    EscapeCase{"a/b\x7f", "\"a/b\x7f\""}, EscapeCase{"800\xC2\xB5s \xE2\x80\x94 \xF0\x9F\x98\x80", "\"800\xC2\xB5s \xE2\x80\x94 \xF0\x9F\x98\x80\""},
                    // Bytes that are not UTF-8 would make the line unreadable: replaced.
                    EscapeCase{"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
                    EscapeCase{"\xE2\x82", "\"\xEF\xBF\xBD\""},            // cut short at the end
                    EscapeCase{"\xC0\xAFx", "\"\xEF\xBF\xBDx\""},          // overlong form
                    EscapeCase{"\xED\xA0\x80", "\"\xEF\xBF\xBD\""},        // a surrogate
                    EscapeCase{"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\""}));  // above U+10FFFF

TEST(JsonObject, MembersInOrderWithoutWhitespace) {
  EXPECT_EQ(JsonObjectWriter().finish(), "{}");
  JsonObjectWriter object;
  // Keys go through the same escaping as values, which the newline in the last key shows.
  object.member("level", "INFO").member("message", "a \"b\"").member("k\n", "");
  // Finishing is done on an rvalue, so a named writer has to be moved and is not used afterwards.
  EXPECT_EQ(std::move(object).finish(), R"({"level":"INFO","message":"a \"b\"","k\n":""})");
}

}  // namespace
