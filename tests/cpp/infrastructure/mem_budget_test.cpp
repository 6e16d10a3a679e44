/*
 * Checks how the memory budget is read from text or from the environment, and how many
 * statevectors it allows at once. The expected counts follow from 16 bytes per amplitude and 2^n
 * amplitudes for n qubits, capped by the requested number and never below one. A scoped helper
 * sets the variable and puts the old state back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "infrastructure/mem_budget.hpp"

namespace zi = zelvara_infrastructure;

namespace {

// 2^34 bytes, or 16 GiB.
constexpr std::uint64_t kDefault = 17179869184ull;

// Sets ZELVARA_MEM_BUDGET for one test and restores the previous value.
class ScopedBudget {
 public:
  explicit ScopedBudget(const char* value) {
    // The old text is copied into a string before the variable changes, because the pointer from
    // `getenv` may not survive `setenv`.
    if (const char* old = std::getenv("ZELVARA_MEM_BUDGET")) saved_ = old;
    if (value) setenv("ZELVARA_MEM_BUDGET", value, 1);
    else unsetenv("ZELVARA_MEM_BUDGET");
  }
  ~ScopedBudget() {
    if (saved_) setenv("ZELVARA_MEM_BUDGET", saved_->c_str(), 1);
    else unsetenv("ZELVARA_MEM_BUDGET");
  }

 private:
  // Empty means the variable did not exist, which the destructor restores by unsetting it, not by
  // writing an empty value.
  std::optional<std::string> saved_;
};

TEST(MemBudgetTest, ParsesOnlyPlainDecimalNumbers) {
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
      {std::nullopt, kDefault},
      {"", kDefault},
      {"abc", kDefault},
      {"-5", kDefault},
      {"0", kDefault},
      {"+0", kDefault},
      {"18446744073709551616", kDefault},  // one past 2^64 - 1
      {"1e6", kDefault},
      {"1_000", kDefault},
      {"+", kDefault},
      {"++5", kDefault},
      {"\xff" "5", kDefault},  // not UTF-8
      {" +1024 ", 1024},
      {"\t\n1024\u3000", 1024},  // Unicode white space is trimmed too
      {"18446744073709551615", 18446744073709551615ull},
      {"007", 7},
  };
  for (const auto& [text, budget] : cases) {
    const auto view = text ? std::optional<std::string_view>(*text) : std::nullopt;
    EXPECT_EQ(zi::parse_mem_budget(view), budget) << (text ? *text : "<unset>");
  }
}

TEST(MemBudgetTest, EnvironmentIsReadOnEveryCall) {
  {
    ScopedBudget unset(nullptr);
    EXPECT_EQ(zi::mem_budget(), kDefault);
    // Thirty qubits need 2^30 * 16 = 2^34 bytes, the whole default budget. One qubit fewer halves
    // that and fits two; twenty qubits need 2^24 bytes and fit 1024, unless fewer are requested.
    EXPECT_EQ(zi::max_statevector_concurrency(30, 64), 1u);
    EXPECT_EQ(zi::max_statevector_concurrency(29, 64), 2u);
    EXPECT_EQ(zi::max_statevector_concurrency(20, 4096), 1024u);
    EXPECT_EQ(zi::max_statevector_concurrency(20, 8), 8u);
  }
  ScopedBudget small("1024");
  EXPECT_EQ(zi::max_statevector_concurrency(4, 8), 4u);   // 256 bytes each
  EXPECT_EQ(zi::max_statevector_concurrency(10, 8), 1u);  // larger than the budget: still 1
}

TEST(MemBudgetTest, DegenerateSizesGiveOne) {
  ScopedBudget largest("18446744073709551615");
  // At 60 qubits the size is 2^64 bytes, one more than 64 bits can hold, and at 200 even the
  // amplitude count overflows. At 59 it is 2^63, which still fits this budget once.
  EXPECT_EQ(zi::max_statevector_concurrency(60, 8), 1u);
  EXPECT_EQ(zi::max_statevector_concurrency(200, 8), 1u);
  EXPECT_EQ(zi::max_statevector_concurrency(59, 8), 1u);
  // A request for zero still gives one, so a caller can use the result as a window size without
  // stalling.
  EXPECT_EQ(zi::max_statevector_concurrency(0, 0), 1u);
  EXPECT_EQ(zi::max_statevector_concurrency(1, 0), 1u);
}

}  // namespace
