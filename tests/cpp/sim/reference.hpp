// Independent references for the simulator tests: textbook gate matrices applied
// as dense 2^n x 2^n operators, random states, and bit-level comparisons.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "circuit/gate.hpp"
#include "sim/complex.hpp"

namespace sim_test {

using C = std::complex<double>;
using zelvara_sim::Complex;

// Equal arguments give equal bits within one build, which lets tests construct the same state
// twice instead of copying it. The components are normal draws, scaled at the end so that the
// squared magnitudes sum to 1 up to rounding.
inline std::vector<Complex> random_state(unsigned n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> d;
  std::vector<Complex> v(std::size_t{1} << n);
  double norm = 0;
  for (auto& a : v) {
    a = {d(rng), d(rng)};
    norm += a.re * a.re + a.im * a.im;
  }
  const double s = 1.0 / std::sqrt(norm);
  for (auto& a : v) a = {a.re * s, a.im * s};
  return v;
}

// Stricter than comparing with ==: +0.0 and -0.0 count as different, while NaNs with the same bits
// count as equal. It compares whole objects, so Complex must have no padding.
inline bool bit_identical(std::span<const Complex> a, std::span<const Complex> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Complex)) == 0;
}

// Walks the length of a, so b must be at least as long. An empty a gives 0.
inline double max_distance(std::span<const Complex> a, std::span<const C> b) {
  double d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(C(a[i].re, a[i].im) - b[i]));
  return d;
}

// Copies the bytes, which is the defined way to view a double as an integer, and so tells the two
// zeros apart.
inline std::uint64_t bits_of(double x) {
  std::uint64_t u;
  std::memcpy(&u, &x, 8);
  return u;
}

// The textbook matrix of a unitary gate: 2x2 for one qubit, 4x4 over the local
// index bit(first operand) + 2*bit(second operand). Angles must be fixed.
inline std::vector<C> textbook_matrix(const zelvara_circuit::GateInstruction& g) {
  using namespace zelvara_circuit;
  const C i(0, 1);
  const double r = 1 / std::sqrt(2.0);
  zelvara_circuit::GateParam a[3];
  angles(g, a);
  // Rotations use half the angle, while Cp below uses the full t. These values are computed for
  // every kind, and kinds without an angle ignore them.
  const double t = a[0].value, c = std::cos(t / 2), s = std::sin(t / 2);
  switch (kind_of(g)) {
    case GateKind::H: return {r, r, r, -r};
    case GateKind::X: return {0, 1, 1, 0};
    case GateKind::Y: return {0, -i, i, 0};
    case GateKind::Z: return {1, 0, 0, -1};
    case GateKind::S: return {1, 0, 0, i};
    case GateKind::T: return {1, 0, 0, std::polar(1.0, M_PI / 4)};
    case GateKind::Sdg: return {1, 0, 0, -i};
    case GateKind::Tdg: return {1, 0, 0, std::polar(1.0, -M_PI / 4)};
    case GateKind::Rx: return {c, -i * s, -i * s, c};
    case GateKind::Ry: return {c, -s, s, c};
    case GateKind::Rz: return {std::polar(1.0, -t / 2), 0, 0, std::polar(1.0, t / 2)};
    case GateKind::U: {
      const double phi = a[1].value, lam = a[2].value;
      return {c, -std::polar(s, lam), std::polar(s, phi), std::polar(c, phi + lam)};
    }
    case GateKind::Cx:  // control = first operand (local bit 1)
      // Local indices 1 and 3 have the control bit set, so they trade places, while 0 and 2 map to
      // themselves.
      return {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0};
    case GateKind::Cz: return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1};
    case GateKind::Swap: return {1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1};
    case GateKind::Rzz: {
      // Equal operand bits (local 0 and 3) take the phase -t/2, and unequal bits (1 and 2) take
      // +t/2.
      const C m = std::polar(1.0, -t / 2), p = std::polar(1.0, t / 2);
      return {m, 0, 0, 0, 0, p, 0, 0, 0, 0, p, 0, 0, 0, 0, m};
    }
    case GateKind::Rxx: {
      const C d = -i * s;
      return {c, 0, 0, d, 0, c, d, 0, 0, d, c, 0, d, 0, 0, c};
    }
    case GateKind::Cp: return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, std::polar(1.0, t)};
    // An empty matrix marks an instruction without a unitary, which apply_dense then skips.
    default: return {};
  }
}

// Applies a gate as the full 2^n x 2^n operator built from its textbook matrix.
inline void apply_dense(std::vector<C>& state, unsigned n, const zelvara_circuit::GateInstruction& g) {
  const auto u = textbook_matrix(g);
  // Barriers and measurements leave here, before their operands are looked up.
  if (u.empty()) return;
  std::uint64_t ops[2];
  const std::size_t k = zelvara_circuit::fixed_operands(g, ops);
  const std::size_t dim = std::size_t{1} << n;
  // Gathers the operand bits of a full index into the matrix's local index, the first operand
  // lowest. With operands 2 and 0, index 4 gives 1 and index 1 gives 2. The second operand is read
  // only for two-qubit gates.
  auto local = [&](std::size_t idx) {
    std::size_t l = (idx >> ops[0]) & 1;
    if (k == 2) l |= ((idx >> ops[1]) & 1) << 1;
    return l;
  };
  std::uint64_t mask = std::uint64_t{1} << ops[0];
  if (k == 2) mask |= std::uint64_t{1} << ops[1];
  const std::size_t width = std::size_t{1} << k;
  // Written to a separate vector because each row reads amplitudes that other rows replace.
  std::vector<C> out(dim, 0.0);
  // A gate cannot change bits outside its operands, so entries where row and column differ there
  // are zero and are skipped. The loop visits 4^n pairs per gate, which limits this reference to
  // small n.
  for (std::size_t row = 0; row < dim; ++row)
    for (std::size_t col = 0; col < dim; ++col)
      if ((row & ~mask) == (col & ~mask)) out[row] += u[local(row) * width + local(col)] * state[col];
  state = std::move(out);
}

// Starts from basis state 0 and applies the gates in list order.
inline std::vector<C> dense_run(unsigned n, std::span<const zelvara_circuit::GateInstruction> gates) {
  std::vector<C> state(std::size_t{1} << n, 0.0);
  state[0] = 1.0;
  for (const auto& g : gates) apply_dense(state, n, g);
  return state;
}

// A random circuit over every unitary kind, with barriers and final measurements.
inline std::vector<zelvara_circuit::GateInstruction> random_circuit(unsigned n, std::size_t length,
                                                                    std::uint64_t seed, bool measure = false) {
  using namespace zelvara_circuit;
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> angle(-7.0, 7.0);
  auto q = [&] { return static_cast<std::uint64_t>(rng() % n); };
  auto a = [&] { return GateParam::fixed(angle(rng)); };
  std::vector<GateInstruction> out;
  while (out.size() < length) {
    // Cases 0 to 11 need one qubit. The two-qubit gates and the barrier, 12 to 18, are drawn only
    // when n is at least 2.
    const int kind = static_cast<int>(rng() % (n >= 2 ? 19 : 12));
    const std::uint64_t q0 = q();
    std::uint64_t q1 = q();
    // With one qubit q1 can only equal q0, so the retry would never end; the kinds drawn then
    // ignore q1.
    if (n >= 2)
      while (q1 == q0) q1 = q();
    switch (kind) {
      case 0: out.push_back(gate::H{q0}); break;
      case 1: out.push_back(gate::X{q0}); break;
      case 2: out.push_back(gate::Y{q0}); break;
      case 3: out.push_back(gate::Z{q0}); break;
      case 4: out.push_back(gate::S{q0}); break;
      case 5: out.push_back(gate::T{q0}); break;
      case 6: out.push_back(gate::Sdg{q0}); break;
      case 7: out.push_back(gate::Tdg{q0}); break;
      case 8: out.push_back(gate::Rx{q0, a()}); break;
      case 9: out.push_back(gate::Ry{q0, a()}); break;
      case 10: out.push_back(gate::Rz{q0, a()}); break;
      // Braces evaluate their elements from left to right, so the three angles come off the
      // generator in a fixed order.
      case 11: out.push_back(gate::U{q0, a(), a(), a()}); break;
      case 12: out.push_back(gate::Cx{q0, q1}); break;
      case 13: out.push_back(gate::Cz{q0, q1}); break;
      case 14: out.push_back(gate::Swap{q0, q1}); break;
      case 15: out.push_back(gate::Rzz{q0, q1, a()}); break;
      case 16: out.push_back(gate::Rxx{q0, q1, a()}); break;
      case 17: out.push_back(gate::Cp{q0, q1, a()}); break;
      case 18: out.push_back(gate::Barrier{{q0}}); break;
    }
  }
  // Added on top of length, which counts the random instructions, barriers included.
  if (measure) out.push_back(gate::MeasureAll{});
  return out;
}

}  // namespace sim_test
