// The variance oracle over a Python variance_function: accepted values, every
// refusal recorded and answered with 0.0, and nothing called once failed.
#include "evaluation/variance_oracle.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "evaluation/error.hpp"
#include "fixtures.hpp"

namespace {

using namespace zelvara_evaluation;
namespace ee = evaluation_error;
using zelvara_orchestration::OracleErrorSlot;
using zelvara_orchestration::RecordedErrorOf;
using zelvara_py::Gil;

// Returns null for a missing or different error, so that callers can assert on it. The pointer
// leads into the object owned by `taken` and is valid as long as that is.
const EvaluationError* recorded_error(const std::unique_ptr<zelvara_orchestration::RecordedError>& taken) {
  const auto* error = dynamic_cast<const RecordedErrorOf<EvaluationError>*>(taken.get());
  return error ? &error->error() : nullptr;
}

// Wraps the given Python expression in _answer, which logs each call before making it, so a
// function that raises is still counted. The parentheses around the expression matter: without
// them, the trailing (p, i) would become part of the lambda's body instead of calling it. Each use
// starts with an empty `calls` list, which keeps the cases of a table apart.
PyVarianceOracle oracle_over(const std::string& function, const OracleErrorSlot& slot) {
  eval_test::run_python("calls = []\n"
                        "def _answer(p, i):\n"
                        "    calls.append((type(p).__name__, p, type(i).__name__, i))\n"
                        "    return (" + function + ")(p, i)\n"
                        "class Half:\n"
                        "    def __float__(self):\n"
                        "        return 0.5\n");
  return PyVarianceOracle(eval_test::kRunId, zelvara_infrastructure::PyObjectRef(eval_test::eval_python("_answer")),
                          slot);
}

TEST(PyVarianceOracle, AcceptsFiniteNonNegativeValuesAsFloatConversionGivesThem) {
  struct Case {
    const char* function;
    double expected;
  };
  // The integer and the Half object get in through Python's float conversion. The last case proves
  // that both arguments arrive: 0.5 + 1.0 + 3 = 4.5.
  const Case cases[] = {
      {"lambda p, i: 0.25", 0.25},
      {"lambda p, i: -0.0", -0.0},
      {"lambda p, i: 3", 3.0},
      {"lambda p, i: Half()", 0.5},
      {"lambda p, i: sum(p) + i", 4.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    OracleErrorSlot slot;
    auto oracle = oracle_over(c.function, slot);
    // Index 3 lies beyond the two parameters given. The oracle hands it on unchanged, as the
    // logged call below shows.
    const double value = oracle.variance(std::vector<double>{0.5, 1.0}, 3);
    EXPECT_EQ(value, c.expected);
    // EXPECT_EQ takes -0.0 and 0.0 for equal, so the sign is compared on its own.
    EXPECT_EQ(std::signbit(value), std::signbit(c.expected));
    EXPECT_FALSE(slot.failed());
    EXPECT_EQ(eval_test::repr("calls"), "[('list', [0.5, 1.0], 'int', 3)]");
  }
}

TEST(PyVarianceOracle, RefusalsAreRecordedAndAnsweredWithZero) {
  struct Case {
    const char* function;
    const char* display;  // of the recorded error
  };
  // The first case shows that there is no tolerance below zero: even -1e-12 is refused, and the
  // message writes it out in plain decimals. The last two fail in Python itself, one while the
  // function runs and one when its string result is converted to a float.
  const Case cases[] = {
      {"lambda p, i: -1e-12",
       "variance_function returned an invalid value -0.000000000001 for parameter index 1; a QFIM diagonal element "
       "must be a finite, non-negative number"},
      {"lambda p, i: float('nan')",
       "variance_function returned an invalid value NaN for parameter index 1; a QFIM diagonal element must be a "
       "finite, non-negative number"},
      {"lambda p, i: float('-inf')",
       "variance_function returned an invalid value -inf for parameter index 1; a QFIM diagonal element must be a "
       "finite, non-negative number"},
      {"lambda p, i: 1 / 0", "Python evaluation error: ZeroDivisionError: division by zero"},
      {"lambda p, i: 'wide'", "Python evaluation error: TypeError: must be real number, not str"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    OracleErrorSlot slot;
    // Parameter 0 succeeds; the case's function answers from parameter 1 on.
    auto oracle = oracle_over(std::string("lambda p, i: 1.0 if i == 0 else (") + c.function + ")(p, i)", slot);
    // The parameters after the failing one get 0.0 without a call.
    const std::vector<double> diagonal = oracle.variance_diagonal(std::vector<double>{0.5, 1.0, 1.5}, 4);
    // The 1.0 accepted for parameter 0 is kept; a refusal does not wipe the values before it. Two
    // logged calls for four parameters show that the diagonal stopped at index 1.
    EXPECT_EQ(diagonal, (std::vector<double>{1.0, 0.0, 0.0, 0.0}));
    EXPECT_EQ(eval_test::repr("len(calls)"), "2");
    auto taken = slot.take();
    const EvaluationError* error = recorded_error(taken);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->display(), c.display);
  }
}

// None + 0 raises a TypeError at index 1. Indices 2 and 3 would have given 2.0 and 3.0, so their
// zeros can't have come from the function.
TEST(PyVarianceOracle, AFailureMidDiagonalZeroesTheRestAndEveryLaterCall) {
  OracleErrorSlot slot;
  auto oracle = oracle_over("lambda p, i: [0.5, None, 2.0, 3.0][i] + 0", slot);
  EXPECT_EQ(oracle.variance_diagonal(std::vector<double>{0.0}, 4), (std::vector<double>{0.5, 0.0, 0.0, 0.0}));
  // Element 3 of a logged call is the parameter index.
  EXPECT_EQ(eval_test::repr("[c[3] for c in calls]"), "[0, 1]");
  // The error is still in the slot, so even index 0, which succeeded before, now gets 0.0 without
  // a call.
  EXPECT_EQ(oracle.variance_diagonal(std::vector<double>{0.0}, 2), (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(oracle.variance(std::vector<double>{0.0}, 0), 0.0);
  EXPECT_EQ(eval_test::repr("len(calls)"), "2");

  auto taken = slot.take();
  const EvaluationError* error = recorded_error(taken);
  ASSERT_NE(error, nullptr);
  ASSERT_TRUE(error->is<ee::Python>());
  // Matching an exception against a Python type needs the interpreter lock.
  Gil gil;
  EXPECT_TRUE(error->get_if<ee::Python>()->exception->matches(PyExc_TypeError));
}

// The oracle exists before the error is recorded, so it has to check the slot on each call and not
// once at construction.
TEST(PyVarianceOracle, ASlotFailedElsewhereStopsEveryCall) {
  OracleErrorSlot slot;
  auto oracle = oracle_over("lambda p, i: 1.0", slot);
  slot.record(zelvara_orchestration::recorded(EvaluationError(ee::WrongLength{2, 1})), eval_test::kRunId);
  EXPECT_EQ(oracle.variance_diagonal(std::vector<double>{0.1, 0.2}, 5), std::vector<double>(5, 0.0));
  EXPECT_EQ(eval_test::repr("calls"), "[]");
  // The first error stays the one recorded.
  auto taken = slot.take();
  ASSERT_NE(recorded_error(taken), nullptr);
  EXPECT_TRUE(recorded_error(taken)->is<ee::WrongLength>());
}

}  // namespace
