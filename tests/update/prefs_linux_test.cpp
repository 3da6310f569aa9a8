// The preferences file where Linux has its own cases: a FIFO and a device, permission bits,
// a file size limit that fails a write halfway, and a writer killed mid-save.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "prefs_file.h"

namespace tsy::update {

const std::string kDirectoryText = "Is a directory";
const std::string kSaveOverDirectoryText = "Is a directory";

namespace {

// Nothing may hold the check up: a FIFO (nobody writes to it) and a device are unreadable.
TEST_F(PrefsFile, APathThatIsNoRegularFileIsUnreadableWithoutBlocking) {
  ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
  auto [prefs, records] = load();
  EXPECT_EQ(prefs, Prefs{});
  EXPECT_EQ(records,
            (std::vector<LogRecord>{{"update", "load-prefs", "unreadable, using defaults: not a regular file"}}));
  LogCapture log;
  EXPECT_EQ(load_prefs(log, "/dev/zero"), Prefs{});
  EXPECT_EQ(log.records(),
            (std::vector<LogRecord>{{"update", "load-prefs", "unreadable, using defaults: not a regular file"}}));
}

// Runs `body` in a child process, as the unprivileged user "nobody" when the tests run as
// root (root passes every permission check), with an event log that writes to standard
// error only. Returns the child's exit status and the update records it wrote there.
std::pair<int, std::vector<LogRecord>> in_child(const std::function<int(EventLog&)>& body, bool unprivileged) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::close(pipe_fds[0]);
    if (unprivileged && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(99);
    EventLog log;
    ::_exit(body(log));
  }
  ::close(pipe_fds[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, LogCapture::only(LogCapture::parse(output), "update")};
}

TEST_F(PrefsFile, NoReadPermissionIsUnreadable) {
  write_file(path(), R"({"last_check_at":1,"skipped_version":"2.0.0"})");
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  std::filesystem::permissions(path(), std::filesystem::perms::none);
  auto [status, records] = in_child([&](EventLog& log) { return load_prefs(log, path()) == Prefs{} ? 0 : 1; }, true);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(records, (std::vector<LogRecord>{{"update", "load-prefs", "unreadable, using defaults: Permission denied"}}));
}

TEST_F(PrefsFile, ReadOnlyDataFolderKeepsThePreviousFile) {
  const std::string before = R"({"last_check_at":1,"skipped_version":"2.0.0"})";
  write_file(path(), before);
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                                               std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
  auto [status, records] = in_child([&](EventLog& log) {
    save_prefs(log, path(), {2, std::nullopt});
    return 0;
  }, true);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(records, (std::vector<LogRecord>{{"update", "save-prefs", "failed: Permission denied"}}));
  EXPECT_EQ(read_file(path()), before);
}

TEST_F(PrefsFile, AWriteThatFailsHalfwayLeavesThePreviousFileIntact) {
  const std::string before = R"({"last_check_at":1,"skipped_version":"2.0.0"})";
  write_file(path(), before);
  // The child may write no file larger than 16 bytes: the new content fails part way through.
  auto [status, records] = in_child([&](EventLog& log) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{16, 16};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 98;
    save_prefs(log, path(), {1700000000000, "3.0.0"});
    return 0;
  }, false);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(records, (std::vector<LogRecord>{{"update", "save-prefs", "failed: File too large"}}));
  EXPECT_EQ(read_file(path()), before);
  EXPECT_EQ(load().first, (Prefs{1, "2.0.0"}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // no temporary left
}

TEST_F(PrefsFile, KillingTheWriterMidSaveLeavesALoadableFile) {
  LogCapture log;
  save_prefs(log, path(), {0, "v0"});
  pid_t pid = ::fork();
  if (pid == 0) {
    int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, STDERR_FILENO);
    EventLog child_log;  // standard error only
    for (std::uint64_t i = 1;; ++i) save_prefs(child_log, path(), {i, "v" + std::to_string(i) + std::string(i % 4096, 'x')});
  }
  // Let the child replace the file many times, then kill it wherever it is.
  for (int polls = 0; polls < 600'000; ++polls) {
    auto seen = read_prefs(path());
    if (seen && seen->last_check_at >= 200u) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  auto [prefs, records] = load();
  EXPECT_TRUE(records.empty());
  ASSERT_TRUE(prefs.last_check_at.has_value());
  EXPECT_GE(*prefs.last_check_at, 200u);
  const std::uint64_t i = *prefs.last_check_at;
  EXPECT_EQ(prefs.skipped_version, "v" + std::to_string(i) + std::string(i % 4096, 'x'));
}

}  // namespace
}  // namespace tsy::update
