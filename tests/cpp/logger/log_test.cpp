/*
 * Checks the logging facade: the macros' level gate, the single sink slot and what happens to a
 * sink that is refused. Each test body runs in a forked child because an installed sink stays for
 * the life of the process. A child cannot report assertions to the parent, so it returns a
 * distinct non-zero code for each check that fails. A recording sink shows which records arrive,
 * and a counting argument shows whether a message was formatted at all.
 */
#include "logger/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"

namespace {

using zelvara_logger::Level;
using zelvara_logger::LevelFilter;
using zelvara_logger_test::run_in_child;

// Owns copies of the strings, so an entry does not depend on what the Record pointed to once the
// log call is over.
struct Seen {
  Level level;
  std::string module;
  std::string message;
};

class RecordingSink final : public zelvara_logger::LogSink {
 public:
  // The vector and the flag belong to the test and must outlive the sink's use; a null `destroyed`
  // means nobody asks.
  RecordingSink(std::vector<Seen>* seen, bool* destroyed) : seen_(seen), destroyed_(destroyed) {}
  ~RecordingSink() override {
    if (destroyed_) *destroyed_ = true;
  }
  // Accepts each level, so whatever is missing from `seen` was dropped by the facade and not by
  // the sink.
  bool enabled(Level) const override { return true; }
  void log(const zelvara_logger::Record& record) override {
    seen_->push_back({record.level, std::string(record.module_path.value_or("<none>")), std::string(record.message)});
  }
  void flush() override {}

 private:
  std::vector<Seen>* seen_;
  bool* destroyed_;
};

// Counts evaluations of counted(), which appears only as a macro argument. A dropped record must
// leave it unchanged, as its arguments are not to be evaluated.
int formatted = 0;
int counted(int v) {
  ++formatted;
  return v;
}

TEST(LogFacade, DropsEverythingUnformattedUntilASinkIsInstalled) {
  const auto child = run_in_child([] {
    if (zelvara_logger::max_level() != LevelFilter::Off || zelvara_logger::sink() != nullptr) return 1;
    formatted = 0;
    ZELVARA_LOG_ERROR("zelvara::test", "value {}", counted(1));
    ZELVARA_LOG_INFO("zelvara::test", "value {}", counted(2));
    return formatted == 0 ? 0 : 2;
  });
  EXPECT_EQ(child.exit_code, 0) << child.err;
}

TEST(LogFacade, InstalledSinkReceivesRecordsThatPassTheLevel) {
  const auto child = run_in_child([] {
    std::vector<Seen> seen;
    if (!zelvara_logger::set_sink(std::make_unique<RecordingSink>(&seen, nullptr))) return 1;
    zelvara_logger::set_max_level(LevelFilter::Error);
    formatted = 0;
    ZELVARA_LOG_INFO("zelvara::test", "dropped {}", counted(1));
    ZELVARA_LOG_ERROR("zelvara_orchestration::dispatch", "run {}: failed {}", "abc", counted(7));
    if (formatted != 1) return 2;

    // Finer than the build-time ceiling: compiled out whatever the run-time level.
    zelvara_logger::set_max_level(LevelFilter::Trace);
    ZELVARA_LOG_DEBUG("zelvara::test", "debug {}", counted(3));
    ZELVARA_LOG_TRACE("zelvara::test", "trace {}", counted(4));
    ZELVARA_LOG_INFO("zelvara::test", "info {}", counted(5));
    // Only the failed 7 and the info 5 were evaluated, which makes 2.
    if (formatted != 2) return 3;

    if (seen.size() != 2) return 4;
    if (seen[0].level != Level::Error || seen[0].module != "zelvara_orchestration::dispatch" ||
        seen[0].message != "run abc: failed 7")
      return 5;
    if (seen[1].level != Level::Info || seen[1].message != "info 5") return 6;
    return 0;
  });
  EXPECT_EQ(child.exit_code, 0) << child.err;
}

TEST(LogFacade, SecondSinkIsRefusedAndDestroyed) {
  const auto child = run_in_child([] {
    std::vector<Seen> first;
    std::vector<Seen> second;
    bool first_destroyed = false;
    bool second_destroyed = false;
    if (!zelvara_logger::set_sink(std::make_unique<RecordingSink>(&first, &first_destroyed))) return 1;
    zelvara_logger::set_max_level(LevelFilter::Info);
    if (zelvara_logger::set_sink(std::make_unique<RecordingSink>(&second, &second_destroyed))) return 2;
    // set_sink takes ownership even when it refuses, so the second sink is gone by the time it
    // returns, while the first stays installed.
    if (!second_destroyed || first_destroyed) return 3;
    ZELVARA_LOG_INFO("zelvara::test", "kept");
    return first.size() == 1 && second.empty() ? 0 : 4;
  });
  EXPECT_EQ(child.exit_code, 0) << child.err;
}

TEST(LogFacade, ConcurrentInstallsAcceptExactlyOne) {
  const auto child = run_in_child([] {
    std::vector<Seen> seen[8];
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    // Each thread offers a sink with its own vector, and only the atomic counter is shared. Two
    // winners or none would both fail the test.
    for (auto& s : seen)
      threads.emplace_back([&] {
        if (zelvara_logger::set_sink(std::make_unique<RecordingSink>(&s, nullptr))) accepted.fetch_add(1);
      });
    for (auto& t : threads) t.join();
    return accepted.load() == 1 ? 0 : 1;
  });
  EXPECT_EQ(child.exit_code, 0) << child.err;
}

}  // namespace
