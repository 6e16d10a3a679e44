/*
 * Checks the QUBO and Ising cost observables: what construction refuses and in which order, how
 * terms are stored, and what value a map of measured bitstrings gives. Small helpers build a model
 * or turn a failure into text, so the tests can compare plain strings and numbers. Hand-worked
 * values come first for each kind of model, followed by random models checked against formulas
 * summed straight from the input terms. The random generators have fixed seeds. The last tests
 * cover batches: order of results, failure of one map, and calls made from inside pool tasks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "observable/ising.hpp"
#include "observable/qubo.hpp"
#include "support/fault.hpp"
#include "support/pool.hpp"

using namespace zelvara_observable;
namespace oe = observable_error;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Throws the error text when creation is refused, so a wrong model in a test shows up as its
// message instead of an access to a missing value. Tests that expect a refusal use qubo_error
// instead.
QuboObservable qubo(std::size_t n, std::vector<LinearInput> lin, std::vector<QuadraticInput> quad = {},
                    double constant = 0.0, double scale = 1.0) {
  auto q = QuboObservable::create(n, std::move(lin), std::move(quad), constant, scale);
  if (!q) throw std::runtime_error(q.error().display());
  return std::move(*q);
}

// Gives "ok" on success, so a case that is wrongly accepted fails the string comparison with a
// readable result.
std::string qubo_error(std::size_t n, std::vector<LinearInput> lin, std::vector<QuadraticInput> quad,
                       double constant, double scale) {
  auto q = QuboObservable::create(n, std::move(lin), std::move(quad), constant, scale);
  return q ? "ok" : q.error().display();
}

std::string ising_error(std::size_t n, std::vector<FieldInput> fields, std::vector<CouplingInput> couplings,
                        double constant, double scale) {
  auto q = IsingObservable::create(n, std::move(fields), std::move(couplings), constant, scale);
  return q ? "ok" : q.error().display();
}

// Writes bit k of x at position n - 1 - k, which puts variable 0 rightmost: bits(1, 3) is "001".
// Bits from n upwards are dropped, so a full 64-bit random number can be passed for a short key.
// The shift needs n to be at most 64.
std::string bits(std::uint64_t x, std::size_t n) {
  std::string s(n, '0');
  for (std::size_t k = 0; k < n; ++k)
    if ((x >> k) & 1) s[n - 1 - k] = '1';
  return s;
}

// One key with count 1 makes the mean equal to the cost of that bitstring. Taking the base type
// lets the QUBO and Ising tests share it.
double cost_of(const CostObservable& o, const std::string& key) {
  auto v = o.expectation_batch(std::vector<CountsMap>{CountsMap{{key, 1}}});
  if (!v) throw std::runtime_error(v.error().display());
  return v->at(0);
}

// Uses the debug form because it names the kind of error and its fields, which the key tests
// compare exactly.
std::string eval_error(const QuboObservable& q, const CountsMap& m) {
  auto v = q.expectation(m);
  return v ? "ok" : v.error().debug();
}

// The two texts differ on purpose of the test: they show which of them the wrapping error forwards
// in display and in debug.
class CarriedError : public ExternalError {
 public:
  std::string display() const override { return "ValueError: boom"; }
  std::string debug() const override { return "Carried"; }
};
}  // namespace

TEST(ObservableErrorText, DisplayAndDebug) {
  ObservableError width = oe::BitWidthMismatch{2, 1};
  EXPECT_EQ(width.display(), "measurement bitstring of length 1 is too short for an observable over 2 variables");
  EXPECT_EQ(width.debug(), "BitWidthMismatch { num_vars: 2, key_len: 1 }");
  // The key holds a quote, a backslash and a newline, and the message must show all three escaped
  // within its quotes.
  ObservableError bad = oe::InvalidBitstring{"0\"\\\n1"};
  EXPECT_EQ(bad.display(), "measurement bitstring contains a non-binary character: \"0\\\"\\\\\\n1\"");
  ObservableError invalid = oe::Invalid{"num_vars must be >= 1"};
  EXPECT_EQ(invalid.display(), "invalid observable: num_vars must be >= 1");
  EXPECT_EQ(invalid.debug(), "Invalid(\"num_vars must be >= 1\")");

  auto carried = std::make_shared<const CarriedError>();
  // Display passes the carried text through unchanged, while debug wraps the carried debug text in
  // External(...).
  ObservableError external = oe::External{carried};
  EXPECT_EQ(external.display(), "ValueError: boom");
  EXPECT_EQ(external.debug(), "External(Carried)");
  ObservableError copy = external;
  EXPECT_EQ(copy.get_if<oe::External>()->error.get(), carried.get());  // identity survives
}

// Variable k is the k-th byte from the right; bytes further left are never read.
TEST(QuboEvaluation, ReadsKeysFromTheRight) {
  QuboObservable q = qubo(2, {{0, 1.0}});
  // Only variable 0 has a weight, so the three shots of "01" cost 1 and the one shot of "10" costs
  // 0: 3 / 4 = 0.75.
  EXPECT_EQ(q.expectation(CountsMap{{"01", 3}, {"10", 1}}).value(), 0.75);
  EXPECT_EQ(q.expectation(CountsMap{{"0101", 2}}).value(), 1.0);
  // The literal is split after \xff because a hex escape takes in every hex digit that follows,
  // and would swallow the "10". The odd leading bytes lie beyond the two variables, so they cause
  // no error, and the costs 1 and 0 average to 0.5.
  EXPECT_EQ(q.expectation(CountsMap{{"x01", 1}, {"\xff" "10", 1}}).value(), 0.5);

  // The scale multiplies the constant as well as the terms, which is why 0.5 sits inside the
  // products expected below.
  QuboObservable q2 = qubo(3, {{0, 1.0}, {2, 10.0}}, {{0, 1, 100.0}, {1, 2, 1000.0}}, 0.5, -2.0);
  // "011": x0=1, x1=1, x2=0 -> 0.5 + 1 + 100.
  EXPECT_EQ(q2.expectation(CountsMap{{"011", 1}}).value(), -2.0 * 101.5);
  // "110": x0=0, x1=1, x2=1 -> 0.5 + 10 + 1000.
  EXPECT_EQ(q2.expectation(CountsMap{{"110", 1}}).value(), -2.0 * 1010.5);
}

TEST(QuboEvaluation, EmptyAndZeroCountMapsGiveZero) {
  // The constant of 3 makes every bitstring cost at least 3, so the zeros below can only come from
  // the rule for a total count of zero.
  QuboObservable q = qubo(2, {{0, 1.0}}, {}, 3.0);
  EXPECT_EQ(q.expectation(CountsMap{}).value(), 0.0);
  EXPECT_EQ(q.expectation(CountsMap{{"01", 0}, {"11", 0}}).value(), 0.0);
  EXPECT_EQ(q.expectation_batch({}).value(), std::vector<double>{});
}

// Every key is checked, also one whose count is 0, and the first bad entry in the
// map's order is the one reported.
TEST(QuboEvaluation, KeyErrors) {
  QuboObservable q = qubo(2, {{0, 1.0}});
  EXPECT_EQ(eval_error(q, CountsMap{{"1", 1}}), "BitWidthMismatch { num_vars: 2, key_len: 1 }");
  EXPECT_EQ(eval_error(q, CountsMap{{"0 1", 1}}), "InvalidBitstring(\"0 1\")");
  EXPECT_EQ(eval_error(q, CountsMap{{"01", 5}, {"", 0}}), "BitWidthMismatch { num_vars: 2, key_len: 0 }");
  // "2" is both too short and non-binary; the width error shows that length is checked before
  // characters.
  EXPECT_EQ(eval_error(q, CountsMap{{"01", 5}, {"2", 0}}), "BitWidthMismatch { num_vars: 2, key_len: 1 }");
  // The later "1" is too short, yet the bad character in "1a" is reported, since the entry comes
  // earlier in the map.
  EXPECT_EQ(eval_error(q, CountsMap{{"01", 5}, {"1a", 0}, {"1", 1}}), "InvalidBitstring(\"1a\")");
  // Variable 1 carries no weight in this model, but its character is still checked.
  EXPECT_EQ(eval_error(q, CountsMap{{"01", 5}, {"a1", 0}}), "InvalidBitstring(\"a1\")");
}

TEST(QuboEvaluation, CountTotalOverflowIsAFault) {
  QuboObservable q = qubo(1, {{0, 1.0}});
  // The counts add up to 2^64, one more than a 64-bit total can hold. This is thrown as a fault,
  // not returned as an error value like a bad key.
  EXPECT_THROW((void)q.expectation(CountsMap{{"0", ~0ull}, {"1", 1}}), zelvara_support::InternalFault);
}

// One row of constructor input with the full text expected from it. Many rows hold several defects
// at once, so the message also fixes which check runs first; keep the extra defects when editing a
// row.
struct InvalidCase {
  const char* name;
  std::size_t n;
  std::vector<LinearInput> lin;
  std::vector<QuadraticInput> quad;
  double constant, scale;
  std::string message;
};

class QuboConstruction : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(QuboConstruction, RefusesWithTheFirstFailingCheck) {
  const auto& c = GetParam();
  EXPECT_EQ(qubo_error(c.n, c.lin, c.quad, c.constant, c.scale), c.message);
}

// One more than the largest 32-bit value, and so the smallest variable count that is refused. Both
// construction tables use it, and it needs a 64-bit size_t.
const std::size_t k2to32 = std::size_t{1} << 32;

// The rows pin this order: variable count, constant, scale, linear terms, quadratic terms. Within
// a term the index is checked before the coefficient, and a pair on a single variable is refused
// before its coefficient is looked at. Finiteness also applies to summed linear coefficients:
// 1e308 + 1e308 exceeds the double range and becomes infinite, though each input is finite.
INSTANTIATE_TEST_SUITE_P(
    Table, QuboConstruction,
    ::testing::Values(
        InvalidCase{"ZeroVars", 0, {{5, kNaN}}, {}, kNaN, kNaN, "invalid observable: num_vars must be >= 1"},
        InvalidCase{"TooManyVars", k2to32, {}, {}, kNaN, 1.0,
                    "invalid observable: num_vars must be at most 4294967295 (term indices are 32-bit), got "
                    "4294967296"},
        InvalidCase{"FarTooManyVars", ~std::size_t{0}, {}, {}, 0.0, 1.0,
                    "invalid observable: num_vars must be at most 4294967295 (term indices are 32-bit), got "
                    "18446744073709551615"},
        InvalidCase{"ConstantBeforeScale", 1, {}, {}, kInf, kNaN, "invalid observable: constant must be finite"},
        InvalidCase{"ScaleBeforeTerms", 1, {{7, 1.0}}, {}, 0.0, -kInf, "invalid observable: scale must be finite"},
        InvalidCase{"LinearIndexBeforeCoefficient", 2, {{0, 1.0}, {2, kNaN}}, {}, 0.0, 1.0,
                    "invalid observable: linear index 2 out of range for 2 variables"},
        InvalidCase{"LinearCoefficient", 2, {{1, kNaN}}, {}, 0.0, 1.0,
                    "invalid observable: linear coefficient for index 1 is not finite"},
        InvalidCase{"LinearSumOverflows", 2, {{1, 1e308}, {0, 1.0}, {1, 1e308}}, {}, 0.0, 1.0,
                    "invalid observable: linear coefficient for index 1 is not finite"},
        InvalidCase{"LinearBeforeQuadratic", 2, {{0, kInf}}, {{0, 0, 1.0}}, 0.0, 1.0,
                    "invalid observable: linear coefficient for index 0 is not finite"},
        InvalidCase{"QuadraticIndexInInputOrder", 2, {}, {{0, 1, 1.0}, {5, 0, kNaN}}, 0.0, 1.0,
                    "invalid observable: quadratic index (5,0) out of range for 2 variables"},
        InvalidCase{"QuadraticSingleVariable", 2, {}, {{1, 1, kNaN}}, 0.0, 1.0,
                    "invalid observable: quadratic term on a single variable (1,1) is not allowed; fold it into the "
                    "linear part (x_i^2 = x_i)"},
        InvalidCase{"QuadraticCoefficient", 3, {}, {{2, 0, -kInf}}, 0.0, 1.0,
                    "invalid observable: quadratic coefficient for (2,0) is not finite"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QuboConstruction, StoresTermsNormalisedAndSummed) {
  // Linear repeats are summed into one slot per variable, 1.5 + 0.25 = 1.75 for index 2, and the
  // unused index 1 holds 0. Quadratic repeats stay separate and in input order, but each pair is
  // stored with its smaller index first, so (1,0) becomes (0,1).
  QuboObservable q = qubo(3, {{2, 1.5}, {0, 1.0}, {2, 0.25}}, {{1, 0, 3.0}, {0, 1, 4.0}, {0, 2, 5.0}}, -1.0, 2.0);
  EXPECT_EQ(std::vector<double>(q.linear().begin(), q.linear().end()), (std::vector<double>{1.0, 0.0, 1.75}));
  ASSERT_EQ(q.quadratic().size(), 3u);
  const std::vector<std::array<double, 3>> expected{{0, 1, 3.0}, {0, 1, 4.0}, {0, 2, 5.0}};
  for (std::size_t t = 0; t < 3; ++t) {
    EXPECT_EQ(q.quadratic()[t].i, expected[t][0]);
    EXPECT_EQ(q.quadratic()[t].j, expected[t][1]);
    EXPECT_EQ(q.quadratic()[t].c, expected[t][2]);
  }
  EXPECT_EQ(q.num_vars(), 3u);
  EXPECT_EQ(q.constant(), -1.0);
  EXPECT_EQ(q.scale(), 2.0);
}

TEST(QuboFromMatrix, FoldsDiagonalAndSymmetricPairs) {
  // The diagonal becomes the linear part, and the mirrored entries 2 and 3 fold into one pair term
  // of 5. For "11" the cost is 1 + 4 + 5 = 10.
  auto q = QuboObservable::from_matrix(std::vector<std::vector<double>>{{1, 2}, {3, 4}}, 1.0).value();
  EXPECT_EQ(std::vector<double>(q.linear().begin(), q.linear().end()), (std::vector<double>{1.0, 4.0}));
  ASSERT_EQ(q.quadratic().size(), 1u);
  EXPECT_EQ(q.quadratic()[0].c, 5.0);
  EXPECT_EQ(cost_of(q, "11"), 10.0);

  // Zero entries (also -0.0 and pairs that cancel) add no terms.
  auto sparse = QuboObservable::from_matrix(std::vector<std::vector<double>>{{-0.0, 1, 0}, {-1, 2, 0}, {0, 0, 0}},
                                            3.0)
                    .value();
  EXPECT_TRUE(sparse.quadratic().empty());
  EXPECT_EQ(sparse.scale(), 3.0);
  EXPECT_EQ(sparse.constant(), 0.0);
}

TEST(QuboFromMatrix, Refusals) {
  auto error = [](std::vector<std::vector<double>> m, double scale) {
    auto q = QuboObservable::from_matrix(m, scale);
    return q ? "ok" : q.error().display();
  };
  EXPECT_EQ(error({}, 1.0), "invalid observable: matrix must be non-empty");
  // The scale is NaN here as well, so the shape must be checked before the scale.
  EXPECT_EQ(error({{1, 2}, {3}}, kNaN), "invalid observable: matrix must be square; row 1 has length 1 (expected 2)");
  // The expected length is the number of rows, not the length of the first row, so row 0 is the
  // one at fault.
  EXPECT_EQ(error({{1}, {3, 4}}, 1.0), "invalid observable: matrix must be square; row 0 has length 1 (expected 2)");
  EXPECT_EQ(error({{kNaN, 1}, {1, kNaN}}, 1.0), "invalid observable: linear coefficient for index 0 is not finite");
  // The infinity survives folding, inf + 1, and is reported under the folded pair.
  EXPECT_EQ(error({{0, kInf}, {1, 0}}, 1.0), "invalid observable: quadratic coefficient for (0,1) is not finite");
  EXPECT_EQ(error({{1, 1}, {1, 1}}, kInf), "invalid observable: scale must be finite");
}

// x^T Q x computed directly, over every assignment of random matrices.
TEST(QuboFromMatrix, MatchesQuadraticFormOnEveryBitstring) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> coef(-3.0, 3.0);
  for (std::size_t n : {1u, 2u, 5u, 8u}) {
    std::vector<std::vector<double>> m(n, std::vector<double>(n));
    for (auto& row : m) {
      // About a quarter of the entries are exactly zero, so matrices with left-out terms are
      // compared too.
      for (auto& v : row) v = (rng() % 4 == 0) ? 0.0 : coef(rng);
    }
    auto q = QuboObservable::from_matrix(m, 1.0).value();
    for (std::uint64_t x = 0; x < (1ull << n); ++x) {
      long double ref = 0;
      // Sums both (i,j) and (j,i), so it matches the folded model only if each pair carries the
      // sum of its two entries. Variable i is bit i of x, the same numbering bits() uses.
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) ref += m[i][j] * double((x >> i) & 1) * double((x >> j) & 1);
      ASSERT_NEAR(cost_of(q, bits(x, n)), static_cast<double>(ref), 1e-12) << "n=" << n << " x=" << x;
    }
  }
}

// An independent reference: the mean of f over the counts, f summed from the input
// terms rather than the stored form.
TEST(QuboEvaluation, MatchesDirectFormulaOnRandomModelsAndCounts) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> coef(-2.0, 2.0);
  for (int trial = 0; trial < 20; ++trial) {
    const std::size_t n = 1 + rng() % 10;
    std::vector<LinearInput> lin;
    std::vector<QuadraticInput> quad;
    // Twelve terms over at most ten variables guarantee repeated indices, so every trial also
    // exercises summing.
    for (int t = 0; t < 12; ++t) lin.push_back({rng() % n, coef(rng)});
    // With one variable each pair would have i == j, which construction refuses, so the loop is
    // skipped; the check below drops such pairs for larger n.
    for (int t = 0; t < 20 && n > 1; ++t) {
      std::size_t i = rng() % n, j = rng() % n;
      if (i != j) quad.push_back({i, j, coef(rng)});
    }
    const double constant = coef(rng), scale = coef(rng);
    QuboObservable q = qubo(n, lin, quad, constant, scale);

    CountsMap counts;
    const std::size_t extra = rng() % 3;  // keys wider than the model
    // Repeated bitstrings merge into one entry. The extra characters on the left are random bits
    // that must not change the result.
    for (int e = 0; e < 30; ++e) counts.add(bits(rng(), n + extra), rng() % 1000);
    long double acc = 0, total = 0;
    for (const auto& e : counts) {
      // Reads variable k from the right end of the key, so the reference ignores the extra
      // characters just as the model must.
      auto x = [&](std::size_t k) { return double(e.key[e.key.size() - 1 - k] - '0'); };
      long double f = constant;
      for (const auto& t : lin) f += t.coefficient * x(t.index);
      for (const auto& t : quad) f += t.coefficient * x(t.i) * x(t.j);
      acc += scale * f * e.count;
      total += e.count;
    }
    // Mirrors the rule that a zero total gives 0, and avoids dividing zero by zero.
    const double ref = total == 0 ? 0.0 : static_cast<double>(acc / total);
    ASSERT_NEAR(q.expectation(counts).value(), ref, 1e-12) << "trial " << trial;
  }
}

struct IsingCase {
  const char* name;
  std::size_t n;
  std::vector<FieldInput> fields;
  std::vector<CouplingInput> couplings;
  double constant, scale;
  std::string message;
};

class IsingConstruction : public ::testing::TestWithParam<IsingCase> {};

TEST_P(IsingConstruction, RefusesWithTheFirstFailingCheck) {
  const auto& c = GetParam();
  EXPECT_EQ(ising_error(c.n, c.fields, c.couplings, c.constant, c.scale), c.message);
}

// The Ising checks run on the variable count, constant, fields and couplings, and then the
// converted QUBO runs its own, which is why the scale comes last. With z = 1 - 2x, a field h adds
// h to the constant and -2h to a linear term, so 1e308 overflows only once doubled. In the
// coupling row, the constant -1e308 cancels the +1e308 that the coupling adds, so the constant
// passes and the linear check is reached.
INSTANTIATE_TEST_SUITE_P(
    Table, IsingConstruction,
    ::testing::Values(
        IsingCase{"ZeroVars", 0, {}, {}, kNaN, kNaN, "invalid observable: num_vars must be >= 1"},
        IsingCase{"TooManyVars", k2to32, {}, {}, 0.0, 1.0,
                  "invalid observable: num_vars must be at most 4294967295 (term indices are 32-bit), got "
                  "4294967296"},
        IsingCase{"Constant", 1, {{3, 1.0}}, {}, kNaN, 1.0, "invalid observable: constant must be finite"},
        IsingCase{"FieldIndexBeforeScale", 2, {{2, 1.0}}, {}, 0.0, kNaN,
                  "invalid observable: field index 2 out of range for 2 variables"},
        IsingCase{"FieldCoefficient", 2, {{1, kInf}}, {}, 0.0, 1.0,
                  "invalid observable: field coefficient for index 1 is not finite"},
        IsingCase{"CouplingIndex", 2, {}, {{1, 2, 1.0}}, 0.0, 1.0,
                  "invalid observable: coupling index (1,2) out of range for 2 variables"},
        IsingCase{"CouplingCoefficient", 2, {}, {{1, 0, kNaN}}, 0.0, 1.0,
                  "invalid observable: coupling coefficient for (1,0) is not finite"},
        IsingCase{"ScaleLast", 2, {{0, 1.0}}, {{0, 1, 1.0}}, 0.0, kNaN, "invalid observable: scale must be finite"},
        IsingCase{"DoubledFieldOverflows", 1, {{0, 1e308}}, {}, 0.0, 1.0,
                  "invalid observable: linear coefficient for index 0 is not finite"},
        IsingCase{"QuadrupledCouplingOverflows", 2, {}, {{1, 0, 1e308}}, -1e308, 1.0,
                  "invalid observable: linear coefficient for index 1 is not finite"},
        // The QUBO checks its constant before its terms.
        IsingCase{"OverflowedConstantBeforeTerms", 2, {{0, 1e308}, {1, 1e308}}, {}, 0.0, 1.0,
                  "invalid observable: constant must be finite"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IsingEvaluation, SpinSignsAndSelfCouplings) {
  auto ising = IsingObservable::create(1, {{0, 1.0}}, {}, 0.0, 1.0).value();
  // Bit 0 stands for spin +1 and bit 1 for spin -1, so a field of 1 changes sign with the bit.
  EXPECT_EQ(cost_of(ising, "0"), 1.0);
  EXPECT_EQ(cost_of(ising, "1"), -1.0);
  EXPECT_EQ(ising.num_vars(), 1u);

  auto self = IsingObservable::create(1, {}, {{0, 0, 2.0}}, 0.5, 1.0).value();
  // A spin times itself is 1, so the self-coupling of 2 is purely a constant: 0.5 + 2 = 2.5, with
  // nothing left in the linear or quadratic part.
  EXPECT_EQ(self.qubo().constant(), 2.5);
  EXPECT_TRUE(self.qubo().quadratic().empty());
  EXPECT_EQ(self.qubo().linear()[0], 0.0);
}

// The QUBO an Ising model becomes, against the spin formula on every bitstring.
TEST(IsingEvaluation, MatchesSpinFormulaOnEveryBitstring) {
  std::mt19937_64 rng(23);
  std::uniform_real_distribution<double> coef(-2.0, 2.0);
  for (std::size_t n : {1u, 3u, 6u, 9u}) {
    std::vector<FieldInput> fields;
    std::vector<CouplingInput> couplings;
    for (int t = 0; t < 8; ++t) fields.push_back({rng() % n, coef(rng)});
    for (int t = 0; t < 15; ++t) couplings.push_back({rng() % n, rng() % n, coef(rng)});  // some i == j
    const double constant = coef(rng), scale = coef(rng);
    auto ising = IsingObservable::create(n, fields, couplings, constant, scale).value();
    CountsMap counts;
    long double acc = 0, total = 0;
    for (std::uint64_t x = 0; x < (1ull << n); ++x) {
      // Turns bit k of x into its spin, 1 - 2 * 0 = 1 or 1 - 2 * 1 = -1.
      auto z = [&](std::size_t k) { return 1.0 - 2.0 * double((x >> k) & 1); };
      long double e = constant;
      for (const auto& f : fields) e += f.coefficient * z(f.index);
      for (const auto& c : couplings) e += c.coefficient * z(c.i) * z(c.j);
      ASSERT_NEAR(cost_of(ising, bits(x, n)), static_cast<double>(scale * e), 1e-12) << "n=" << n << " x=" << x;
      const std::uint64_t count = rng() % 50;
      // Each bitstring is added once, some possibly with count 0, while acc and total build the
      // weighted mean for the check after the loop.
      counts.add(bits(x, n), count);
      acc += scale * e * count;
      total += count;
    }
    // And the count-weighted mean over all of them at once.
    ASSERT_NEAR(ising.expectation_batch(std::vector<CountsMap>{counts}).value().at(0),
                total == 0 ? 0.0 : static_cast<double>(acc / total), 1e-12);
  }
}

namespace {
// Each map gets 0 to 39 additions, so some may be empty, and repeated keys merge. All keys are
// valid for n variables, which lets a test plant the only bad key itself.
std::vector<CountsMap> random_maps(std::mt19937_64& rng, std::size_t count, std::size_t n) {
  std::vector<CountsMap> maps(count);
  for (auto& m : maps) {
    for (std::size_t e = rng() % 40; e > 0; --e) m.add(bits(rng(), n), rng() % 100);
  }
  return maps;
}
}  // namespace

// Values come back in map order and equal the one-map evaluation bit for bit.
TEST(ExpectationBatch, OneValuePerMapInOrder) {
  QuboObservable q = qubo(2, {{0, 1.0}, {1, 10.0}});
  std::vector<CountsMap> three{CountsMap{{"01", 1}}, CountsMap{{"10", 1}}, CountsMap{{"11", 1}}};
  // The three costs differ, so a value returned in the wrong position would be noticed.
  EXPECT_EQ(q.expectation_batch(three).value(), (std::vector<double>{1.0, 10.0, 11.0}));

  std::mt19937_64 rng(3);
  QuboObservable big = qubo(6, {{0, 0.3}, {5, -1.7}, {2, 0.1}}, {{0, 5, 2.5}, {3, 1, -0.7}}, 0.2, 1.3);
  auto maps = random_maps(rng, 200, 6);
  auto values = big.expectation_batch(maps).value();
  ASSERT_EQ(values.size(), maps.size());
  for (std::size_t m = 0; m < maps.size(); ++m) {
    const double one = big.expectation(maps[m]).value();
    // Comparing bytes is stricter than ==, which would accept 0.0 in place of -0.0.
    ASSERT_EQ(std::memcmp(&values[m], &one, sizeof one), 0) << "map " << m;
  }
}

TEST(ExpectationBatch, AnyFailingMapFailsTheWholeBatch) {
  std::mt19937_64 rng(4);
  QuboObservable q = qubo(4, {{3, 1.0}});
  // Plants the bad key in the first, a middle and the last of the 100 maps.
  for (std::size_t bad : {0u, 57u, 99u}) {
    auto maps = random_maps(rng, 100, 4);
    // The key has the right width and count 0, so the batch must fail on its character alone, even
    // though it would add nothing to the mean.
    maps[bad].add("01x1", 0);
    auto r = q.expectation_batch(maps);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().debug(), "InvalidBitstring(\"01x1\")");
  }
  auto maps = random_maps(rng, 50, 4);
  maps[10].add("1", 1);
  maps[40].add("0a00", 1);
  auto r = q.expectation_batch(maps);
  ASSERT_FALSE(r.has_value());
  // Two maps fail in different ways, and either error is accepted: the test does not fix which map
  // is reported.
  EXPECT_TRUE(r.error().is<oe::BitWidthMismatch>() || r.error().is<oe::InvalidBitstring>());
}

// Batches started from inside pool tasks (nested passes) complete and agree.
TEST(ExpectationBatch, WorksFromAPoolWorker) {
  std::mt19937_64 rng(8);
  auto ising = IsingObservable::create(5, {{0, 1.0}, {4, -0.5}}, {{1, 2, 0.75}}, 0.0, 1.0).value();
  std::vector<std::vector<CountsMap>> batches;
  for (int b = 0; b < 16; ++b) batches.push_back(random_maps(rng, 20, 5));
  std::vector<std::vector<double>> serial;
  // Evaluated outside the pool tasks first, to serve as the reference for the nested run.
  for (const auto& b : batches) serial.push_back(ising.expectation_batch(b).value());

  std::vector<std::vector<double>> nested(batches.size());
  zelvara_support::parallel_for(batches.size(), 1, [&](std::size_t begin, std::size_t end) {
    // Each batch writes only its own slot in a vector sized beforehand, so the tasks need no lock
    // and finishing order does not matter.
    for (std::size_t b = begin; b < end; ++b) nested[b] = ising.expectation_batch(batches[b]).value();
  });
  // Compares the doubles exactly, with no tolerance: running inside a task must not change a
  // result even by rounding.
  EXPECT_EQ(nested, serial);
}
