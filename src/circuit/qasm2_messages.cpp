/*
 * Builds the error values that the OpenQASM 2.0 reader returns on failure. Each public function
 * joins a source line with a fixed text, or with a template whose marks are listed in the order of
 * its arguments, and `at` packs the two into a ParseError. Nothing here keeps state or tests
 * input: the caller has already found the failure and chosen the line to report.
 */
#include "circuit/qasm2_messages.hpp"

#include "support/text.hpp"

namespace zelvara_circuit::qasm2::msg {

using zelvara_support::fill;

namespace {
// Takes the message by value so that literals and filled templates both arrive as a std::string
// and are moved, not copied, into the error.
ParseError at(std::uint64_t line, std::string message) { return ParseError{line, std::move(message)}; }
// Used for register kinds only; register_limit has its own pair of words because it counts bits,
// not registers.
const char* kind_word(bool quantum) { return quantum ? "quantum" : "classical"; }
}  // namespace

ParseError unterminated_string(std::uint64_t line) { return at(line, "unterminated string literal"); }
ParseError invalid_number(std::uint64_t line, std::string_view text) {
  return at(line, fill("invalid number '{}'", text));
}
ParseError invalid_integer(std::uint64_t line, std::string_view text) {
  return at(line, fill("invalid integer '{}'", text));
}
ParseError unexpected_character(std::uint64_t line, std::string_view character) {
  return at(line, fill("unexpected character '{}'", character));
}

ParseError unexpected_end(std::uint64_t line, std::string_view what) {
  return at(line, fill("unexpected end of input, expected {}", what));
}
// Both phrases go in without quotes because they bring their own: list_separator passes "',' or
// ';'" and a token description, so quoting here would double them.
ParseError expected_found(std::uint64_t line, std::string_view what, std::string_view found) {
  return at(line, fill("expected {}, found {}", what, found));
}
// The limit is filled in from kMaxExprDepth, so the text follows the constant: 64 reads "(max
// 64)".
ParseError nested_too_deeply(std::uint64_t line) {
  return at(line, fill("expression nested too deeply (max {})", kMaxExprDepth));
}
ParseError division_by_zero(std::uint64_t line) { return at(line, "division by zero in parameter expression"); }
ParseError unknown_identifier(std::uint64_t line, std::string_view name) {
  return at(line, fill("unknown identifier '{}' in expression", name));
}
ParseError expected_expression(std::uint64_t line, std::string_view found) {
  return at(line, fill("expected an expression, found {}", found));
}

// Unlike the `found` phrases elsewhere, found_ident is the bare identifier, so the quotes are
// added here.
ParseError bad_header(std::uint64_t line, std::string_view found_ident) {
  return at(line, fill("expected 'OPENQASM 2.0;' header, found '{}'", found_ident));
}
ParseError unsupported_version(std::uint64_t line) { return at(line, "only OpenQASM version 2.0 is supported"); }
ParseError expected_file_name(std::uint64_t line, std::string_view found) {
  return at(line, fill("expected file name, found {}", found));
}
ParseError reset_unsupported(std::uint64_t line) { return at(line, "'reset' is not supported"); }
ParseError if_unsupported(std::uint64_t line) { return at(line, "'if' statements are not supported"); }
ParseError opaque_unsupported(std::uint64_t line) { return at(line, "'opaque' declarations are not supported"); }
ParseError gate_definition_unsupported(std::uint64_t line) {
  return at(line, "custom gate definitions are not supported");
}
ParseError expected_register_size(std::uint64_t line, std::string_view found) {
  return at(line, fill("expected register size, found {}", found));
}
ParseError register_size_zero(std::uint64_t line, std::string_view name) {
  return at(line, fill("register '{}' has size 0", name));
}
// `size` is the size of the refused register, not the total. With 999999 qubits declared, a
// register of 2 reports the limit 1000000 and size 2.
ParseError register_limit(std::uint64_t line, bool quantum, std::string_view name, std::uint64_t size) {
  return at(line, fill("total {} count would exceed MAX_REGISTER_BITS ({}); register '{}' has size {}",
                       quantum ? "qubit" : "classical bit", kMaxRegisterBits, name, size));
}
ParseError register_redeclared(std::uint64_t line, std::string_view name) {
  return at(line, fill("register '{}' already declared", name));
}
ParseError undeclared_register(std::uint64_t line, bool quantum, std::string_view name) {
  return at(line, fill("undeclared {} register '{}'", kind_word(quantum), name));
}
ParseError expected_bit_index(std::uint64_t line, std::string_view found) {
  return at(line, fill("expected bit index, found {}", found));
}
// The index is the one written in the source, counted within its register: q[5] on a register of 5
// reports index 5 and size 5.
ParseError index_out_of_range(std::uint64_t line, std::uint64_t index, std::string_view name, std::uint64_t size) {
  return at(line, fill("index {} out of range for register '{}' of size {}", index, name, size));
}
ParseError measure_size_mismatch(std::uint64_t line, std::uint64_t qubits, std::uint64_t clbits) {
  return at(line, fill("measure size mismatch: {} qubit(s) -> {} classical bit(s)", qubits, clbits));
}
ParseError non_finite_parameter(std::uint64_t line) {
  return at(line, "parameter expression evaluated to a non-finite value (NaN or infinity)");
}
ParseError unsupported_gate(std::uint64_t line, std::string_view name) {
  return at(line, fill("unsupported gate '{}'", name));
}
// `gate` is the spelling used in the source, so an alias such as `p` is reported as `p`.
ParseError wrong_param_count(std::uint64_t line, std::string_view gate, std::uint64_t expected, std::uint64_t found) {
  return at(line, fill("gate '{}' expects {} parameter(s), found {}", gate, expected, found));
}
ParseError wrong_arg_count(std::uint64_t line, std::string_view gate, std::uint64_t expected, std::uint64_t found) {
  return at(line, fill("gate '{}' expects {} argument(s), found {}", gate, expected, found));
}
// The reader passes the widest whole register as `expected` and the first operand that differs
// from it as `found`.
ParseError broadcast_mismatch(std::uint64_t line, std::uint64_t expected, std::uint64_t found) {
  return at(line, fill("register size mismatch in broadcast: expected {}, found {}", expected, found));
}
// The reader passes flat indices. After qreg a[2] and qreg b[2], naming b[0] twice reports (2, 2).
ParseError identical_qubits(std::uint64_t line, std::uint64_t a, std::uint64_t b) {
  return at(line, fill("two-qubit gate requires distinct qubits, got ({}, {})", a, b));
}
// The wording comes from qubit_already_measured_text, so a change to that text changes this error
// too.
ParseError measured_qubit(std::uint64_t line, std::uint64_t qubit) {
  return at(line, qubit_already_measured_text(qubit));
}

}  // namespace zelvara_circuit::qasm2::msg
