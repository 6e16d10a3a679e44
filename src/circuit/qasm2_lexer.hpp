// Tokens of OpenQASM 2.0 text and the lexer that produces them one at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "circuit/qasm2_messages.hpp"

namespace zelvara_circuit::qasm2 {

enum class TokKind : std::uint8_t {
  Ident, Int, Real, Str, LParen, RParen, LBracket, RBracket, Comma, Semicolon,
  Arrow, Plus, Minus, Star, Slash, Caret, LBrace, RBrace, Equals
};

struct Token {
  TokKind kind = TokKind::Ident;
  std::uint64_t line = 1;      // where the token starts
  std::string_view text;       // an Ident's name, a Str's contents; views the source
  std::uint64_t int_value = 0;
  double real_value = 0.0;
};

// The text messages use for a token: "'qreg'", "'5'", "'0.5'", "string literal", "';'".
std::string describe(const Token& token);
// The same for a token kind without payload.
std::string describe(TokKind kind);

class Lexer {
 public:
  explicit Lexer(std::string_view source) : source_(source) {}

  enum class Step : std::uint8_t { Token, End, Error };
  // Reads the next token into `out`; after Error, `error()` says what went wrong.
  Step next(Token& out);
  const ParseError& error() const { return error_; }

 private:
  Step fail(ParseError e) {
    error_ = std::move(e);
    return Step::Error;
  }
  Step number(Token& out);

  std::string_view source_;
  std::size_t pos_ = 0;
  std::uint64_t line_ = 1;
  ParseError error_;
};

}  // namespace zelvara_circuit::qasm2
