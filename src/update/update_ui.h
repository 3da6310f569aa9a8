// The seam between the updater and what shows it: the update window over the update page in
// the program, a recording fake in tests. The updater never sees a window.
#pragma once

#include <functional>

#include "update/update_state.h"

namespace tsy::update {

// What the user chose in the update window; the updater acts on it (Updater::choose).
enum class UpdateChoice {
  Check,    // check the feed again
  Install,  // download and install the version offered
  Cancel,   // stop the install under way
  Later,    // close the window and leave the offer for now
  Skip,     // never announce the version offered again
  Restart,  // start the installed version
};

// States go out through these methods; the user's choices come back as UpdateChoice values
// (Updater::choose) and as the `may_close` reply. Every method is called on the main thread
// (the updater posts them there), never under one of the updater's locks.
class UpdateUi {
 public:
  virtual ~UpdateUi() = default;
  // Opens the window, or brings it to the front when it is open. The window asks `may_close`
  // on each close request (its close button, or close()); false keeps it open. A window that
  // is open keeps the reply it was opened with.
  virtual void show(std::function<bool()> may_close) = 0;
  // The update state changed: an open window draws `state`; nothing when none is open.
  virtual void state_changed(const UpdateState& state) = 0;
  // Asks the window, if one is open, to close as its close button does.
  virtual void close() = 0;
};

}  // namespace tsy::update
