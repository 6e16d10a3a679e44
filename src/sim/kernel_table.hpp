// One set of range kernels per instruction-set width. Each processes the counter
// range [begin, end) of its kernel (pairs, quads or amplitudes, as kernels.cpp
// enumerates them) with the same per-amplitude arithmetic as every other set, so
// the sets are interchangeable to the bit. Buffers are interleaved (re, im)
// doubles; matrices are row-major (re, im) pairs.
//
// Included by the translation units compiled for wider instruction sets, so it
// must hold declarations only: an inline function here could be emitted with
// those instructions and picked by the linker for every caller.
#pragma once

#include <cstdint>

namespace zelvara_sim::detail {

using Range1q = void (*)(double* amps, std::uint64_t qubit, const double* m, std::uint64_t begin, std::uint64_t end);
using Range2q = void (*)(double* amps, std::uint64_t first, std::uint64_t second, const double* m,
                         std::uint64_t begin, std::uint64_t end);

struct KernelTable {
  const char* name;
  // log2 of the complex amplitudes per vector register; the wider sets need
  // states of at least 64 amplitudes and ranges aligned to 16 counters.
  unsigned log_width;
  Range1q apply_1q;             // pairs of the qubit
  // (control, target): the pairs whose control bit is set, or every target pair
  // when the control bit lies inside one register (those lanes are blended).
  Range2q apply_controlled_1q;
  Range2q apply_2q;             // quads of the two qubits
  Range1q diagonal_1q;          // amplitudes; m = phase0, phase1
  Range2q diagonal_2q;          // amplitudes; m = four phases
};

extern const KernelTable kKernelsWidth1;
#if defined(__x86_64__)
extern const KernelTable kKernelsAvx2;
extern const KernelTable kKernelsAvx512;
#endif

}  // namespace zelvara_sim::detail
