// Every failure text of the OpenQASM 2.0 reader, built in one place. Each function
// returns the Parse error for the given line; `found` arguments are token
// descriptions ("'x'", "string literal").
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "circuit/error.hpp"

namespace zelvara_circuit::qasm2 {

using ParseError = circuit_error::Parse;
// A value or the error that stopped the reader. Result<void> carries only success or failure, and
// the parser uses it as its status type.
template <typename T>
using Result = std::expected<T, ParseError>;

inline constexpr std::uint64_t kMaxExprDepth = 64;
// Applies to qubits and to classical bits separately, so a program may declare this many of each.
// The reader tests it before adding a register, which keeps both totals at or below it.
inline constexpr std::uint64_t kMaxRegisterBits = 1000000;

namespace msg {
// Lexer.
ParseError unterminated_string(std::uint64_t line);
ParseError invalid_number(std::uint64_t line, std::string_view text);
ParseError invalid_integer(std::uint64_t line, std::string_view text);
ParseError unexpected_character(std::uint64_t line, std::string_view character);

// Cursor and expressions.
ParseError unexpected_end(std::uint64_t line, std::string_view what);
// `what` should name everything that would have been accepted at that point, with quotes around
// literal tokens.
ParseError expected_found(std::uint64_t line, std::string_view what, std::string_view found);
ParseError nested_too_deeply(std::uint64_t line);
ParseError division_by_zero(std::uint64_t line);
ParseError unknown_identifier(std::uint64_t line, std::string_view name);
ParseError expected_expression(std::uint64_t line, std::string_view found);

// Statements.
ParseError bad_header(std::uint64_t line, std::string_view found_ident);
// The reader accepts the integer 2 as well as the real 2.0; other version tokens end here.
ParseError unsupported_version(std::uint64_t line);
ParseError expected_file_name(std::uint64_t line, std::string_view found);
ParseError reset_unsupported(std::uint64_t line);
ParseError if_unsupported(std::uint64_t line);
ParseError opaque_unsupported(std::uint64_t line);
ParseError gate_definition_unsupported(std::uint64_t line);
ParseError expected_register_size(std::uint64_t line, std::string_view found);
// Reported on the line of the declaring keyword, after the whole declaration has been read.
ParseError register_size_zero(std::uint64_t line, std::string_view name);
ParseError register_limit(std::uint64_t line, bool quantum, std::string_view name, std::uint64_t size);
ParseError register_redeclared(std::uint64_t line, std::string_view name);
// Also covers a name that exists but is of the other kind, such as a creg used as a gate operand.
ParseError undeclared_register(std::uint64_t line, bool quantum, std::string_view name);
ParseError expected_bit_index(std::uint64_t line, std::string_view found);
ParseError index_out_of_range(std::uint64_t line, std::uint64_t index, std::string_view name, std::uint64_t size);
ParseError measure_size_mismatch(std::uint64_t line, std::uint64_t qubits, std::uint64_t clbits);
// The line is that of the parameter expression, which can differ from the line of the gate name.
ParseError non_finite_parameter(std::uint64_t line);
ParseError unsupported_gate(std::uint64_t line, std::string_view name);
ParseError wrong_param_count(std::uint64_t line, std::string_view gate, std::uint64_t expected, std::uint64_t found);
ParseError wrong_arg_count(std::uint64_t line, std::string_view gate, std::uint64_t expected, std::uint64_t found);
ParseError broadcast_mismatch(std::uint64_t line, std::uint64_t expected, std::uint64_t found);
ParseError identical_qubits(std::uint64_t line, std::uint64_t a, std::uint64_t b);
// `qubit` is a flat index across all quantum registers, not an index within one register.
ParseError measured_qubit(std::uint64_t line, std::uint64_t qubit);
}  // namespace msg

}  // namespace zelvara_circuit::qasm2
