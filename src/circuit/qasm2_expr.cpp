/*
 * Evaluates a parameter expression by recursive descent, computing the value directly without
 * building a tree. Control runs from expr through term and factor to primary, which returns to
 * expr for parentheses and function arguments. The depth travels as an argument and grows on each
 * such nesting, and the first error is passed straight up. The cursor is left at the first token
 * that cannot continue the expression.
 */
#include "circuit/qasm2_expr.hpp"

#include <cmath>
#include <numbers>
#include <string_view>

namespace zelvara_circuit::qasm2 {

namespace {

class ExprParser {
 public:
  explicit ExprParser(TokenCursor& cursor) : c_(cursor) {}

  // The loop groups from the left: 5-2-1 goes through 5 and 3 to 2.
  Result<double> expr(std::uint64_t d) {
    if (d > kMaxExprDepth) return nested();
    auto value = term(d);
    if (!value) return value;
    double acc = *value;
    for (;;) {
      const Token* t = c_.peek();
      if (!t || (t->kind != TokKind::Plus && t->kind != TokKind::Minus)) return acc;
      const bool add = t->kind == TokKind::Plus;
      c_.skip();
      auto rhs = term(d);
      if (!rhs) return rhs;
      acc = add ? acc + *rhs : acc - *rhs;
    }
  }

 private:
  Result<double> nested() { return std::unexpected(msg::nested_too_deeply(c_.line_here())); }

  Result<double> term(std::uint64_t d) {
    auto value = factor(d);
    if (!value) return value;
    double acc = *value;
    for (;;) {
      const Token* t = c_.peek();
      if (!t || (t->kind != TokKind::Star && t->kind != TokKind::Slash)) return acc;
      const bool multiply = t->kind == TokKind::Star;
      // The line is copied because reading the right operand overwrites the lookahead that t
      // points to.
      const std::uint64_t line = t->line;
      c_.skip();
      auto rhs = factor(d);
      if (!rhs) return rhs;
      if (multiply) {
        acc *= *rhs;
      } else {
        // This test also catches negative zero.
        if (*rhs == 0.0) return std::unexpected(msg::division_by_zero(line));
        acc /= *rhs;
      }
    }
  }

  // Every path into a deeper factor checks the depth first: a run of unary signs
  // or exponents fails at the 65th level instead of recursing through all of it.
  Result<double> factor(std::uint64_t d) {
    if (d > kMaxExprDepth) return nested();
    while (c_.peek_is(TokKind::Plus)) {
      c_.skip();
      // Plus signs are consumed in a loop, yet each still costs a level, which carries over into
      // the operand.
      if (++d > kMaxExprDepth) return nested();
    }
    if (c_.peek_is(TokKind::Minus)) {
      c_.skip();
      // The operand is a whole factor, so the power binds tighter than the sign: -2^2 negates 4
      // and gives -4.
      auto inner = factor(d + 1);
      if (!inner) return inner;
      return -*inner;
    }
    auto value = primary(d);
    if (!value) return value;
    if (c_.peek_is(TokKind::Caret)) {
      c_.skip();
      // Recursing into factor groups exponents from the right and admits a sign: 2^3^2 is 2^9 =
      // 512, and 2^-1 is 0.5.
      auto exponent = factor(d + 1);
      if (!exponent) return exponent;
      return std::pow(*value, *exponent);
    }
    return value;
  }

  Result<double> primary(std::uint64_t d) {
    auto t = c_.next("an expression");
    if (!t) return std::unexpected(std::move(t.error()));
    switch (t->kind) {
      // Integers above 2^53 may be rounded here.
      case TokKind::Int: return static_cast<double>(t->int_value);
      case TokKind::Real: return t->real_value;
      case TokKind::LParen: {
        auto inner = expr(d + 1);
        if (!inner) return inner;
        if (auto close = c_.expect(TokKind::RParen); !close) return std::unexpected(std::move(close.error()));
        return inner;
      }
      case TokKind::Ident: return identifier(*t, d);
      default: return std::unexpected(msg::expected_expression(t->line, describe(*t)));
    }
  }

  Result<double> identifier(const Token& t, std::uint64_t d) {
    const std::string_view name = t.text;
    if (name == "pi") return std::numbers::pi;
    double (*fn)(double) = nullptr;
    if (name == "sin") fn = [](double x) { return std::sin(x); };
    else if (name == "cos") fn = [](double x) { return std::cos(x); };
    else if (name == "tan") fn = [](double x) { return std::tan(x); };
    else if (name == "exp") fn = [](double x) { return std::exp(x); };
    else if (name == "ln") fn = [](double x) { return std::log(x); };
    else if (name == "sqrt") fn = [](double x) { return std::sqrt(x); };
    else return std::unexpected(msg::unknown_identifier(t.line, name));
    if (auto open = c_.expect(TokKind::LParen); !open) return std::unexpected(std::move(open.error()));
    auto arg = expr(d + 1);
    if (!arg) return arg;
    if (auto close = c_.expect(TokKind::RParen); !close) return std::unexpected(std::move(close.error()));
    // Domain errors are not reported here: ln(0) yields negative infinity and sqrt(-1) yields NaN.
    return fn(*arg);
  }

  TokenCursor& c_;
};

}  // namespace

Result<double> eval_expression(TokenCursor& cursor, std::uint64_t depth) { return ExprParser(cursor).expr(depth); }

}  // namespace zelvara_circuit::qasm2
