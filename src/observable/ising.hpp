// The Ising observable, held as the equal QUBO.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "observable/qubo.hpp"

namespace zelvara_observable {

// (index, h) fields and (i, j, J) couplings.
using FieldInput = LinearInput;
using CouplingInput = QuadraticInput;

// scale * (constant + sum h z_i + sum J z_i z_j) over spins z_k = 1 - 2 x_k, so a bit
// 0 is spin +1 and a bit 1 is spin -1.
class IsingObservable final : public CostObservable {
 public:
  // Checks num_vars, constant, fields and couplings, then builds the QUBO, whose own
  // checks (scale among them) report in QUBO terms. A coupling on one spin only adds
  // J to the constant, since z_i * z_i = 1.
  static std::expected<IsingObservable, ObservableError> create(std::size_t num_vars, std::vector<FieldInput> fields,
                                                                std::vector<CouplingInput> couplings, double constant,
                                                                double scale);

  const QuboObservable& qubo() const { return qubo_; }
  std::size_t num_vars() const { return qubo_.num_vars(); }

  std::expected<std::vector<double>, ObservableError> expectation_batch(
      std::span<const CountsMap> maps) const override {
    return qubo_.expectation_batch(maps);
  }

 private:
  explicit IsingObservable(QuboObservable qubo) : qubo_(std::move(qubo)) {}

  QuboObservable qubo_;
};

}  // namespace zelvara_observable
