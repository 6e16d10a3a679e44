// Small oracles for behaviour tests: scripted answers, a call log, and a flag
// telling whether the optimizer released them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "optimizers/objective.hpp"

namespace optimizers_test {

struct CallLog {
  std::vector<std::vector<std::vector<double>>> batches;  // every evaluate_batch, in order
  std::vector<std::string> calls;                         // "evaluate <count>" / "variance <n>"
  std::vector<std::vector<double>> variance_params;
  int released = 0;
};

using Answer = std::function<std::vector<double>(std::span<const std::vector<double>>, std::size_t batch)>;

class ScriptedOracle : public zelvara_optimizers::EvaluationOracle {
 public:
  ScriptedOracle(std::shared_ptr<CallLog> log, Answer answer) : log_(std::move(log)), answer_(std::move(answer)) {}
  ~ScriptedOracle() override { ++log_->released; }
  std::vector<double> evaluate_batch(std::span<const std::vector<double>> candidates) override {
    log_->batches.emplace_back(candidates.begin(), candidates.end());
    log_->calls.push_back("evaluate " + std::to_string(candidates.size()));
    return answer_(candidates, log_->batches.size() - 1);
  }

 private:
  std::shared_ptr<CallLog> log_;
  Answer answer_;
};

using VarianceAnswer = std::function<std::vector<double>(std::span<const double>, std::size_t)>;

class ScriptedVariance : public zelvara_optimizers::VarianceOracle {
 public:
  ScriptedVariance(std::shared_ptr<CallLog> log, VarianceAnswer answer)
      : log_(std::move(log)), answer_(std::move(answer)) {}
  ~ScriptedVariance() override { ++log_->released; }
  double variance(std::span<const double>, std::size_t) override { return 1.0; }
  std::vector<double> variance_diagonal(std::span<const double> params, std::size_t n) override {
    log_->calls.push_back("variance " + std::to_string(n));
    log_->variance_params.emplace_back(params.begin(), params.end());
    return answer_(params, n);
  }

 private:
  std::shared_ptr<CallLog> log_;
  VarianceAnswer answer_;
};

// Every candidate gets `value`.
inline Answer constant(double value) {
  return [value](std::span<const std::vector<double>> c, std::size_t) { return std::vector<double>(c.size(), value); };
}

// −Σ x_j², a fitness with a single peak at the origin.
inline Answer peak() {
  return [](std::span<const std::vector<double>> c, std::size_t) {
    std::vector<double> out;
    for (const auto& x : c) {
      double s = 0.0;
      for (double v : x) s = s + v * v;
      out.push_back(-s);
    }
    return out;
  };
}

// Like `inner`, but batch `bad` answers with one value too few (or one too many when empty).
inline Answer short_on(std::size_t bad, Answer inner) {
  return [bad, inner](std::span<const std::vector<double>> c, std::size_t batch) {
    auto out = inner(c, batch);
    if (batch == bad) {
      if (out.empty())
        out.push_back(0.0);
      else
        out.pop_back();
    }
    return out;
  };
}

}  // namespace optimizers_test
