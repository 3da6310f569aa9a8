// The Windows file operations where Windows has its own forms: the long-path form that the
// folder listing and removal use, reparse points in a listing, the byte the event log's
// appends lock, and the programs' manifests that declare long paths.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "platform/files.h"
#include "platform/files_windows.h"
#include "platform/unique_handle.h"
#include "platform/windows_text.h"
#include "temp_dir.h"
#include "util/path_text.h"

namespace tsy::platform {
namespace {
namespace fs = std::filesystem;

TEST(ExtendedPath, IsTheAbsolutePathInTheLongPathForm) {
  const std::wstring long_name(300, L'x');
  const struct {
    std::wstring given, extended;
  } cases[] = {
      {L"C:\\Users\\Zoë\\AppData", L"\\\\?\\C:\\Users\\Zoë\\AppData"},
      {L"C:/Users/./Zoë/../Zoë/AppData/", L"\\\\?\\C:\\Users\\Zoë\\AppData\\"},
      {L"C:\\" + long_name + L"\\" + long_name, L"\\\\?\\C:\\" + long_name + L"\\" + long_name},
      {L"\\\\server\\share\\Tessaly", L"\\\\?\\UNC\\server\\share\\Tessaly"},
      {L"//server/share/Tessaly", L"\\\\?\\UNC\\server\\share\\Tessaly"},
      {L"\\\\?\\C:\\kept\\..\\as given", L"\\\\?\\C:\\kept\\..\\as given"},
      {L"\\\\?\\UNC\\server\\share", L"\\\\?\\UNC\\server\\share"},
      {L"\\\\.\\pipe\\tsy", L"\\\\.\\pipe\\tsy"},
      {L"", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(narrow(extended_path(c.given)), narrow(c.extended)) << narrow(c.given);

  // A relative path is taken from the current folder.
  EXPECT_EQ(narrow(extended_path(L"profile\\settings.yml")),
            narrow(L"\\\\?\\" + (fs::current_path() / L"profile" / L"settings.yml").native()));
}

// Folders deeper than 260 characters, named in letters beyond ASCII.
TEST(FolderListing, ListsAndRemovesFoldersAtAnyDepth) {
  testing::TempDir dir;
  const fs::path deep = dir.path() / testing::long_folders(12);
  testing::write_file(deep / path_from_text("Zoë.txt"), "file");
  fs::create_directories(deep / "inner");
  ASSERT_GT(path_text(deep).size(), 700u);

  auto entries = list_folder(deep);
  ASSERT_TRUE(entries.has_value()) << entries.error().text;
  ASSERT_EQ(entries->size(), 2u);
  std::ranges::sort(*entries, {}, [](const FolderEntry& entry) { return path_text(entry.name); });
  EXPECT_EQ(path_text((*entries)[0].name), "Zoë.txt");
  EXPECT_EQ((*entries)[0].kind, EntryKind::file);
  EXPECT_EQ(path_text((*entries)[1].name), "inner");
  EXPECT_EQ((*entries)[1].kind, EntryKind::folder);

  const fs::path top = dir.path() / *testing::long_folders().begin();
  const auto removed = remove_tree(top);
  EXPECT_TRUE(removed.has_value()) << removed.error().text;
  EXPECT_FALSE(fs::exists(top));
  EXPECT_TRUE(remove_tree(top).has_value()) << "nothing there is no failure";

  const auto missing = list_folder(dir.path() / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(missing.error().text, windows_message(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(missing.error().with_code(), windows_error_text(ERROR_PATH_NOT_FOUND));
}

// Windows' locks are mandatory: a read of a locked byte fails. While a writer holds the
// appends' lock, every byte of the file stays free for readers (and for the locks a
// reader's check amounts to), and the next writer waits for its turn.
TEST(AppendLock, LeavesTheFileToReadersAndWritersTakeTurns) {
  testing::TempDir dir;
  const fs::path log = dir / "tsy-desktop.jsonl";
  ASSERT_EQ(append_whole(log, "{\"who\":\"app\"}\n"), 14u);
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const UniqueHandle writer(::CreateFileW(log.c_str(), FILE_APPEND_DATA, share, nullptr, OPEN_EXISTING, 0, nullptr));
  const UniqueHandle other_writer(::CreateFileW(log.c_str(), FILE_APPEND_DATA, share, nullptr, OPEN_EXISTING, 0, nullptr));
  const UniqueHandle reader(::CreateFileW(log.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(writer && other_writer && reader);
  ASSERT_TRUE(lock_appends(writer.get()));

  char bytes[64];
  DWORD count = 0;
  ASSERT_TRUE(::ReadFile(reader.get(), bytes, sizeof bytes, &count, nullptr)) << windows_message(::GetLastError());
  EXPECT_EQ(std::string(bytes, count), "{\"who\":\"app\"}\n");
  // Wine does not refuse reads of locked bytes: that the reader's lock on all the file's
  // bytes (and a megabyte past them) is granted shows that no byte of it is locked.
  OVERLAPPED start{};
  EXPECT_TRUE(::LockFileEx(reader.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1 << 20, 0, &start))
      << windows_message(::GetLastError());
  ::UnlockFileEx(reader.get(), 0, 1 << 20, 0, &start);

  OVERLAPPED turn{};
  turn.Offset = static_cast<DWORD>(kAppendLockOffset);
  turn.OffsetHigh = static_cast<DWORD>(kAppendLockOffset >> 32);
  EXPECT_FALSE(::LockFileEx(other_writer.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &turn));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
  unlock_appends(writer.get());
  EXPECT_TRUE(::LockFileEx(other_writer.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &turn));
  ::UnlockFileEx(other_writer.get(), 0, 1, 0, &turn);
}

// The manifest each program carries declares it long-path aware, so that where the system
// allows long paths (LongPathsEnabled), its calls take them without the long-path form.
TEST(ProgramManifest, DeclaresLongPaths) {
  for (const char* program : {"tsy-desktop.exe", "tsy-release.exe"}) {
    SCOPED_TRACE(program);
    const fs::path file = fs::path(TSY_STAGE_DIR) / program;
    const HMODULE module = ::LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr) << windows_message(::GetLastError());
    const HRSRC resource = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
    ASSERT_NE(resource, nullptr) << windows_message(::GetLastError());
    const HGLOBAL loaded = ::LoadResource(module, resource);
    const std::string manifest(static_cast<const char*>(::LockResource(loaded)), ::SizeofResource(module, resource));
    EXPECT_NE(manifest.find(R"(<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>)"),
              std::string::npos)
        << manifest;
    ::FreeLibrary(module);
  }
}

}  // namespace
}  // namespace tsy::platform
