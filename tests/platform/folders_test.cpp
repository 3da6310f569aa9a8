// Known folders: XDG base directories with the home fallback.
#include <gtest/gtest.h>

#include <map>

#include "platform/folders.h"

namespace tsy::platform {
namespace {

// The closure owns its copy of the map, so the lookup outlives the argument and the test never
// touches the process environment. A missing name gives nullopt, while a name set to "" gives an
// empty string, which lets the cases tell unset from empty.
EnvLookup environment(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

struct FolderCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::string local;    // expected path or error text
  std::string roaming;
};

// XDG_STATE_HOME decides the local folder and XDG_DATA_HOME the roaming one, each only when
// absolute. With "state" and HOME=/home/u, the local folder is /home/u/.local/state. HOME must be
// absolute too, but matters only when the fallback is needed.
TEST(Folders, XdgVariablesWithHomeFallback) {
  const FolderCase cases[] = {
      {"XDG set", {{"XDG_STATE_HOME", "/x/state"}, {"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}},
       "/x/state", "/x/data"},
      {"XDG unset", {{"HOME", "/home/u"}}, "/home/u/.local/state", "/home/u/.local/share"},
      {"XDG relative is ignored", {{"XDG_STATE_HOME", "state"}, {"XDG_DATA_HOME", "./data"}, {"HOME", "/home/u"}},
       "/home/u/.local/state", "/home/u/.local/share"},
      {"XDG empty is ignored", {{"XDG_STATE_HOME", ""}, {"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}},
       "/home/u/.local/state", "/home/u/.local/share"},
      {"XDG set without HOME", {{"XDG_STATE_HOME", "/x/state"}, {"XDG_DATA_HOME", "/x/data"}}, "/x/state", "/x/data"},
      {"no HOME", {}, "unknown path", "unknown path"},
      {"relative HOME", {{"HOME", "home/u"}}, "unknown path", "unknown path"},
      {"relative XDG and no HOME", {{"XDG_STATE_HOME", "s"}}, "unknown path", "unknown path"},
  };
  for (const auto& c : cases) {
    auto env = environment(c.env);
    auto local = local_data_folder(env);
    auto roaming = roaming_data_folder(env);
    // Path and error are both compared as text, so a row needs no separate flag for expected
    // failure.
    EXPECT_EQ(local ? local->string() : local.error(), c.local) << c.name;
    EXPECT_EQ(roaming ? roaming->string() : roaming.error(), c.roaming) << c.name;
  }
}

}  // namespace
}  // namespace tsy::platform
