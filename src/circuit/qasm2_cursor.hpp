// A cursor over the tokens of a text with one token of lookahead, lexing as it goes,
// so the whole token list is never held in memory. A lexical error reads as the end
// of the tokens and is kept for lexical_error().
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "circuit/qasm2_lexer.hpp"
#include "circuit/qasm2_messages.hpp"

namespace zelvara_circuit::qasm2 {

class TokenCursor {
 public:
  explicit TokenCursor(std::string_view source) : lexer_(source) {}

  // The token at the position, or null at the end.
  const Token* peek() { return have_ ? &lookahead_ : lex_lookahead(); }
  bool peek_is(TokKind kind) {
    const Token* t = peek();
    return t && t->kind == kind;
  }
  // Consumes the token at the position, which peek() has shown to exist.
  void skip() { have_ = false; }

  // The token at the position, consumed; fails at the end naming `what` was expected.
  Result<Token> next(std::string_view what);
  // Consumes a token of `kind` and returns its line.
  Result<std::uint64_t> expect(TokKind kind);
  // Consumes an identifier.
  Result<Token> expect_ident(std::string_view what);

  // The first lexical error of the whole text, lexing the rest of it if needed.
  std::optional<ParseError> lexical_error();

  // The line of the token at the position, else of the last token, else 1.
  std::uint64_t line_here() {
    const Token* t = peek();
    return t ? t->line : last_line_;
  }

 private:
  // Lexes the next token into the lookahead; null at the end or at a lexical error.
  const Token* lex_lookahead();

  Lexer lexer_;
  Token lookahead_;
  bool have_ = false;
  bool at_end_ = false;
  bool lex_failed_ = false;
  std::uint64_t last_line_ = 1;
};

}  // namespace zelvara_circuit::qasm2
