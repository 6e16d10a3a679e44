// Amplitudes and small matrices, laid out as NumPy's complex128 (real part first).
#pragma once

#include <array>

namespace zelvara_sim {

struct Complex {
  double re;
  double im;
};
static_assert(sizeof(Complex) == 16 && alignof(Complex) == 8);

// Row-major: m00, m01, m10, m11.
using Mat2 = std::array<Complex, 4>;
// Row-major over the local index b0 + 2*b1.
using Mat4 = std::array<Complex, 16>;

// (m.re*a.re - m.im*a.im, m.re*a.im + m.im*a.re): the one product every kernel uses.
inline Complex mul(Complex m, Complex a) { return {m.re * a.re - m.im * a.im, m.re * a.im + m.im * a.re}; }

}  // namespace zelvara_sim
