// The event log: record format, the file's set-once path, and concurrent writers. Tests that
// read what the log echoes to standard error run it in a child process of their own.
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "app/event_log.h"
#include "platform/clock.h"
#include "process_helpers.h"

namespace tsy {
namespace {

using testing::read_file;
using testing::read_lines;
using testing::run_in_child;
using testing::start_child;
using testing::wait_child;
using testing::TempDir;

struct FormatCase {
  const char* name;
  std::string who, what, result;
  std::uint64_t when;
  std::string line;
};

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

TEST(EventLogFile, RecordsBeforeThePathAreOnStandardErrorOnlyAndTheFirstPathStays) {
  TempDir dir;
  const auto first = dir.path() / "first.jsonl";
  const auto second = dir.path() / "second.jsonl";
  const auto errors = dir.path() / "stderr.txt";
  int status = run_in_child(
      [&] {
        EventLog log;
        log.record("app", "before", "1");
        if (std::filesystem::exists(first)) throw 1;
        log.set_file(first);
        log.record("app", "after", "2");
        log.set_file(second);
        log.record("app", "later", "3");
      },
      errors);
  ASSERT_EQ(status, 0);

  auto file = read_lines(first);
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(file[0])["what"], "after");
  EXPECT_EQ(nlohmann::json::parse(file[1])["what"], "later");
  EXPECT_FALSE(std::filesystem::exists(second));

  auto echoed = read_lines(errors);
  ASSERT_EQ(echoed.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(echoed[0])["what"], "before");
  EXPECT_EQ(echoed[1], file[0]);
  EXPECT_EQ(echoed[2], file[1]);
  // One line feed per record, nothing else.
  EXPECT_EQ(read_file(first), file[0] + "\n" + file[1] + "\n");
}

TEST(EventLogFile, AppendsToAnExistingFile) {
  TempDir dir;
  const auto path = dir.path() / "log.jsonl";
  {
    std::FILE* out = std::fopen(path.c_str(), "w");
    std::fputs("earlier run\n", out);
    std::fclose(out);
  }
  ASSERT_EQ(run_in_child(
                [&] {
                  EventLog log;
                  log.set_file(path);
                  log.record("app", "x", "y");
                },
                dir.path() / "stderr.txt"),
            0);
  auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier run");
}

TEST(EventLogFile, UnwritableLocationLeavesTheRecordOnStandardError) {
  TempDir dir;
  const auto blocker = dir.path() / "not-a-directory";
  std::fclose(std::fopen(blocker.c_str(), "w"));
  const auto errors = dir.path() / "stderr.txt";
  ASSERT_EQ(run_in_child(
                [&] {
                  EventLog log;
                  log.set_file(blocker / "log.jsonl");
                  log.record("app", "x", "kept on stderr");
                  log.record("app", "x", "still on stderr");
                },
                errors),
            0);
  auto echoed = read_lines(errors);
  ASSERT_EQ(echoed.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(echoed[1])["result"], "still on stderr");
}

TEST(EventLogFile, WhenIsTheWallClockAtTheCall) {
  TempDir dir;
  const auto path = dir.path() / "log.jsonl";
  const std::uint64_t before = platform::now_ms();
  ASSERT_EQ(run_in_child(
                [&] {
                  EventLog log;
                  log.set_file(path);
                  log.record("app", "x", "y");
                },
                dir.path() / "stderr.txt"),
            0);
  const std::uint64_t after = platform::now_ms();
  auto when = nlohmann::json::parse(read_lines(path).at(0))["when"].get<std::uint64_t>();
  EXPECT_GE(when, before);
  EXPECT_LE(when, after);
}

// A full disk cuts a record short; the next record still starts on a line of its own. The
// file-size limit stands in for the full disk.
TEST(EventLogFile, ARecordCutShortIsFollowedByANewLine) {
  TempDir dir;
  const auto path = dir.path() / "log.jsonl";
  ASSERT_EQ(run_in_child(
                [&] {
                  EventLog log;
                  log.set_file(path);
                  log.record("app", "first", "whole");
                  ::signal(SIGXFSZ, SIG_IGN);
                  rlimit limit{};
                  ::getrlimit(RLIMIT_FSIZE, &limit);
                  const rlimit full = limit;
                  limit.rlim_cur = std::filesystem::file_size(path) + 20;
                  ::setrlimit(RLIMIT_FSIZE, &limit);
                  log.record("app", "second", std::string(200, 'x'));  // only 20 bytes go out
                  ::setrlimit(RLIMIT_FSIZE, &full);
                  log.record("app", "third", "whole");
                },
                dir.path() / "stderr.txt"),
            0);
  auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["what"], "first");
  EXPECT_EQ(lines[1].size(), 20u);
  EXPECT_EQ(nlohmann::json::parse(lines[2])["what"], "third");
}

// Several threads in each of two processes log long records to one file at once.
TEST(EventLogFile, ConcurrentWritersProduceWholeLines) {
  constexpr int kProcesses = 2, kThreads = 6, kRecords = 60;
  const std::string filler(3000, 'x');
  TempDir dir;
  const auto path = dir.path() / "log.jsonl";

  auto writers = [&](int process) {
    EventLog log;
    log.set_file(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int r = 0; r < kRecords; ++r) {
          log.record("test", std::to_string(process) + "/" + std::to_string(t) + "/" + std::to_string(r), filler);
        }
      });
    }
    for (auto& thread : threads) thread.join();
  };
  // The children are forked from this one thread, so each starts single-threaded.
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(start_child([&] { writers(p); }, dir.path() / ("stderr" + std::to_string(p))));
  }
  for (pid_t child : children) ASSERT_EQ(wait_child(child), 0);

  std::set<std::string> seen;
  auto lines = read_lines(path);
  for (const auto& line : lines) {
    auto record = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(record.is_object()) << line.substr(0, 80);
    EXPECT_EQ(record["result"], filler);
    seen.insert(record["what"].get<std::string>());
  }
  EXPECT_EQ(lines.size(), std::size_t{kProcesses * kThreads * kRecords});
  EXPECT_EQ(seen.size(), std::size_t{kProcesses * kThreads * kRecords});
}

}  // namespace
}  // namespace tsy
