// Helpers shared by the population-based optimizers.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace zelvara_optimizers {

// A rows × cols matrix of doubles stored row by row; one candidate per row.
struct Matrix {
  Matrix() = default;
  Matrix(std::size_t r, std::size_t c) : rows(r), cols(c), values(r * c) {}

  double& at(std::size_t row, std::size_t col) { return values[row * cols + col]; }
  double at(std::size_t row, std::size_t col) const { return values[row * cols + col]; }
  std::span<double> row(std::size_t r) { return {values.data() + r * cols, cols}; }
  std::span<const double> row(std::size_t r) const { return {values.data() + r * cols, cols}; }

  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<double> values;
};

// Each row copied into its own vector, in row order.
std::vector<std::vector<double>> rows_to_candidates(const Matrix& population);

// The same into `out`, reusing its storage from one generation to the next.
void copy_rows_into(const Matrix& population, std::vector<std::vector<double>>& out);

// True when the population has at least one column and the largest per-column
// population standard deviation (Welford, NaN deviations ignored) is below `tolerance`.
bool population_converged(const Matrix& population, double tolerance);

}  // namespace zelvara_optimizers
