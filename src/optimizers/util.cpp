/*
 * Copies a population out of its flat storage into one vector per candidate, and judges
 * convergence by the column whose values spread the most.
 */
#include "optimizers/util.hpp"

#include <cmath>

namespace zelvara_optimizers {

std::vector<std::vector<double>> rows_to_candidates(const Matrix& population) {
  std::vector<std::vector<double>> out;
  copy_rows_into(population, out);
  return out;
}

void copy_rows_into(const Matrix& population, std::vector<std::vector<double>>& out) {
  out.resize(population.rows);
  for (std::size_t r = 0; r < population.rows; ++r) {
    const auto row = population.row(r);
    out[r].assign(row.begin(), row.end());
  }
}

bool population_converged(const Matrix& population, double tolerance) {
  if (population.cols == 0) return false;
  double spread = 0.0;
  for (std::size_t c = 0; c < population.cols; ++c) {
    double mean = 0.0;
    double m2 = 0.0;
    for (std::size_t k = 1; k <= population.rows; ++k) {
      const double x = population.at(k - 1, c);
      const double delta = x - mean;
      // The delta from the old mean is multiplied by the distance from the new one. For a column
      // 1, 3 the mean goes 1, 2 and m2 goes 0, 2, so the deviation is sqrt(2 / 2) = 1.
      mean = mean + delta / static_cast<double>(k);
      // One rounding, as the reproducible form of the update prescribes.
      m2 = std::fma(x - mean, delta, m2);
    }
    const double deviation = std::sqrt(m2 / static_cast<double>(population.rows));
    spread = std::fmax(spread, deviation);  // fmax ignores a NaN operand
  }
  // The comparison is strict, so a tolerance of 0 is not met even by identical rows.
  return spread < tolerance;
}

}  // namespace zelvara_optimizers
