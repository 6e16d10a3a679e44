/*
 * Builds an Ising observable by substituting z = 1 - 2x and collecting the resulting constant,
 * linear and quadratic terms into a QUBO, which does all later evaluation. Inputs are checked in
 * order, fields before couplings, and the first bad one ends the construction with an error.
 */
#include "observable/ising.hpp"

#include <cmath>

#include "support/text.hpp"

namespace zelvara_observable {

using zelvara_support::fill;

std::expected<IsingObservable, ObservableError> IsingObservable::create(std::size_t num_vars,
                                                                        std::vector<FieldInput> fields,
                                                                        std::vector<CouplingInput> couplings,
                                                                        double constant, double scale) {
  if (auto ok = check_num_vars(num_vars); !ok) return std::unexpected(std::move(ok.error()));
  if (!std::isfinite(constant)) return invalid_observable("constant must be finite");

  // h z = h - 2h x;  J z_i z_j = J - 2J x_i - 2J x_j + 4J x_i x_j.
  double c = constant;
  std::vector<LinearInput> linear;
  // Each field yields one linear term and each coupling at most two.
  linear.reserve(fields.size() + 2 * couplings.size());
  for (const FieldInput& f : fields) {
    if (f.index >= num_vars)
      return invalid_observable(fill("field index {} out of range for {} variables", f.index, num_vars));
    if (!std::isfinite(f.coefficient))
      return invalid_observable(fill("field coefficient for index {} is not finite", f.index));
    // For h = 3 this adds -6x and a constant of 3: bit 0 gives 3 and bit 1 gives -3.
    linear.push_back(LinearInput{f.index, f.coefficient * (-2.0)});
    c = c + f.coefficient;
  }
  std::vector<QuadraticInput> quadratic;
  for (const CouplingInput& t : couplings) {
    if (t.i >= num_vars || t.j >= num_vars)
      return invalid_observable(
          fill("coupling index ({},{}) out of range for {} variables", t.i, t.j, num_vars));
    if (!std::isfinite(t.coefficient))
      return invalid_observable(fill("coupling coefficient for ({},{}) is not finite", t.i, t.j));
    // For J = 1 the terms are 1 - 2x_i - 2x_j + 4x_i x_j: bits 1,1 give 1 and bits 0,1 give -1.
    // With equal indices only the constant below applies.
    if (t.i != t.j) {
      linear.push_back(LinearInput{t.i, t.coefficient * (-2.0)});
      linear.push_back(LinearInput{t.j, t.coefficient * (-2.0)});
      quadratic.push_back(QuadraticInput{t.i, t.j, t.coefficient * 4.0});
    }
    c = c + t.coefficient;
  }

  auto qubo = QuboObservable::create(num_vars, std::move(linear), std::move(quadratic), c, scale);
  if (!qubo) return std::unexpected(std::move(qubo.error()));
  return IsingObservable(std::move(*qubo));
}

}  // namespace zelvara_observable
