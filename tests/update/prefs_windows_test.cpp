// The preferences file where Windows has its own cases: devices and pipes, the error codes
// of a missing file, a file another program holds open without sharing, and a reader that
// holds the file while a save renames over it.
#include <windows.h>

#include <atomic>
#include <thread>

#include "platform/unique_handle.h"
#include "platform/windows_text.h"
#include "prefs_file.h"
#include "util/path_text.h"

namespace tsy::update {

// Opening a folder as a file, and renaming over a folder, are both refused as access.
const std::string kDirectoryText = platform::windows_message(ERROR_ACCESS_DENIED);
const std::string kSaveOverDirectoryText = platform::windows_message(ERROR_ACCESS_DENIED);

namespace {

using platform::UniqueHandle;

// Opens the file for reading as another program would: sharing reading and writing but not
// deletion, which is what a rename over it needs.
UniqueHandle hold_open(const std::filesystem::path& path, DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE) {
  return UniqueHandle(
      ::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Nothing may hold the check up: a pipe nobody writes to and a device are unreadable.
TEST_F(PrefsFile, APathThatIsNoRegularFileIsUnreadableWithoutBlocking) {
  const std::wstring pipe_name = L"\\\\.\\pipe\\tsy-prefs-test-" + std::to_wstring(::GetCurrentProcessId());
  const UniqueHandle pipe(::CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1, 4096, 4096, 0,
                                             nullptr));
  ASSERT_TRUE(pipe);
  const std::vector<LogRecord> unreadable{{"update", "load-prefs", "unreadable, using defaults: not a regular file"}};
  for (const std::filesystem::path& path : {std::filesystem::path(pipe_name), std::filesystem::path(L"NUL")}) {
    LogCapture log;
    EXPECT_EQ(load_prefs(log, path), Prefs{}) << path_text(path);
    EXPECT_EQ(log.records(), unreadable) << path_text(path);
  }
}

// Every way Windows says a file is not there counts as the first run: no such file (2), no
// such folder (3), no such drive (15), no such network path (53) or share (67).
TEST_F(PrefsFile, EveryMissingCodeIsTheFirstRun) {
  // The first drive letter from Z down that names no drive.
  const DWORD drives = ::GetLogicalDrives();
  wchar_t unused = L'Z';
  while (unused > L'D' && (drives & (1u << (unused - L'A')))) --unused;
  ASSERT_FALSE(drives & (1u << (unused - L'A')));
  const std::filesystem::path paths[] = {
      dir.path() / "update.json",
      dir.path() / "absent" / "update.json",
      std::wstring(1, unused) + L":\\update.json",
      L"\\\\tsy-no-such-host.invalid\\share\\update.json",
  };
  for (const auto& path : paths) {
    auto read = read_prefs(path);
    ASSERT_FALSE(read) << path_text(path);
    EXPECT_EQ(read.error().kind, PrefsReadError::Kind::Missing) << path_text(path) << ": " << read.error().text;
  }
}

TEST_F(PrefsFile, AFileHeldWithoutSharingIsUnreadable) {
  write_file(path(), R"({"last_check_at":1,"skipped_version":"2.0.0"})");
  const UniqueHandle held = hold_open(path(), 0);
  ASSERT_TRUE(held);
  auto [prefs, records] = load();
  EXPECT_EQ(prefs, Prefs{});
  EXPECT_EQ(records, (std::vector<LogRecord>{{"update", "load-prefs",
                                              "unreadable, using defaults: " +
                                                  platform::windows_message(ERROR_SHARING_VIOLATION)}}));
}

// A reader that lets go while the save is still trying (it tries for about a second): the
// save renames once it can.
TEST_F(PrefsFile, ASaveWaitsForAReaderThatLetsGo) {
  write_file(path(), R"({"last_check_at":1,"skipped_version":"2.0.0"})");
  UniqueHandle held = hold_open(path());
  ASSERT_TRUE(held);
  std::atomic<bool> let_go = false;
  // The reader lets go once the save has written its temporary file, so the rename meets it.
  std::thread reader([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto temporary_seen = [&] {
      for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().filename() != "update.json") return true;
      }
      return false;
    };
    while (!temporary_seen() && !let_go && std::chrono::steady_clock::now() < deadline) ::Sleep(1);
    let_go = true;
    held.reset();
  });
  LogCapture log;
  save_prefs(log, path(), {2, std::nullopt});
  const bool save_ended_first = !let_go.exchange(true);
  reader.join();
  EXPECT_FALSE(save_ended_first) << "the save ended before the reader let go";
  EXPECT_EQ(log.records(), (std::vector<LogRecord>{{"update", "save-prefs", "ok"}}));
  EXPECT_EQ(load().first, (Prefs{2, std::nullopt}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no temporary left";
}

// A reader that holds on past the bound: the save fails with the system's text, the file
// keeps its content, and nothing is left beside it.
TEST_F(PrefsFile, ASaveFailsWhenAReaderHoldsOnPastTheBound) {
  const std::string before = R"({"last_check_at":1,"skipped_version":"2.0.0"})";
  write_file(path(), before);
  const UniqueHandle held = hold_open(path());
  ASSERT_TRUE(held);
  LogCapture log;
  save_prefs(log, path(), {2, std::nullopt});
  EXPECT_EQ(log.records(), (std::vector<LogRecord>{{"update", "save-prefs",
                                                    "failed: " + platform::windows_message(ERROR_ACCESS_DENIED)}}));
  EXPECT_EQ(read_file(path()), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no temporary left";
}

}  // namespace
}  // namespace tsy::update
