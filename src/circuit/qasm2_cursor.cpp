#include "circuit/qasm2_cursor.hpp"

#include "support/fault.hpp"

namespace zelvara_circuit::qasm2 {

const Token* TokenCursor::peek() {
  if (have_) return &lookahead_;
  if (at_end_) return nullptr;
  switch (lexer_.next(lookahead_)) {
    case Lexer::Step::Token:
      have_ = true;
      last_line_ = lookahead_.line;
      return &lookahead_;
    case Lexer::Step::End:
      at_end_ = true;
      return nullptr;
    case Lexer::Step::Error:
      break;
  }
  zelvara_support::fault("OpenQASM lexer failed on a text it had accepted: " + lexer_.error().message);
}

Result<Token> TokenCursor::next(std::string_view what) {
  const Token* t = peek();
  if (!t) return std::unexpected(msg::unexpected_end(last_line_, what));
  have_ = false;
  return *t;
}

Result<std::uint64_t> TokenCursor::expect(TokKind kind) {
  const Token* t = peek();
  if (!t) return std::unexpected(msg::unexpected_end(last_line_, describe(kind)));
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
