// The update window, labelled "update", showing the page "update.html". The shell carries
// out the window work on its main thread; these functions may be called from any thread.
#pragma once

#include "platform/shell.h"

namespace tsy::update {

// Creates the window ("opened" / "failed to open: {}" record) or focuses it when it exists.
void open_update_window(const platform::App& app);

// Asks the window to close as its close button does, so its close-request handler decides.
void close_update_window(const platform::App& app);

// The close-request handler: refuses while downloading; otherwise applies Dismiss and allows.
bool allow_update_window_close(const platform::App& app);

}  // namespace tsy::update
