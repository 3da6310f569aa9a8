// What the backend tests expect differently on each platform: how a program that was
// stopped or killed ends, who else holds its tree, and the system's texts. One file per
// platform.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace tsy::testing {

// Whether the stop request of Child::terminate (Linux: SIGTERM; Windows: CTRL_BREAK to the
// program's process group) reaches the program. Wine cannot deliver CTRL_BREAK: there the
// grace is skipped and the job is ended at once.
bool stop_request_delivered();

// How a program ends that Child::kill ended (Linux: SIGKILL; Windows: the job ended with
// exit code 1), and one that Child::terminate ended without a handler of its own (Linux:
// SIGTERM; Windows: the break's exit code, or 1 where the job was ended).
platform::Terminated killed_exit();
platform::Terminated stopped_exit();
// The crash report's first line for a runtime ended as stopped_exit() says.
std::string stopped_reason();

// A runtime that ends abnormally after writing "dying" (Linux: SIGTERM sent to itself;
// Windows: an access violation), as a row of the launch tests' exit table.
struct AbnormalEnd {
  std::string name, steps, reason;
};
AbnormalEnd abnormal_end();

// The processes besides the runtime that hold its tree, by name and pid (Linux: its keeper).
std::vector<std::pair<std::string, int>> tree_holders(int runtime);

// The parent of the process `pid`, from /proc (Linux only).
int parent_of(int pid);

// The environment switch that has the keeper hold the tree without a PID namespace, as on a
// machine that refuses one; empty where no keeper holds the tree (Windows: a Job Object).
extern const char* const kNoNamespaceSwitch;

// The system's texts for a program file that is not there, a folder that is not there, and
// a folder opened to be read as a file. On Windows the system's own wording for the code
// (FormatMessageW), which differs between Windows, Wine and the system's languages.
extern const std::string kNoSuchProgram;
extern const std::string kNoSuchFolder;
extern const std::string kFolderReadAsFile;

}  // namespace tsy::testing
