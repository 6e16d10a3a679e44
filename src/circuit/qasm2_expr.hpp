// Gate-parameter expressions, evaluated while they are read.
#pragma once

#include <cstdint>

#include "circuit/qasm2_cursor.hpp"

namespace zelvara_circuit::qasm2 {

// Reads one expression at the cursor and returns its value, which may be non-finite.
// Nesting (parentheses, function calls, unary signs, exponents) deeper than
// kMaxExprDepth fails before it recurses further, so no input can exhaust the stack.
Result<double> eval_expression(TokenCursor& cursor, std::uint64_t depth = 0);

}  // namespace zelvara_circuit::qasm2
