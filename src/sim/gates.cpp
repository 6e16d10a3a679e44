/*
 * Supplies the numbers behind each gate: its class, its diagonal phases or its dense matrix.
 * Angles pass through one check before any trigonometry, so an unbound or non-finite angle becomes
 * an error and not NaN amplitudes. For fusion, a gate is lifted to a 4x4 matrix over the local
 * index in which the lower qubit is bit 0, and such matrices are multiplied with the later gate on
 * the left. Asking for the dense matrix of a gate that has none is an internal fault, not a
 * SimError.
 */
#include "sim/gates.hpp"

#include <cmath>

#include "support/fault.hpp"
#include "support/overloaded.hpp"
#include "support/text.hpp"

namespace zelvara_sim {

using zelvara_circuit::GateInstruction;
using zelvara_circuit::GateKind;
using zelvara_circuit::GateParam;
namespace gate = zelvara_circuit::gate;

namespace {

constexpr Complex kZero{0.0, 0.0};
constexpr Complex kOne{1.0, 0.0};
constexpr Complex kMinusOne{-1.0, 0.0};
constexpr Complex kI{0.0, 1.0};
constexpr Complex kMinusI{0.0, -1.0};

// std::expected::transform, which g++ 12 lacks.
template <typename T, typename F>
auto map(const std::expected<T, SimError>& e, F&& f) -> std::expected<decltype(f(*e)), SimError> {
  // f runs only on a value; an error passes through unchanged under the new result type.
  if (!e) return std::unexpected(e.error());
  return f(*e);
}

// cos x + i sin x, from the combined call of the math library.
Complex expi(double x) {
  double s, c;
  ::sincos(x, &s, &c);
  return {c, s};
}

struct HalfAngle {
  double c, s;
};

// Rotations use half the angle, so their period is 4 pi: at theta = 2 pi, c is -1 and rx gives
// minus the identity, up to rounding.
HalfAngle half_angle(double theta) {
  HalfAngle h;
  ::sincos(0.5 * theta, &h.s, &h.c);
  return h;
}

Mat2 rx(double theta) {
  const auto [c, s] = half_angle(theta);
  return {Complex{c, 0.0}, Complex{0.0, -s}, Complex{0.0, -s}, Complex{c, 0.0}};
}

Mat2 ry(double theta) {
  const auto [c, s] = half_angle(theta);
  return {Complex{c, 0.0}, Complex{-s, 0.0}, Complex{s, 0.0}, Complex{c, 0.0}};
}

// The column for input 0 is (c, s e^(i phi)) and the one for input 1 is (-s e^(i lam), c e^(i (phi
// + lam))). With phi and lam both 0 this has the entries of ry(theta).
Mat2 u3(double theta, double phi, double lam) {
  const auto [c, s] = half_angle(theta);
  const Complex el = expi(lam), ep = expi(phi), es = expi(phi + lam);
  return {Complex{c, 0.0}, Complex{-(s * el.re), -(s * el.im)}, Complex{s * ep.re, s * ep.im},
          Complex{c * es.re, c * es.im}};
}

Mat4 swap_matrix() {
  Mat4 m{};
  m.fill(kZero);
  // Entries 6 and 9 are row 1, column 2 and row 2, column 1: the states in which just one of the
  // two bits is set trade places. The matrix is the same whichever qubit is the lower.
  m[0] = m[6] = m[9] = m[15] = kOne;
  return m;
}

Mat4 rxx(double theta) {
  const auto [c, s] = half_angle(theta);
  const Complex cc{c, 0.0}, mis{0.0, -s};
  Mat4 m{};
  m.fill(kZero);
  m[0] = m[5] = m[10] = m[15] = cc;
  // The antidiagonal links each local index l with 3 - l, both bits flipped, with factor -i
  // sin(theta/2). Exchanging the qubits leaves the matrix unchanged, so no lower qubit is passed
  // in.
  m[3] = m[6] = m[9] = m[12] = mis;
  return m;
}

// The permutation of a Cx inside a two-qubit component.
Mat4 lifted_cx(std::uint64_t control, std::uint64_t lo) {
  // cb and tb are the control's and target's bits in the local index. Any control other than lo is
  // taken to be the higher qubit.
  const unsigned cb = control == lo ? 1 : 2;
  const unsigned tb = cb == 1 ? 2 : 1;
  Mat4 m{};
  m.fill(kZero);
  // Row l takes its 1 from the column with the target bit flipped when the control bit is set.
  // With the control on the lower qubit, rows 1 and 3 swap and rows 0 and 2 stay; with it on the
  // higher, rows 2 and 3 swap.
  for (unsigned l = 0; l < 4; ++l) m[l * 4 + ((l & cb) ? (l ^ tb) : l)] = kOne;
  return m;
}

// Places g once for each value of the other qubit's bit, leaving that bit unchanged. On the lower
// qubit the index pairs are 0,1 and 2,3; on the higher they are 0,2 and 1,3, which spreads the
// entries of g two columns and two rows apart.
Mat4 lift_1q(const Mat2& g, bool on_lo) {
  Mat4 m{};
  m.fill(kZero);
  if (on_lo) {
    m[0] = g[0], m[1] = g[1], m[4] = g[2], m[5] = g[3];
    m[10] = g[0], m[11] = g[1], m[14] = g[2], m[15] = g[3];
  } else {
    m[0] = g[0], m[2] = g[1], m[8] = g[2], m[10] = g[3];
    m[5] = g[0], m[7] = g[1], m[13] = g[2], m[15] = g[3];
  }
  return m;
}

template <std::size_t N>
std::array<Complex, N * N> multiply_square(const std::array<Complex, N * N>& g, const std::array<Complex, N * N>& acc) {
  std::array<Complex, N * N> out{};
  for (std::size_t r = 0; r < N; ++r)
    for (std::size_t c = 0; c < N; ++c) {
      // Starting from positive zero means that a sum of negative zeros comes out as positive zero,
      // and the fixed order of k keeps the rounding the same from run to run.
      Complex sum{+0.0, +0.0};
      for (std::size_t k = 0; k < N; ++k) {
        const Complex p = mul(g[r * N + k], acc[k * N + c]);
        sum.re = sum.re + p.re;
        sum.im = sum.im + p.im;
      }
      out[r * N + c] = sum;
    }
  return out;
}

}  // namespace

// The scheduler's choice between fusing, batching and flushing rests on this table and on
// diagonal_op, so the two must agree on which kinds are diagonal. A value outside the listed kinds
// reaches the fault.
GateClass gate_class(GateKind kind) {
  switch (kind) {
    case GateKind::H: case GateKind::X: case GateKind::Y: case GateKind::Rx: case GateKind::Ry: case GateKind::U:
      return GateClass::Dense1q;
    case GateKind::Cx: case GateKind::Swap: case GateKind::Rxx:
      return GateClass::Dense2q;
    case GateKind::Z: case GateKind::S: case GateKind::T: case GateKind::Sdg: case GateKind::Tdg: case GateKind::Rz:
      return GateClass::Diagonal1q;
    case GateKind::Cz: case GateKind::Rzz: case GateKind::Cp:
      return GateClass::Diagonal2q;
    case GateKind::Barrier: case GateKind::Measure: case GateKind::MeasureAll:
      return GateClass::NoEffect;
  }
  zelvara_support::fault("unknown gate kind");
}

// The parameter test comes first, so an unbound angle is reported by its index whatever its value
// field holds.
std::expected<double, SimError> resolve_angle(const GateParam& p) {
  if (p.is_param()) return std::unexpected(SimError(sim_error::UnboundParam{p.index}));
  if (!std::isfinite(p.value)) return std::unexpected(SimError(sim_error::NonFiniteAngle{}));
  return p.value;
}

// Has three outcomes: an empty optional for a gate that is not diagonal, an error inside the
// optional for a diagonal gate with an unusable angle, and otherwise the op. Callers must test
// both layers.
std::optional<std::expected<DiagonalOp, SimError>> diagonal_op(const GateInstruction& g) {
  using Result = std::optional<std::expected<DiagonalOp, SimError>>;
  auto one = [](std::uint64_t q, Complex p0, Complex p1) -> Result {
    // Qubits are stored as masks, so qubit 3 becomes 8. The shift needs an index below 64, which
    // the driver's range and width checks ensure for its circuits.
    return DiagonalOp{DiagonalOp1q{std::uint64_t{1} << q, p0, p1}};
  };
  auto two = [](std::uint64_t a, std::uint64_t b, std::array<Complex, 4> p) -> Result {
    return DiagonalOp{DiagonalOp2q{std::uint64_t{1} << a, std::uint64_t{1} << b, p}};
  };
  auto failed = [](const SimError& e) -> Result { return std::unexpected(e); };
  return std::visit(
      zelvara_support::overloaded{
          [&](const gate::Z& v) { return one(v.qubit, kOne, kMinusOne); },
          [&](const gate::S& v) { return one(v.qubit, kOne, kI); },
          [&](const gate::T& v) { return one(v.qubit, kOne, kT); },
          [&](const gate::Sdg& v) { return one(v.qubit, kOne, kMinusI); },
          [&](const gate::Tdg& v) { return one(v.qubit, kOne, kTdg); },
          [&](const gate::Rz& v) {
            const auto t = resolve_angle(v.theta);
            if (!t) return failed(t.error());
            // The phase is split evenly over both values of the bit. For theta = pi this gives -i
            // and i, which is Z times the global phase -i.
            return one(v.qubit, expi(-0.5 * *t), expi(0.5 * *t));
          },
          [&](const gate::Cz& v) { return two(v.q0, v.q1, {kOne, kOne, kOne, kMinusOne}); },
          [&](const gate::Rzz& v) {
            const auto t = resolve_angle(v.theta);
            if (!t) return failed(t.error());
            const Complex em = expi(-0.5 * *t), ep = expi(0.5 * *t);
            // Equal bits get the first phase and differing bits the second. In this table, as in
            // those of Cz and Cp, the two middle entries match, so the order of the qubits does
            // not matter.
            return two(v.q0, v.q1, {em, ep, ep, em});
          },
          [&](const gate::Cp& v) {
            const auto t = resolve_angle(v.theta);
            if (!t) return failed(t.error());
            return two(v.q0, v.q1, {kOne, kOne, kOne, expi(*t)});
          },
          [&](const auto&) -> Result { return std::nullopt; },
      },
      g);
}

std::expected<Mat2, SimError> dense_matrix_1q(const GateInstruction& g) {
  using R = std::expected<Mat2, SimError>;
  return std::visit(
      zelvara_support::overloaded{
          [](const gate::H&) -> R {
            constexpr double h = kHalfSqrt2;
            return Mat2{Complex{h, 0.0}, Complex{h, 0.0}, Complex{h, 0.0}, Complex{-h, 0.0}};
          },
          [](const gate::X&) -> R { return Mat2{kZero, kOne, kOne, kZero}; },
          [](const gate::Y&) -> R { return Mat2{kZero, kMinusI, kI, kZero}; },
          [](const gate::Rx& v) -> R { return map(resolve_angle(v.theta), rx); },
          [](const gate::Ry& v) -> R { return map(resolve_angle(v.theta), ry); },
          [](const gate::U& v) -> R {
            // Angles resolve in the order theta, phi, lam, and the first bad one decides which
            // error is returned.
            const auto theta = resolve_angle(v.theta);
            if (!theta) return std::unexpected(theta.error());
            const auto phi = resolve_angle(v.phi);
            if (!phi) return std::unexpected(phi.error());
            const auto lam = resolve_angle(v.lam);
            if (!lam) return std::unexpected(lam.error());
            return u3(*theta, *phi, *lam);
          },
          [&](const auto&) -> R {
            zelvara_support::fault(zelvara_support::fill(
                "internal error: entered unreachable code: {} is not a dense one-qubit gate",
                zelvara_circuit::debug(g)));
          },
      },
      g);
}

// lo must be the lower qubit of the component, and g must act only within that component: a
// one-qubit gate on any qubit but lo is lifted as if it were on the higher one.
std::expected<Mat4, SimError> lifted_matrix_2q(const GateInstruction& g, std::uint64_t lo) {
  using R = std::expected<Mat4, SimError>;
  const GateKind kind = zelvara_circuit::kind_of(g);
  if (gate_class(kind) == GateClass::Dense1q) {
    std::uint64_t q[2];
    zelvara_circuit::fixed_operands(g, q);
    return map(dense_matrix_1q(g), [&](const Mat2& m) { return lift_1q(m, q[0] == lo); });
  }
  return std::visit(
      zelvara_support::overloaded{
          [&](const gate::Cx& v) -> R { return lifted_cx(v.q0, lo); },
          [](const gate::Swap&) -> R { return swap_matrix(); },
          [](const gate::Rxx& v) -> R { return map(resolve_angle(v.theta), rxx); },
          [](const auto&) -> R {
            zelvara_support::fault(
                "internal error: entered unreachable code: a component gate is always dense-fusable");
          },
      },
      g);
}

// The product g * acc applies acc first and g second, so a run of gates is composed by passing
// each later gate as g and the product so far as acc.
Mat2 multiply(const Mat2& g, const Mat2& acc) { return multiply_square<2>(g, acc); }
Mat4 multiply(const Mat4& g, const Mat4& acc) { return multiply_square<4>(g, acc); }

}  // namespace zelvara_sim
