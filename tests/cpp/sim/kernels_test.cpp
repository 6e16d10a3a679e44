/*
 * Checks the amplitude kernels bit for bit against plain loops that do the same arithmetic one
 * group at a time. The parameterized tests draw a random state and random matrix entries, then
 * pass them through expect_matches to a kernel and to its reference, once serially and once in
 * parallel. Because bytes are compared, the order of additions and multiplications in the
 * references is part of the expected result. The remaining tests call the entry points that take
 * no kernel table, and cover an identity matrix, the order of phases in a diagonal run, and
 * rejected arguments.
 */
#include "sim/kernels.hpp"
#include "sim/kernel_select.hpp"

#include <gtest/gtest.h>

#include <random>

#include "reference.hpp"
#include "support/fault.hpp"

using namespace zelvara_sim;
using sim_test::bit_identical;
using sim_test::random_state;

namespace {

// The kernels' arithmetic written out plainly, one amplitude group at a time.
Complex prod(Complex m, Complex a) { return {m.re * a.re - m.im * a.im, m.re * a.im + m.im * a.re}; }
Complex add(Complex a, Complex b) { return {a.re + b.re, a.im + b.im}; }
// Opens a zero bit at position p: the bits below p stay and the rest move up by one. For k = 5
// (101) and p = 1 the result is 9 (1001). Counting k upward therefore visits each index with bit p
// clear exactly once.
std::uint64_t insert_zero(std::uint64_t k, std::uint64_t p) {
  const std::uint64_t low = (std::uint64_t{1} << p) - 1;
  return (k & low) | ((k & ~low) << 1);
}

// A negative control means the matrix acts on each pair. Otherwise pairs whose control bit is 0
// stay as they are. The control must differ from q, because i0 has bit q clear and the test below
// would then skip every pair.
void ref_1q(std::vector<Complex>& v, std::uint64_t q, const Mat2& m, std::int64_t control = -1) {
  for (std::uint64_t k = 0; k < v.size() / 2; ++k) {
    const std::uint64_t i0 = insert_zero(k, q), i1 = i0 | (std::uint64_t{1} << q);
    if (control >= 0 && !((i0 >> control) & 1)) continue;
    // Both old values are read before the first write, since the second row still needs the old
    // a0.
    const Complex a0 = v[i0], a1 = v[i1];
    v[i0] = add(prod(m[0], a0), prod(m[1], a1));
    v[i1] = add(prod(m[2], a0), prod(m[3], a1));
  }
}

// The matrix's local index takes bit 0 from first and bit 1 from second, whichever is larger. Only
// the search for the group's base index needs the qubits sorted.
void ref_2q(std::vector<Complex>& v, std::uint64_t first, std::uint64_t second, const Mat4& m) {
  const std::uint64_t lo = std::min(first, second), hi = std::max(first, second);
  for (std::uint64_t k = 0; k < v.size() / 4; ++k) {
    // The lower gap goes in first, so that hi already names its final position. With lo = 0, hi =
    // 2 and k = 3 the steps give 6 (110) and then 10 (1010), which has bits 0 and 2 clear. In the
    // reverse order the second insertion would push the hi gap up by one.
    const std::uint64_t i00 = insert_zero(insert_zero(k, lo), hi);
    const std::uint64_t idx[4] = {i00, i00 | (1ull << first), i00 | (1ull << second),
                                  i00 | (1ull << first) | (1ull << second)};
    Complex a[4];
    for (int r = 0; r < 4; ++r) a[r] = v[idx[r]];
    // The four products are summed from left to right. Another grouping can round differently and
    // would fail the bit comparison.
    for (int r = 0; r < 4; ++r)
      v[idx[r]] = add(add(add(prod(m[r * 4], a[0]), prod(m[r * 4 + 1], a[1])), prod(m[r * 4 + 2], a[2])),
                      prod(m[r * 4 + 3], a[3]));
  }
}

// Picks the phase from the full basis index. In a two-qubit op mask_a counts 1 and mask_b counts
// 2, so masks 1 and 4 with index 4 select phases[2].
Complex phase_of(const DiagonalOp& op, std::uint64_t i) {
  if (const auto* o = std::get_if<DiagonalOp1q>(&op)) return (i & o->mask) ? o->phase1 : o->phase0;
  const auto& t = std::get<DiagonalOp2q>(op);
  return t.phases[((i & t.mask_a) ? 1 : 0) + ((i & t.mask_b) ? 2 : 0)];
}

// Each amplitude gets the one-qubit phases in list order, then the two-qubit phases in list order.
// Diagonal ops commute mathematically, but not in rounding, so this order is part of the contract.
void ref_diagonal_run(std::vector<Complex>& v, const std::vector<DiagonalOp>& ops) {
  for (std::uint64_t i = 0; i < v.size(); ++i) {
    for (const auto& op : ops)
      if (std::holds_alternative<DiagonalOp1q>(op)) v[i] = prod(phase_of(op, i), v[i]);
    for (const auto& op : ops)
      if (std::holds_alternative<DiagonalOp2q>(op)) v[i] = prod(phase_of(op, i), v[i]);
  }
}

template <std::size_t N>
std::array<Complex, N> random_entries(std::mt19937_64& rng) {
  // The entries are independent normal draws, so the matrices are not unitary and the kernels
  // cannot pass by relying on that.
  std::normal_distribution<double> d;
  std::array<Complex, N> out;
  for (auto& c : out) c = {d(rng), d(rng)};
  return out;
}

DiagonalOp random_op(unsigned n, std::mt19937_64& rng) {
  const std::uint64_t a = rng() % n;
  // A single-qubit state has no second qubit to pick, so it must take this branch; the retry loop
  // below would not end for n = 1.
  if (n < 2 || rng() % 2) {
    const auto p = random_entries<2>(rng);
    return DiagonalOp1q{1ull << a, p[0], p[1]};
  }
  std::uint64_t b = rng() % n;
  while (b == a) b = rng() % n;
  return DiagonalOp2q{1ull << a, 1ull << b, random_entries<4>(rng)};
}

// Runs `kernel` serially and in parallel on a copy of `start` and checks both
// against the plain reference, bit for bit.
template <typename Kernel, typename Ref>
void expect_matches(const std::vector<Complex>& start, Kernel&& kernel, Ref&& ref, const std::string& what) {
  auto expected = start;
  ref(expected);
  for (const bool parallel : {false, true}) {
    // Each mode starts from a fresh copy, so the parallel run never builds on the serial result.
    auto got = start;
    kernel(std::span<Complex>(got), parallel);
    EXPECT_TRUE(bit_identical(got, expected)) << what << (parallel ? " parallel" : " serial");
  }
}

}  // namespace

// Every kernel set this CPU supports; each must match the plain arithmetic.
class KernelSets : public ::testing::TestWithParam<const detail::KernelTable*> {};

// Small states (the wide sets fall back to the baseline below 6 qubits), every
// qubit and ordered pair of 6- and 7-qubit states (qubits inside and across vector
// registers), and a 16-qubit state, where the parallel path is split over the
// pool, for a few placements.
TEST_P(KernelSets, MatchPlainArithmeticOnEveryPathAndPlacement) {
  const detail::KernelTable& t = *GetParam();
  std::mt19937_64 rng(7);
  for (unsigned n : {1u, 2u, 3u, 6u, 7u, 16u}) {
    const auto start = random_state(n, n);
    const bool all = n < 16;
    std::vector<std::uint64_t> singles;
    // At 16 qubits this keeps q = 0, 1, 2, 7 and 15.
    for (std::uint64_t q = 0; q < n; ++q)
      if (all || q <= 2 || q == 7 || q == n - 1) singles.push_back(q);
    for (std::uint64_t q : singles) {
      const Mat2 m = random_entries<4>(rng);
      const auto [p0, p1] = random_entries<2>(rng);
      const std::string where = std::string(t.name) + " n=" + std::to_string(n) + " q=" + std::to_string(q);
      expect_matches(start, [&](std::span<Complex> v, bool par) { detail::apply_1q(t, v, q, m, par); },
                     [&](std::vector<Complex>& v) { ref_1q(v, q, m); }, "apply_1q " + where);
      expect_matches(start, [&](std::span<Complex> v, bool par) { detail::apply_diagonal_1q(t, v, q, p0, p1, par); },
                     [&](std::vector<Complex>& v) { ref_diagonal_run(v, {DiagonalOp1q{1ull << q, p0, p1}}); },
                     "apply_diagonal_1q " + where);
    }
    // Both orders of a pair are run because the operands differ in role: a is the control or local
    // bit 0, b the target or local bit 1.
    for (std::uint64_t a = 0; a < n; ++a)
      for (std::uint64_t b = 0; b < n; ++b) {
        if (a == b) continue;
        // At 16 qubits nine ordered pairs remain: the six among qubits 0 to 2, and (0,15), (15,1)
        // and (8,9).
        if (!all && !((a <= 2 && b <= 2) || (a == 0 && b == 15) || (a == 15 && b == 1) || (a == 8 && b == 9)))
          continue;
        const Mat2 m = random_entries<4>(rng);
        const Mat4 m4 = random_entries<16>(rng);
        const auto ph = random_entries<4>(rng);
        const std::string where =
            std::string(t.name) + " n=" + std::to_string(n) + " (" + std::to_string(a) + "," + std::to_string(b) + ")";
        // The kernel takes control before target, while ref_1q takes the target first and the
        // control last.
        expect_matches(start, [&](std::span<Complex> v, bool par) { detail::apply_controlled_1q(t, v, a, b, m, par); },
                       [&](std::vector<Complex>& v) { ref_1q(v, b, m, static_cast<std::int64_t>(a)); },
                       "apply_controlled_1q " + where);
        expect_matches(start, [&](std::span<Complex> v, bool par) { detail::apply_2q(t, v, a, b, m4, par); },
                       [&](std::vector<Complex>& v) { ref_2q(v, a, b, m4); }, "apply_2q " + where);
        expect_matches(start, [&](std::span<Complex> v, bool par) { detail::apply_diagonal_2q(t, v, a, b, ph, par); },
                       [&](std::vector<Complex>& v) { ref_diagonal_run(v, {DiagonalOp2q{1ull << a, 1ull << b, ph}}); },
                       "apply_diagonal_2q " + where);
      }
  }
}

// One chunk of 8, exactly one chunk, two chunks (the second from index 4096),
// and a state split over the pool.
TEST_P(KernelSets, DiagonalRunAppliesEveryOpWithGlobalIndices) {
  const detail::KernelTable& t = *GetParam();
  std::mt19937_64 rng(3);
  for (unsigned n : {3u, 12u, 13u, 16u}) {
    std::vector<DiagonalOp> ops;
    for (int k = 0; k < 20; ++k) ops.push_back(random_op(n, rng));
    // An op on the top qubit tells the two chunks of a 13-qubit state apart.
    ops.push_back(DiagonalOp1q{1ull << (n - 1), {0.5, 0.25}, {-0.75, 2.0}});
    const auto start = random_state(n, 100 + n);
    expect_matches(start, [&](std::span<Complex> v, bool par) { detail::apply_diagonal_run(t, v, ops, par); },
                   [&](std::vector<Complex>& v) { ref_diagonal_run(v, ops); },
                   std::string(t.name) + " n=" + std::to_string(n));
  }
}

// Begin and end come from two separate calls, so both must refer to the same table list. The table
// name becomes the test suffix and so has to be unique and valid in a test name.
INSTANTIATE_TEST_SUITE_P(Supported, KernelSets, ::testing::ValuesIn(detail::supported_kernel_tables().begin(),
                                                                    detail::supported_kernel_tables().end()),
                         [](const auto& info) { return std::string(info.param->name); });

// Bit equality can be asked for because the random amplitudes are non-zero: adding signed zeros
// leaves them alone, whereas a -0.0 could come back as +0.0.
TEST(Kernels, IdentityTwoQubitMatrixLeavesStateUnchanged) {
  const auto start = random_state(4, 11);
  Mat4 id{};
  for (auto& c : id) c = {0.0, 0.0};
  // In a row-major 4x4 matrix the diagonal lies at offsets 0, 5, 10 and 15.
  for (int d = 0; d < 4; ++d) id[d * 5] = {1.0, 0.0};
  for (auto [a, b] : {std::pair{0ull, 3ull}, std::pair{3ull, 0ull}, std::pair{1ull, 2ull}}) {
    auto v = start;
    apply_2q(v, a, b, id, false);
    EXPECT_TRUE(bit_identical(v, start));
  }
}

TEST(Kernels, DiagonalRunPutsOneQubitPhasesFirst) {
  const Complex one{1, 0}, minus{-1, 0}, i{0, 1};
  // The two-qubit op sits between the one-qubit ops, so a run in plain list order would differ
  // from the stepwise sequence below. Masks 1 and 2 here are qubits 0 and 1 there.
  const std::vector<DiagonalOp> ops = {DiagonalOp1q{1, one, minus}, DiagonalOp2q{1, 2, {one, one, one, minus}},
                                       DiagonalOp1q{2, one, i}};
  auto start = random_state(2, 5);
  auto run = start;
  apply_diagonal_run(run, ops, false);
  auto stepwise = start;
  apply_diagonal_1q(stepwise, 0, one, minus, false);
  apply_diagonal_1q(stepwise, 1, one, i, false);
  apply_diagonal_2q(stepwise, 0, 1, {one, one, one, minus}, false);
  EXPECT_TRUE(bit_identical(run, stepwise));

  auto untouched = start;
  apply_diagonal_run(untouched, {}, true);
  EXPECT_TRUE(bit_identical(untouched, start));
}

// Eight amplitudes hold qubits 0 to 2, so qubit 3 is out of range. A two-qubit matrix needs two
// distinct qubits, and a one-qubit mask must have a single bit set, which 3 does not.
TEST(Kernels, BrokenPreconditionsAreFaults) {
  std::vector<Complex> v(8, Complex{0, 0});
  const Mat2 m{};
  EXPECT_THROW(apply_1q(v, 3, m, false), zelvara_support::InternalFault);
  EXPECT_THROW(apply_2q(v, 1, 1, Mat4{}, false), zelvara_support::InternalFault);
  const std::vector<DiagonalOp> bad = {DiagonalOp1q{3, {}, {}}};
  EXPECT_THROW(apply_diagonal_run(v, bad, false), zelvara_support::InternalFault);
}
