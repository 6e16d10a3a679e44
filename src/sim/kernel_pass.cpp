/*
 * Turns a stored pass into one kernel call: the variant's active alternative picks the lambda,
 * which forwards its fields and the parallel flag unchanged.
 */
#include "sim/kernel_pass.hpp"

#include "support/overloaded.hpp"

namespace zelvara_sim {

void apply_pass(std::span<Complex> amps, const KernelPass& pass, bool parallel) {
  // With no catch-all lambda, a new alternative in KernelPass fails to compile until it is handled
  // here.
  std::visit(zelvara_support::overloaded{
                 [&](const Pass1q& p) { apply_1q(amps, p.qubit, p.m, parallel); },
                 [&](const PassControlled1q& p) { apply_controlled_1q(amps, p.control, p.target, p.m, parallel); },
                 [&](const Pass2q& p) { apply_2q(amps, p.first, p.second, p.m, parallel); },
                 [&](const PassDiagonal1q& p) { apply_diagonal_1q(amps, p.qubit, p.phase0, p.phase1, parallel); },
                 [&](const PassDiagonal2q& p) { apply_diagonal_2q(amps, p.first, p.second, p.phases, parallel); },
                 [&](const PassDiagonalRun& p) { apply_diagonal_run(amps, p.ops, parallel); },
             },
             pass);
}

}  // namespace zelvara_sim
