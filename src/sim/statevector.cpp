/*
 * Turns gates into kernel passes and runs them over one block of 2^n amplitudes. A single gate
 * goes through gate_pass, which checks its qubits and picks a pass by gate class; a composed
 * component is first multiplied into one matrix, so its gates share a single walk over the block.
 * The pass builders touch no state, and the Statevector methods hand their result to apply_pass
 * together with the amplitudes and the parallel flag.
 */
#include "sim/statevector.hpp"

#include <sys/mman.h>

#include "sim/gates.hpp"
#include "sim/kernel_pass.hpp"
#include "sim/kernels.hpp"
#include "support/fault.hpp"
#include "support/overloaded.hpp"
#include "support/text.hpp"

namespace zelvara_sim {

using zelvara_circuit::GateInstruction;
namespace gate = zelvara_circuit::gate;

namespace {

// Large pages for a large state. Its pages are mapped by the first kernel pass;
// each small page there means a fault, and on a page first read a copy of the
// zero page and a flush of every thread's address translations, which on many
// threads cost more than the pass itself.
void advise_huge_pages(void* block, std::size_t bytes) {
  // The range is rounded inward to 2 MiB boundaries, so the advice stays within the block. A 4 MiB
  // block that starts 16 bytes past a boundary gets its middle 2 MiB advised; a block that spans
  // no whole large page ends up with end <= begin and gets none.
  constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
  const auto begin = (reinterpret_cast<std::uintptr_t>(block) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(block) + bytes) & ~(kHuge - 1);
  // Only advice: without it the state works the same, more slowly.
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

std::expected<Statevector, SimError> Statevector::create(std::uint64_t num_qubits, std::uint64_t parallel_threshold) {
  // Keeps the byte count within 64 bits: 59 qubits need 2^59 * 16 = 2^63 bytes, while 60 would
  // wrap to 0.
  if (num_qubits >= 60) zelvara_support::fault(zelvara_support::fill("statevector of {} qubits", num_qubits));
  const std::uint64_t count = std::uint64_t{1} << num_qubits;
  // calloc maps zero pages lazily, so the first kernel pass (possibly on the pool) touches them.
  auto* block = static_cast<Complex*>(std::calloc(count, sizeof(Complex)));
  if (block == nullptr) return std::unexpected(SimError(sim_error::OutOfMemory{num_qubits, count * sizeof(Complex)}));
  // Has to come before the write to block[0], which would otherwise map the first page of a fresh
  // block without the advice.
  advise_huge_pages(block, count * sizeof(Complex));
  block[0] = Complex{1.0, 0.0};
  return Statevector(AmplitudeBuffer(block), num_qubits, parallel_threshold);
}

// An empty optional means success with nothing to run, which callers must tell apart from an
// error.
std::expected<std::optional<KernelPass>, SimError> gate_pass(const GateInstruction& g, std::uint64_t num_qubits) {
  using R = std::expected<std::optional<KernelPass>, SimError>;
  // Checked before any pass is built, because the kernels take qubits below n as given.
  if (const auto bad = zelvara_circuit::qubit_index_violation(std::span(&g, 1), num_qubits))
    return std::unexpected(SimError(sim_error::QubitOutOfRange{*bad, num_qubits}));
  switch (gate_class(zelvara_circuit::kind_of(g))) {
    case GateClass::NoEffect:
      return R(std::nullopt);
    case GateClass::Dense1q: {
      const auto m = dense_matrix_1q(g);
      if (!m) return std::unexpected(m.error());
      std::uint64_t q[2];
      zelvara_circuit::fixed_operands(g, q);
      return R(KernelPass(Pass1q{q[0], *m}));
    }
    case GateClass::Dense2q: {
      // Cx needs only a 2x2 X on its target q1 under control q0, not a 4x4 matrix.
      if (const auto* cx = std::get_if<gate::Cx>(&g)) {
        const Mat2 x{Complex{0.0, 0.0}, Complex{1.0, 0.0}, Complex{1.0, 0.0}, Complex{0.0, 0.0}};
        return R(KernelPass(PassControlled1q{cx->q0, cx->q1, x}));
      }
      // Swap and Rxx: the catalogue matrix, whatever the operand order.
      std::uint64_t q[2];
      zelvara_circuit::fixed_operands(g, q);
      // The matrix is requested with the lower qubit as its low bit, yet the pass keeps operand
      // order. That works because Swap and Rxx are unchanged when their qubits trade places; an
      // asymmetric gate would need the pass in the matrix's order.
      const auto m = lifted_matrix_2q(g, std::min(q[0], q[1]));
      if (!m) return std::unexpected(m.error());
      return R(KernelPass(Pass2q{q[0], q[1], *m}));
    }
    case GateClass::Diagonal1q:
    case GateClass::Diagonal2q: {
      const auto op = diagonal_op(g);
      // The outer layer of op relies on these two gate classes yielding a diagonal op; the inner
      // one carries the op or its error.
      if (!*op) return std::unexpected((*op).error());
      return R(std::visit(zelvara_support::overloaded{
                              [&](const DiagonalOp1q& d) {
                                // A mask has one bit set, so its trailing zeros give back the
                                // qubit: mask 8 is qubit 3.
                                return KernelPass(PassDiagonal1q{
                                    static_cast<std::uint64_t>(__builtin_ctzll(d.mask)), d.phase0, d.phase1});
                              },
                              [&](const DiagonalOp2q& d) {
                                // mask_a stays first, since phases are indexed by bit(mask_a) +
                                // 2*bit(mask_b).
                                return KernelPass(
                                    PassDiagonal2q{static_cast<std::uint64_t>(__builtin_ctzll(d.mask_a)),
                                                   static_cast<std::uint64_t>(__builtin_ctzll(d.mask_b)), d.phases});
                              },
                          },
                          **op));
    }
  }
  // Each case returns, so only a class value the switch does not name gets here, and it counts as
  // no effect.
  return R(std::nullopt);
}

std::expected<void, SimError> Statevector::apply(const GateInstruction& g) {
  const auto pass = gate_pass(g, num_qubits_);
  if (!pass) return std::unexpected(pass.error());
  if (*pass) apply_pass(amplitudes(), **pass, parallel());
  return {};
}

namespace {

const GateInstruction& gate_at(std::span<const GateInstruction> gates, std::size_t index) {
  if (index >= gates.size())
    zelvara_support::fault(
        zelvara_support::fill("composed gate index {} past the end of {} instructions", index, gates.size()));
  return gates[index];
}

template <typename Mat, typename MatrixOf>
std::expected<Mat, SimError> compose(std::span<const std::size_t> gate_indices, std::span<const GateInstruction> gates,
                                     MatrixOf&& matrix_of) {
  if (gate_indices.empty()) zelvara_support::fault("a composed component holds at least two gates");
  auto acc = matrix_of(gate_at(gates, gate_indices[0]));
  if (!acc) return acc;
  // Matrices act on the state from right to left, so indices {2, 5, 7} yield M7 * M5 * M2. The
  // other order would change the result for gates that do not commute.
  for (std::size_t i = 1; i < gate_indices.size(); ++i) {
    const auto g = matrix_of(gate_at(gates, gate_indices[i]));
    if (!g) return g;
    *acc = multiply(*g, *acc);
  }
  return acc;
}

}  // namespace

// Only the matrices are read from the gates, so the caller must ensure that each one acts on
// `qubit`.
std::expected<KernelPass, SimError> composed_pass_1q(std::uint64_t qubit, std::span<const std::size_t> gate_indices,
                                                     std::span<const GateInstruction> gates) {
  const auto m = compose<Mat2>(gate_indices, gates, [](const GateInstruction& g) { return dense_matrix_1q(g); });
  if (!m) return std::unexpected(m.error());
  return KernelPass(Pass1q{qubit, *m});
}

std::expected<KernelPass, SimError> composed_pass_2q(std::uint64_t lo, std::uint64_t hi,
                                                     std::span<const std::size_t> gate_indices,
                                                     std::span<const GateInstruction> gates) {
  // Each gate is lifted with the same lo, so the factors share one basis. The pass must then name
  // lo first to match the kernel's local index bit(first) + 2*bit(second).
  const auto m =
      compose<Mat4>(gate_indices, gates, [lo](const GateInstruction& g) { return lifted_matrix_2q(g, lo); });
  if (!m) return std::unexpected(m.error());
  return KernelPass(Pass2q{lo, hi, *m});
}

// The product is complete before the first amplitude is written, so a failing gate leaves the
// state as it was.
std::expected<void, SimError> Statevector::apply_composed_1q(std::uint64_t qubit,
                                                             std::span<const std::size_t> gate_indices,
                                                             std::span<const GateInstruction> gates) {
  const auto pass = composed_pass_1q(qubit, gate_indices, gates);
  if (!pass) return std::unexpected(pass.error());
  apply_pass(amplitudes(), *pass, parallel());
  return {};
}

// lo and hi must differ and lie below num_qubits_, as the two-qubit kernel requires.
std::expected<void, SimError> Statevector::apply_composed_2q(std::uint64_t lo, std::uint64_t hi,
                                                             std::span<const std::size_t> gate_indices,
                                                             std::span<const GateInstruction> gates) {
  const auto pass = composed_pass_2q(lo, hi, gate_indices, gates);
  if (!pass) return std::unexpected(pass.error());
  apply_pass(amplitudes(), *pass, parallel());
  return {};
}

}  // namespace zelvara_sim
