// The checks on the program's submenu, the same on every platform.
#include <gtest/gtest.h>

#include "platform/standard_menu.h"

namespace tsy::platform {
namespace {

// An empty submenu is accepted. "quit" and "about" are well formed but refused, and an accelerator
// needs a key after its modifier, so "<Primary>u" passes and "<Primary>" does not.
TEST(MenuModel, SubmenuItemsMustMakeUsableActions) {
  auto item = [](std::string id, std::string accelerator = "") {
    return MenuItem{.id = std::move(id), .text = "Text", .enabled = true, .accelerator = std::move(accelerator)};
  };
  struct Case {
    std::vector<MenuItem> items;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{item("check-for-updates")}, ""},
      {{item("a.b"), item("c-d", "<Primary>u")}, ""},
      {{}, ""},
      {{item("")}, "invalid menu item id: "},
      {{item("has space")}, "invalid menu item id: has space"},
      {{item("quit")}, "invalid menu item id: quit"},
      {{item("about")}, "invalid menu item id: about"},
      {{item("x"), item("x")}, "duplicate menu item id: x"},
      {{item("x", "<Primary>")}, "invalid accelerator: <Primary>"},
  };
  for (const auto& c : cases) {
    auto checked = check_submenu({.text = "Help", .enabled = true, .items = c.items, .description = ""});
    // Success is turned into an empty string, so one comparison covers both outcomes and also
    // checks that the message names the offending id or accelerator.
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error);
  }
}

}  // namespace
}  // namespace tsy::platform
