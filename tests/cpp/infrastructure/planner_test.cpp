/*
 * Exercises the planners that turn circuit tasks into backend calls, together with shot splitting,
 * the default shot distribution, result validation and the requirement check. The planner tests
 * drive an in-process backend that logs the size and shot count of its run_circuits calls, so they
 * can assert both what came back and how the work was cut up. Tasks go in, counts maps come out of
 * the backend, and the planner hands back either the maps or an error whose nested variant the
 * test unpacks. The interrupt test also depends on the shared Python interpreter, whose pending
 * signal the planner has to notice by itself.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "infrastructure/planner.hpp"
#include "observable/qubo.hpp"
#include "python_env.hpp"

namespace zi = zelvara_infrastructure;
using zelvara_observable::CountsMap;

namespace {

// A backend whose answers the test writes: records every run_circuits call and
// answers each circuit with `answer(shots)`.
class ScriptedBackend final : public zi::QuantumBackend {
 public:
  struct Call {
    std::size_t circuits;
    std::uint32_t shots;
  };

  // Logs the call before looking at `fail`, so a failed call is counted too. On success there is
  // one map per circuit, made from the config's shots; what the circuits contain plays no part.
  std::expected<zi::CountsList, zi::BackendError> run_circuits(std::span<const zi::BoundCircuit> circuits,
                                                               const zi::ExecutionConfig& config) override {
    calls.push_back({circuits.size(), config.shots});
    if (fail) return std::unexpected(*fail);
    zi::CountsList maps;
    for (std::size_t i = 0; i < circuits.size(); ++i) maps.push_back(answer(config.shots));
    return maps;
  }
  zi::BackendCapabilities capabilities() const override { return caps; }

  std::vector<Call> calls;
  // Left at its defaults unless a test sets it. Those defaults must allow at least two circuits at
  // once, since AWaveRunsWithItsFirstTasksShots expects two tasks in one call.
  zi::BackendCapabilities caps;
  std::optional<zi::BackendError> fail;
  // The default puts all shots on "0", so the counts sum to the request and pass the shot
  // conservation check.
  std::function<CountsMap(std::uint32_t)> answer = [](std::uint32_t shots) { return CountsMap{{"0", shots}}; };
};

// `n_qpus` sets the number of replicas for the distributing planner: config_with(7, 4) leads to
// shares of 2, 2, 2 and 1.
zi::ExecutionConfig config_with(std::uint32_t shots, std::uint32_t n_qpus = 1) {
  zi::ExecutionConfig config;
  config.shots = shots;
  config.n_qpus = n_qpus;
  config.backend.value = zi::BackendConfig::Native{true};
  return config;
}

// Pairs circuit i with shots[i]. The loop runs over the circuits, so `shots` needs at least as
// many entries.
std::vector<zi::CircuitTask> tasks_for(const std::vector<zi::BoundCircuit>& circuits, std::vector<std::uint32_t> shots) {
  std::vector<zi::CircuitTask> tasks;
  for (std::size_t i = 0; i < circuits.size(); ++i) tasks.push_back({circuits[i], shots[i]});
  return tasks;
}

// The scripted backend reads only how many circuits arrive, so n copies of a bare header line are
// enough.
std::vector<zi::BoundCircuit> qasm_circuits(std::size_t n) {
  return std::vector<zi::BoundCircuit>(n, zi::BoundCircuit::qasm("OPENQASM 2.0;"));
}

// Unwraps two levels, Backend and then InvalidResults. A mismatch returns a marker string instead
// of dereferencing null, so the caller's EXPECT_EQ prints which level was not the expected one.
std::string invalid_message(const zi::InfrastructureError& error) {
  const auto* backend = error.get_if<zi::infrastructure_error::Backend>();
  if (!backend) return "<not a backend error>";
  const auto* invalid = backend->error.get_if<zi::backend_error::InvalidResults>();
  return invalid ? invalid->message : "<not invalid results>";
}

TEST(SequentialPlannerTest, NoTasksNeverCallsTheBackend) {
  ScriptedBackend backend;
  // An empty task list is a success with an empty result here, whereas the distributing planner
  // refuses it.
  auto result = zi::SequentialPlanner().execute(backend, {}, config_with(10));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->empty());
  EXPECT_TRUE(backend.calls.empty());
}

TEST(SequentialPlannerTest, WavesFollowTheBackendsConcurrency) {
  const auto circuits = qasm_circuits(5);
  const auto tasks = tasks_for(circuits, {10, 10, 10, 10, 10});
  // Offered concurrency, then the expected circuits per call: five tasks at 2 go out as 2, 2 and a
  // remainder of 1. The size_t maximum must still give one wave of 5; adding such a value to an
  // index would wrap.
  const std::pair<std::size_t, std::vector<std::size_t>> cases[] = {
      {2, {2, 2, 1}},
      {0, {1, 1, 1, 1, 1}},  // a backend offering 0 is still driven, one circuit at a time
      {5, {5}},
      {std::numeric_limits<std::size_t>::max(), {5}},
  };
  for (const auto& [offered, waves] : cases) {
    ScriptedBackend backend;
    backend.caps.max_concurrency = offered;
    auto result = zi::SequentialPlanner().execute(backend, tasks, config_with(10));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->size(), 5u);
    std::vector<std::size_t> seen;
    for (const auto& call : backend.calls) seen.push_back(call.circuits);
    EXPECT_EQ(seen, waves) << "offered " << offered;
  }
}

TEST(SequentialPlannerTest, AWaveRunsWithItsFirstTasksShots) {
  const auto circuits = qasm_circuits(2);
  ScriptedBackend backend;
  // The tasks ask for 100 and 200 shots and the config for 5. A backend call carries a single shot
  // count, so the whole wave runs with the first task's 100 and both maps hold 100.
  auto result = zi::SequentialPlanner().execute(backend, tasks_for(circuits, {100, 200}), config_with(5));
  ASSERT_TRUE(result);
  ASSERT_EQ(backend.calls.size(), 1u);
  EXPECT_EQ(backend.calls[0].shots, 100u);
  for (const auto& map : *result) EXPECT_EQ(map.get("0"), 100u);
}

TEST(SequentialPlannerTest, ABadWaveDiscardsEarlierCounts) {
  const auto circuits = qasm_circuits(3);
  ScriptedBackend backend;
  backend.caps.max_concurrency = 1;
  int answered = 0;
  // With a concurrency of 1 each answer is a wave of its own. The second one comes back a shot
  // short, 3 instead of 4, while the first was good.
  backend.answer = [&](std::uint32_t shots) {
    return ++answered == 2 ? CountsMap{{"0", shots - 1}} : CountsMap{{"0", shots}};
  };
  auto result = zi::SequentialPlanner().execute(backend, tasks_for(circuits, {4, 4, 4}), config_with(4));
  ASSERT_FALSE(result);
  // The failing task is the second of three, yet the message says circuit 0: the index counts
  // within the wave, not within the task list.
  EXPECT_EQ(invalid_message(result.error()),
            "counts for circuit 0 sum to 3 shot(s) but 4 were requested (contract C-3 shot conservation)");
  EXPECT_EQ(backend.calls.size(), 2u);  // nothing after the failing wave
}

TEST(SequentialPlannerTest, BackendErrorsPassThrough) {
  const auto circuits = qasm_circuits(1);
  ScriptedBackend backend;
  backend.fail = zi::BackendError(zi::backend_error::NativeCircuit{"nope"});
  auto result = zi::SequentialPlanner().execute(backend, tasks_for(circuits, {1}), config_with(1));
  ASSERT_FALSE(result);
  const auto* wrapped = result.error().get_if<zi::infrastructure_error::Backend>();
  ASSERT_NE(wrapped, nullptr);
  EXPECT_EQ(wrapped->error.display(), "nope");
}

TEST(PlannerSignalTest, PendingInterruptEndsTheCallAfterTheBackendCall) {
  const auto circuits = qasm_circuits(4);
  const auto tasks = tasks_for(circuits, {4, 4, 4, 4});
  // The sequential planner gets four tasks at a concurrency of 2, so two waves would be due. The
  // distributing one gets a single task whose 4 shots split into two equal replicas, which go out
  // in one call.
  for (const bool distributed : {false, true}) {
    ScriptedBackend backend;
    backend.caps.max_concurrency = 2;
    {
      // The inner braces give the lock back before execute, so the planner runs without it and can
      // take it for its own signal check.
      zelvara_py::Gil gil;
      PyErr_SetInterrupt();  // what Ctrl+C does, delivered at the next signal check
    }
    auto result = distributed ? zi::ShotDistributingPlanner().execute(backend, std::span(tasks).first(1),
                                                                      config_with(4, 2))
                              : zi::SequentialPlanner().execute(backend, tasks, config_with(4));
    ASSERT_FALSE(result);
    const auto* python = result.error().get_if<zi::infrastructure_error::Python>();
    ASSERT_NE(python, nullptr);
    // Matching the exception touches Python objects, so the lock is needed again.
    zelvara_py::Gil gil;
    EXPECT_TRUE(python->exception->matches(PyExc_KeyboardInterrupt));
    // One call and not zero: the signal is noticed only once the backend has answered. The
    // sequential run ends with its second wave unsent.
    EXPECT_EQ(backend.calls.size(), 1u);
  }
}

TEST(ShotDistributingPlannerTest, RefusesAnyTaskCountButOne) {
  const auto circuits = qasm_circuits(2);
  for (const std::size_t n : {0u, 2u}) {
    ScriptedBackend backend;
    auto tasks = tasks_for(circuits, {5, 5});
    // Shrinks to 0 or stays at 2. The fill value would be used only for growth, but passing it
    // spares CircuitTask a default constructor.
    tasks.resize(n, tasks.front());
    auto result = zi::ShotDistributingPlanner().execute(backend, tasks, config_with(5, 2));
    ASSERT_FALSE(result);
    const auto* wrapped = result.error().get_if<zi::infrastructure_error::Backend>();
    ASSERT_NE(wrapped, nullptr);
    const auto* count = wrapped->error.get_if<zi::backend_error::InvalidCircuitCount>();
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(count->expected, 1u);
    EXPECT_EQ(count->got, n);
    // The count is checked before any circuit is sent.
    EXPECT_TRUE(backend.calls.empty());
  }
}

TEST(ShotDistributingPlannerTest, SplitsShotsAndMergesReplicaCounts) {
  // Each replica gets the quotient and the first ones take the remainder, one each: 10 over 3 is 3
  // with 1 left, giving 4, 3, 3. With fewer shots than replicas the zero share stays in the list,
  // so the length equals the replica count.
  EXPECT_EQ(zi::split_shots(10, 3), (std::vector<std::uint32_t>{4, 3, 3}));
  EXPECT_EQ(zi::split_shots(2, 3), (std::vector<std::uint32_t>{1, 1, 0}));
  EXPECT_EQ(zi::split_shots(7, 4), (std::vector<std::uint32_t>{2, 2, 2, 1}));

  // Each replica answers with its own bitstrings; the merge adds equal keys.
  const auto circuits = qasm_circuits(1);
  ScriptedBackend backend;
  // The 7 shots split into 2, 2, 2, 1. Three replicas answer one "00" and one "11" each, the last
  // answers "01", so the merge gives 3 + 3 + 1 = 7 and conserves the shots.
  backend.answer = [](std::uint32_t shots) {
    return shots == 2 ? CountsMap{{"00", 1}, {"11", 1}} : CountsMap{{"01", 1}};
  };
  auto result = zi::ShotDistributingPlanner().execute(backend, tasks_for(circuits, {7}), config_with(7, 4));
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 1u);
  EXPECT_EQ(result->front(), (CountsMap{{"00", 3}, {"11", 3}, {"01", 1}}));
  // The default distribution: three copies at 2 shots, then one copy at 1 shot.
  ASSERT_EQ(backend.calls.size(), 2u);
  EXPECT_EQ(backend.calls[0].circuits, 3u);
  EXPECT_EQ(backend.calls[0].shots, 2u);
  EXPECT_EQ(backend.calls[1].circuits, 1u);
  EXPECT_EQ(backend.calls[1].shots, 1u);
}

TEST(ShotDistributingPlannerTest, MergedCountsBeyond64BitsAreInvalidResults) {
  const auto circuits = qasm_circuits(1);
  ScriptedBackend backend;
  // Two replicas of one shot each claim the 64-bit maximum for the same key. A plain addition
  // would wrap to 18446744073709551614; the planner has to report the overflow, measured against
  // the 2 shots of the whole task.
  backend.answer = [](std::uint32_t) { return CountsMap{{"1", std::numeric_limits<std::uint64_t>::max()}}; };
  auto result = zi::ShotDistributingPlanner().execute(backend, tasks_for(circuits, {2}), config_with(2, 2));
  ASSERT_FALSE(result);
  EXPECT_EQ(invalid_message(result.error()),
            "counts for circuit 0 sum to more than 18446744073709551615 shot(s) but 2 were requested (contract C-3 "
            "shot conservation)");
}

TEST(DefaultShotDistributionTest, GroupsEqualCountsAndSkipsZero) {
  const auto circuit = zi::BoundCircuit::qasm("OPENQASM 2.0;");
  ScriptedBackend backend;
  const std::uint32_t shots[] = {1, 1, 0};
  // ScriptedBackend does not override run_shots_distributed, so this runs the base class version,
  // which ends in run_circuits. The share of 0 is not sent, but its empty map keeps index 2, so
  // results still line up with the shares.
  auto maps = backend.run_shots_distributed(circuit, shots, config_with(2, 3));
  ASSERT_TRUE(maps);
  ASSERT_EQ(maps->size(), 3u);
  EXPECT_EQ((*maps)[0].get("0"), 1u);
  EXPECT_EQ((*maps)[1].get("0"), 1u);
  EXPECT_TRUE((*maps)[2].empty());
  ASSERT_EQ(backend.calls.size(), 1u);
  EXPECT_EQ(backend.calls[0].circuits, 2u);
  EXPECT_EQ(backend.calls[0].shots, 1u);
}

TEST(PlannerEvaluateTest, ExpectationValuesOrObservableError) {
  const auto circuits = qasm_circuits(2);
  const auto tasks = tasks_for(circuits, {4, 4});
  ScriptedBackend backend;
  backend.answer = [](std::uint32_t shots) { return CountsMap{{"1", shots}}; };
  // One variable with a linear weight of 2.5: every shot measures 1.
  auto qubo = zelvara_observable::QuboObservable::create(1, {{0, 2.5}}, {}, 0.0, 1.0).value();
  auto values = zi::SequentialPlanner().evaluate(backend, tasks, qubo, config_with(4));
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, (std::vector<double>{2.5, 2.5}));

  // The counts themselves are valid, but their one-bit keys cannot supply variable 3. The failure
  // therefore arrives as Observable and not as Backend.
  auto wide = zelvara_observable::QuboObservable::create(4, {{3, 1.0}}, {}, 0.0, 1.0).value();  // needs 4 bits
  auto failed = zi::SequentialPlanner().evaluate(backend, tasks, wide, config_with(4));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<zi::infrastructure_error::Observable>());
}

TEST(ValidateRunResultsTest, FirstFailureWins) {
  // Some entries break more than one rule, and the message shows which check comes first: number
  // of maps, empty map, shot sum, then keys. "01x" with 99 shots is reported for its sum, and only
  // with the sum right at 50 + 50 for its key. In the last entry the maximum plus 1 would wrap to
  // 0, so the sum has to detect overflow.
  const std::pair<std::vector<CountsMap>, std::string> cases[] = {
      {{CountsMap{{"0", 1}}, CountsMap{{"0", 1}}}, "expected one counts map per circuit (1), got 2"},
      {{CountsMap{}}, "empty counts map for circuit 0 (100 shot(s) requested); an empty result has no measurement "
                      "outcomes and cannot be reduced to a fitness"},
      {{CountsMap{{"01x", 99}}},
       "counts for circuit 0 sum to 99 shot(s) but 100 were requested (contract C-3 shot conservation)"},
      {{CountsMap{{"01", 50}, {"01x", 50}}},
       "counts for circuit 0 contain a non-bitstring key \"01x\" (expected a string of 0/1 outcomes)"},
      {{CountsMap{{"", 100}}},
       "counts for circuit 0 contain a non-bitstring key \"\" (expected a string of 0/1 outcomes)"},
      {{CountsMap{{"0\"\n", 100}}},
       "counts for circuit 0 contain a non-bitstring key \"0\\\"\\n\" (expected a string of 0/1 outcomes)"},
      {{CountsMap{{"1", std::numeric_limits<std::uint64_t>::max()}, {"0", 1}}},
       "counts for circuit 0 sum to more than 18446744073709551615 shot(s) but 100 were requested (contract C-3 "
       "shot conservation)"},
  };
  for (const auto& [maps, message] : cases) {
    const std::size_t expected = 1;
    auto result = zi::validate_run_results(maps, expected, 100);
    ASSERT_FALSE(result) << message;
    EXPECT_EQ(result.error().display(), "backend returned invalid results: " + message);
  }
  // Key widths may differ between maps, here two bits and one; each map only has to sum to 100 by
  // itself.
  const std::vector<CountsMap> good = {CountsMap{{"01", 60}, {"10", 40}}, CountsMap{{"1", 100}}};
  EXPECT_TRUE(zi::validate_run_results(good, 2, 100));
  // A later map is named by its index.
  const std::vector<CountsMap> second_bad = {CountsMap{{"1", 100}}, CountsMap{{"2", 100}}};
  EXPECT_EQ(zi::validate_run_results(second_bad, 2, 100).error().display(),
            "backend returned invalid results: counts for circuit 1 contain a non-bitstring key \"2\" (expected a "
            "string of 0/1 outcomes)");
}

TEST(PlannerRequirementsTest, DistributionIsCheckedBeforeConcurrency) {
  const auto incompatible = [](zi::PlannerRequirements req, zi::BackendCapabilities caps) {
    auto result = req.check(caps);
    if (result) return std::string("<compatible>");
    return result.error().get_if<zi::infrastructure_error::Incompatible>()->message;
  };
  // Both requirements are unmet here, and only the missing distribution is reported.
  EXPECT_EQ(incompatible({4, true}, {2, false}),
            "this planner distributes a circuit's shots across replicas, which the backend does not support");
  EXPECT_EQ(incompatible({4, false}, {2, false}),
            "this planner needs a concurrency of at least 4, but the backend offers 2");
  EXPECT_EQ(incompatible({1, true}, {1, true}), "<compatible>");
  EXPECT_EQ(incompatible(zi::ShotDistributingPlanner().requirements(), zi::BackendCapabilities{}), "<compatible>");
  // The check refuses an offer of 0, although execute called directly still drives such a backend
  // one circuit at a time.
  EXPECT_EQ(incompatible(zi::SequentialPlanner().requirements(), {0, false}),
            "this planner needs a concurrency of at least 1, but the backend offers 0");
}

}  // namespace
