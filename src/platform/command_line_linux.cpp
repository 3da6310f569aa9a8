/*
 * Copies main's argument array into strings that own their text.
 */
#include "platform/command_line.h"

namespace tsy::platform {

std::expected<std::vector<std::string>, std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace tsy::platform
