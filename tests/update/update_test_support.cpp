#include "update_test_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/event_log.h"

namespace tsy::update::testing {
namespace {

const std::filesystem::path& log_path() {
  static const std::filesystem::path path = [] {
    auto file = std::filesystem::temp_directory_path() / ("tsy-update-tests-" + std::to_string(::getpid()) + ".jsonl");
    std::filesystem::remove(file);
    set_log_file(file);
    return file;
  }();
  return path;
}

std::uintmax_t file_size_or_zero(const std::filesystem::path& path) {
  std::error_code error;
  auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

class ScriptedClient : public UpdateClient {
 public:
  explicit ScriptedClient(std::shared_ptr<ClientScript> script) : script_(std::move(script)) {}

  std::expected<std::optional<UpdateOffer>, std::string> check() override {
    std::function<void()> during;
    {
      std::lock_guard lock(script_->mutex);
      ++script_->checks;
      during = script_->during_check;
    }
    if (during) during();
    std::lock_guard lock(script_->mutex);
    if (script_->answers.empty()) return std::nullopt;
    auto answer = std::move(script_->answers.front());
    script_->answers.pop_front();
    return answer;
  }

  std::expected<void, std::string> download_and_install(const UpdateOffer& offer, const ChunkCallback& on_chunk,
                                                        const CompletionCallback& on_complete) override {
    std::function<void()> during;
    {
      std::lock_guard lock(script_->mutex);
      during = script_->during_download;
    }
    if (during) during();
    std::vector<std::uint64_t> chunks;
    std::optional<std::uint64_t> total;
    {
      std::lock_guard lock(script_->mutex);
      script_->installed_versions.push_back(offer.version);
      chunks = script_->chunks;
      total = script_->total;
    }
    for (auto chunk : chunks) on_chunk(chunk, total);
    on_complete();
    std::lock_guard lock(script_->mutex);
    return script_->install_result;
  }

 private:
  std::shared_ptr<ClientScript> script_;
};

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tsy-update-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code error;
  // Undo permission changes made by a test so that everything can be removed.
  for (auto& entry : std::filesystem::recursive_directory_iterator(path_, error)) {
    std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 error);
  }
  std::filesystem::remove_all(path_, error);
}

LogTap::LogTap() : start_(file_size_or_zero(log_path())) {}

std::vector<LogRecord> LogTap::records(const std::string& who) const {
  std::ifstream in(log_path(), std::ios::binary);
  in.seekg(static_cast<std::streamoff>(start_));
  std::stringstream rest;
  rest << in.rdbuf();
  return parse(rest.str(), who);
}

std::vector<LogRecord> LogTap::parse(const std::string& lines, const std::string& who) {
  std::vector<LogRecord> records;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_discarded() || !record.is_object()) continue;  // not a log line
    if (record.value("who", "") != who) continue;
    records.push_back({record["who"], record["what"], record["result"]});
  }
  return records;
}

void Gate::pass() {
  std::unique_lock lock(mutex_);
  if (entered_) return;
  entered_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return released_; });
}

void Gate::wait_entered() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return entered_; });
}

void Gate::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

void register_scripted_client(const platform::App& app, const std::shared_ptr<ClientScript>& script) {
  app->manage(std::make_shared<UpdateClientComponent>(UpdateClientComponent{
      [script]() -> std::expected<std::unique_ptr<UpdateClient>, std::string> {
        {
          std::lock_guard lock(script->mutex);
          if (script->make_error) return std::unexpected(*script->make_error);
        }
        return std::make_unique<ScriptedClient>(script);
      }}));
}

UpdateOffer offer(const std::string& version, std::optional<std::string> notes) {
  UpdateOffer result;
  result.version = version;
  result.body = std::move(notes);
  result.download_url = "https://127.0.0.1/package-" + version + ".zip";
  return result;
}

std::string phase_name(UpdatePhase phase) {
  const char* names[] = {"Idle", "Checking", "UpToDate", "Available", "Downloading", "Installed", "Failed"};
  return names[static_cast<int>(phase)];
}

UpdaterFixture::UpdaterFixture()
    : shell(std::make_shared<tsy::testing::RecordingShell>()),
      app(shell),
      updater(app->manage(std::make_shared<Updater>(dir.path() / "update.json"))) {
  shell->app_data_dir_result = dir.path();
  register_scripted_client(app, script);
}

std::vector<std::string> UpdaterFixture::emitted_states() const {
  std::vector<std::string> payloads;
  for (const auto& emitted : shell->emitted()) {
    EXPECT_EQ(emitted.label, "update");
    EXPECT_EQ(emitted.event, "update:state");
    payloads.push_back(emitted.json);
  }
  return payloads;
}

void UpdaterFixture::drive_to(UpdatePhase phase) {
  auto apply = [&](const UpdateEvent& event) { ASSERT_TRUE(updater->transition(app, event).has_value()); };
  if (phase == UpdatePhase::Idle) return;
  apply(events::Check{});
  switch (phase) {
    case UpdatePhase::Checking: return;
    case UpdatePhase::UpToDate: return apply(events::NotFound{});
    case UpdatePhase::Failed: return apply(events::Failed{"boom"});
    default: break;
  }
  apply(events::Found{"2.0.0", "notes"});
  if (phase == UpdatePhase::Available) return;
  apply(events::Install{});
  if (phase == UpdatePhase::Downloading) return;
  apply(events::Done{});
}

void UpdaterFixture::write_prefs_file(const std::string& text) const {
  std::ofstream(prefs_path(), std::ios::binary) << text;
}

}  // namespace tsy::update::testing
