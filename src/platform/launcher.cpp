/*
 * Words the failure texts of run_to_completion, so that the Linux and Windows launchers report
 * alike.
 */
#include "platform/launcher.h"

namespace tsy::platform::detail {

std::string completion_failure(const std::string& name, const std::string& outcome, std::string output) {
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r' || output.back() == ' ')) output.pop_back();
  // Trailing line ends are gone by now, so "a\nb\n" leaves "b"; a single line has no newline left
  // and stays whole.
  if (const size_t line = output.rfind('\n'); line != std::string::npos) output.erase(0, line + 1);
  std::string text = name + " " + outcome;
  if (!output.empty()) text += ": " + output;
  return text;
}

std::string timed_out_text(std::chrono::milliseconds bound) {
  return "did not finish within " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) + " s";
}

}  // namespace tsy::platform::detail
