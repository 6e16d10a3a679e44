/*
 * Builds a checked quadratic cost model over 0/1 variables and averages it over the keys of a
 * counts map, weighted by their counts. Callers come in through create or, with a square matrix,
 * through from_matrix, which splits the matrix into terms and leaves the checks on their values to
 * create. Evaluation can therefore use the stored indices without testing them again. Refused
 * input comes back as an ObservableError inside std::expected.
 */
#include "observable/qubo.hpp"

#include <algorithm>
#include <cmath>

#include "support/fault.hpp"
#include "support/text.hpp"

namespace zelvara_observable {

using zelvara_support::fill;

// The upper bound makes the narrowing casts in create lossless, so it has to hold before a term is
// stored.
std::expected<void, ObservableError> check_num_vars(std::size_t num_vars) {
  if (num_vars == 0) return invalid_observable("num_vars must be >= 1");
  if (num_vars > MAX_NUM_VARS)
    return invalid_observable(
        fill("num_vars must be at most {} (term indices are 32-bit), got {}", MAX_NUM_VARS, num_vars));
  return {};
}

std::expected<QuboObservable, ObservableError> QuboObservable::create(std::size_t num_vars,
                                                                      std::vector<LinearInput> linear,
                                                                      std::vector<QuadraticInput> quadratic,
                                                                      double constant, double scale) {
  // Comes first because the dense vector below allocates num_vars doubles.
  if (auto ok = check_num_vars(num_vars); !ok) return std::unexpected(std::move(ok.error()));
  if (!std::isfinite(constant)) return invalid_observable("constant must be finite");
  if (!std::isfinite(scale)) return invalid_observable("scale must be finite");

  std::vector<double> dense(num_vars, 0.0);
  for (const LinearInput& t : linear) {
    if (t.index >= num_vars)
      return invalid_observable(fill("linear index {} out of range for {} variables", t.index, num_vars));
    const double sum = dense[t.index] + t.coefficient;
    // A sum of finite terms can still overflow; a stored infinity would turn every
    // evaluation into NaN (inf * 0.0), so it is refused like an infinite term.
    if (!std::isfinite(t.coefficient) || !std::isfinite(sum))
      return invalid_observable(fill("linear coefficient for index {} is not finite", t.index));
    dense[t.index] = sum;
  }

  std::vector<QuadraticTerm> terms;
  terms.reserve(quadratic.size());
  for (const QuadraticInput& t : quadratic) {
    if (t.i >= num_vars || t.j >= num_vars)
      return invalid_observable(
          fill("quadratic index ({},{}) out of range for {} variables", t.i, t.j, num_vars));
    if (t.i == t.j)
      return invalid_observable(fill(
          "quadratic term on a single variable ({},{}) is not allowed; fold it into the linear part (x_i^2 = x_i)",
          t.i, t.j));
    if (!std::isfinite(t.coefficient))
      return invalid_observable(fill("quadratic coefficient for ({},{}) is not finite", t.i, t.j));
    // Sorting the pair keeps i < j, so (3,1) is stored as (1,3); the product is symmetric and the
    // cost does not change.
    terms.push_back(QuadraticTerm{static_cast<std::uint32_t>(std::min(t.i, t.j)),
                                  static_cast<std::uint32_t>(std::max(t.i, t.j)), t.coefficient});
  }
  return QuboObservable(std::move(dense), std::move(terms), num_vars, constant, scale);
}

// Diagonal entries become linear terms and each mirrored pair collapses into one quadratic term.
// [[1, 2], [3, 4]] gives linear 1 and 4 and one pair with 2 + 3 = 5; at scale 1, x = (1, 1) then
// costs 10, the sum of all four entries.
std::expected<QuboObservable, ObservableError> QuboObservable::from_matrix(std::span<const std::vector<double>> matrix,
                                                                           double scale) {
  const std::size_t n = matrix.size();
  if (n == 0) return invalid_observable("matrix must be non-empty");
  // Row lengths are checked before entries are read, since matrix[j][i] below reaches into later
  // rows.
  for (std::size_t r = 0; r < n; ++r) {
    if (matrix[r].size() != n)
      return invalid_observable(
          fill("matrix must be square; row {} has length {} (expected {})", r, matrix[r].size(), n));
  }
  std::vector<LinearInput> linear;
  std::vector<QuadraticInput> quadratic;
  for (std::size_t i = 0; i < n; ++i) {
    // NaN differs from 0.0 and is kept, for create to refuse.
    if (matrix[i][i] != 0.0) linear.push_back(LinearInput{i, matrix[i][i]});
    for (std::size_t j = i + 1; j < n; ++j) {
      // Opposite entries that cancel leave no term; a sum that overflows is kept here and refused
      // by create.
      const double w = matrix[i][j] + matrix[j][i];
      if (w != 0.0) quadratic.push_back(QuadraticInput{i, j, w});
    }
  }
  return create(n, std::move(linear), std::move(quadratic), 0.0, scale);
}

// With linear {1, 2}, a pair (0,1) of weight 3, constant 0 and scale 1, key "10" sets x_1 only and
// costs 2, while "11" costs 1 + 2 + 3 = 6. Counts of 3 and 1 give (3 * 2 + 1 * 6) / 4 = 3.
std::expected<double, ObservableError> QuboObservable::expectation(const CountsMap& counts) const {
  const std::size_t n = num_vars_;
  // The current key's bits, for the quadratic terms; sized only once a key has passed
  // the width check, so its size never exceeds what the keys themselves hold.
  std::vector<double> x;
  std::uint64_t total = 0;
  double acc = 0.0;
  for (const CountsMap::Entry& entry : counts) {
    const std::string& key = entry.key;
    const std::size_t len = key.size();
    // Longer keys are accepted and only their rightmost n characters are read. As n is at least 1,
    // a key past this test is non-empty and len - 1 cannot wrap.
    if (len < n) return std::unexpected(ObservableError(observable_error::BitWidthMismatch{n, len}));
    // For a purely linear model x stays empty, which turns off the write in the loop; otherwise
    // each key overwrites all n entries, so nothing carries over.
    if (x.empty() && !quadratic_.empty()) x.resize(n);
    double e = constant_;
    const char* right = key.data() + len - 1;
    for (std::size_t k = 0; k < n; ++k) {
      const char b = *(right - k);
      double xk;
      if (b == '0') {
        xk = 0.0;
      } else if (b == '1') {
        xk = 1.0;
      } else {
        return std::unexpected(ObservableError(observable_error::InvalidBitstring{key}));
      }
      if (!x.empty()) x[k] = xk;
      e = e + xk * linear_[k];
    }
    for (const QuadraticTerm& t : quadratic_) e = e + (t.c * x[t.i]) * x[t.j];
    total = zelvara_support::checked_add(total, entry.count, "total of a counts map");
    acc = acc + (scale_ * e) * static_cast<double>(entry.count);
  }
  // Covers an empty map and one whose counts are all zero, where the division would be 0/0.
  if (total == 0) return 0.0;
  return acc / static_cast<double>(total);
}

std::expected<std::vector<double>, ObservableError> QuboObservable::expectation_batch(
    std::span<const CountsMap> maps) const {
  return evaluate_per_map(maps, [this](const CountsMap& counts) { return expectation(counts); });
}

}  // namespace zelvara_observable
