// What a window's page may do, the same for every shell: the page bridge's native side
// (which pages count as the program's own, which messages are commands, the scripts that
// answer them), which navigations stay, when scripts run, and the main window's geometry
// file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/shell/page_bridge.h"
#include "platform/shell/page_policy.h"
#include "platform/shell/window_geometry.h"
#include "temp_dir.h"

namespace tsy::platform::bridge {
namespace {

// Only the origin is compared, so any path, query or fragment passes, even the escaped dots of
// `/%2E%2E/x`. The scheme matches whatever its case, but the host must be exactly `localhost`: a
// longer host, a user name before it or a port after it makes another origin. The `data:` row
// holds the origin in its content, which a plain text search would accept.
TEST(Bridge, OnlyTheProgramsOwnOriginCounts) {
  const std::pair<const char*, bool> cases[] = {
      {"TSY://localhost/update.html", true},
      {"tsy://LOCALHOST/update.html", false},  // the host of a scheme of its own keeps its case
      {"tsy://localhost/%2E%2E/x", true},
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
  for (const auto& [uri, expected] : cases) EXPECT_EQ(is_app_page(uri, "tsy://localhost"), expected) << uri;
  // An engine that serves the pages under an https origin of its own.
  EXPECT_TRUE(is_app_page("https://tsy.localhost/index.html", "https://tsy.localhost"));
  // 443 is the default port of https, so writing it out names the same origin, while http with the
  // same host is a different one.
  EXPECT_TRUE(is_app_page("https://tsy.localhost:443/index.html", "https://tsy.localhost"));
  EXPECT_FALSE(is_app_page("http://tsy.localhost/index.html", "https://tsy.localhost"));
  // The host has to end where the origin ends; a bare prefix comparison would let this longer host
  // through.
  EXPECT_FALSE(is_app_page("https://tsy.localhost.example/index.html", "https://tsy.localhost"));
}

TEST(Bridge, ThePageScriptPostsToTheEnginesChannel) {
  // The argument is a JavaScript expression that `page_script` puts into the script's text, so one
  // script serves engines whose message channels have different names.
  const std::string script = page_script("window.chrome.webview");
  EXPECT_NE(script.find("const channel = window.chrome.webview;"), std::string::npos);
  // A placeholder found anywhere would mean the expression was not filled in at every place.
  EXPECT_EQ(script.find("@CHANNEL@"), std::string::npos);
  EXPECT_NE(script.find("Object.defineProperty(window, '__TSY__'"), std::string::npos);
}

// A message needs a whole, non-negative id, a known kind and a command that is a string.
TEST(Bridge, ReadsOnlyWellFormedMessages) {
  auto invoke = parse_message(R"({"id":7,"kind":"invoke","command":"update_state"})");
  ASSERT_TRUE(invoke);
  EXPECT_EQ(invoke->id, 7u);
  EXPECT_EQ(invoke->kind, Message::Kind::Invoke);
  EXPECT_EQ(invoke->command, "update_state");

  // A version request still has its `command` field, here empty.
  auto version = parse_message(R"({"id":1,"kind":"version","command":""})");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->kind, Message::Kind::Version);

  // The rows cover text that is no JSON object, then an id that is missing, negative, a string or
  // a fraction, a kind that is unknown or missing, and a command that is a number or missing.
  // Converting -1 or 1.5 to the unsigned id would yield a number the page never sent.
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

// The JSON is escaped once more to become a JavaScript string literal, and the engine undoes that
// one level when it runs the script. The leading `window.__TSY_IPC__ &&` makes the script do
// nothing on a page that lacks the object.
TEST(Bridge, AnswersCarryTheJsonAsAStringLiteral) {
  EXPECT_EQ(resolve_script(3, R"({"a":"</script>\"\u2028"})"),
            R"(window.__TSY_IPC__ && window.__TSY_IPC__.resolve(3, "{\"a\":\"</script>\\\"\\u2028\"}");)");
  EXPECT_EQ(emit_script("update:state", R"({"phase":"idle"})"),
            R"(window.__TSY_IPC__ && window.__TSY_IPC__.emit("update:state", "{\"phase\":\"idle\"}");)");
  // The event name is escaped as well; its quote would otherwise end the literal early.
  EXPECT_EQ(emit_script("a\"b", "null"), R"(window.__TSY_IPC__ && window.__TSY_IPC__.emit("a\"b", "null");)");
}

}  // namespace
}  // namespace tsy::platform::bridge

namespace tsy::platform {
namespace {

constexpr const char* kOrigin = "tsy://localhost";
// The second form of the program's origin, for engines that serve its pages over https. Tests that
// compare origins by pointer rely on using this very constant.
constexpr const char* kWebOrigin = "https://tsy.localhost";

TEST(Links, OriginsAndWhatMayLeave) {
  // `web_origin` always writes the port, adding 443 or 80 when the URL has none, and lowers the
  // case of scheme and host. Two spellings of one origin can then be compared as text. Other
  // schemes and text that is no URL give an empty string.
  EXPECT_EQ(web_origin("http://127.0.0.1:4000/a?b#c"), "http://127.0.0.1:4000");
  EXPECT_EQ(web_origin("HTTPS://Example.COM/x"), "https://example.com:443");
  EXPECT_EQ(web_origin("http://example.com/"), "http://example.com:80");
  EXPECT_EQ(web_origin("tsy://localhost/index.html"), "");
  EXPECT_EQ(web_origin("not a url"), "");

  // Web, mail and telephone links may be handed to the system. Addresses that carry content, name
  // local files or run script may not, whatever their case, and neither may the program's own
  // scheme.
  const std::pair<const char*, bool> leaves[] = {
      {"https://example.com/", true},  {"mailto:someone@example.com", true}, {"tel:+4412345", true},
      {"about:blank", false},          {"blob:https://a/b", false},          {"data:text/html,x", false},
      {"file:///etc/passwd", false},   {"javascript:alert(1)", false},       {"JavaScript:alert(1)", false},
      {"tsy://localhost/x", false},    {"", false},                          {"no scheme", false},
  };
  for (const auto& [url, expected] : leaves) EXPECT_EQ(opens_outside(url, kOrigin), expected) << url;
  // Pages served under an https origin (WebView2's shell): only that origin stays inside.
  const std::pair<const char*, bool> leaves_web_origin[] = {
      {"https://example.com/", true},           {"https://tsy.localhost.example.com/", true},
      {"http://tsy.localhost/update.html", true}, {"mailto:someone@example.com", true},
      {"https://tsy.localhost/update.html", false}, {"https://TSY.localhost/x", false},
      {"tsy://localhost/x", true},              {"data:text/html,x", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& [url, expected] : leaves_web_origin) {
    EXPECT_EQ(opens_outside(url, "https://tsy.localhost"), expected) << url;
  }

  // `page_name` gives the file name directly under the origin, without query or fragment.
  EXPECT_EQ(page_name("tsy://localhost/update.html", kOrigin), "update.html");
  EXPECT_EQ(page_name("tsy://localhost/update.html?x#y", kOrigin), "update.html");
  // A page in a subfolder, an empty name or another origin gives no name at all.
  EXPECT_EQ(page_name("tsy://localhost/a/update.html", kOrigin), std::nullopt);
  EXPECT_EQ(page_name("tsy://localhost/", kOrigin), std::nullopt);
  EXPECT_EQ(page_name("https://localhost/update.html", kOrigin), std::nullopt);
}

// Each case is a page on show plus one navigation from it, and the whole table runs once for each
// form of the program's origin.
TEST(PagePolicy, NavigationsStayOrLeaveByWhoAskedAndWhere) {
  using Decision = PagePolicy::Decision;
  struct Case {
    const char* shown;  // what the shell loaded last
    const char* url;
    // In the order `navigation` takes them: whether the page asked rather than the shell, and
    // whether a user's action led to it.
    bool by_page, user_gesture;
    Decision expected;
  };
  const Case cases[] = {
      // The program's own pages never navigate away, nor go anywhere else.
      {"tsy://localhost/index.html", "tsy://localhost/update.html", true, true, Decision::Refuse},
      {"tsy://localhost/index.html", "tsy://localhost/index.html", true, false, Decision::Refuse},
      {"tsy://localhost/index.html", "https://example.com/", true, true, Decision::Refuse},
      {"tsy://localhost/index.html", "about:blank", false, false, Decision::Refuse},
      // The backend's pages: its origin stays, links elsewhere leave on the user's action.
      {"http://127.0.0.1:4000/", "http://127.0.0.1:4000/", false, false, Decision::Load},
      {"http://127.0.0.1:4000/", "http://127.0.0.1:4000/settings", true, true, Decision::Load},
      {"http://127.0.0.1:4000/", "http://127.0.0.1:4001/", true, true, Decision::OpenOutside},
      {"http://127.0.0.1:4000/", "https://example.com/", true, true, Decision::OpenOutside},
      {"http://127.0.0.1:4000/", "mailto:a@example.com", true, true, Decision::OpenOutside},
      {"http://127.0.0.1:4000/", "https://example.com/", true, false, Decision::Refuse},
      {"http://127.0.0.1:4000/", "file:///etc/passwd", true, true, Decision::Refuse},
      {"http://127.0.0.1:4000/", "tsy://localhost/update.html", true, true, Decision::Refuse},
      {"http://127.0.0.1:4000/", "about:blank", false, false, Decision::Load},
      {"http://127.0.0.1:4000/", "about:srcdoc", false, false, Decision::Load},
      {"http://127.0.0.1:4000/", "about:blank", true, true, Decision::Refuse},
  };
  // The same cases with the program's pages under an https origin.
  auto on_web_origin = [](std::string url) {
    if (url.starts_with(kOrigin)) url.replace(0, std::string_view(kOrigin).size(), kWebOrigin);
    return url;
  };
  for (const char* origin : {kOrigin, kWebOrigin}) {
    for (const Case& c : cases) {
      // This compares pointers, not text. It holds because the loop takes `origin` from these same
      // two constants.
      const bool web = origin == kWebOrigin;
      const std::string shown = web ? on_web_origin(c.shown) : c.shown, url = web ? on_web_origin(c.url) : c.url;
      // The policy remembers the page on show and the load it still expects, so every case starts
      // with a fresh one.
      PagePolicy policy(origin, {});
      policy.shell_loads(shown);
      // The engine first confirms the shell's own load, then asks about the case's.
      ASSERT_EQ(policy.navigation(shown, false, false), Decision::Load) << shown;
      // The shell's load has been used up by the check above, so this answer rests on the case
      // alone, even where both URLs are equal.
      EXPECT_EQ(policy.navigation(url, c.by_page, c.user_gesture), c.expected)
          << shown << " -> " << url << " by_page=" << c.by_page << " gesture=" << c.user_gesture;
    }
  }
}

// `shell_loads` grants a single load of its URL, which the first matching navigation not asked for
// by the page uses up.
TEST(PagePolicy, TheShellsLoadStaysOnceEvenInTheEnginesNormalForm) {
  using Decision = PagePolicy::Decision;
  PagePolicy app(kOrigin, {});
  app.shell_loads("tsy://localhost/index.html");
  // The refused reload must not use up the grant, or the shell's own load on the next line would
  // fail.
  EXPECT_EQ(app.navigation("tsy://localhost/index.html", true, false), Decision::Refuse) << "a page's own reload";
  EXPECT_EQ(app.navigation("tsy://localhost/index.html", false, false), Decision::Load);
  EXPECT_EQ(app.navigation("tsy://localhost/index.html", false, false), Decision::Refuse) << "only once";

  PagePolicy backend(kOrigin, {});
  // The shell gives no path while the engine reports the URL with `/` added. Comparing the raw
  // text would refuse the backend's first load.
  backend.shell_loads("http://127.0.0.1:4000");
  EXPECT_EQ(backend.navigation("http://127.0.0.1:4000/", false, false), Decision::Load);
}

// The page on show decides first: the program's own pages may open nothing, and the backend's
// pages need both a user's action and a URL that may leave.
TEST(PagePolicy, NewWindowsNeverOpenInTheProgram) {
  using Decision = PagePolicy::Decision;
  PagePolicy policy(kOrigin, {});
  policy.shell_loads("tsy://localhost/index.html");
  EXPECT_EQ(policy.new_window("https://example.com/", true), Decision::Refuse) << "from the program's own page";
  policy.shell_loads("http://127.0.0.1:4000/");
  EXPECT_EQ(policy.new_window("https://example.com/", true), Decision::OpenOutside);
  // As a plain navigation this URL would load in the window, being of the backend's origin; as a
  // new window it goes outside.
  EXPECT_EQ(policy.new_window("http://127.0.0.1:4000/other", true), Decision::OpenOutside);
  EXPECT_EQ(policy.new_window("https://example.com/", false), Decision::Refuse) << "no user action";
  EXPECT_EQ(policy.new_window("javascript:alert(1)", true), Decision::Refuse);
}

// `run_or_keep` returns the script when it can run now, or keeps it and returns nothing.
// `load_finished` hands over the kept scripts in the order they were asked for and empties the
// list.
TEST(PagePolicy, ScriptsAskedForWhileAPageLoadsRunOnceItHasLoaded) {
  PagePolicy policy(kOrigin, {});
  policy.shell_loads("tsy://localhost/index.html");
  EXPECT_EQ(policy.run_or_keep("a()"), std::nullopt);
  EXPECT_EQ(policy.run_or_keep("b()"), std::nullopt);
  EXPECT_EQ(policy.load_finished(), (std::vector<std::string>{"a()", "b()"}));
  EXPECT_EQ(policy.run_or_keep("c()"), "c()") << "the page has loaded";
  EXPECT_TRUE(policy.load_finished().empty()) << "each script runs once";

  // A load can also begin without `shell_loads`, as when the same page loads again, and scripts
  // have to wait then too.
  policy.load_started();
  EXPECT_EQ(policy.run_or_keep("d()"), std::nullopt) << "a new load of the page";
  policy.shell_loads("http://127.0.0.1:4000/");
  // `d()` was meant for `index.html`; kept any longer, it would run in the backend's page.
  EXPECT_TRUE(policy.load_finished().empty()) << "scripts for the page left behind are dropped";
}

TEST(PagePolicy, TheBridgeAnswersTheWindowsOwnPagesWithinItsRights) {
  const bridge::Message version{.id = 1, .kind = bridge::Message::Kind::Version, .command = ""};
  const bridge::Message state{.id = 2, .kind = bridge::Message::Kind::Invoke, .command = "update_state"};
  std::vector<std::string> handled;
  // Each call is recorded, so the last check of the test shows exactly which messages reached the
  // handler.
  const CommandHandler handler = [&](const CommandCall& call) {
    handled.push_back(call.window + ":" + call.command);
    return std::string("{\"phase\":\"idle\"}");
  };
  const std::string own = "tsy://localhost/update.html", backend = "http://127.0.0.1:4000/";

  // With default rights the bridge is closed even to the program's own page.
  PagePolicy none(kOrigin, {});
  EXPECT_FALSE(none.bridge_open(own));
  EXPECT_EQ(none.answer(state, own, "main", "0.1.0", handler), std::nullopt);

  // Without a list of allowed commands, `update_state` passes without being named anywhere.
  PagePolicy all(kOrigin, {.bridge = true, .allowed_commands = std::nullopt});
  // The version is encoded twice: 0.1.0 becomes the JSON string `"0.1.0"`, and that becomes a
  // JavaScript literal. The handler is not asked for it.
  EXPECT_EQ(all.answer(version, own, "update", "0.1.0", handler),
            "window.__TSY_IPC__ && window.__TSY_IPC__.resolve(1, \"\\\"0.1.0\\\"\");");
  EXPECT_EQ(all.answer(state, own, "update", "0.1.0", handler),
            "window.__TSY_IPC__ && window.__TSY_IPC__.resolve(2, \"{\\\"phase\\\":\\\"idle\\\"}\");");
  // A page that is not the program's gets no script at all, unlike a command outside the allowed
  // list, which is answered with `null`.
  EXPECT_EQ(all.answer(state, backend, "update", "0.1.0", handler), std::nullopt) << "not the program's page";
  EXPECT_EQ(all.answer(state, "https://tsy.localhost/update.html", "update", "0.1.0", handler), std::nullopt);

  // `update_state` is not on this list, so the page still gets an answer for id 2, but the handler
  // is not called.
  PagePolicy limited(kOrigin, {.bridge = true, .allowed_commands = std::vector<std::string>{"open_log"}});
  EXPECT_EQ(limited.answer(state, own, "main", "0.1.0", handler),
            "window.__TSY_IPC__ && window.__TSY_IPC__.resolve(2, \"null\");");
  const bridge::Message open_log{.id = 3, .kind = bridge::Message::Kind::Invoke, .command = "open_log"};
  EXPECT_TRUE(limited.answer(open_log, own, "main", "0.1.0", handler));
  // Two entries for all the calls above: the version request and the refused messages never came
  // this far.
  EXPECT_EQ(handled, (std::vector<std::string>{"update:update_state", "main:open_log"}));
}

TEST(WindowGeometry, SavedAndLoadedAgainAndBadFilesGiveNothing) {
  testing::TempDir dir;
  // The test never makes the `state` folder itself, so saving has to.
  const auto file = dir.path() / "state" / "window-state.ini";
  EXPECT_EQ(load_window_geometry(file), std::nullopt) << "no file yet";
  // The negative x is a legal position, as on a screen left of the main one, and its sign must
  // survive the file.
  ASSERT_TRUE(save_window_geometry(file, {.width = 1000, .height = 700, .x = -20, .y = 30, .maximized = true}));
  const auto loaded = load_window_geometry(file);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->width, 1000);
  EXPECT_EQ(loaded->height, 700);
  EXPECT_EQ(loaded->x, -20);
  EXPECT_EQ(loaded->y, 30);
  EXPECT_TRUE(loaded->maximized);

  // The form GLib's key files write, which the first Linux versions saved.
  testing::write_file(file, "[main-window]\nwidth=900\nheight=600\nx=5\ny=6\nmaximized=false\n");
  ASSERT_TRUE(load_window_geometry(file));
  EXPECT_FALSE(load_window_geometry(file)->maximized);

  // The rows vary the text in turn: empty, another section, no `y`, a width of zero, a negative
  // one, one with a letter after the digit, and one too large for 32 bits. A negative position is
  // fine, but a size must be above zero.
  const char* bad[] = {
      "",
      "[other]\nwidth=900\nheight=600\nx=5\ny=6\n",
      "[main-window]\nwidth=900\nheight=600\nx=5\n",
      "[main-window]\nwidth=0\nheight=600\nx=5\ny=6\n",
      "[main-window]\nwidth=-900\nheight=600\nx=5\ny=6\n",
      "[main-window]\nwidth=9x\nheight=600\nx=5\ny=6\n",
      "[main-window]\nwidth=99999999999\nheight=600\nx=5\ny=6\n",
  };
  for (const char* text : bad) {
    testing::write_file(file, text);
    EXPECT_EQ(load_window_geometry(file), std::nullopt) << text;
  }
}

// The last argument raises the least height alone: 400 is below 520 + 30, so the height becomes
// 550, while the width 500 becomes 720. The position passes through.
TEST(WindowGeometry, RestoredSizeIsNeverBelowTheMinimum) {
  const WindowGeometry saved{.width = 500, .height = 400, .x = 1, .y = 2, .maximized = false};
  const auto restored = restored_size(saved, 720, 520, 30);
  EXPECT_EQ(restored.width, 720);
  EXPECT_EQ(restored.height, 550);
  EXPECT_EQ(restored.x, 1);
  // A size above the minimum is kept as saved; the 30 is not added to 1000.
  const auto large = restored_size({.width = 1500, .height = 1000}, 720, 520, 30);
  EXPECT_EQ(large.width, 1500);
  EXPECT_EQ(large.height, 1000);
}

}  // namespace
}  // namespace tsy::platform
