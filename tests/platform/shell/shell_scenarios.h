// The scenarios every shell runs alike, whatever its toolkit: one table, driven through the
// shell's own seam by each toolkit's scenario program (TSY_SCENARIO=<name>) and checked by
// each toolkit's shell test, line by line in order, with exit status 0.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tsy::platform {
class AppShell;
enum class RunEvent;
}

namespace tsy::testing {

struct ShellScenario {
  std::string name;
  std::vector<std::string> lines;  // what the program prints, in this order
};

inline void PrintTo(const ShellScenario& scenario, std::ostream* out) { *out << scenario.name; }

// How every scenario ends: the main window closed first, then the update window, whose
// close ends the run while another thread still calls into the shell; once the loop has
// ended every call fails at once, on any thread.
inline std::vector<std::string> with_the_end(std::vector<std::string> lines,
                                             const std::vector<std::string>& after_main_closed = {},
                                             const std::vector<std::string>& after_update_closed = {}) {
  lines.emplace_back("close main");
  lines.insert(lines.end(), after_main_closed.begin(), after_main_closed.end());
  lines.emplace_back("run exit-requested");
  lines.emplace_back("close update");
  lines.insert(lines.end(), after_update_closed.begin(), after_update_closed.end());
  for (const char* line : {"run exit", "after exit main thread: has_window=0 create=refused eval=0",
                           "after exit other thread: refused"}) {
    lines.emplace_back(line);
  }
  return lines;
}

inline const std::vector<ShellScenario>& shell_scenarios() {
  static const std::vector<ShellScenario> scenarios{
      {"WindowsByLabel",
       with_the_end({"create ok", "duplicate a window labelled main already exists",
                     "missing no embedded page named missing.html", "found by label ok"})},
      // Work a task posts runs before work the main thread posts after it, and post() on the
      // main thread returns before its work runs.
      {"MainThreadWork",
       with_the_end({"create ok", "post returned", "posted by a task", "posted on the main thread"})},
      {"NavigationRefusals",
       with_the_end({"create ok", "navigate to the backend ok", "navigate refuses a non-URL ok",
                     "navigate refuses a missing window ok"})},
      // A close the window's handler refuses keeps the window; the main window closes alone
      // and the loop runs on; the last window's close ends the run while another thread
      // still calls into the shell.
      {"CloseRequests",
       with_the_end({"create ok", "close handler 1: refused", "refused close keeps the window ok",
                     "close handler 2: refused", "refused close keeps the window ok"},
                    {"main gone, update still open ok", "close handler 3: allowed"},
                    {"allowed close removes the window ok"})},
  };
  return scenarios;
}

// A scenario program's output: one line per fact on standard output, from any thread;
// expect() says "<step> ok" or "<step> failed"; a run event's name as the lines give it.
void say(const std::string& line);
void expect(bool ok, const std::string& step);
const char* run_event_name(platform::RunEvent event);

// In a scenario program: whether `name` is one of these, and its run on `shell`, which ends
// the process.
bool is_shell_scenario(const std::string& name);
void run_shell_scenario(const std::string& name, platform::AppShell& shell);

}  // namespace tsy::testing
