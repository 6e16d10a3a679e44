/*
 * Checks three helpers: the convergence test on a population matrix, the split of a matrix into
 * candidate vectors, and the text of optimizer errors. Convergence runs from a table of matrix,
 * tolerance and expected answer, with a separate test for numerical precision. Error texts are
 * compared in full, so any change of wording or number format shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "optimizers/error.hpp"
#include "optimizers/util.hpp"

using namespace zelvara_optimizers;
namespace oe = optimizer_error;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Values are given row by row and replace the storage the constructor set up, so their count must
// be rows times cols.
Matrix matrix(std::size_t rows, std::size_t cols, std::vector<double> values) {
  Matrix m(rows, cols);
  m.values = std::move(values);
  return m;
}

}  // namespace

struct ConvergedCase {
  const char* name;
  Matrix population;
  double tolerance;
  bool converged;
};

class PopulationConverged : public ::testing::TestWithParam<ConvergedCase> {};

TEST_P(PopulationConverged, Table) {
  EXPECT_EQ(population_converged(GetParam().population, GetParam().tolerance), GetParam().converged);
}

// The spread must be strictly below the tolerance. In the 2 by 2 cases the columns are {0, 2} and
// {0, 4}, with deviations 1 and 2: tolerance 2.0 fails and the next double above it passes.
// Infinities of opposite sign make a deviation of NaN, which is ignored like the NaN column. The
// lambda turns each case name into part of a test name, so names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PopulationConverged,
    ::testing::Values(
        ConvergedCase{"single_row_any_positive_tolerance", matrix(1, 2, {3.0, -7.0}), 1e-300, true},
        ConvergedCase{"zero_columns", matrix(5, 0, {}), 1.0, false},
        ConvergedCase{"zero_tolerance", matrix(1, 1, {0.0}), 0.0, false},
        ConvergedCase{"negative_tolerance", matrix(1, 1, {0.0}), -1.0, false},
        ConvergedCase{"nan_tolerance", matrix(1, 1, {0.0}), kNaN, false},
        // Column deviations 1 and 2 (population form, divisor rows): the largest decides.
        ConvergedCase{"largest_column_counts", matrix(2, 2, {0.0, 0.0, 2.0, 4.0}), 2.0, false},
        ConvergedCase{"just_above_largest", matrix(2, 2, {0.0, 0.0, 2.0, 4.0}), 2.0000000000000004, true},
        // A column that turns NaN is ignored; the other column's spread is 0.5.
        ConvergedCase{"nan_column_ignored", matrix(2, 2, {kNaN, 1.0, 0.0, 2.0}), 0.6, true},
        ConvergedCase{"infinite_values_give_nan", matrix(2, 1, {kInf, -kInf}), 1e-9, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PopulationConverged, WelfordKeepsATinySpreadOnALargeOffset) {
  // A two-pass or naive sum-of-squares form would lose this spread to cancellation.
  const double big = 1e9;
  // Each value is 1 away from the mean, so the deviation is exactly 1. Squares near 1e18 are 128
  // apart as doubles, far too coarse to hold that difference.
  Matrix m = matrix(4, 1, {big + 1.0, big - 1.0, big + 1.0, big - 1.0});
  EXPECT_FALSE(population_converged(m, 1.0));
  EXPECT_TRUE(population_converged(m, 1.0000001));
}

TEST(RowsToCandidates, CopiesEachRowInOrder) {
  const Matrix m = matrix(3, 2, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(rows_to_candidates(m), (std::vector<std::vector<double>>{{1, 2}, {3, 4}, {5, 6}}));
  // Rows without columns still give one empty candidate each.
  EXPECT_EQ(rows_to_candidates(matrix(2, 0, {})), (std::vector<std::vector<double>>{{}, {}}));
}

TEST(OptimizerErrorText, DisplayTexts) {
  EXPECT_EQ(OptimizerError(oe::PopulationTooSmall{3, 4}).display(),
            "population_size must be at least 4 (each trial mutation samples 3 distinct other members), got 3");
  EXPECT_EQ(OptimizerError(oe::InvalidBounds{1.0, 1.0}).display(),
            "bounds must be a non-empty interval with lb < ub, got (1, 1)");
  EXPECT_EQ(OptimizerError(oe::InvalidBounds{kNaN, -kInf}).display(),
            "bounds must be a non-empty interval with lb < ub, got (NaN, -inf)");
  // Large values are written out in full, without an exponent.
  EXPECT_EQ(OptimizerError(oe::InvalidBounds{-1e20, 0.25}).display(),
            "bounds must be a non-empty interval with lb < ub, got (-100000000000000000000, 0.25)");
  EXPECT_EQ(OptimizerError(oe::OracleCountMismatch{50, 49}).display(),
            "evaluation oracle returned 49 fitness value(s) for 50 candidate(s); it must return exactly one value "
            "per candidate, in order");
  EXPECT_EQ(OptimizerError(oe::InvalidParameter{"max_iters", "must be at least 1"}).display(),
            "invalid max_iters: must be at least 1");
  // The debug form keeps the decimal point that display() drops: 1.0 here, 1 above.
  EXPECT_EQ(OptimizerError(oe::InvalidBounds{1.0, 1.0}).debug(), "InvalidBounds { lb: 1.0, ub: 1.0 }");
}
