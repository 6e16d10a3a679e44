// The cost observable over a Python callable: one call per distinct bitstring
// of a batch, the optional cache, failures carried as the callable's own
// exception, and count-weighted means independent of the pool's size.
#include "evaluation/py_callback_observable.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "evaluation/py_external_error.hpp"
#include "fixtures.hpp"

namespace {

using namespace zelvara_evaluation;
using zelvara_observable::CountsMap;
using zelvara_py::Gil;

// `calls` collects every bitstring the callable is called with.
std::shared_ptr<const PyCallbackObservable> observable_over(const std::string& function, bool cached) {
  eval_test::run_python("calls = []\n"
                        "def _cost(b):\n"
                        "    calls.append(b)\n"
                        "    return (" + function + ")(b)\n");
  return PyCallbackObservable::create(zelvara_infrastructure::PyObjectRef(eval_test::eval_python("_cost")), cached);
}

std::string calls() { return eval_test::repr("sorted(calls)"); }
void forget_calls() { eval_test::run_python("calls.clear()\n"); }

TEST(PyCallbackObservable, CallsOncePerDistinctBitstringOfABatch) {
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cached" : "uncached");
    auto observable = observable_over("lambda b: int(b, 2)", cached);
    const std::vector<CountsMap> maps = {
        {{"00", 3}, {"01", 1}}, {{"01", 2}, {"11", 4}}, {}, {{"10", 0}, {"00", 0}}};
    auto values = observable->expectation_batch(maps);
    ASSERT_TRUE(values.has_value());
    // Integers are taken as floats; an empty map and one of zero counts give 0.
    EXPECT_EQ(*values, (std::vector<double>{1.0 / 4.0, (1.0 * 2.0 + 3.0 * 4.0) / 6.0, 0.0, 0.0}));
    EXPECT_EQ(calls(), "['00', '01', '10', '11']");

    // Seen bitstrings are asked again only without the cache.
    forget_calls();
    ASSERT_TRUE(observable->expectation_batch(std::vector<CountsMap>{{{"11", 1}, {"00", 1}}}).has_value());
    EXPECT_EQ(calls(), cached ? "[]" : "['00', '11']");
    forget_calls();
    auto mixed = observable->expectation_batch(std::vector<CountsMap>{{{"111", 1}, {"01", 3}}});
    ASSERT_TRUE(mixed.has_value());
    EXPECT_EQ(*mixed, std::vector<double>{(7.0 + 3.0) / 4.0});
    EXPECT_EQ(calls(), cached ? "['111']" : "['01', '111']");
  }
}

TEST(PyCallbackObservable, AFailingCallableFailsTheBatchWithItsExceptionAndCachesNothing) {
  struct Case {
    const char* function;
    PyObject* type;
  };
  const Case cases[] = {
      {"lambda b: 1.0 if b != '11' else 1 / 0", PyExc_ZeroDivisionError},
      {"lambda b: 1.0 if b != '11' else 'one'", PyExc_TypeError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    auto observable = observable_over(c.function, true);
    auto failed = observable->expectation_batch(std::vector<CountsMap>{{{"00", 1}, {"01", 1}}, {{"11", 1}}});
    ASSERT_FALSE(failed.has_value());
    const auto* carried = carried_py_exception(failed.error());
    ASSERT_NE(carried, nullptr);
    {
      Gil gil;
      EXPECT_TRUE((*carried)->matches(c.type));
    }
    // Whatever was computed before the failure was not kept.
    forget_calls();
    ASSERT_TRUE(observable->expectation_batch(std::vector<CountsMap>{{{"00", 1}, {"01", 1}}}).has_value());
    EXPECT_EQ(calls(), "['00', '01']");
  }
}

struct RandomBatch {
  std::vector<CountsMap> maps;
  std::vector<double> cost;  // by the bitstring's value
};

// Ten-bit keys with counts up to a million, enough entries that the pool
// splits the batch; the cost is a non-trivial float.
RandomBatch random_batch(std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  RandomBatch batch;
  for (int m = 0; m < 96; ++m) {
    CountsMap map;
    const int entries = static_cast<int>(rng() % 800);
    for (int e = 0; e < entries; ++e) {
      const unsigned key = static_cast<unsigned>(rng() % 1024);
      std::string text;
      for (int bit = 9; bit >= 0; --bit) text.push_back(((key >> bit) & 1u) ? '1' : '0');
      map.add(text, rng() % 1000001);
    }
    batch.maps.push_back(std::move(map));
  }
  zelvara_py::Ref costs = eval_test::eval_python("[math.sin(k) * 1e3 + k / 7 for k in range(1024)]");
  Gil gil;
  for (Py_ssize_t k = 0; k < 1024; ++k) batch.cost.push_back(PyFloat_AsDouble(PyList_GET_ITEM(costs.get(), k)));
  return batch;
}

// Bit patterns, so that a comparison of texts is exact.
std::string bits(const std::vector<double>& values) {
  std::string out;
  char buffer[32];
  for (double v : values) {
    std::snprintf(buffer, sizeof buffer, "%a ", v);
    out += buffer;
  }
  return out;
}

TEST(PyCallbackObservable, WeightedMeansMatchAReferenceWhateverThePoolSize) {
  eval_test::run_python("import math\n");
  const RandomBatch batch = random_batch(2024);
  auto observable = observable_over("lambda b: math.sin(int(b, 2)) * 1e3 + int(b, 2) / 7", false);
  auto values = observable->expectation_batch(batch.maps);
  ASSERT_TRUE(values.has_value());
  ASSERT_EQ(values->size(), batch.maps.size());

  for (std::size_t m = 0; m < batch.maps.size(); ++m) {
    long double acc = 0.0L;
    long double total = 0.0L;
    double sequential = 0.0;
    std::uint64_t count = 0;
    for (const auto& entry : batch.maps[m]) {
      const double cost = batch.cost[std::stoul(entry.key, nullptr, 2)];
      acc += static_cast<long double>(cost) * static_cast<long double>(entry.count);
      total += static_cast<long double>(entry.count);
      sequential += cost * static_cast<double>(entry.count);
      count += entry.count;
    }
    const double reference = total == 0.0L ? 0.0 : static_cast<double>(acc / total);
    EXPECT_NEAR((*values)[m], reference, 1e-9 * (1.0 + std::fabs(reference))) << "map " << m;
    // The sum runs in the map's own order, one rounding per product and per addition.
    EXPECT_EQ((*values)[m], count == 0 ? 0.0 : sequential / static_cast<double>(count)) << "map " << m;
  }

  const std::string here = bits(*values);
  for (std::size_t cpus : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(cpus);
    const std::string child = eval_test::run_forked(cpus, [&] {
      auto again = observable->expectation_batch(batch.maps);
      return again ? bits(*again) : std::string("failed");
    });
    EXPECT_EQ(child, here);
  }
}

}  // namespace
