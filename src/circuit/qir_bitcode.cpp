/*
 * Produces LLVM bitcode in two stages: the circuit is first rendered as module text, then that
 * text goes to the external assembler's standard input and the bitcode comes back from its
 * standard output.
 */
#include "circuit/qir_bitcode.hpp"

#include <array>

#include "circuit/qir_writer.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace zelvara_circuit {

namespace ce = circuit_error;
using zelvara_support::fill;

std::expected<std::string, CircuitError> assemble_qir(std::string_view module_text) {
  using Stage = zelvara_support::ProcessError::Stage;
  // The "-" after -o sends the bitcode to standard output; the last one makes standard input the
  // source.
  static const std::array<std::string, 3> args{"-o", "-", "-"};
  auto run = zelvara_support::run_process(kQirAssembler, args, module_text);
  if (!run) {
    const auto& e = run.error();
    if (e.not_found()) return std::unexpected(ce::QirAssemblyToolNotFound{kQirAssembler});
    if (e.stage == Stage::Input)
      return std::unexpected(ce::QirAssemblyFailed{kQirAssembler, "failed to write QIR to stdin: " + e.message()});
    return std::unexpected(ce::QirAssemblyFailed{kQirAssembler, e.message()});
  }
  if (run->status.success()) return std::move(run->out);

  // The tool's stderr need not be valid UTF-8, hence the lossy conversion. `detail` may view into
  // `err`, so `err` has to stay alive until the message is built. Blank stderr leaves just the
  // status, without a dangling colon.
  const std::string err = zelvara_support::utf8_lossy(run->err);
  const std::string_view detail = zelvara_support::trim_whitespace(err);
  std::string message = fill("non-zero exit status {}", run->status.display());
  if (!detail.empty()) message += fill(": {}", detail);
  return std::unexpected(ce::QirAssemblyFailed{kQirAssembler, std::move(message)});
}

std::expected<std::string, CircuitError> write_qir_bitcode(std::uint64_t num_qubits, std::uint64_t num_clbits,
                                                           std::span<const GateInstruction> instructions,
                                                           std::span<const double> values) {
  auto text = write_qir(num_qubits, num_clbits, instructions, values);
  if (!text) return std::unexpected(text.error());
  return assemble_qir(*text);
}

}  // namespace zelvara_circuit
