// The test process's own environment and standard error, one file per platform.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tsy::testing {

// The variable that names the system temporary directory (Linux: TMPDIR; Windows: TMP, which
// the system reads before TEMP).
extern const char* const kTempFolderVariable;

// Sets (or, given no value, removes) an environment variable of this process and so of the
// children it starts while the object lives; the old value, or its absence, comes back after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Makes the folder `path` another user's (Linux: "nobody"'s, which only root can do); false
// when this process cannot, as on Windows, whose temporary folder is the user's own.
bool give_to_another_user(const std::filesystem::path& path);

// Runs `body` with this process's standard error redirected; returns what was written.
std::string capture_stderr(const std::function<void()>& body);

}  // namespace tsy::testing
