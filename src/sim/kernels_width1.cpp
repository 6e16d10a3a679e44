// The range kernels with one complex per register (SSE2 on x86-64, NEON on
// arm64): the baseline every CPU runs. See kernel_body.hpp.
#define ZELVARA_KERNEL_LOG_WIDTH 0
#include "sim/kernel_body.hpp"

namespace zelvara_sim::detail {

extern const KernelTable kKernelsWidth1 = {"width1",  kLogW,    &range_1q, &range_controlled_1q, &range_2q,
                                           &range_diagonal_1q, &range_diagonal_2q};

}  // namespace zelvara_sim::detail
