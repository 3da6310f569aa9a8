#include "temp_dir.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "platform/files.h"
#include "platform/launcher.h"
#include "util/path_text.h"

namespace tsy::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  auto made = platform::make_private_temp_dir("tsy-test-");
  if (!made) std::abort();
  path_ = std::move(*made);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave folders without write permission behind.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  // (On Windows the C library's listing ends at some depth: the walk stops there.)
  std::error_code walk;
  for (fs::recursive_directory_iterator it(path_, walk), end; !walk && it != end; it.increment(walk)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  // Also past 260 characters on Windows.
  (void)platform::remove_tree(path_);
}

fs::path long_folders(int count) {
  fs::path folders;
  for (int i = 0; i < count; ++i) {
    folders /= path_from_text("Ordner-für-Übergröße-" + std::string(37, 'x') + "-" + std::to_string(i % 10));
  }
  return folders;
}

std::string read_file(const fs::path& path) {
  // Not through a stream buffer: a /proc file of a process that ends meanwhile fails with
  // ESRCH, which the buffer would throw.
  auto bytes = platform::read_regular_file(path, std::numeric_limits<std::size_t>::max() - 1);
  return bytes ? std::move(*bytes) : std::string();
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::error_code ignored;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ignored);
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool wait_for_file(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace tsy::testing
