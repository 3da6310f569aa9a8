#include "update/update_window.h"

#include "app/event_log.h"
#include "update/updater.h"

namespace tsy::update {
namespace {

const std::string kLabel = "update";

WindowSpec update_window_spec() {
  WindowSpec spec;
  spec.label = kLabel;
  spec.page = "update.html";
  spec.title = "Software Update";
  spec.width = 440;
  spec.height = 340;
  spec.resizable = false;
  spec.minimizable = false;
  spec.centred = true;
  return spec;
}

}  // namespace

void open_update_window(const platform::App& app) {
  if (app->has_window(kLabel)) {
    app->focus_window(kLabel);
    return;
  }
  // The shell keeps the handler as long as the window lives; a weak handle keeps the shell
  // from owning itself through it.
  std::weak_ptr<platform::Shell> weak = app;
  auto created = app->create_window(update_window_spec(), [weak] {
    auto shell = weak.lock();
    return !shell || allow_update_window_close(shell);
  });
  log_event("update", "window", created ? "opened" : "failed to open: " + created.error());
}

void close_update_window(const platform::App& app) {
  if (app->has_window(kLabel)) app->request_close(kLabel);
}

bool allow_update_window_close(const platform::App& app) {
  auto updater = app->state<Updater>();
  if (!updater) return true;
  if (phase_of(updater->snapshot()) == UpdatePhase::Downloading) return false;
  (void)updater->transition(app, events::Dismiss{});
  return true;
}

}  // namespace tsy::update
