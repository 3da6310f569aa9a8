/*
 * Gives the backend tests the Linux answers: ends by signal without an exit code, the keeper as
 * the one process that holds the tree, and the system's error texts.
 */
#include <signal.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "platform_forms.h"

namespace tsy::testing {

int parent_of(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself hold spaces or ')', so reading starts
  // two characters after the last ')': "7 (a) b) S 3" gives state S and parent 3. The process must
  // still exist.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  char state;
  int parent = -1;
  rest >> state >> parent;
  return parent;
}

bool stop_request_delivered() { return true; }

platform::Terminated killed_exit() { return {.code = std::nullopt, .signal = SIGKILL}; }
platform::Terminated stopped_exit() { return {.code = std::nullopt, .signal = SIGTERM}; }
std::string stopped_reason() { return "sidecar exited code=None signal=Some(15)\n"; }

AbnormalEnd abnormal_end() {
  return {"killed by a signal", "stdout dying\nkill-self 15\n", "sidecar exited code=None signal=Some(15)\ndying"};
}

std::vector<std::pair<std::string, int>> tree_holders(int runtime) { return {{"keeper", parent_of(runtime)}}; }

const char* const kNoNamespaceSwitch = "TSY_KEEPER_NO_PID_NAMESPACE";

const std::string kNoSuchProgram = "No such file or directory";
const std::string kNoSuchFolder = "No such file or directory";
const std::string kFolderReadAsFile = "Is a directory";

}  // namespace tsy::testing
