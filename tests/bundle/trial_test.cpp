// The first start on trial: stand-in programs that confirm, exit, crash, hang or close the
// channel, and the real watcher program going back to the previous version or pruning.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "bundle/rollback_note.h"
#include "bundle/trial.h"
#include "bundle/user_bundle.h"
#include "tar_writer.h"
#include "temp_dir.h"

namespace tsy::bundle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;

// Each test gets a fresh folder: versions go under "app", while pid files and other traces lie
// beside it, where they do not mix with the version folders.
class FirstStart : public ::testing::Test {
 protected:
  // A version whose program is the shell script `script`.
  void add_version(const std::string& version, const std::string& script) {
    testing::write_file(root_ / version / kProgramName, "#!/bin/sh\n" + script + "\n");
    fs::permissions(root_ / version / kProgramName, fs::perms::owner_all);
  }
  void make_current(const std::string& version) { ASSERT_TRUE(point_current_at(root_, version)); }

  bool process_gone(const std::string& pid_file) {
    const std::string pid = read_file(dir_ / pid_file);
    // No pid means the script did not get as far as writing it, which must not pass for an ended
    // process.
    if (pid.empty()) return false;
    // Signal 0 only asks whether the process exists. An ended child that nobody has waited for
    // still exists, so this also checks that it was reaped.
    return ::kill(std::stoi(pid), 0) != 0;
  }

  TempDir dir_;
  fs::path root_ = dir_ / "app";
};

TEST_F(FirstStart, ConfirmsOrSaysWhyNot) {
  struct Case {
    const char* what;
    std::string script;
    bool confirmed;
    std::string reason;
  };
  // The scripts that run on write $$ and then exec sleep, which keeps the pid, so the file names
  // the very process that must be ended. Their 60 s are far beyond the 1 s allowed for the window,
  // so sleep does not end first.
  const Case cases[] = {
      {"confirms", "[ \"$TSY_FIRST_START_FD\" = 3 ] && printf 1 >&3", true, ""},
      {"exits", "exit 3", false, "exited with status 3 before its window showed"},
      {"exits without a word", "exit 0", false, "exited with status 0 before its window showed"},
      {"crashes", "kill -SEGV $$", false, "was ended by signal 11 before its window showed"},
      {"hangs", "echo $$ > '" + (dir_ / "hangs.pid").string() + "'; exec sleep 60", false,
       "did not show its window within 1 s"},
      {"closes the channel and runs on",
       "echo $$ > '" + (dir_ / "closes.pid").string() + "'; exec 3>&-; exec sleep 60", false,
       "closed its confirmation channel before its window showed"},
  };
  for (const auto& c : cases) {
    add_version("1.0.0", c.script);
    make_current("1.0.0");
    const TrialOutcome outcome =
        watch_first_start({.root = root_, .previous_version = "0.9.0", .new_version = "1.0.0", .program_args = {},
                           .confirm_within = 1s, .stop_grace = 1s});
    EXPECT_EQ(outcome.confirmed, c.confirmed) << c.what;
    EXPECT_EQ(outcome.reason, c.reason) << c.what;
  }
  EXPECT_TRUE(process_gone("hangs.pid")) << "a program that never confirmed must be ended";
  EXPECT_TRUE(process_gone("closes.pid"));
}

TEST_F(FirstStart, TheProgramTakesItsDescriptorOnce) {
  // ends[1] plays the descriptor the program is handed at its start; the test reads from ends[0]
  // what arrives.
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  ASSERT_EQ(::setenv(kFirstStartFdVariable, std::to_string(ends[1]).c_str(), 1), 0);
  auto confirmation = FirstStartConfirmation::from_environment();
  EXPECT_EQ(std::getenv(kFirstStartFdVariable), nullptr) << "children must not see it";
  confirmation.confirm();
  confirmation.confirm();
  char bytes[4];
  // The buffer has room for 4 bytes, so a result of 1 shows that the second confirm sent nothing.
  EXPECT_EQ(::read(ends[0], bytes, sizeof bytes), 1);
  EXPECT_EQ(bytes[0], '1');
  // A read gives 0 only once ends[1] is closed; were it still open, this would block.
  EXPECT_EQ(::read(ends[0], bytes, sizeof bytes), 0) << "closed after confirming";
  ::close(ends[0]);

  // Text that is no number must be ignored, and so must "1", a proper number that names standard
  // output.
  for (const char* value : {"abc", "1", "3x", ""}) {
    ASSERT_EQ(::setenv(kFirstStartFdVariable, value, 1), 0);
    FirstStartConfirmation::from_environment().confirm();  // no descriptor: nothing happens
    EXPECT_EQ(std::getenv(kFirstStartFdVariable), nullptr);
  }
}

// The real watcher program, started as the installing version starts it.
int run_watcher(const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // argv points into these strings, so the vector must be complete before the pointers are taken
    // and must live until execv.
    std::vector<std::string> words{TSY_UPDATE_WATCHER};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // -1 marks an end by signal; it cannot be mistaken for an exit status, which is 0 to 255. An
  // execv that fails shows as 127.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(FirstStart, TheWatcherGoesBackWhenTheNewVersionFails) {
  const fs::path started = dir_ / "started";
  // $* records the arguments, which shows below that those after "--" reach the restored program.
  add_version("0.2.0", "echo \"0.2.0 $*\" > '" + started.string() + "'");
  add_version("0.3.0", "exit 3");
  make_current("0.3.0");

  // The watcher becomes the previous version's program, which ends here at once.
  EXPECT_EQ(run_watcher({root_.string(), "0.2.0", "0.3.0", "--", "--some", "argument"}), 0);
  EXPECT_EQ(read_file(started), "0.2.0 --some argument\n");
  EXPECT_EQ(current_version(root_), "0.2.0");
  const auto note = take_rollback_note(root_);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->failed_version, "0.3.0");
  EXPECT_EQ(note->restored_version, "0.2.0");
  EXPECT_EQ(note->reason, "exited with status 3 before its window showed");
  EXPECT_TRUE(fs::exists(root_ / "0.3.0")) << "a later install replaces it";
}

TEST_F(FirstStart, TheWatcherKeepsTheLastTwoVersionsOnceConfirmed) {
  add_version("0.1.0", "exit 0");
  add_version("0.2.0", "exit 0");
  // The byte on descriptor 3 confirms the start, so the watcher prunes instead of going back.
  // 0.1.0 is neither of the two versions named in the call and has to go.
  add_version("0.3.0", "printf 1 >&3");
  fs::create_directory(root_ / ".incoming-abc123");
  make_current("0.3.0");

  EXPECT_EQ(run_watcher({root_.string(), "0.2.0", "0.3.0", "--"}), 0);
  EXPECT_EQ(current_version(root_), "0.3.0");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(root_)) left.push_back(entry.path().filename().string());
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"0.2.0", "0.3.0", "current"}));
  EXPECT_FALSE(take_rollback_note(root_));
}

TEST_F(FirstStart, TheWatcherRefusesAMalformedCall) {
  // The separator is required even when no arguments follow it, as in the confirmed case above.
  EXPECT_EQ(run_watcher({root_.string(), "0.2.0", "0.3.0"}), 2);
  EXPECT_EQ(run_watcher({}), 2);
}

}  // namespace
}  // namespace tsy::bundle
