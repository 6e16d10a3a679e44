/*
 * Pins the exact text produced by the formatting helpers for floats, quoted strings, optionals,
 * durations and filled templates, and by the UTF-8 repair and trimming functions. Tables of input
 * and expected output drive the larger groups, and single tests cover the rest. Cases cluster
 * around the points where the output changes form, such as the switch to an exponent or to another
 * time unit. Comparisons are exact, so even a changed trailing zero fails.
 */
#include "support/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

using namespace zelvara_support;

// Both forms are checked from one value: plain writes 1.0 as "1", while debug keeps a decimal
// point or an exponent, giving "1.0" or "1e16".
struct FloatCase {
  double value;
  const char* plain;
  const char* debug;
};

class FloatText : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatText, PlainAndDiagnosticForms) {
  const auto& c = GetParam();
  EXPECT_EQ(format_float(c.value), c.plain);
  EXPECT_EQ(format_float_debug(c.value), c.debug);
}

// The neighbouring values fix where the debug form switches: 0.0001 stays decimal but 5e-5 gets an
// exponent, and 9999999999999998.0 stays decimal but 1e16 does not. The plain form spells out
// every finite value here in full.
INSTANTIATE_TEST_SUITE_P(
    Table, FloatText,
    ::testing::Values(FloatCase{1.0, "1", "1.0"}, FloatCase{-0.25, "-0.25", "-0.25"}, FloatCase{0.0, "0", "0.0"},
                      FloatCase{-0.0, "-0", "-0.0"}, FloatCase{0.1, "0.1", "0.1"}, FloatCase{3.0, "3", "3.0"},
                      FloatCase{5e-5, "0.00005", "5e-5"}, FloatCase{0.0001, "0.0001", "0.0001"},
                      FloatCase{1e16, "10000000000000000", "1e16"}, FloatCase{1.5e16, "15000000000000000", "1.5e16"},
                      FloatCase{9999999999999998.0, "9999999999999998", "9999999999999998.0"},
                      FloatCase{1.5e-7, "0.00000015", "1.5e-7"}, FloatCase{123.456, "123.456", "123.456"},
                      FloatCase{1e20, "100000000000000000000", "1e20"}, FloatCase{-2e-5, "-0.00002", "-2e-5"},
                      FloatCase{std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
                      FloatCase{std::numeric_limits<double>::infinity(), "inf", "inf"},
                      FloatCase{-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
                      FloatCase{0.30000000000000004, "0.30000000000000004", "0.30000000000000004"}));

TEST(FloatText, SubnormalKeepsEveryDigit) {
  // 5e-324 is the smallest positive double. Its digit sits at the 324th decimal place, hence 323
  // zeros before it.
  EXPECT_EQ(format_float(5e-324), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(format_float_debug(5e-324), "5e-324");
}

TEST(Quote, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(quote("run1"), "\"run1\"");
  EXPECT_EQ(quote("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
  EXPECT_EQ(quote(std::string("x\x01", 2)), "\"x\\u{1}\"");
  // The explicit length keeps the NUL inside the string, since construction from the bare literal
  // would stop at it.
  EXPECT_EQ(quote(std::string("a\0b\x7f", 4)), "\"a\\0b\\u{7f}\"");
  // C1 controls (U+0080 to U+009F) are escaped; the characters around them are not.
  EXPECT_EQ(quote("\u0080x\u009f"), "\"\\u{80}x\\u{9f}\"");
  EXPECT_EQ(quote("\u00a0\u00e9\u2028"), "\"\u00a0\u00e9\u2028\"");
  // Bytes that are not UTF-8 pass through as they are.
  EXPECT_EQ(quote("\xc2"), "\"\xc2\"");
  // C2 opens a two-byte sequence, but 41 can't continue it, so both bytes stay as they are. The
  // expected literal is split because a \x escape would otherwise swallow the A as another hex
  // digit.
  EXPECT_EQ(quote("\xc2\x41"), "\"\xc2" "A\"");
}

TEST(Optional, SomeAndNone) {
  EXPECT_EQ(format_optional(std::optional<double>{2.5}, format_float), "Some(2.5)");
  EXPECT_EQ(format_optional(std::optional<double>{}, format_float), "None");
}

struct DurationCase {
  long long ns;
  const char* text;
};
class DurationText : public ::testing::TestWithParam<DurationCase> {};
TEST_P(DurationText, LargestUnit) { EXPECT_EQ(format_duration(std::chrono::nanoseconds(GetParam().ns)), GetParam().text); }
// The unit chosen is the largest that leaves a value of at least 1, so 800,000 ns is 800µs and not
// 0.8ms, and zero falls back to ns. Fractions keep all their digits, down to the single nanosecond
// in 1.000000001s, but no trailing zeros.
INSTANTIATE_TEST_SUITE_P(Table, DurationText,
                         ::testing::Values(DurationCase{2'500'000'000, "2.5s"}, DurationCase{2'000'000'000, "2s"},
                                           DurationCase{12'500'000, "12.5ms"}, DurationCase{800'000, "800µs"},
                                           DurationCase{50, "50ns"}, DurationCase{0, "0ns"},
                                           DurationCase{1'000'000'001, "1.000000001s"}, DurationCase{1'500, "1.5µs"}));

TEST(Fill, ReplacesPlaceholdersInOrder) {
  EXPECT_EQ(fill("qubit index {} out of range for circuit with {} qubits", std::uint64_t{5}, std::uint64_t{2}),
            "qubit index 5 out of range for circuit with 2 qubits");
  EXPECT_EQ(fill("a {} b", std::string("x")), "a x b");
}

TEST(FloatBits, UpperCaseBitPattern) {
  // 1.0 has sign 0, a biased exponent of 1023, which is 3FF, and a zero fraction.
  EXPECT_EQ(format_float_bits(1.0), "0x3FF0000000000000");
  EXPECT_EQ(format_float_bits(1.5707963267948966), "0x3FF921FB54442D18");
  // Only the sign bit separates -0.0 from 0.0. The two compare equal as doubles, so the bit text
  // is what tells them apart.
  EXPECT_EQ(format_float_bits(-0.0), "0x8000000000000000");
  EXPECT_EQ(format_float_bits(0.0), "0x0000000000000000");
  EXPECT_EQ(format_float_bits(-0.5), "0xBFE0000000000000");
  EXPECT_EQ(format_float_bits(5e-324), "0x0000000000000001");
}

struct LossyCase {
  std::string bytes;
  std::string text;
  friend void PrintTo(const LossyCase& c, std::ostream* os) {
    // Reading the bytes as unsigned keeps values above 7F from being sign-extended, so each prints
    // as two digits and fits the buffer with its terminator.
    for (unsigned char b : c.bytes) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02X", b);
      *os << hex;
    }
  }
};
class Utf8Lossy : public ::testing::TestWithParam<LossyCase> {};
TEST_P(Utf8Lossy, ReplacesEachMaximalInvalidSequence) { EXPECT_EQ(utf8_lossy(GetParam().bytes), GetParam().text); }
// A valid prefix cut short, like F0 9F 98, becomes one U+FFFD. F4 90 would lie beyond U+10FFFF, so
// no valid prefix extends past F4 and the four bytes give four replacements.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Lossy,
    ::testing::Values(LossyCase{"plain", "plain"}, LossyCase{"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "é€😀"},
                      LossyCase{"a\xFF" "b", "a\uFFFDb"},
                      // a truncated three-byte sequence is one replacement, not two
                      LossyCase{"\xE2\x82" "x", "\uFFFDx"},
                      // overlong and surrogate forms: every byte is its own replacement
                      LossyCase{"\xC0\xAF", "\uFFFD\uFFFD"}, LossyCase{"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
                      LossyCase{"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
                      LossyCase{"end\xF0\x9F\x98", "end\uFFFD"}, LossyCase{std::string("\0z", 2), std::string("\0z", 2)}));

TEST(TrimWhitespace, StripsUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_whitespace("  error: bad\n"), "error: bad");
  EXPECT_EQ(trim_whitespace(" \t\r\n\v\f"), "");
  // White space is stripped at the ends only, so the space between x and y survives. The
  // characters removed here take two or three bytes each in UTF-8.
  EXPECT_EQ(trim_whitespace("\u00A0\u3000x y\u2028"), "x y");
  // é is the bytes C3 A9, and trimming must leave both in place while removing the space after
  // them.
  EXPECT_EQ(trim_whitespace("é "), "é");
  EXPECT_EQ(trim_whitespace(""), "");
}
