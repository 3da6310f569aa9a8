// The page bridge's native side: which pages count as the program's own, which messages
// are commands, and the scripts that answer them.
#include <gtest/gtest.h>

#include "platform/gtk/bridge.h"

namespace tsy::platform::bridge {
namespace {

// The scheme and the whole host part must match. A longer host that starts with "localhost", a
// user name or a port makes a different origin, and the address appearing inside a data page
// counts for nothing.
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

  // The command is empty here, but the key is present; the last refused row shows that leaving it
  // out is an error.
  auto version = parse_message(R"({"id":1,"kind":"version","command":""})");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->kind, Message::Kind::Version);

  // The rows break one thing at a time: the id must be there and be a whole number not below zero,
  // the kind must be a known one, and the command must be a string.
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
  // The event name is escaped in the same way as the data.
  EXPECT_EQ(emit_script("a\"b", "null"), R"(window.__TSY_IPC__ && window.__TSY_IPC__.emit("a\"b", "null");)");
}

}  // namespace
}  // namespace tsy::platform::bridge
