// The update window, labelled "update", showing the page "update.html": the program's
// UpdateUi over the window shell.
#pragma once

#include "app/event_log.h"
#include "platform/shell.h"
#include "update/update_ui.h"

namespace tsy::update {

inline constexpr const char* kUpdateWindow = "update";

class UpdateWindow final : public UpdateUi {
 public:
  UpdateWindow(platform::Shell& shell, EventLog& log) : shell_(shell), log_(log) {}

  // Creates the window ("opened" / "failed to open: {}" record) or focuses it.
  void show(std::function<bool()> may_close) override;
  // Emits "update:state" with the state's JSON form to the window.
  void state_changed(const UpdateState& state) override;
  void close() override;

 private:
  platform::Shell& shell_;
  EventLog& log_;
};

}  // namespace tsy::update
