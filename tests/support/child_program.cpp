/*
 * Lets a test program run parts of itself as child processes. ChildBody objects register functions
 * by name during static initialisation; start_body launches this same executable with --child and
 * a name, and run_child_body in the new process looks the name up and calls the function.
 */
#include "child_program.h"

#include <map>

#include "platform/folders.h"

namespace tsy::testing {
namespace {

constexpr std::string_view kChildOption = "--child";

// A local static is created on first use, so ChildBody constants in other source files can
// register whatever the order of initialisation.
std::map<std::string, ChildBody::Run>& bodies() {
  static std::map<std::string, ChildBody::Run> registered;
  return registered;
}

}  // namespace

ChildBody::ChildBody(std::string name, Run run) { bodies().emplace(std::move(name), std::move(run)); }

std::optional<int> run_child_body(const std::vector<std::string>& args) {
  // Returning nullopt tells the caller that this is not a child run. An unknown name gives 2
  // instead.
  if (args.size() < 3 || args[1] != kChildOption) return std::nullopt;
  auto body = bodies().find(args[2]);
  if (body == bodies().end()) return 2;
  try {
    return body->second(std::vector<std::string>(args.begin() + 3, args.end()));
  } catch (...) {
    return 1;
  }
}

std::expected<ChildProgram, std::string> ChildProgram::start_body(const std::string& name,
                                                                  const std::vector<std::string>& args,
                                                                  const std::filesystem::path& out,
                                                                  const std::filesystem::path& err) {
  auto program = platform::executable_path();
  if (!program) return std::unexpected(program.error());
  std::vector<std::string> words{std::string(kChildOption), name};
  words.insert(words.end(), args.begin(), args.end());
  return start(*program, words, out, err);
}

int run_body(const std::string& name, const std::vector<std::string>& args, const std::filesystem::path& err) {
  auto child = ChildProgram::start_body(name, args, {}, err);
  if (!child) return -1;
  auto exit = child->wait(std::chrono::seconds(120));
  // A failed start, an end by signal and a timeout all become -1.
  return exit && exit->code ? *exit->code : -1;
}

}  // namespace tsy::testing
