// The range kernels with two complexes per register, built with -mavx2 and used
// only when the CPU has AVX2. See kernel_body.hpp.
#if defined(__x86_64__)
#define ZELVARA_KERNEL_LOG_WIDTH 1
#include "sim/kernel_body.hpp"

namespace zelvara_sim::detail {

extern const KernelTable kKernelsAvx2 = {"avx2",  kLogW,    &range_1q, &range_controlled_1q, &range_2q,
                                         &range_diagonal_1q, &range_diagonal_2q};

}  // namespace zelvara_sim::detail
#endif
