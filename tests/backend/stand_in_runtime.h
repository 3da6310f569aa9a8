// The stand-in runtime's platform parts (stand_in_runtime_<platform>.cpp); the script and the
// portable steps are in stand_in_runtime.cpp.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace stand_in {

// The step's text with its escapes (\n \r \t \\ \xHH) replaced.
std::string unescape(const std::string& text);
// Writes all of `bytes` to standard output (1) or error (2); exits with 120 when it cannot.
void write_all(int stream, const std::string& bytes);
void await_stdin_eof();
// The TSY_* variable `name`; nullopt when unset.
std::optional<std::string> env(const char* name);
// The "pid" line (and on Linux the "sid" and "fds" lines) of a record.
std::string identity();
void record(const std::string& path, const std::vector<std::string>& args);
// Writes `text` to `path` as a whole: to a sibling first, then renamed.
void write_atomically(const std::string& path, const std::string& text);
void spawn_tree(const std::string& dir);
void trap_term(const std::string& path);
void ignore_term();
// Runs a step that only this platform has; false when `verb` is none.
bool platform_verb(const std::string& verb, const std::string& arg);

}  // namespace stand_in
