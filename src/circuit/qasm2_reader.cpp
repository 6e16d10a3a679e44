/*
 * Turns OpenQASM 2.0 text into a circuit in one pass over the tokens, followed by one pass over
 * the instructions. parse_qasm2 makes a Parser and calls run once; run reads the header and then
 * statements until the cursor has no token left. Declarations give each register a range of flat
 * indices, and later operands are resolved to those indices, so a register must be declared before
 * its use. Gates, measurements and barriers all enter the list through push_validated, which
 * refuses qubits that were already measured. The last pass folds runs of measurements and full
 * barriers into their compact forms.
 */
#include "circuit/qasm2_reader.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "circuit/qasm2_cursor.hpp"
#include "circuit/qasm2_expr.hpp"
#include "circuit/qasm2_lexer.hpp"
#include "circuit/qasm2_messages.hpp"
#include "support/fault.hpp"

namespace zelvara_circuit {

namespace {

using namespace qasm2;

// `offset` is the number of bits of the same kind declared earlier. After qreg a[2] and qreg b[3],
// b has offset 2 and b[1] is flat qubit 3. The name is a view, so its characters must outlive the
// entry.
struct Reg {
  std::string_view name;
  std::uint64_t offset;
  std::uint64_t size;
};

// `index` is a position in qregs_ or cregs_, as `quantum` says; it is not a bit index.
struct RegRef {
  bool quantum;
  std::size_t index;
};

// A register operand: one element, or the whole register (first .. first + size - 1).
struct Operand {
  std::uint64_t first;
  std::uint64_t size;
  bool whole;
  // A single element ignores the row, which is what repeats it across a broadcast. A whole
  // register starting at 2 gives 2, 3, 4 for rows 0 to 2. The caller keeps row below size for a
  // whole register.
  std::uint64_t at(std::uint64_t row) const { return whole ? first + row : first; }
};

enum class GateOp : std::uint8_t { H, X, Y, Z, S, T, Sdg, Tdg, Id, Rx, Ry, Rz, U3, U2, U1, Cx, Cz, Swap, Rzz, Rxx, Cp };

// An entry of the gate table: a gate name the reader accepts, with its parameter
// and argument counts.
struct GateTableEntry {
  std::string_view name;
  GateOp op;
  std::uint8_t params;
  std::uint8_t args;
};

// Several spellings may share one operation, as U, u and u3 do. An entry may have at most 3
// parameters and 1 or 2 arguments, since apply_gate stores no more, and its operation must have a
// case in the builder for that argument count; Id is the exception, handled before the builder.
constexpr GateTableEntry kGates[] = {
    {"h", GateOp::H, 0, 1},      {"x", GateOp::X, 0, 1},      {"y", GateOp::Y, 0, 1},
    {"z", GateOp::Z, 0, 1},      {"s", GateOp::S, 0, 1},      {"t", GateOp::T, 0, 1},
    {"sdg", GateOp::Sdg, 0, 1},  {"tdg", GateOp::Tdg, 0, 1},  {"id", GateOp::Id, 0, 1},
    {"rx", GateOp::Rx, 1, 1},    {"ry", GateOp::Ry, 1, 1},    {"rz", GateOp::Rz, 1, 1},
    {"U", GateOp::U3, 3, 1},     {"u", GateOp::U3, 3, 1},     {"u3", GateOp::U3, 3, 1},
    {"u2", GateOp::U2, 2, 1},    {"u1", GateOp::U1, 1, 1},    {"p", GateOp::U1, 1, 1},
    {"cx", GateOp::Cx, 0, 2},    {"CX", GateOp::Cx, 0, 2},    {"cz", GateOp::Cz, 0, 2},
    {"swap", GateOp::Swap, 0, 2}, {"rzz", GateOp::Rzz, 1, 2}, {"rxx", GateOp::Rxx, 1, 2},
    {"cp", GateOp::Cp, 1, 2},
};

// The size test comes first, so an empty name never reaches name[0]. Matching is case-sensitive:
// `cx` and `CX` are both listed, while `H` gives null.
const GateTableEntry* find_gate(std::string_view name) {
  for (const auto& g : kGates)
    if (g.name.size() == name.size() && g.name[0] == name[0] && g.name == name) return &g;
  return nullptr;
}

// `p` must hold as many values as the table gives for the operation. An operation without a case
// here, which includes Id and the two-qubit ones, ends in the fault.
GateInstruction one_qubit_instruction(GateOp op, std::uint64_t a, const double* p) {
  const auto f = [](double v) { return GateParam::fixed(v); };
  switch (op) {
    case GateOp::H: return gate::H{a};
    case GateOp::X: return gate::X{a};
    case GateOp::Y: return gate::Y{a};
    case GateOp::Z: return gate::Z{a};
    case GateOp::S: return gate::S{a};
    case GateOp::T: return gate::T{a};
    case GateOp::Sdg: return gate::Sdg{a};
    case GateOp::Tdg: return gate::Tdg{a};
    case GateOp::Rx: return gate::Rx{a, f(p[0])};
    case GateOp::Ry: return gate::Ry{a, f(p[0])};
    case GateOp::Rz: return gate::Rz{a, f(p[0])};
    case GateOp::U3: return gate::U{a, f(p[0]), f(p[1]), f(p[2])};
    // u2 has no instruction of its own and becomes U with its first angle fixed at pi/2: u2(0.1,
    // 0.2) gives the angles pi/2, 0.1, 0.2.
    case GateOp::U2: return gate::U{a, f(std::numbers::pi / 2), f(p[0]), f(p[1])};
    // The single angle goes last: u1(0.3) gives the angles 0, 0, 0.3.
    case GateOp::U1: return gate::U{a, f(0.0), f(0.0), f(p[0])};
    default: break;
  }
  zelvara_support::fault("OpenQASM gate table: not a one-qubit gate");
}

// Operands keep their source order, which matters for Cx. The caller has already made sure that a
// and b differ.
GateInstruction two_qubit_instruction(GateOp op, std::uint64_t a, std::uint64_t b, const double* p) {
  switch (op) {
    case GateOp::Cx: return gate::Cx{a, b};
    case GateOp::Cz: return gate::Cz{a, b};
    case GateOp::Swap: return gate::Swap{a, b};
    case GateOp::Rzz: return gate::Rzz{a, b, GateParam::fixed(p[0])};
    case GateOp::Rxx: return gate::Rxx{a, b, GateParam::fixed(p[0])};
    case GateOp::Cp: return gate::Cp{a, b, GateParam::fixed(p[0])};
    default: break;
  }
  zelvara_support::fault("OpenQASM gate table: not a two-qubit gate");
}

// Caps the up-front reservation at 1048576 instructions, so semicolons alone cannot demand a huge
// allocation; longer lists still grow as they are filled.
constexpr std::size_t kReserveLimit = 1 << 20;

// Recursive-descent reader whose methods all consume tokens from the one cursor_ and return at the
// first failure. An instance is good for one run, because run moves the instruction list out.
class Parser {
 public:
  explicit Parser(std::string_view text) : cursor_(text) {
    // Every statement ends in ';', so their count bounds the instructions of all but
    // broadcasts: reserving it spares regrowing (and refaulting) a long list.
    const auto statements = static_cast<std::size_t>(std::count(text.begin(), text.end(), ';'));
    instructions_.reserve(std::min(statements, kReserveLimit));
  }

  Result<ParameterizedCircuit> run() {
    Status read = statements();
    // A lexical error anywhere in the text wins over any other failure, as if the
    // whole text had been lexed first.
    if (auto lexical = cursor_.lexical_error()) return std::unexpected(std::move(*lexical));
    if (!read) return std::unexpected(std::move(read.error()));
    // Has to wait until all text is read: a later qreg changes total_qubits_, and with it what
    // counts as measuring or fencing every qubit.
    canonicalise();
    // Semicolons in comments may have reserved far more than was read.
    if (instructions_.capacity() > 2 * instructions_.size() + 1024) instructions_.shrink_to_fit();
    return ParameterizedCircuit(std::move(instructions_), total_qubits_);
  }

 private:
  using Status = Result<void>;
  static Status fail(ParseError e) { return std::unexpected(std::move(e)); }

  Status statements() {
    if (auto ok = header(); !ok) return ok;
    while (cursor_.peek())
      if (auto ok = statement(); !ok) return ok;
    return {};
  }

  Status header() {
    auto id = cursor_.expect_ident("'OPENQASM'");
    if (!id) return fail(std::move(id.error()));
    if (id->text != "OPENQASM") return fail(msg::bad_header(id->line, id->text));
    auto version = cursor_.next("version number");
    if (!version) return fail(std::move(version.error()));
    // The version may be lexed as an integer or as a real, so both `OPENQASM 2;` and `OPENQASM
    // 2.0;` pass.
    const bool two = (version->kind == TokKind::Int && version->int_value == 2) ||
                     (version->kind == TokKind::Real && version->real_value == 2.0);
    if (!two) return fail(msg::unsupported_version(version->line));
    return semicolon();
  }

  Status semicolon() {
    auto ok = cursor_.expect(TokKind::Semicolon);
    if (!ok) return fail(std::move(ok.error()));
    return {};
  }

  // The first word selects the handler, and a word not listed is taken for a gate name. A misspelt
  // `qregs q[2];` therefore fails on its operand, as an undeclared register q, before the gate
  // name is looked up.
  Status statement() {
    auto id = cursor_.expect_ident("a statement");
    if (!id) return fail(std::move(id.error()));
    const std::string_view word = id->text;
    const std::uint64_t line = id->line;
    if (word == "include") return include();
    if (word == "qreg") return register_decl(true, line);
    if (word == "creg") return register_decl(false, line);
    if (word == "measure") return measure();
    if (word == "barrier") return barrier();
    if (word == "reset") return fail(msg::reset_unsupported(line));
    if (word == "if") return fail(msg::if_unsupported(line));
    if (word == "opaque") return fail(msg::opaque_unsupported(line));
    if (word == "gate") return fail(msg::gate_definition_unsupported(line));
    return apply_gate(word, line);
  }

  // Checks only that a string and a semicolon follow. No file is opened, and the accepted gates
  // come from kGates with or without an include.
  Status include() {
    auto name = cursor_.next("file name");
    if (!name) return fail(std::move(name.error()));
    if (name->kind != TokKind::Str) return fail(msg::expected_file_name(name->line, describe(*name)));
    return semicolon();
  }

  Status register_decl(bool quantum, std::uint64_t line) {
    auto name = cursor_.expect_ident("register name");
    if (!name) return fail(std::move(name.error()));
    if (auto ok = cursor_.expect(TokKind::LBracket); !ok) return fail(std::move(ok.error()));
    auto size_tok = cursor_.next("register size");
    if (!size_tok) return fail(std::move(size_tok.error()));
    if (size_tok->kind != TokKind::Int) return fail(msg::expected_register_size(size_tok->line, describe(*size_tok)));
    if (auto ok = cursor_.expect(TokKind::RBracket); !ok) return fail(std::move(ok.error()));
    // The statement is read to its end before size and name are judged, so a syntax error in it is
    // reported ahead of a zero size or a duplicate.
    if (auto ok = semicolon(); !ok) return ok;

    const std::uint64_t size = size_tok->int_value;
    std::uint64_t& total = quantum ? total_qubits_ : total_clbits_;
    if (size == 0) return fail(msg::register_size_zero(line, name->text));
    // Written as a subtraction so that a huge size cannot wrap the sum; total never exceeds the
    // limit, so the difference cannot wrap either. With total 999990, size 10 passes and 11 fails.
    if (size > kMaxRegisterBits - total) return fail(msg::register_limit(line, quantum, name->text, size));
    std::vector<Reg>& table = quantum ? qregs_ : cregs_;
    // Both kinds share one name map, so `qreg a` and `creg a` clash. table.size() is the position
    // the entry takes in the push_back below; a duplicate leaves the old entry as it was.
    auto [it, inserted] = registers_.try_emplace(name->text, RegRef{quantum, table.size()});
    if (!inserted) return fail(msg::register_redeclared(line, name->text));
    table.push_back(Reg{name->text, total, size});
    // `total` refers to the member, so this also sets the offset of the next register of this
    // kind.
    total += size;
    return {};
  }

  // Resolves `name` or `name[i]` to flat indices. A bare name is recognised by the missing bracket
  // and yields the whole register.
  Result<Operand> argument(bool quantum) {
    auto name = cursor_.expect_ident(quantum ? "a quantum register" : "a classical register");
    if (!name) return std::unexpected(std::move(name.error()));
    const auto found = registers_.find(name->text);
    if (found == registers_.end() || found->second.quantum != quantum)
      return std::unexpected(msg::undeclared_register(name->line, quantum, name->text));
    const Reg& reg = (quantum ? qregs_ : cregs_)[found->second.index];
    if (!cursor_.peek_is(TokKind::LBracket)) return Operand{reg.offset, reg.size, true};
    cursor_.skip();
    auto index = cursor_.next("bit index");
    if (!index) return std::unexpected(std::move(index.error()));
    if (index->kind != TokKind::Int) return std::unexpected(msg::expected_bit_index(index->line, describe(*index)));
    if (auto ok = cursor_.expect(TokKind::RBracket); !ok) return std::unexpected(std::move(ok.error()));
    if (index->int_value >= reg.size)
      return std::unexpected(msg::index_out_of_range(name->line, index->int_value, reg.name, reg.size));
    // `whole` stays false even though a register of size 1 would cover the same bit, because
    // broadcasting treats the two differently.
    return Operand{reg.offset + index->int_value, 1, false};
  }

  // Consumes ',' (true) or `close` (false); anything else fails naming both.
  Result<bool> list_separator(TokKind close, std::string_view what) {
    auto t = cursor_.next(what);
    if (!t) return std::unexpected(std::move(t.error()));
    if (t->kind == TokKind::Comma) return true;
    if (t->kind == close) return false;
    return std::unexpected(msg::expected_found(t->line, what, describe(*t)));
  }

  // Pairs the i-th qubit with the i-th classical bit and adds one Measure per pair. The sizes are
  // compared before the loop, so c->at(i) stays within its register.
  Status measure() {
    const std::uint64_t line = cursor_.line_here();
    auto q = argument(true);
    if (!q) return fail(std::move(q.error()));
    if (auto ok = cursor_.expect(TokKind::Arrow); !ok) return fail(std::move(ok.error()));
    auto c = argument(false);
    if (!c) return fail(std::move(c.error()));
    if (auto ok = semicolon(); !ok) return ok;
    if (q->size != c->size) return fail(msg::measure_size_mismatch(line, q->size, c->size));
    for (std::uint64_t i = 0; i < q->size; ++i)
      if (auto ok = push_validated(gate::Measure{q->at(i), c->at(i)}, line); !ok) return ok;
    return {};
  }

  // Gathers all operands into one instruction, expanding whole registers and keeping the written
  // order and any repeats.
  Status barrier() {
    const std::uint64_t line = cursor_.line_here();
    std::vector<std::uint64_t> qubits;
    for (;;) {
      auto q = argument(true);
      if (!q) return fail(std::move(q.error()));
      for (std::uint64_t i = 0; i < q->size; ++i) qubits.push_back(q->at(i));
      auto more = list_separator(TokKind::Semicolon, "',' or ';'");
      if (!more) return fail(std::move(more.error()));
      if (!*more) break;
    }
    return push_validated(gate::Barrier{std::move(qubits)}, line);
  }

  // Reads the whole statement before looking the gate up, so syntax and operand errors come first,
  // then an unknown name, then the parameter count, then the argument count.
  Status apply_gate(std::string_view name, std::uint64_t line) {
    // Only the first three parameters and two arguments are kept; the counts are
    // checked once the whole statement has been read.
    double params[3] = {0.0, 0.0, 0.0};
    std::uint64_t num_params = 0;
    if (cursor_.peek_is(TokKind::LParen)) {
      cursor_.skip();
      // Empty parentheses count as no parameters, so `h() q[0];` reads like `h q[0];`.
      if (cursor_.peek_is(TokKind::RParen)) {
        cursor_.skip();
      } else {
        for (;;) {
          const std::uint64_t expr_line = cursor_.line_here();
          auto value = eval_expression(cursor_);
          if (!value) return fail(std::move(value.error()));
          if (!std::isfinite(*value)) return fail(msg::non_finite_parameter(expr_line));
          // The guard keeps writes inside the array while the count goes on, so a gate given five
          // parameters is reported with five.
          if (num_params < 3) params[num_params] = *value;
          ++num_params;
          auto more = list_separator(TokKind::RParen, "',' or ')'");
          if (!more) return fail(std::move(more.error()));
          if (!*more) break;
        }
      }
    }

    Operand args[2] = {};
    std::uint64_t num_args = 0;
    for (;;) {
      auto arg = argument(true);
      if (!arg) return fail(std::move(arg.error()));
      if (num_args < 2) args[num_args] = *arg;
      ++num_args;
      auto more = list_separator(TokKind::Semicolon, "',' or ';'");
      if (!more) return fail(std::move(more.error()));
      if (!*more) break;
    }

    const GateTableEntry* entry = find_gate(name);
    if (!entry) return fail(msg::unsupported_gate(line, name));
    if (num_params != entry->params) return fail(msg::wrong_param_count(line, name, entry->params, num_params));
    if (num_args != entry->args) return fail(msg::wrong_arg_count(line, name, entry->args, num_args));

    if (entry->args == 1) {
      // The identity gate adds no instruction, but its operand and counts have been checked by
      // this point.
      if (entry->op == GateOp::Id) return {};
      for (std::uint64_t i = 0; i < args[0].size; ++i) {
        if (auto ok = push_validated(one_qubit_instruction(entry->op, args[0].at(i), params), line); !ok) return ok;
      }
      return {};
    }

    // The number of rows is the size of the widest whole register, or 1 if both operands are
    // single. `cx q[0], r` with r of size 3 gives three gates, all with q[0]. Whole registers of
    // sizes 1 and 3 do not match, since only single elements repeat.
    std::uint64_t width = 1;
    for (const Operand& a : args)
      if (a.whole) width = std::max(width, a.size);
    for (const Operand& a : args)
      if (a.whole && a.size != width) return fail(msg::broadcast_mismatch(line, width, a.size));
    for (std::uint64_t i = 0; i < width; ++i) {
      const std::uint64_t a = args[0].at(i);
      const std::uint64_t b = args[1].at(i);
      // Tested per row, because a single element may meet itself partway: `cx q[1], q` passes row
      // 0 as (1, 0) and fails at row 1. Instructions already added do not matter, as the failure
      // discards the circuit.
      if (a == b) return fail(msg::identical_qubits(line, a, b));
      if (auto ok = push_validated(two_qubit_instruction(entry->op, a, b, params), line); !ok) return ok;
    }
    return {};
  }

  // The check runs against the state left by earlier instructions, so it precedes record; record
  // in turn must read the instruction before it is moved into the list.
  Status push_validated(GateInstruction instruction, std::uint64_t line) {
    if (auto q = measured_.violation(instruction)) return fail(msg::measured_qubit(line, *q));
    measured_.record(instruction);
    instructions_.push_back(std::move(instruction));
    return {};
  }

  // Folds the text forms of MeasureAll and of the all-qubit Barrier back into those
  // instructions, in place: the output never runs ahead of the input.
  void canonicalise() {
    const std::uint64_t n = total_qubits_;
    auto& list = instructions_;
    // Matches only a measurement of flat qubit k into flat bit k. The caller keeps `at` inside the
    // list.
    const auto is_measure_of = [&](std::size_t at, std::uint64_t k) {
      const auto* m = std::get_if<gate::Measure>(&list[at]);
      return m && m->qubit == k && m->cbit == k;
    };
    // The qubits must appear once each in ascending order; a barrier that lists them in another
    // order is left as it is.
    const auto is_all_qubit_barrier = [&](std::size_t at) {
      const auto* b = std::get_if<gate::Barrier>(&list[at]);
      if (!b || b->qubits.size() != n) return false;
      for (std::uint64_t k = 0; k < n; ++k)
        if (b->qubits[k] != k) return false;
      return true;
    };
    std::size_t out = 0;
    std::size_t i = 0;
    while (i < list.size()) {
      // Without the n > 0 test, an empty run would match and i would never advance. Comparing n
      // with the remaining length keeps i + k inside the list.
      if (n > 0 && n <= list.size() - i) {
        std::uint64_t k = 0;
        while (k < n && is_measure_of(i + k, k)) ++k;
        if (k == n) {
          // With 3 qubits, the measurements 0, 1, 2 in that order become one MeasureAll; in the
          // order 1, 0, 2 they stay separate.
          list[out++] = gate::MeasureAll{};
          i += n;
          continue;
        }
      }
      if (is_all_qubit_barrier(i)) {
        // An empty qubit list stands for all qubits.
        list[out++] = gate::Barrier{};
      } else if (out != i) {
        // Moves only when a fold has opened a gap, which avoids moving an element onto itself.
        list[out++] = std::move(list[i]);
      } else {
        ++out;
      }
      ++i;
    }
    list.resize(out);
  }

  TokenCursor cursor_;
  std::vector<Reg> qregs_;
  std::vector<Reg> cregs_;
  // The keys are views and own no characters, so the text behind them must stay alive while the
  // parser runs.
  std::unordered_map<std::string_view, RegRef> registers_;
  std::vector<GateInstruction> instructions_;
  std::uint64_t total_qubits_ = 0;
  std::uint64_t total_clbits_ = 0;
  MeasuredQubits measured_;  // by flat qubit index
};

}  // namespace

// The parser is a temporary, and the circuit is moved out of the result. A parse failure is
// wrapped in the wider CircuitError.
std::expected<ParameterizedCircuit, CircuitError> parse_qasm2(std::string_view text) {
  auto circuit = Parser(text).run();
  if (!circuit) return std::unexpected(CircuitError(std::move(circuit.error())));
  return std::move(*circuit);
}

}  // namespace zelvara_circuit
