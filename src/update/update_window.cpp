/*
 * Shows the updater's state in a single window by passing each call on to the window shell. No
 * window handle is kept: the label kUpdateWindow ties the calls together, and show and close ask
 * the shell afresh whether the window exists.
 */
#include "update/update_window.h"

namespace tsy::update {
namespace {

platform::WindowSpec update_window_spec() {
  return {.label = kUpdateWindow,
          .page = "update.html",
          .title = "Software Update",
          .width = 440,
          .height = 340,
          .resizable = false,
          .minimizable = false,
          .centred = true};
}

}  // namespace

void UpdateWindow::show(std::function<bool()> may_close) {
  if (shell_.has_window(kUpdateWindow)) {
    shell_.focus_window(kUpdateWindow);
    return;
  }
  auto created = shell_.create_window(update_window_spec(), std::move(may_close));
  // A failed creation ends in this record; the caller gets no result.
  log_.record("update", "window", created ? "opened" : "failed to open: " + created.error());
}

void UpdateWindow::state_changed(const UpdateState& state) {
  shell_.emit(kUpdateWindow, "update:state", to_json(state));
}

void UpdateWindow::close() {
  if (shell_.has_window(kUpdateWindow)) shell_.request_close(kUpdateWindow);
}

}  // namespace tsy::update
