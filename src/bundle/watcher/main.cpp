// tsy-update-watcher ROOT PREVIOUS NEW -- [PROGRAM ARGUMENTS...]
//
// Watches the first start of version NEW of the per-user bundle at ROOT ("current" already
// names it). Confirmed: removes the versions older than PREVIOUS and ends. Failed: leaves a
// rollback note, points "current" back at PREVIOUS and becomes that version's program.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bundle/rollback_note.h"
#include "bundle/trial.h"
#include "bundle/user_bundle.h"

using namespace tsy;

namespace {

void say(const std::string& text) { std::fprintf(stderr, "tsy-update-watcher: %s\n", text.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 4 || args[3] != "--") {
    say("usage: tsy-update-watcher ROOT PREVIOUS NEW -- [ARGUMENTS...]");
    return 2;
  }
  // A session of its own: the watch goes on when the terminal or the old program goes.
  (void)::setsid();
  const bundle::Trial trial{.root = args[0],
                            .previous_version = args[1],
                            .new_version = args[2],
                            .program_args = std::vector<std::string>(args.begin() + 4, args.end())};

  const bundle::TrialOutcome outcome = bundle::watch_first_start(trial);
  if (outcome.confirmed) {
    bundle::keep_only(trial.root, {trial.new_version, trial.previous_version});
    return 0;
  }

  say(trial.new_version + " " + outcome.reason + "; going back to " + trial.previous_version);
  if (auto noted = bundle::write_rollback_note(trial.root, {trial.new_version, trial.previous_version, outcome.reason});
      !noted) {
    say("writing the rollback note failed: " + noted.error());
  }
  if (auto restored = bundle::point_current_at(trial.root, trial.previous_version); !restored) {
    say("going back failed: " + restored.error());
    return 1;
  }
  std::string program = (trial.root / "current" / bundle::kProgramName).string();
  std::vector<char*> program_argv{program.data()};
  std::vector<std::string> program_args = trial.program_args;
  for (auto& arg : program_args) program_argv.push_back(arg.data());
  program_argv.push_back(nullptr);
  ::execv(program.c_str(), program_argv.data());
  say("starting " + program + " failed");
  return 1;
}
