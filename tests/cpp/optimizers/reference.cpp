/*
 * Starts a Python model as a child process, and renders C++ results as text lines in the model's
 * format, so a test can compare the two sides. Doubles are written as hex bit patterns, so equal
 * lines mean equal bits, not close values. The two oracle classes append to a vector shared with
 * the test, which puts their records in call order; write_outcome adds the closing lines, and
 * same_lines checks the whole against the output of run_model.
 */
#include "reference.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace optimizers_test {

namespace {

// Within single quotes the shell takes everything literally up to the next quote, so a quote in
// the text ends the string, adds an escaped quote and opens a new one: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// For {1, 1.75} the deviations are 0 and 0.5, giving -0.25. Results are compared bit for bit, so
// regrouping this sum could break a match through rounding alone.
double smooth(const std::vector<double>& x) {
  double total = 0.0;
  for (std::size_t j = 0; j < x.size(); ++j) {
    const double d = x[j] - (1.0 + 0.25 * static_cast<double>(j));
    total = total + d * d;
  }
  return -total;
}

}  // namespace

std::vector<std::string> run_model(const std::vector<std::string>& args) {
  std::string command = shell_quote(ZELVARA_PYTHON);
  command += ' ';
  command += shell_quote(ZELVARA_REFERENCE_MODEL);
  for (const auto& a : args) {
    command += ' ';
    command += shell_quote(a);
  }
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot start the reference model: " << std::strerror(errno);
    return {};
  }
  std::string output;
  char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  // Comes after the read loop has reached end of file, so the child has no output left to write.
  // The value is the wait status, not the exit code.
  const int status = pclose(pipe);
  if (status != 0) ADD_FAILURE() << "reference model failed (status " << status << "): " << command;
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string bits(double value) {
  std::uint64_t raw;
  std::memcpy(&raw, &value, sizeof raw);
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(raw));
  return text;
}

std::string join_bits(std::span<const double> values) {
  std::string out;
  for (double v : values) {
    out += ' ';
    out += bits(v);
  }
  return out;
}

::testing::AssertionResult same_lines(const std::vector<std::string>& ours, const std::vector<std::string>& model) {
  const std::size_t common = std::min(ours.size(), model.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (ours[i] != model[i])
      return ::testing::AssertionFailure() << "line " << i + 1 << " differs\n  ours:  " << ours[i].substr(0, 300)
                                           << "\n  model: " << model[i].substr(0, 300);
  }
  if (ours.size() != model.size())
    return ::testing::AssertionFailure() << "ours has " << ours.size() << " lines, the model " << model.size();
  // Two empty lists agree line by line, yet they would prove nothing.
  if (ours.empty()) return ::testing::AssertionFailure() << "empty transcripts";
  return ::testing::AssertionSuccess();
}

std::vector<double> TranscriptOracle::evaluate_batch(std::span<const std::vector<double>> candidates) {
  std::vector<double> values;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    double f = smooth(candidates[i]);
    // The pattern moves with the batch: candidates 3 and 10 in batch 0, 2 and 9 in batch 1.
    if (kind_ == "nan" && (batches_ + i) % 7 == 3)
      f = std::nan("");
    else if (kind_ == "coarse")
      f = std::floor(f);
    values.push_back(f);
  }
  out_->push_back("batch " + std::to_string(candidates.size()));
  for (const auto& c : candidates) out_->push_back("candidate" + join_bits(c));
  out_->push_back("fitness" + join_bits(values));
  ++batches_;
  return values;
}

double TranscriptVariance::variance(std::span<const double> params, std::size_t index) {
  return 1.0 + params[index] * params[index];
}

std::vector<double> TranscriptVariance::variance_diagonal(std::span<const double> params, std::size_t n) {
  // Records the parameters once per call; variance() alone records nothing. params must hold at
  // least n values.
  out_->push_back("variance " + std::to_string(n) + join_bits(params));
  std::vector<double> d;
  for (std::size_t i = 0; i < n; ++i) d.push_back(variance(params, i));
  return d;
}

void write_outcome(std::vector<std::string>& out, const zelvara_optimizers::OptimizationOutcome& outcome) {
  out.push_back("best_params" + join_bits(outcome.best_params));
  out.push_back("best_fitness " + bits(outcome.best_fitness));
  out.push_back("history" + join_bits(outcome.fitness_history));
  out.push_back("iterations " + std::to_string(outcome.iterations_run));
  out.push_back(std::string("converged ") + (outcome.converged ? "1" : "0"));
}

}  // namespace optimizers_test
