/*
 * Tests the logger behind the facade: how a record becomes a line, how the log target and default
 * file name are chosen, how directories and files are opened, and what is written where. Rendering
 * and path tests mostly run in the test process, while those that install a sink or inspect
 * standard output and error use a forked child. A builder yields either a logger to call directly
 * or, through init, the process's installed sink. Default names draw on a process-wide counter, so
 * tests compare counter values with an earlier one and not with fixed numbers.
 */
#include "logger/sink.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"

namespace {

namespace fs = std::filesystem;
using zelvara_logger::Level;
using zelvara_logger::LevelFilter;
using zelvara_logger::LogFormat;
using zelvara_logger::Logger;
using zelvara_logger::LoggerBuilder;
using zelvara_logger::LogTarget;
using zelvara_logger::Record;
using zelvara_logger::TargetError;
using zelvara_logger_test::fresh_dir;
using zelvara_logger_test::read_file;
using zelvara_logger_test::run_in_child;

// A regular expression for the stamp's shape only; the time itself is not checked.
const std::string kStamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";

// Sets no target, which leaves the console. The callers use only render and enabled, so nothing is
// printed.
std::unique_ptr<Logger> console_logger(LogFormat format, bool timestamp, bool thread_id, bool module_path,
                                       LevelFilter level = LevelFilter::Info) {
  return LoggerBuilder(level, format).timestamp(timestamp).thread_id(thread_id).module_path(module_path).build();
}

// Blank lines are kept as empty strings and a final newline adds no entry: "a\n\nb\n" gives "a",
// "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));  // an unterminated tail shows up as its own line
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// ---- line formats ----

struct FormatCase {
  // Becomes the suffix of the test's name, so it must be unique and made of characters allowed in
  // an identifier.
  const char* name;
  LogFormat format;
  bool timestamp, thread_id, module_path;
  std::optional<std::string_view> module;
  std::string message;
  std::string pattern;  // a regular expression for the whole line
};

class LineFormat : public testing::TestWithParam<FormatCase> {};

TEST_P(LineFormat, RendersThePartsInOrder) {
  const FormatCase& c = GetParam();
  const auto logger = console_logger(c.format, c.timestamp, c.thread_id, c.module_path);
  const std::string line = logger->render(Record{Level::Info, c.module, c.message});
  // regex_match has to consume the whole line, so an extra part or a trailing newline fails as
  // well.
  EXPECT_TRUE(std::regex_match(line, std::regex(c.pattern))) << line;
}

// Text lines put two spaces before the message and leave its bytes raw, while JSON escapes them. A
// missing module shows as "unknown" only when the module part is switched on. The `re` delimiter
// is needed where a pattern contains )" itself, which would end a plain raw string.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineFormat,
    testing::Values(
        FormatCase{"TextBare", LogFormat::Text, false, false, false, "zelvara::bindings", "go", R"(\[INFO\]  go)"},
        FormatCase{"JsonBare", LogFormat::Json, false, false, false, "zelvara::bindings", "go",
                   R"(\{"level":"INFO","message":"go"\})"},
        FormatCase{"TextAll", LogFormat::Text, true, true, true, "zelvara::bindings", "go",
                   R"(\[)" + kStamp + R"(\] \[ThreadId\(\d+\)\] \[INFO\] \[zelvara::bindings\]  go)"},
        FormatCase{"JsonAll", LogFormat::Json, true, true, true, "zelvara::bindings", "go",
                   R"re(\{"level":"INFO","message":"go","module":"zelvara::bindings","thread_id":"ThreadId\(\d+\)","timestamp":")re" +
                       kStamp + R"re("\})re"},
        FormatCase{"TextStampOnly", LogFormat::Text, true, false, false, std::nullopt, "go",
                   R"(\[)" + kStamp + R"(\] \[INFO\]  go)"},
        FormatCase{"TextUnknownModule", LogFormat::Text, false, false, true, std::nullopt, "go",
                   R"(\[INFO\] \[unknown\]  go)"},
        FormatCase{"JsonUnknownModule", LogFormat::Json, false, false, true, std::nullopt, "go",
                   R"(\{"level":"INFO","message":"go","module":"unknown"\})"},
        FormatCase{"TextRaw", LogFormat::Text, false, false, false, std::nullopt, "a\"b\\c\td\ne\x01",
                   "\\[INFO\\]  a\"b\\\\c\td\ne\x01"},
        FormatCase{"JsonEscaped", LogFormat::Json, false, false, false, std::nullopt, "a\"b\\c\td\ne\x01",
                   R"(\{"level":"INFO","message":"a\\"b\\\\c\\td\\ne\\u0001"\})"}),
    [](const testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

TEST(LineFormat, LevelNamesAreUnpadded) {
  const auto logger = console_logger(LogFormat::Text, false, false, false, LevelFilter::Trace);
  // With padding to a common width, the shorter names WARN and INFO would carry an extra space
  // inside the brackets.
  const std::pair<Level, const char*> cases[] = {{Level::Error, "[ERROR]  m"}, {Level::Warn, "[WARN]  m"},
                                                 {Level::Info, "[INFO]  m"}, {Level::Debug, "[DEBUG]  m"},
                                                 {Level::Trace, "[TRACE]  m"}};
  for (const auto& [level, expected] : cases) EXPECT_EQ(logger->render(Record{level, std::nullopt, "m"}), expected);
}

TEST(LineFormat, ThreadPartIsFixedPerThreadAndDistinctAcrossThreads) {
  const auto logger = console_logger(LogFormat::Text, false, true, false);
  const Record record{Level::Info, std::nullopt, "m"};
  const std::string here = logger->render(record);
  EXPECT_EQ(logger->render(record), here);
  std::vector<std::string> others(4);
  std::vector<std::thread> threads;
  // Each thread writes its own element of a vector that no longer changes size, so no lock is
  // needed before the joins.
  for (auto& other : others) threads.emplace_back([&] { other = logger->render(record); });
  for (auto& t : threads) t.join();
  // Starts with this thread's line, so four more distinct ones make 5. A thread may end before the
  // next one starts, so an identifier reused from an ended thread would show up here as a count of
  // 2.
  std::map<std::string, int> distinct{{here, 1}};
  for (const auto& other : others) ++distinct[other];
  EXPECT_EQ(distinct.size(), 5u);
  for (const auto& [line, count] : distinct) {
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[ThreadId\([1-9]\d*\)\] \[INFO\]  m)"))) << line;
  }
}

TEST(LevelFilter, RecordPassesWhenNotFinerThanTheFilter) {
  // The flags follow the order of `levels` below, from Error to Trace. Each row is a run of true
  // followed by false, as a filter passes its own level and the coarser ones.
  const std::pair<LevelFilter, std::vector<bool>> cases[] = {
      {LevelFilter::Off, {false, false, false, false, false}},
      {LevelFilter::Error, {true, false, false, false, false}},
      {LevelFilter::Warn, {true, true, false, false, false}},
      {LevelFilter::Info, {true, true, true, false, false}},
      {LevelFilter::Trace, {true, true, true, true, true}}};
  const Level levels[] = {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};
  for (const auto& [filter, expected] : cases) {
    const auto logger = console_logger(LogFormat::Text, false, false, false, filter);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(logger->enabled(levels[i]), expected[i]) << i;
  }
}

// ---- default files and targets ----

class ScopedEnv {
 public:
  // Copies the old value first, because setenv may invalidate the pointer getenv returned. A null
  // `value` unsets the variable, which is not the same as setting it to an empty string.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // An empty `old_` means the variable did not exist, so it is removed again and not left as an
  // empty string.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Not copied, so the name must outlive the object; the callers pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Splits ".../{base}_{date}_{time}_{pid}_{counter}.log" into directory part, base and counter.
struct DefaultName {
  std::string dir_part, base;
  std::uint64_t counter;
};
// The base may not contain a slash, so the lazy first group has to stretch to the last one:
// "d/sub/exp_..." gives "d/sub/" and "exp". The process id must be this process's. A name that
// does not match records a failure and returns empty strings with a counter of 0.
DefaultName parse_default(const fs::path& path) {
  const std::string text = path.native();
  std::smatch m;
  const std::regex pattern("(.*?)([^/]*)_\\d{8}_\\d{6}_" + std::to_string(::getpid()) + "_(\\d+)\\.log");
  if (!std::regex_match(text, m, pattern)) {
    ADD_FAILURE() << "not a default log name: " << text;
    return {};
  }
  return {m[1], m[2], std::stoull(m[3])};
}

TEST(DefaultLogPath, DirectoryComesFromTheEnvironment) {
  // An empty variable counts as unset. A trailing slash is not doubled, and blanks around a name
  // are kept, not trimmed.
  const struct {
    const char* env;
    const char* dir_part;
  } cases[] = {{nullptr, "logs/"}, {"", "logs/"}, {"/tmp/x", "/tmp/x/"}, {"/tmp/x/", "/tmp/x/"}, {" rel ", " rel /"}};
  for (const auto& c : cases) {
    ScopedEnv env("ZELVARA_LOG_DIR", c.env);
    // Tests the pointer before its first character, since the unset case is a null pointer.
    EXPECT_EQ(zelvara_logger::default_log_dir(), fs::path(c.env && *c.env ? c.env : "logs"));
    const DefaultName name = parse_default(zelvara_logger::default_log_path(std::nullopt));
    EXPECT_EQ(name.dir_part, c.dir_part) << (c.env ? c.env : "(unset)");
    EXPECT_EQ(name.base, "zelvara");
  }
}

TEST(DefaultLogPath, BaseNameAndCounter) {
  ScopedEnv env("ZELVARA_LOG_DIR", "d");
  const DefaultName first = parse_default(zelvara_logger::default_log_path(std::nullopt));
  const DefaultName second = parse_default(zelvara_logger::default_log_path(std::nullopt));
  EXPECT_EQ(second.counter, first.counter + 1);

  // A base name that is given but empty is used as it is, so the file name starts with the
  // underscore. Only nullopt selects "zelvara".
  const fs::path empty = zelvara_logger::default_log_path(std::string_view());
  EXPECT_EQ(empty.filename().native().substr(0, 1), "_") << empty;
  EXPECT_EQ(parse_default(zelvara_logger::default_log_path("exp")).base, "exp");
  // The base name is not validated: a separator makes a subdirectory, an absolute one replaces the directory.
  EXPECT_EQ(parse_default(zelvara_logger::default_log_path("sub/exp")).dir_part, "d/sub/");
  EXPECT_EQ(parse_default(zelvara_logger::default_log_path("/abs/exp")).dir_part, "/abs/");
}

TEST(DefaultLogPath, ConcurrentNamesTakeDistinctCounterValues) {
  const auto child = run_in_child([] {
    // The child is a process of its own, so nothing outside this test moves the counter. If this
    // first value is n, the 800 names below must take n + 1 to n + 800.
    const std::uint64_t first = parse_default(zelvara_logger::default_log_path(std::nullopt)).counter;
    // Sized in advance: thread t fills only the entries from t * 100 to t * 100 + 99, so the
    // threads share no element.
    std::vector<std::uint64_t> seen(800);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 100; ++i) seen[t * 100 + i] = parse_default(zelvara_logger::default_log_path("t")).counter;
      });
    for (auto& th : threads) th.join();
    // Threads take values in no fixed order. Once sorted, a duplicate or a gap breaks the run of
    // consecutive numbers.
    std::sort(seen.begin(), seen.end());
    for (std::uint64_t i = 0; i < seen.size(); ++i)
      if (seen[i] != first + i + 1) return 2;
    return 0;
  });
  EXPECT_EQ(child.exit_code, 0) << child.err;
}

TEST(ResolveLogTarget, ConflictsInRuleOrder) {
  // When several rules are broken at once, file together with console is reported first, as the
  // second row shows.
  const struct {
    bool file, console, run_name;
    TargetError error;
  } cases[] = {{true, true, false, TargetError::FileAndConsole},
               {true, true, true, TargetError::FileAndConsole},
               {true, false, true, TargetError::RunNameWithFile},
               {false, true, true, TargetError::RunNameWithConsole}};
  for (const auto& c : cases) {
    // The run name is passed as an empty string, so the conflict depends on its being given and
    // not on its content.
    const auto target = zelvara_logger::resolve_log_target(
        c.file ? std::optional<fs::path>("a.log") : std::nullopt, c.console,
        c.run_name ? std::optional<std::string_view>("") : std::nullopt);
    ASSERT_FALSE(target.has_value());
    EXPECT_EQ(target.error(), c.error);
  }
  EXPECT_EQ(zelvara_logger::display(TargetError::FileAndConsole),
            "cannot log to both an explicit file and the console; pass either `file` or `console`, not both");
  EXPECT_EQ(zelvara_logger::display(TargetError::RunNameWithConsole),
            "a base name for the auto-generated log file was given together with `console` output; the base name "
            "only names the default per-run file. Pass either the base name (to auto-name the file) or `console`, "
            "not both");
}

TEST(ResolveLogTarget, ChoosesTheTargetAndOnlyTheDefaultUsesACounterValue) {
  ScopedEnv env("ZELVARA_LOG_DIR", nullptr);
  // Takes one counter value as a reference. The explicit file, the console and the conflict below
  // must take none, so the default target gets exactly the next one.
  const auto before = parse_default(zelvara_logger::default_log_path(std::nullopt)).counter;

  const auto file = zelvara_logger::resolve_log_target(fs::path("x/../a b.log"), false, std::nullopt);
  ASSERT_TRUE(file.has_value());
  ASSERT_NE(file->get_if<LogTarget::File>(), nullptr);
  EXPECT_EQ(file->get_if<LogTarget::File>()->path.native(), "x/../a b.log");  // unchanged

  const auto console = zelvara_logger::resolve_log_target(std::nullopt, true, std::nullopt);
  ASSERT_TRUE(console.has_value());
  EXPECT_NE(console->get_if<LogTarget::Stdout>(), nullptr);
  static_cast<void>(zelvara_logger::resolve_log_target(std::nullopt, true, "r"));  // a conflict

  const auto by_default = zelvara_logger::resolve_log_target(std::nullopt, false, "run");
  ASSERT_TRUE(by_default.has_value());
  ASSERT_NE(by_default->get_if<LogTarget::File>(), nullptr);
  const DefaultName name = parse_default(by_default->get_if<LogTarget::File>()->path);
  EXPECT_EQ(name.dir_part, "logs/");
  EXPECT_EQ(name.base, "run");
  EXPECT_EQ(name.counter, before + 1);
}

// ---- parent directories ----

TEST(EnsureParentDir, CreatesWhatIsMissing) {
  const fs::path dir = fresh_dir("parents");
  // The second file finds its directory already made, and "f.log" has no parent at all; both must
  // succeed.
  for (const fs::path& file : {dir / "a" / "b" / "c.log", dir / "a" / "b" / "d.log", dir / "e.log", fs::path("f.log")}) {
    const auto made = zelvara_logger::ensure_parent_dir(file);
    // The streamed part is evaluated only when the check fails, which matters because error() may
    // not be called on a result that holds a value.
    EXPECT_TRUE(made.has_value()) << file << ": " << made.error().message();
    if (file.has_parent_path()) {
      EXPECT_TRUE(fs::is_directory(file.parent_path())) << file;
    }
  }
  // A trailing separator names the last component itself, so only its parent is made.
  EXPECT_TRUE(zelvara_logger::ensure_parent_dir(dir / "g" / "h/").has_value());
  EXPECT_TRUE(fs::is_directory(dir / "g"));
  EXPECT_FALSE(fs::exists(dir / "g" / "h"));
  fs::remove_all(dir);
}

TEST(EnsureParentDir, ReportsTheSystemError) {
  const fs::path dir = fresh_dir("parents_err");
  { std::ofstream(dir / "plain") << "x"; }
  // "plain" is a regular file, so creating a directory beneath it fails with ENOTDIR, number 20 on
  // Linux.
  const auto through_file = zelvara_logger::ensure_parent_dir(dir / "plain" / "sub" / "x.log");
  ASSERT_FALSE(through_file.has_value());
  EXPECT_EQ(zelvara_logger::describe_os_error(through_file.error()), "Not a directory (os error 20)");

  // The system would cut the path at the NUL and act on another path.
  const auto nul = zelvara_logger::ensure_parent_dir(dir / std::string("x\0y", 3) / "z.log");
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().value(), EINVAL);
  EXPECT_FALSE(fs::exists(dir / "x"));
  fs::remove_all(dir);
}

// ---- writing ----

TEST(FileSink, AppendsToAnExistingFileAndFiltersByLevel) {
  const fs::path dir = fresh_dir("append");
  const fs::path path = dir / "run.log";
  { std::ofstream(path) << "earlier\n"; }
  // Opening must append, as the earlier line has to survive. The module part was not asked for, so
  // the modules in the records do not appear.
  const auto logger =
      LoggerBuilder(LevelFilter::Info, LogFormat::Text).target(LogTarget::File{path}).timestamp(false).build();
  ASSERT_TRUE(logger->has_file());
  logger->log(Record{Level::Info, "zelvara::bindings", "go"});
  logger->log(Record{Level::Debug, "zelvara::bindings", "too fine"});
  // Text output does not escape the newline, so one record can take two lines in the file.
  logger->log(Record{Level::Error, std::nullopt, "multi\nline"});
  // The file is read while the logger is still alive, so the lines must have been pushed out
  // first.
  logger->flush();
  EXPECT_EQ(read_file(path), "earlier\n[INFO]  go\n[ERROR]  multi\nline\n");
  fs::remove_all(dir);
}

TEST(FileSink, LinesOfManyThreadsNeverInterleave) {
  const fs::path dir = fresh_dir("threads");
  const fs::path path = dir / "run.jsonl";
  constexpr int kThreads = 8;
  constexpr int kRecords = 2000;
  {
    // The enclosing block destroys the logger before the file is read, which takes the place of a
    // flush. The timestamp is not set here, yet the pattern below requires one: it is on by
    // default.
    const auto logger = LoggerBuilder(LevelFilter::Info, LogFormat::Json)
                            .target(LogTarget::File{path})
                            .thread_id(true)
                            .module_path(true)
                            .build();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // Long enough that a line needs more than one small write if it were split.
        const std::string filler(700 + 37 * t, static_cast<char>('a' + t));
        for (int i = 0; i < kRecords; ++i)
          logger->log(Record{Level::Info, "zelvara::test", std::to_string(t) + ":" + std::to_string(i) + ":" + filler});
      });
    for (auto& th : threads) th.join();
  }
  // Captures the thread number, the record number and the filler, so each line can be traced to
  // the call that wrote it.
  const std::regex line_pattern(
      R"re(\{"level":"INFO","message":"(\d+):(\d+):([a-z]+)","module":"zelvara::test","thread_id":"ThreadId\(\d+\)","timestamp":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"\})re");
  std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kRecords, 0));
  const std::vector<std::string> lines = lines_of(read_file(path));
  // 8 threads times 2000 records make 16000 lines; a split or lost line changes the number.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRecords));
  for (const std::string& line : lines) {
    std::smatch m;
    // Fatal, because the conversions below rely on the groups having matched.
    ASSERT_TRUE(std::regex_match(line, m, line_pattern)) << line.substr(0, 200);
    const int t = std::stoi(m[1]);
    const int i = std::stoi(m[2]);
    // Keeps the indexing into `seen` within bounds.
    ASSERT_TRUE(t < kThreads && i < kRecords);
    // Length and letter both depend on the thread, from 700 times "a" for thread 0 to 959 times
    // "h" for thread 7. Text from another thread's line would not match.
    ASSERT_EQ(m[3].str(), std::string(700 + 37 * t, static_cast<char>('a' + t)));
    ++seen[t][i];
  }
  for (const auto& per_thread : seen)
    for (int count : per_thread) ASSERT_EQ(count, 1);
  fs::remove_all(dir);
}

TEST(FileSink, FailedWritesAreReportedOnceAndKeptTrying) {
  const auto child = run_in_child([] {
    // /dev/full opens like a normal file but fails each write with ENOSPC. has_file is therefore
    // true, and the trouble starts only with the first record.
    const auto logger =
        LoggerBuilder(LevelFilter::Info, LogFormat::Text).target(LogTarget::File{"/dev/full"}).build();
    if (!logger->has_file()) return 1;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) logger->log(Record{Level::Error, std::nullopt, "lost"});
      });
    for (auto& th : threads) th.join();
    return 0;
  });
  EXPECT_EQ(child.exit_code, 0);
  // Four threads make 200 failing log calls between them, and the report must still appear exactly
  // once.
  EXPECT_EQ(child.err,
            "zelvara-logger: failed to write to log file \"/dev/full\": No space left on device (os error 28); "
            "suppressing further write-error reports\n");
  EXPECT_EQ(child.out, "");
}

TEST(FileSink, UnopenableFileIsReportedOnceAndRecordsGoToStandardError) {
  const fs::path dir = fresh_dir("open_fail");
  const auto child = run_in_child([&] {
    // A directory given as the file; an installed sink, and records still flow.
    if (!LoggerBuilder(LevelFilter::Info, LogFormat::Text).target(LogTarget::File{dir}).timestamp(false).init())
      return 1;
    ZELVARA_LOG_INFO("zelvara::bindings", "run {} starting", "r1");
    ZELVARA_LOG_ERROR("zelvara::bindings", "run {}: failed", "r1");
    return 0;
  });
  EXPECT_EQ(child.exit_code, 0);
  // The report comes first and without a level part, as it is not a log record. Both records
  // follow on standard error, not on standard output, and init has succeeded despite the failed
  // open.
  EXPECT_EQ(child.err, "Failed to open log file \"" + dir.native() + "\": Is a directory (os error 21)\n" +
                           "[INFO]  run r1 starting\n[ERROR]  run r1: failed\n");
  EXPECT_EQ(child.out, "");
  fs::remove_all(dir);
}

TEST(FileSink, PathWithNulIsNotOpened) {
  const fs::path dir = fresh_dir("nul");
  const auto child = run_in_child([&] {
    // The length of 3 keeps the NUL inside the name.
    const auto logger =
        LoggerBuilder(LevelFilter::Info, LogFormat::Text).target(LogTarget::File{dir / std::string("a\0b", 3)}).build();
    return logger->has_file() ? 1 : 0;
  });
  EXPECT_EQ(child.exit_code, 0);
  // The NUL is shown as the two characters \0, which keeps the message readable.
  EXPECT_EQ(child.err, "Failed to open log file \"" + dir.native() + "/a\\0b\": Invalid argument (os error 22)\n");
  // A system call would have ended the path at the NUL and created "a".
  EXPECT_FALSE(fs::exists(dir / "a"));
  fs::remove_all(dir);
}

TEST(ConsoleSink, WritesLinesToStandardOutput) {
  const auto child = run_in_child([] {
    // No target is given, so lines go to standard output. The timestamp is off to let the whole
    // output be compared exactly.
    if (!LoggerBuilder(LevelFilter::Error, LogFormat::Json).module_path(true).timestamp(false).init()) return 1;
    ZELVARA_LOG_INFO("zelvara::bindings", "not at error");
    ZELVARA_LOG_ERROR("zelvara_infrastructure::native", "bad \"qasm\"");
    return 0;
  });
  EXPECT_EQ(child.exit_code, 0);
  EXPECT_EQ(child.out, R"({"level":"ERROR","message":"bad \"qasm\"","module":"zelvara_infrastructure::native"})"
                       "\n");
  EXPECT_EQ(child.err, "");
}

// ---- installation ----

TEST(Install, SecondInitIsRefusedAndChangesNothing) {
  const fs::path dir = fresh_dir("install");
  const auto child = run_in_child([&] {
    if (!LoggerBuilder(LevelFilter::Error, LogFormat::Text).target(LogTarget::File{dir / "first.log"}).timestamp(false).init())
      return 1;
    if (zelvara_logger::max_level() != LevelFilter::Error) return 2;
    // A refused init must not apply its own level either. Had Trace taken effect, the check after
    // this one would return 4.
    if (LoggerBuilder(LevelFilter::Trace, LogFormat::Json).target(LogTarget::File{dir / "second.log"}).init()) return 3;
    if (zelvara_logger::max_level() != LevelFilter::Error) return 4;
    ZELVARA_LOG_ERROR("zelvara::bindings", "kept");
    ZELVARA_LOG_INFO("zelvara::bindings", "filtered");
    // The child leaves through _exit, which runs no static destructors, so the installed sink has
    // to be flushed explicitly.
    zelvara_logger::sink()->flush();
    return 0;
  });
  EXPECT_EQ(child.exit_code, 0) << child.err;
  EXPECT_EQ(read_file(dir / "first.log"), "[ERROR]  kept\n");
  EXPECT_TRUE(fs::exists(dir / "second.log"));  // created by the refused sink, left empty
  EXPECT_EQ(read_file(dir / "second.log"), "");
  fs::remove_all(dir);
}

TEST(Install, LevelOffCreatesTheFileAndWritesNothing) {
  const fs::path dir = fresh_dir("off");
  const auto child = run_in_child([&] {
    if (!LoggerBuilder(LevelFilter::Off, LogFormat::Text).target(LogTarget::File{dir / "off.log"}).init()) return 1;
    ZELVARA_LOG_ERROR("zelvara::bindings", "dropped");
    // Calls the facade directly, past the level test in the macros, so it is the sink that has to
    // drop the record.
    zelvara_logger::log(Record{Level::Error, std::nullopt, "also dropped by the sink's own test"});
    return zelvara_logger::max_level() == LevelFilter::Off ? 0 : 2;
  });
  EXPECT_EQ(child.exit_code, 0) << child.err;
  ASSERT_TRUE(fs::exists(dir / "off.log"));
  EXPECT_EQ(fs::file_size(dir / "off.log"), 0u);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "off.log").c_str(), &st), 0);
  // umask can be read only by setting it, so it is set to 0 and put back at once. The child
  // inherited the same mask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The file is created with 0666 less the mask: a mask of 022 gives 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  fs::remove_all(dir);
}

}  // namespace
