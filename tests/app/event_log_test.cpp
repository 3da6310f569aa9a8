// The event log: record format, the clock, the file's set-once path, and concurrent writers.
// Tests that read what the log echoes to standard error run it in a child process of their
// own.
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "app/event_log.h"
#include "child_program.h"
#include "platform/clock.h"
#include "temp_dir.h"
#include "util/path_text.h"

namespace tsy {
namespace {

using testing::ChildBody;
using testing::ChildProgram;
using testing::read_file;
using testing::read_lines;
using testing::run_body;
using testing::TempDir;

// Logs one record ("app", "x", result) for each result given after the file's path.
const ChildBody kLog{"log", [](const std::vector<std::string>& args) {
                       // One log lives for the whole run of the body, so each result goes through
                       // the same instance and the same path.
                       EventLog log;
                       log.set_file(path_from_text(args.at(0)));
                       // Index 0 is the path, so results start at 1; with a path alone nothing is
                       // recorded.
                       for (size_t i = 1; i < args.size(); ++i) log.record("app", "x", args[i]);
                       return 0;
                     }};

// The three texts are std::string rather than C strings so that a case can hold a NUL byte, as
// "other controls" does by giving the length 4 explicitly. `line` is the exact expected text,
// without a line feed.
struct FormatCase {
  const char* name;
  std::string who, what, result;
  std::uint64_t when;
  std::string line;
};

// Compares raw text instead of parsed JSON, which pins the member order (result, what, when, who)
// and the spelling of each escape. In the invalid UTF-8 case, 0xC3 opens a two-byte sequence but
// "(" cannot continue it, so only 0xC3 becomes U+FFFD and "(" survives.
TEST(EventLogFormat, RecordsMatchTheTable) {
  const FormatCase cases[] = {
      {"plain", "menu", "check-for-updates", "requested", 1700000000123,
       R"({"result":"requested","what":"check-for-updates","when":1700000000123,"who":"menu"})"},
      {"empty texts", "", "", "", 5, R"({"result":"","what":"","when":5,"who":""})"},
      {"before 1970", "app", "x", "y", 0, R"({"result":"y","what":"x","when":0,"who":"app"})"},
      {"quote and backslash", "a", "b", R"(say "hi" \ bye)", 1, R"({"result":"say \"hi\" \\ bye","what":"b","when":1,"who":"a"})"},
      {"short escapes", "a", "b", "\b\t\n\f\r", 1, R"({"result":"\b\t\n\f\r","what":"b","when":1,"who":"a"})"},
      {"other controls", "a", "b", std::string("\x01\x1f\x0b\x00", 4), 1,
       R"({"result":"\u0001\u001f\u000b\u0000","what":"b","when":1,"who":"a"})"},
      {"solidus and DEL kept", "a", "b", "a/b\x7f", 1, "{\"result\":\"a/b\x7f\",\"what\":\"b\",\"when\":1,\"who\":\"a\"}"},
      {"non-ASCII kept", "a", "Grüße", "日本 😀 …", 1,
       R"({"result":"日本 😀 …","what":"Grüße","when":1,"who":"a"})"},
      {"invalid UTF-8 replaced", "\xff", "b", "a\xc3(", 1,
       "{\"result\":\"a\xef\xbf\xbd(\",\"what\":\"b\",\"when\":1,\"who\":\"\xef\xbf\xbd\"}"},
      {"escapes in every member", "w\"", "x\n", "", 2, R"({"result":"","what":"x\n","when":2,"who":"w\""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_log_record(c.who, c.what, c.result, c.when), c.line) << c.name;
  }
}

// Ticks before 1970 must clamp to 0 instead of wrapping round in unsigned arithmetic, and the rest
// is divided by 10000 rounding down: 9999 ticks past the epoch still give 0, 10000 give 1. The
// largest 64-bit value checks that the conversion does not overflow.
TEST(EventLogClock, WindowsTicksCountFrom1601InHundredsOfNanoseconds) {
  constexpr std::uint64_t kEpoch = 116444736000000000;  // 1970-01-01 in ticks since 1601-01-01
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 0},
      {kEpoch - 1, 0},
      {kEpoch, 0},
      {kEpoch + 9999, 0},
      {kEpoch + 10000, 1},
      {kEpoch + 1700000000123 * 10000 + 5, 1700000000123},
      {std::numeric_limits<std::uint64_t>::max(), (std::numeric_limits<std::uint64_t>::max() - kEpoch) / 10000},
  };
  for (const auto& [ticks, ms] : cases) EXPECT_EQ(platform::unix_ms_from_windows_ticks(ticks), ms) << ticks;
}

const ChildBody kLogAroundSetFile{"log-around-set-file", [](const std::vector<std::string>& args) {
                                    const auto first = path_from_text(args.at(0)), second = path_from_text(args.at(1));
                                    EventLog log;
                                    log.record("app", "before", "1");
                                    // A record made before any path is set must not create the
                                    // file. Exit code 1 reports this to the parent, whose check
                                    // for 0 then fails.
                                    if (std::filesystem::exists(first)) return 1;
                                    log.set_file(first);
                                    log.record("app", "after", "2");
                                    // This second call must have no effect: the parent expects
                                    // "later" in the first file and no second file at all.
                                    log.set_file(second);
                                    log.record("app", "later", "3");
                                    return 0;
                                  }};

TEST(EventLogFile, RecordsBeforeThePathAreOnStandardErrorOnlyAndTheFirstPathStays) {
  TempDir dir;
  const auto first = dir.path() / "first.jsonl";
  const auto second = dir.path() / "second.jsonl";
  const auto errors = dir.path() / "stderr.txt";
  // Stops the test on a nonzero exit code, since the checks below read files that the child leaves
  // behind.
  ASSERT_EQ(run_body("log-around-set-file", {path_argument(first), path_argument(second)}, errors), 0);

  auto file = read_lines(first);
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(file[0])["what"], "after");
  EXPECT_EQ(nlohmann::json::parse(file[1])["what"], "later");
  EXPECT_FALSE(std::filesystem::exists(second));

  auto echoed = read_lines(errors);
  ASSERT_EQ(echoed.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(echoed[0])["what"], "before");
  // Whole lines are compared, so the echo and the file must agree in every member, including the
  // time in "when".
  EXPECT_EQ(echoed[1], file[0]);
  EXPECT_EQ(echoed[2], file[1]);
  // One line feed per record, nothing else.
  EXPECT_EQ(read_file(first), file[0] + "\n" + file[1] + "\n");
}

TEST(EventLogFile, AppendsToAnExistingFile) {
  TempDir dir;
  const auto path = dir.path() / "log.jsonl";
  // The existing text ends in a line feed, so the new record must become line two; truncating the
  // file would lose line one.
  testing::write_file(path, "earlier run\n");
  ASSERT_EQ(run_body("log", {path_argument(path), "y"}, dir.path() / "stderr.txt"), 0);
  auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier run");
}

TEST(EventLogFile, UnwritableLocationLeavesTheRecordOnStandardError) {
  TempDir dir;
  // A regular file used as a parent directory makes the log path below it impossible to open.
  const auto blocker = dir.path() / "not-a-directory";
  testing::write_file(blocker, "");
  const auto errors = dir.path() / "stderr.txt";
  // Two records are logged so that the second shows that a failed file write stops neither the
  // program nor later echoes.
  ASSERT_EQ(run_body("log", {path_argument(blocker / "log.jsonl"), "kept on stderr", "still on stderr"}, errors), 0);
  auto echoed = read_lines(errors);
  ASSERT_EQ(echoed.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(echoed[1])["result"], "still on stderr");
}

TEST(EventLogFile, WhenIsTheWallClockAtTheCall) {
  TempDir dir;
  const auto path = dir.path() / "log.jsonl";
  const std::uint64_t before = platform::now_ms();
  ASSERT_EQ(run_body("log", {path_argument(path), "y"}, dir.path() / "stderr.txt"), 0);
  const std::uint64_t after = platform::now_ms();
  auto when = nlohmann::json::parse(read_lines(path).at(0))["when"].get<std::uint64_t>();
  // Both bounds are inclusive because the readings and the record may fall within the same
  // millisecond.
  EXPECT_GE(when, before);
  EXPECT_LE(when, after);
}

constexpr int kWriterThreads = 6, kWriterRecords = 60;
// Makes each record longer than 3000 bytes, giving writes that are not kept whole more chance to
// interleave visibly.
const std::string kFiller(3000, 'x');

// Once the gate file exists, several threads log long records, "<process>/<thread>/<record>",
// to the file given.
const ChildBody kWriters{"log-writers", [](const std::vector<std::string>& args) {
                           const std::string& process = args.at(1);
                           // Exit code 3 sets a gate that never appeared apart from other
                           // failures; the parent accepts only 0.
                           if (!testing::wait_for_file(path_from_text(args.at(2)))) return 3;
                           EventLog log;
                           log.set_file(path_from_text(args.at(0)));
                           std::vector<std::thread> threads;
                           for (int t = 0; t < kWriterThreads; ++t) {
                             // `t` is copied because the loop goes on changing it while the thread
                             // runs. `log` and `process` are shared by reference, so the threads
                             // must be joined before this body returns.
                             threads.emplace_back([&, t] {
                               for (int r = 0; r < kWriterRecords; ++r) {
                                 // Process, thread and record number make each text unique, for
                                 // example "1/4/59", which lets the parent detect lost or repeated
                                 // records.
                                 log.record("test", process + "/" + std::to_string(t) + "/" + std::to_string(r),
                                            kFiller);
                               }
                             });
                           }
                           for (auto& thread : threads) thread.join();
                           return 0;
                         }};

// Two processes at once, each with several threads, append to one file.
TEST(EventLogFile, ConcurrentWritersProduceWholeLines) {
  constexpr int kProcesses = 2;
  TempDir dir;
  const auto path = dir.path() / "log.jsonl";
  const auto gate = dir.path() / "go";
  std::vector<ChildProgram> children;
  for (int p = 0; p < kProcesses; ++p) {
    // Unlike the other tests, this one starts its children without waiting for each to end, so
    // that they can run side by side.
    auto child = ChildProgram::start_body("log-writers", {path_argument(path), std::to_string(p), path_argument(gate)});
    ASSERT_TRUE(child.has_value()) << child.error();
    children.push_back(std::move(*child));
  }
  // Both have started before either writes.
  testing::write_file(gate, "");
  // Both children must have exited before the file is read, or records could still be missing.
  for (auto& child : children) EXPECT_EQ(child.wait(std::chrono::seconds(120)), testing::exited_with(0));

  std::set<std::string> seen;
  auto lines = read_lines(path);
  for (const auto& line : lines) {
    // With exceptions turned off, a torn or mixed line gives a discarded value instead of
    // throwing, and the is_object check below reports it.
    auto record = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(record.is_object()) << line.substr(0, 80);
    EXPECT_EQ(record["result"], kFiller);
    seen.insert(record["what"].get<std::string>());
  }
  // 2 processes with 6 threads of 60 records each make 720 lines. The set drops duplicates, so
  // both counts being 720 means that each record arrived exactly once.
  EXPECT_EQ(lines.size(), std::size_t{kProcesses * kWriterThreads * kWriterRecords});
  EXPECT_EQ(seen.size(), std::size_t{kProcesses * kWriterThreads * kWriterRecords});
}

}  // namespace
}  // namespace tsy
