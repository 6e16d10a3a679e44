// The bridge to reference_model.py: runs it and compares its transcript with ours.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "optimizers/objective.hpp"
#include "optimizers/outcome.hpp"

namespace optimizers_test {

// The model's output lines for the command `args`.
std::vector<std::string> run_model(const std::vector<std::string>& args);

// A double as its 16-digit hexadecimal bit pattern, the model's exchange format.
std::string bits(double value);
std::string join_bits(std::span<const double> values);

// Equal line by line; a failure names the first differing line.
::testing::AssertionResult same_lines(const std::vector<std::string>& ours, const std::vector<std::string>& model);

// The model's deterministic oracle, writing every batch to a transcript the test
// keeps: "smooth" is −Σ (x_j − (1 + j/4))²; "nan" makes every 7th value NaN;
// "coarse" floors the value (ties everywhere).
class TranscriptOracle : public zelvara_optimizers::EvaluationOracle {
 public:
  TranscriptOracle(std::string kind, std::shared_ptr<std::vector<std::string>> out)
      : kind_(std::move(kind)), out_(std::move(out)) {}
  std::vector<double> evaluate_batch(std::span<const std::vector<double>> candidates) override;

 private:
  std::string kind_;
  std::shared_ptr<std::vector<std::string>> out_;
  std::size_t batches_ = 0;
};

// The model's variance oracle: 1 + θ_i² for each i, recording θ.
class TranscriptVariance : public zelvara_optimizers::VarianceOracle {
 public:
  explicit TranscriptVariance(std::shared_ptr<std::vector<std::string>> out) : out_(std::move(out)) {}
  double variance(std::span<const double> params, std::size_t index) override;
  std::vector<double> variance_diagonal(std::span<const double> params, std::size_t n) override;

 private:
  std::shared_ptr<std::vector<std::string>> out_;
};

// Appends the outcome in the model's format.
void write_outcome(std::vector<std::string>& out, const zelvara_optimizers::OptimizationOutcome& outcome);

}  // namespace optimizers_test
