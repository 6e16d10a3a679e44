/*
 * Pins the evaluator for OpenQASM 2 parameter expressions: operator binding, functions, error
 * texts and the nesting limit. Each text is wrapped in a TokenCursor, eval_expression consumes
 * tokens from it, and whatever follows the expression stays in the cursor for the caller. Results
 * are either a double, which may be NaN or infinite, or an error with a line and a message.
 */
#include "circuit/qasm2_expr.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

using namespace zelvara_circuit::qasm2;

namespace {

struct Evaluated {
  Result<double> value;
  bool at_end;  // the whole text was one expression
};

Evaluated eval(std::string_view text) {
  TokenCursor cursor(text);
  auto v = eval_expression(cursor);
  const bool at_end = cursor.peek() == nullptr;
  // The texts used here must lex cleanly, so that a failure can only come from the expression
  // itself.
  EXPECT_FALSE(cursor.lexical_error()) << text;
  return {v, at_end};
}

std::string failure(std::string_view text) {
  auto e = eval(text);
  // An unexpected success is turned into text as well, so it shows up as a mismatch instead of
  // reading an error that is not there.
  if (e.value) return "value " + std::to_string(*e.value);
  return "line " + std::to_string(e.value.error().line) + ": " + e.value.error().message;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const double pi = std::numbers::pi;

}  // namespace

TEST(Qasm2Expr, Values) {
  // The rows fix precedence and grouping. Power binds tighter than a leading minus, so -2^2 is
  // -(2^2) = -4, and it groups to the right, so 2^3^2 is 2^9 = 512. Subtraction and division group
  // to the left: 1-2-3 is -4 and 8/2/2 is 2.
  const struct {
    const char* text;
    double value;
  } cases[] = {
      {"pi/2", pi / 2},
      {"-pi", -pi},
      {"+-+1", -1.0},
      {"2*(3+4)", 14.0},
      {"1-2-3", -4.0},
      {"8/2/2", 2.0},
      {"-2^2", -4.0},
      {"2^3^2", 512.0},
      {"2^-1", 0.5},
      {"-2*-3", 6.0},
      {"1+2*3^2", 19.0},
      {"sin(pi/6)", std::sin(pi / 6)},
      {"cos(0)+tan(1)", 1.0 + std::tan(1.0)},
      {"exp(1)", std::exp(1.0)},
      {"ln(exp(2))", std::log(std::exp(2.0))},
      {"sqrt(2)", std::sqrt(2.0)},
      {"3*pi/4", 3 * pi / 4},
      {"0.1+0.2", 0.1 + 0.2},
      {"18446744073709551615", 18446744073709551615.0},
  };
  for (const auto& c : cases) {
    auto e = eval(c.text);
    ASSERT_TRUE(e.value) << c.text << ": " << e.value.error().message;
    // Compared without a tolerance, because the expected column does the same double arithmetic;
    // 0.1+0.2 must carry the same rounding on both sides.
    EXPECT_EQ(*e.value, c.value) << c.text;
    EXPECT_TRUE(e.at_end) << c.text;
  }
}

TEST(Qasm2Expr, NonFiniteValuesAreLeftToTheCaller) {
  EXPECT_EQ(*eval("ln(0)").value, -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(*eval("sqrt(-1)").value));
  EXPECT_TRUE(std::isnan(*eval("ln(-1)").value));
  EXPECT_EQ(*eval("1e300*1e300").value, std::numeric_limits<double>::infinity());
  // A NaN divisor is not zero.
  EXPECT_TRUE(std::isnan(*eval("1/sqrt(-1)").value));
}

TEST(Qasm2Expr, StopsAtTheFirstTokenOutsideTheExpression) {
  // The comma is left unread, which lets a caller go on with the next parameter of a list.
  TokenCursor cursor("pi/2, 3) q");
  EXPECT_EQ(*eval_expression(cursor), pi / 2);
  EXPECT_EQ(cursor.peek()->kind, TokKind::Comma);
}

TEST(Qasm2Expr, Errors) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"1/0", "line 1: division by zero in parameter expression"},
      {"1/-0.0", "line 1: division by zero in parameter expression"},
      {"0/\n0", "line 1: division by zero in parameter expression"},
      {"sqrt 4", "line 1: expected '(', found '4'"},
      {"sqrt(4", "line 1: unexpected end of input, expected ')'"},
      {"(1;", "line 1: expected ')', found ';'"},
      {"PI", "line 1: unknown identifier 'PI' in expression"},
      {"\nSin(1)", "line 2: unknown identifier 'Sin' in expression"},
      {"x", "line 1: unknown identifier 'x' in expression"},
      {"1+", "line 1: unexpected end of input, expected an expression"},
      {"", "line 1: unexpected end of input, expected an expression"},
      {";", "line 1: expected an expression, found ';'"},
      {"2*\"s\"", "line 1: expected an expression, found string literal"},
      {"1 + )", "line 1: expected an expression, found ')'"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.expected) << c.text;
}

// Every kind of nesting stops at depth 64; long runs fail with the nesting message
// instead of exhausting the stack.
TEST(Qasm2Expr, NestingDepthIsBounded) {
  const std::string too_deep = "line 1: expression nested too deeply (max 64)";
  EXPECT_EQ(*eval(repeat("(", 64) + "1" + repeat(")", 64)).value, 1.0);
  EXPECT_EQ(failure(repeat("(", 65) + "1" + repeat(")", 65)), too_deep);
  // An even number of minus signs cancels out, so 64 give 1 and 63 give -1, which shows that each
  // sign is applied and not just counted.
  EXPECT_EQ(*eval(repeat("-", 64) + "1").value, 1.0);
  EXPECT_EQ(*eval(repeat("-", 63) + "1").value, -1.0);
  EXPECT_EQ(failure(repeat("-", 65) + "1"), too_deep);
  EXPECT_EQ(*eval(repeat("+", 64) + "1").value, 1.0);
  EXPECT_EQ(failure(repeat("+", 65) + "1"), too_deep);
  EXPECT_EQ(*eval(repeat("sqrt(", 64) + "1" + repeat(")", 64)).value, 1.0);
  EXPECT_EQ(failure(repeat("sqrt(", 65) + "1" + repeat(")", 65)), too_deep);
  // Power groups to the right, so each ^ opens one more level and 64 of them are the most allowed.
  EXPECT_EQ(*eval(repeat("1^", 64) + "1").value, 1.0);
  EXPECT_EQ(failure(repeat("1^", 65) + "1"), too_deep);

  // Units such as +- and -1^ mix kinds of nesting, so a limit kept separately for each kind would
  // let them go deeper than 64.
  for (const char* unit : {"-", "+", "+-", "(", "1^", "-1^", "sin(", "1^-"}) {
    EXPECT_EQ(failure(repeat(unit, 1000000) + "1"), too_deep) << unit;
  }
  // The message names the line of the token where the limit was passed.
  EXPECT_EQ(failure(repeat("-\n", 70) + "1"), "line 66: expression nested too deeply (max 64)");
}
