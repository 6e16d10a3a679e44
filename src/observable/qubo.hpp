// The QUBO observable: a quadratic cost over unconstrained bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "observable/cost_observable.hpp"

namespace zelvara_observable {

// The largest num_vars whose variables 32-bit term indices can all name.
inline constexpr std::size_t MAX_NUM_VARS = 0xFFFFFFFFu;

// The first checks of both observables: at least one variable, at most MAX_NUM_VARS.
std::expected<void, ObservableError> check_num_vars(std::size_t num_vars);

// Terms as callers give them; indices are checked against num_vars on construction.
struct LinearInput {
  std::size_t index;
  double coefficient;
};
struct QuadraticInput {
  std::size_t i, j;
  double coefficient;
};

// A stored quadratic term, i < j. Kept at 16 bytes: evaluation scans every term per key.
struct QuadraticTerm {
  std::uint32_t i, j;
  double c;
};
static_assert(sizeof(QuadraticTerm) == 16);

// f(x) = scale * (constant + sum_k linear[k] x_k + sum_terms c x_i x_j) over bits
// x_k, where variable k is the k-th byte of a key counted from the right.
class QuboObservable final : public CostObservable {
 public:
  // Refuses (ObservableError::Invalid) a model that is empty, has more variables
  // than 32-bit term indices reach, or holds an index out of range, a term on a
  // single variable or anything not finite. Terms on one linear index are summed,
  // equal quadratic pairs are kept apart. Allocating the dense linear list may
  // throw std::bad_alloc.
  static std::expected<QuboObservable, ObservableError> create(std::size_t num_vars, std::vector<LinearInput> linear,
                                                               std::vector<QuadraticInput> quadratic, double constant,
                                                               double scale);

  // The QUBO of x^T Q x for a square Q, using x_i^2 = x_i.
  static std::expected<QuboObservable, ObservableError> from_matrix(std::span<const std::vector<double>> matrix,
                                                                    double scale);

  std::span<const double> linear() const { return linear_; }
  std::span<const QuadraticTerm> quadratic() const { return quadratic_; }
  std::size_t num_vars() const { return num_vars_; }
  double constant() const { return constant_; }
  double scale() const { return scale_; }

  // The count-weighted mean cost over one map; 0.0 when its counts sum to 0.
  std::expected<double, ObservableError> expectation(const CountsMap& counts) const;

  std::expected<std::vector<double>, ObservableError> expectation_batch(
      std::span<const CountsMap> maps) const override;

 private:
  QuboObservable(std::vector<double> linear, std::vector<QuadraticTerm> quadratic, std::size_t num_vars,
                 double constant, double scale)
      : linear_(std::move(linear)),
        quadratic_(std::move(quadratic)),
        num_vars_(num_vars),
        constant_(constant),
        scale_(scale) {}

  std::vector<double> linear_;
  std::vector<QuadraticTerm> quadratic_;
  std::size_t num_vars_;
  double constant_;
  double scale_;
};

}  // namespace zelvara_observable
