#include "test_helpers.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "app/event_log.h"

namespace tsy::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "tsy-backend-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave folders without write permission behind.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  for (const auto& entry : fs::recursive_directory_iterator(path_, ignored)) {
    if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ignored);
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::ostream& operator<<(std::ostream& out, const LogRecord& record) {
  return out << "{" << record.who << " / " << record.what << " / " << record.result << "}";
}

namespace {

const fs::path& log_file() {
  static const fs::path path = [] {
    static TempDir folder;
    fs::path file = folder / "events.jsonl";
    set_log_file(file);
    return file;
  }();
  return path;
}

std::uintmax_t log_size() {
  std::error_code error;
  auto size = fs::file_size(log_file(), error);
  return error ? 0 : size;
}

constexpr auto kPatience = std::chrono::seconds(60);

}  // namespace

LogCapture::LogCapture() : start_(log_size()) {}

namespace {

// Parses the whole records from `offset` on and moves `offset` past them.
std::vector<LogRecord> read_records(std::uintmax_t& offset) {
  std::ifstream in(log_file(), std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<LogRecord> records;
  for (std::string line; std::getline(in, line) && !in.eof();) {
    auto json = nlohmann::json::parse(line);
    records.push_back({json.at("who"), json.at("what"), json.at("result")});
    offset += line.size() + 1;
  }
  return records;
}

}  // namespace

std::vector<LogRecord> LogCapture::records() const {
  std::uintmax_t offset = start_;
  return read_records(offset);
}

std::vector<LogRecord> LogCapture::records(const std::string& who, const std::string& what) const {
  std::vector<LogRecord> matching;
  for (auto& record : records()) {
    if (record.who == who && record.what == what) matching.push_back(record);
  }
  return matching;
}

bool LogCapture::wait_for(const std::function<bool(const LogRecord&)>& match) const {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::uintmax_t offset = start_;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& record : read_records(offset)) {
      if (match(record)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool LogCapture::wait_for(const std::string& who, const std::string& what) const {
  return wait_for([&](const LogRecord& record) { return record.who == who && record.what == what; });
}

void GatedShell::sleep(std::chrono::milliseconds duration) {
  RecordingShell::sleep(duration);
  std::unique_lock lock(gate_mutex_);
  gate_.wait(lock, [&] { return released_; });
}

void GatedShell::release_sleepers() {
  std::lock_guard lock(gate_mutex_);
  released_ = true;
  gate_.notify_all();
}

Layout::Layout() {
  write_file(seed / "settings.yml", "theme: system\n");
  write_file(seed / "cordis.patch.yml", "patches: []\n");
  write_file(entry, "hang\n");
  fs::create_directories(data);
}

void Layout::point(RecordingShell& shell) const {
  shell.resource_dir_result = resource;
  shell.app_data_dir_result = data;
}

fs::path stand_in_dir() { return TSY_STAND_IN_DIR; }

void open_main_window(RecordingShell& shell) {
  auto created = shell.create_window(shell.config().main_window, [] { return true; });
  if (!created) std::abort();
}

}  // namespace tsy::testing
