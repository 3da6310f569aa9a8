// Profile seeding where Windows has its own cases: reparse points. A symbolic link to a file
// and a junction to a folder are not followed (the C++ library's symlink_status follows
// them here).
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstring>

#include "backend/profile.h"
#include "platform/unique_handle.h"
#include "seed_tree.h"

namespace tsy::backend {
namespace {
namespace fs = std::filesystem;
using testing::write_file;

bool reparse_point(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Makes `link` a symbolic link to the file `target` (in developer mode no administrator is
// needed). False where the system makes none: Wine 8's call succeeds and makes nothing.
bool make_file_link(const fs::path& target, const fs::path& link) {
  ::CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  return reparse_point(link);
}

// Makes `link` a junction to the folder `target`, as "mklink /J" does: an empty folder with a
// mount point's reparse data. False where the system makes none (Wine 8: not supported).
bool make_junction(const fs::path& target, const fs::path& link) {
  if (!::CreateDirectoryW(link.c_str(), nullptr)) return false;
  const platform::UniqueHandle folder(::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  // The mount point's layout (REPARSE_DATA_BUFFER, which only the driver kit's headers have):
  // the tag, the data's length, the offsets and lengths of the two names, then both names.
  const std::wstring substitute = L"\\??\\" + fs::absolute(target).native(), shown = fs::absolute(target).native();
  struct {
    ULONG tag;
    USHORT data_length, reserved;
    USHORT substitute_offset, substitute_length, shown_offset, shown_length;
    wchar_t names[MAX_PATH * 2];
  } data{};
  const auto substitute_bytes = static_cast<USHORT>(substitute.size() * sizeof(wchar_t));
  const auto shown_bytes = static_cast<USHORT>(shown.size() * sizeof(wchar_t));
  data.tag = IO_REPARSE_TAG_MOUNT_POINT;
  data.substitute_length = substitute_bytes;
  data.shown_offset = substitute_bytes + sizeof(wchar_t);
  data.shown_length = shown_bytes;
  std::memcpy(data.names, substitute.c_str(), substitute_bytes + sizeof(wchar_t));
  std::memcpy(reinterpret_cast<char*>(data.names) + data.shown_offset, shown.c_str(), shown_bytes + sizeof(wchar_t));
  data.data_length = static_cast<USHORT>(4 * sizeof(USHORT) + data.shown_offset + shown_bytes + sizeof(wchar_t));
  DWORD returned = 0;
  const bool made = folder && ::DeviceIoControl(folder.get(), FSCTL_SET_REPARSE_POINT, &data,
                                                8 + data.data_length, nullptr, 0, &returned, nullptr);
  if (!made) ::RemoveDirectoryW(link.c_str());
  return made && reparse_point(link);
}

TEST_F(SeedProfile, ReparsePointsAreNotFollowed) {
  const Names shipped = listed();
  write_file(root / "outside.txt", "not shipped\n");
  write_file(root / "outside" / "inner.txt", "not shipped\n");
  const bool file_link = make_file_link(root / "outside.txt", seed / "linked.txt");
  const bool junction = make_junction(root / "outside", seed / "joined");
  if (!file_link && !junction) GTEST_SKIP() << "the system makes neither symbolic links nor junctions here";

  auto written = seed_profile(seed, profile);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(*written, shipped);
  EXPECT_FALSE(fs::exists(profile / "linked.txt"));
  EXPECT_FALSE(fs::exists(profile / "joined"));
}

}  // namespace
}  // namespace tsy::backend
