// The event log where Linux lets a test stand in for a full disk.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <nlohmann/json.hpp>

#include "app/event_log.h"
#include "child_program.h"
#include "temp_dir.h"

namespace tsy {
namespace {

using testing::read_lines;

// The file-size limit stands in for the full disk: the second record gets 20 bytes.
const testing::ChildBody kCutShort{"log-cut-short", [](const std::vector<std::string>& args) {
                                     const std::filesystem::path path = args.at(0);
                                     EventLog log;
                                     log.set_file(path);
                                     log.record("app", "first", "whole");
                                     ::signal(SIGXFSZ, SIG_IGN);
                                     rlimit limit{};
                                     ::getrlimit(RLIMIT_FSIZE, &limit);
                                     const rlimit full = limit;
                                     limit.rlim_cur = std::filesystem::file_size(path) + 20;
                                     ::setrlimit(RLIMIT_FSIZE, &limit);
                                     log.record("app", "second", std::string(200, 'x'));
                                     ::setrlimit(RLIMIT_FSIZE, &full);
                                     log.record("app", "third", "whole");
                                     return 0;
                                   }};

// A full disk cuts a record short; the next record still starts on a line of its own.
TEST(EventLogFile, ARecordCutShortIsFollowedByANewLine) {
  testing::TempDir dir;
  const auto path = dir.path() / "log.jsonl";
  ASSERT_EQ(testing::run_body("log-cut-short", {path.string()}, dir.path() / "stderr.txt"), 0);
  auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["what"], "first");
  EXPECT_EQ(lines[1].size(), 20u);
  EXPECT_EQ(nlohmann::json::parse(lines[2])["what"], "third");
}

}  // namespace
}  // namespace tsy
