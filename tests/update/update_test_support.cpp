#include "update_test_support.h"

#include <fstream>

namespace tsy::update::testing {
namespace {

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

std::vector<LogRecord> LogTap::parse(const std::string& lines) {
  std::vector<LogRecord> records;
  for (auto& record : LogCapture::parse(lines)) {
    if (record.who == "update") records.push_back(record);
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
