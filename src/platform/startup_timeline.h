// The start-up timeline that bench/startup reads: when the environment variable
// TSY_STARTUP_TIMELINE names a file, each mark appends one line "point monotonic_ns" to it
// (CLOCK_MONOTONIC, so the benchmark can set it against the moment of exec and against the
// page's own report). Without the variable the program writes nothing; a mark then costs a
// test of a flag. The variable is read at the first call, which main() makes before any
// other thread starts.
#pragma once

#include <string_view>

namespace tsy::platform {

// Whether marks are written. Any thread may call.
bool startup_timeline_enabled();

// Appends "point <now>" to the timeline with one write, so lines from several threads never
// interleave. Any thread may call; failures are ignored.
void mark_startup(std::string_view point);

}  // namespace tsy::platform
