// Parts of the GTK shell that need no display: the page bridge's native side (which pages
// count as the program's own, which messages are commands, the scripts that answer them)
// and the checks on the program's submenu.
#include <gtest/gtest.h>

#include "platform/gtk/bridge.h"
#include "platform/gtk/menu_model.h"

namespace tsy::platform::bridge {
namespace {

TEST(Bridge, OnlyTheProgramsOwnOriginCounts) {
  const std::pair<const char*, bool> cases[] = {
      {"tsy://localhost/update.html", true},
      {"tsy://localhost/index.html?x=1#y", true},
      {"tsy://localhost/", true},
      {"tsy://localhost.evil.example/update.html", false},
      {"tsy://evil/update.html", false},
      {"tsy://user@localhost/update.html", false},
      {"tsy://localhost:8080/update.html", false},
      {"http://localhost/update.html", false},
      {"http://127.0.0.1:4000/", false},
      {"about:blank", false},
      {"data:text/html,<p>tsy://localhost/</p>", false},
      {"", false},
  };
  for (const auto& [uri, expected] : cases) EXPECT_EQ(is_app_page(uri), expected) << uri;
}

TEST(Bridge, ReadsOnlyWellFormedMessages) {
  auto invoke = parse_message(R"({"id":7,"kind":"invoke","command":"update_state"})");
  ASSERT_TRUE(invoke);
  EXPECT_EQ(invoke->id, 7u);
  EXPECT_EQ(invoke->kind, Message::Kind::Invoke);
  EXPECT_EQ(invoke->command, "update_state");

  auto version = parse_message(R"({"id":1,"kind":"version","command":""})");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->kind, Message::Kind::Version);

  const char* refused[] = {
      "",
      "not json",
      "[]",
      R"({"kind":"invoke","command":"x"})",
      R"({"id":-1,"kind":"invoke","command":"x"})",
      R"({"id":"1","kind":"invoke","command":"x"})",
      R"({"id":1.5,"kind":"invoke","command":"x"})",
      R"({"id":1,"kind":"eval","command":"x"})",
      R"({"id":1,"command":"x"})",
      R"({"id":1,"kind":"invoke","command":3})",
      R"({"id":1,"kind":"invoke"})",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_message(text)) << text;
}

TEST(Bridge, AnswersCarryTheJsonAsAStringLiteral) {
  EXPECT_EQ(resolve_script(3, R"({"a":"</script>\"\u2028"})"),
            R"(window.__TSY_IPC__ && window.__TSY_IPC__.resolve(3, "{\"a\":\"</script>\\\"\\u2028\"}");)");
  EXPECT_EQ(emit_script("update:state", R"({"phase":"idle"})"),
            R"(window.__TSY_IPC__ && window.__TSY_IPC__.emit("update:state", "{\"phase\":\"idle\"}");)");
  EXPECT_EQ(emit_script("a\"b", "null"), R"(window.__TSY_IPC__ && window.__TSY_IPC__.emit("a\"b", "null");)");
}

}  // namespace
}  // namespace tsy::platform::bridge

namespace tsy::platform {
namespace {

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
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error);
  }
}

}  // namespace
}  // namespace tsy::platform
