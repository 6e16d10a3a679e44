/*
 * Pins the OpenQASM 2 lexer: how text is cut into tokens, which line each token gets, and how bad
 * input is reported. Lexer::next fills a caller-owned Token and returns Token, End or Error, and
 * after Error the details are read from error(). One helper renders the whole stream as a string
 * and the other collects the tokens, so that kinds and numeric values can be examined.
 */
#include "circuit/qasm2_lexer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace zelvara_circuit::qasm2;

namespace {

// "kind:payload@line" for each token, or "error@line: message".
std::string lex(std::string_view text) {
  Lexer lexer(text);
  Token t;
  std::string out;
  for (;;) {
    const auto step = lexer.next(t);
    if (step == Lexer::Step::End) return out;
    // Tokens read before the error stay in the output, so a row can show both, as in 'x'@1
    // followed by error@2.
    if (step == Lexer::Step::Error)
      return out + "error@" + std::to_string(lexer.error().line) + ": " + lexer.error().message;
    out += describe(t) + "@" + std::to_string(t.line) + " ";
  }
}

// Ends at an error just as it does at the end of the text, so a caller that cares has to check the
// number of tokens.
std::vector<Token> tokens(std::string_view text) {
  Lexer lexer(text);
  std::vector<Token> out;
  Token t;
  while (lexer.next(t) == Lexer::Step::Token) out.push_back(t);
  return out;
}

}  // namespace

TEST(Qasm2Lexer, WhitespaceCommentsAndLines) {
  EXPECT_EQ(lex(""), "");
  EXPECT_EQ(lex("  // only a comment\n\t\r\n"), "");
  EXPECT_EQ(lex("x // comment\ny"), "'x'@1 'y'@2 ");
  // Unicode spaces separate tokens without starting a line, U+2028 included.
  EXPECT_EQ(lex("a\xC2\xA0" "b\xE2\x80\xA8" "c\xE3\x80\x80" "d\xC2\x85" "e\n\xE1\x9A\x80" "f"),
            "'a'@1 'b'@1 'c'@1 'd'@1 'e'@1 'f'@2 ");
  EXPECT_EQ(lex("a / b"), "'a'@1 '/'@1 'b'@1 ");
}

TEST(Qasm2Lexer, PunctuationAndDescriptions) {
  EXPECT_EQ(lex("()[],;->+-*/^{}="),
            "'('@1 ')'@1 '['@1 ']'@1 ','@1 ';'@1 '->'@1 '+'@1 '-'@1 '*'@1 '/'@1 '^'@1 '{'@1 '}'@1 '='@1 ");
  // The arrow is one token only when its characters touch; with a space between them the minus
  // stands alone and > is refused.
  EXPECT_EQ(lex("- >"), "'-'@1 error@1: unexpected character '>'");
  EXPECT_EQ(lex("\"qelib1.inc\" qreg _a9"), "string literal@1 'qreg'@1 '_a9'@1 ");
  // Two slashes inside a string are content, not a comment, and the quotes are not part of text.
  EXPECT_EQ(tokens("\"a b//c\"")[0].text, "a b//c");
}

TEST(Qasm2Lexer, Numbers) {
  // A second dot starts a new number, so 1.2.3 is 1.2 and then .3. The output shows values rather
  // than spelling, hence 007 appears as 7.
  EXPECT_EQ(lex("1e5 .5 5. 1.2.3 2q 007"), "'100000'@1 '0.5'@1 '5'@1 '1.2'@1 '0.3'@1 '2'@1 'q'@1 '7'@1 ");
  const auto t = tokens("2 2.0 18446744073709551615 1E-2 1e+2");
  ASSERT_EQ(t.size(), 5u);
  // The spelling decides the kind: 2 is Int and 2.0 is Real although they are equal, which lets a
  // parser refuse 2.0 as a size.
  EXPECT_EQ(t[0].kind, TokKind::Int);
  EXPECT_EQ(t[1].kind, TokKind::Real);
  EXPECT_EQ(t[1].real_value, 2.0);
  EXPECT_EQ(t[2].int_value, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(t[3].real_value, 0.01);
  EXPECT_EQ(t[4].real_value, 100.0);
}

TEST(Qasm2Lexer, LiteralsBeyondTheDoubleRangeTakeTheNearestDouble) {
  const double inf = std::numeric_limits<double>::infinity();
  // The written exponent alone does not settle the result. 0.000001e-320 is 1e-326, too small even
  // for the smallest subnormal, so it becomes 0, while 1000e-326 is 1e-323 and survives as a
  // subnormal.
  const struct {
    const char* text;
    double value;
  } cases[] = {
      {"1e400", inf},
      {"0.0001e400", inf},
      {"1797693134862315900000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000.0",
       inf},
      {"1e99999999999999999999", inf},
      {"1e-400", 0.0},
      {"0.000001e-320", 0.0},
      {"1e-99999999999999999999", 0.0},
      {"1000e-326", 1e-323},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min()},
  };
  for (const auto& c : cases) {
    const auto t = tokens(c.text);
    ASSERT_EQ(t.size(), 1u) << c.text;
    EXPECT_EQ(t[0].kind, TokKind::Real) << c.text;
    EXPECT_EQ(t[0].real_value, c.value) << c.text;
  }
}

TEST(Qasm2Lexer, Errors) {
  // 18446744073709551616 is 2^64, one more than an Int can hold. An e after digits is taken as an
  // exponent, so 2else fails at 2e, whereas 2q splits into two tokens. Bytes that are not valid
  // UTF-8 are shown as U+FFFD, while a valid character is shown whole. A string may not cross a
  // line break, and its error names the line where it opened.
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"18446744073709551616", "error@1: invalid integer '18446744073709551616'"},
      {".", "error@1: invalid number '.'"},
      {"1e", "error@1: invalid number '1e'"},
      {"2else", "error@1: invalid number '2e'"},
      {"1e+ 2", "error@1: invalid number '1e+'"},
      {"x\n#", "'x'@1 error@2: unexpected character '#'"},
      {"\xC3\xA9", "error@1: unexpected character '\xC3\xA9'"},
      {"\xF0\x9F\x98\x80", "error@1: unexpected character '\xF0\x9F\x98\x80'"},
      {"\xFF", "error@1: unexpected character '\xEF\xBF\xBD'"},
      {"\xE2\x80", "error@1: unexpected character '\xEF\xBF\xBD'"},
      {"\n\"abc\nx\"", "error@2: unterminated string literal"},
      {"\"abc", "error@1: unterminated string literal"},
      {"\x01", "error@1: unexpected character '\x01'"},
  };
  for (const auto& c : cases) EXPECT_EQ(lex(c.text), c.expected) << c.text;
}
