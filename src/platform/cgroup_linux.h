// A cgroup v2 of the backend runtime's own (Linux), where the keeper has no PID namespace to
// hold the runtime's tree in: the keeper makes it below its own cgroup where the user may
// (systemd delegates the user's own subtree to the user's services), and whoever sees the
// keeper end (the keeper itself, or the program when the keeper was killed) kills what is
// left in it. Messages name the file and the system's text.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace tsy::platform::cgroup {

// The folder of this process's own cgroup v2: the cgroup2 mount of /proc/self/mountinfo
// joined with this process's path in /proc/self/cgroup.
std::expected<std::filesystem::path, std::string> own_folder();

// Makes the cgroup `name` below `parent` and checks that it can be killed as a whole
// (cgroup.kill, Linux 5.14 and later); nothing is left behind on failure. A cgroup of that
// name already there is left over from an earlier process: it is killed and removed first.
std::expected<std::filesystem::path, std::string> make(const std::filesystem::path& parent,
                                                       const std::string& name);

// Kills every process in the cgroup at `folder` and below it (cgroup.kill), waits up to
// `bound` for the cgroup to empty and removes it. A cgroup already removed is no error.
std::expected<void, std::string> kill_and_remove(const std::filesystem::path& folder,
                                                 std::chrono::milliseconds bound);

}  // namespace tsy::platform::cgroup
