// The range kernels with four complexes per register, built with -mavx512f and
// used only when the CPU has AVX-512F. See kernel_body.hpp.
#if defined(__x86_64__)
#define ZELVARA_KERNEL_LOG_WIDTH 2
#include "sim/kernel_body.hpp"

namespace zelvara_sim::detail {

extern const KernelTable kKernelsAvx512 = {"avx512", kLogW,    &range_1q, &range_controlled_1q, &range_2q,
                                           &range_diagonal_1q, &range_diagonal_2q};

}  // namespace zelvara_sim::detail
#endif
