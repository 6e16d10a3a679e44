/*
 * Feeds the parser tokens from the lexer through a one-token buffer. Consuming a token only clears
 * have_, and the next peek lexes again. Once the end or a lexical error is met, at_end_ stops
 * further lexing.
 */
#include "circuit/qasm2_cursor.hpp"

namespace zelvara_circuit::qasm2 {

const Token* TokenCursor::lex_lookahead() {
  if (at_end_) return nullptr;
  switch (lexer_.next(lookahead_)) {
    case Lexer::Step::Token:
      have_ = true;
      last_line_ = lookahead_.line;
      return &lookahead_;
    case Lexer::Step::Error:
      lex_failed_ = true;
      [[fallthrough]];
    case Lexer::Step::End:
      at_end_ = true;
      break;
  }
  return nullptr;
}

// Drains the lexer into a scratch token, so no further tokens can be read afterwards.
std::optional<ParseError> TokenCursor::lexical_error() {
  Token rest;
  while (!at_end_) {
    switch (lexer_.next(rest)) {
      case Lexer::Step::Token: continue;
      case Lexer::Step::Error: lex_failed_ = true; [[fallthrough]];
      case Lexer::Step::End: at_end_ = true; break;
    }
  }
  if (lex_failed_) return lexer_.error();
  return std::nullopt;
}

Result<Token> TokenCursor::next(std::string_view what) {
  const Token* t = peek();
  if (!t) return std::unexpected(msg::unexpected_end(last_line_, what));
  // Clearing the flag leaves the buffer intact, so t can still be read until the next lex.
  have_ = false;
  return *t;
}

Result<std::uint64_t> TokenCursor::expect(TokKind kind) {
  const Token* t = peek();
  if (!t) return std::unexpected(msg::unexpected_end(last_line_, describe(kind)));
  // The token is consumed even when its kind turns out wrong.
  have_ = false;
  if (t->kind != kind) return std::unexpected(msg::expected_found(t->line, describe(kind), describe(*t)));
  return t->line;
}

Result<Token> TokenCursor::expect_ident(std::string_view what) {
  auto t = next(what);
  if (!t) return t;
  if (t->kind != TokKind::Ident) return std::unexpected(msg::expected_found(t->line, what, describe(*t)));
  return t;
}

}  // namespace zelvara_circuit::qasm2
