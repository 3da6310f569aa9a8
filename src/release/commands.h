// The subcommands of tsy-release. Each takes the arguments after its name, writes its
// result to standard output and its one-line error to standard error, and returns the exit
// status: 0 done, 1 failed, 2 usage error. Main thread only (password prompts).
#pragma once

#include <string>
#include <vector>

namespace tsy::release {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

int run_keygen(const std::vector<std::string>& args);
int run_sign(const std::vector<std::string>& args);
int run_manifest(const std::vector<std::string>& args);
int run_verify(const std::vector<std::string>& args);
// The per-user bundle, which only Linux installs (pack_command.cpp, built there only).
int run_pack(const std::vector<std::string>& args);

}  // namespace tsy::release
