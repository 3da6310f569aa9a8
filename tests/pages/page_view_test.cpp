// The harness itself: if it could not see a request, a click or a script error, the page
// tests built on it would pass for the wrong reason.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "page_view.h"

namespace tsy::pages {
namespace {

// Neither host can resolve, yet both addresses are recorded because the signal comes when a
// request starts. The relative link shows up resolved against the base URI.
TEST(PageView, RecordsEverySubresourceRequest) {
  PageView view;
  ASSERT_TRUE(view.load_html(R"(<!doctype html><link rel="stylesheet" href="style.css">
      <img src="https://example.invalid/logo.png">)"));
  ASSERT_TRUE(view.wait_until("document.readyState === 'complete'"));
  EXPECT_EQ(view.subresource_requests(),
            (std::vector<std::string>{"https://pages.invalid/style.css",
                                      "https://example.invalid/logo.png"}));
}

TEST(PageView, ReportsScriptErrors) {
  PageView view;
  ASSERT_TRUE(view.load_html("<!doctype html><p>x</p>"));
  // The macro catches the failure eval records and passes only if there is exactly one with this
  // text.
  EXPECT_NONFATAL_FAILURE(view.eval("missing.member"), "script failed");
  // Without the parentheses the braces would be read as a block instead of an object.
  EXPECT_EQ(view.eval("({a: [1, 'b']})"), nlohmann::json::parse(R"({"a":[1,"b"]})"));
}

// The empty state holds back "update_state" while the version and other commands are answered at
// once.
TEST(PageView, StubBridgeRecordsCommandsAndHoldsAnswers) {
  PageView view(StubBridge{.state = std::nullopt, .version = "9.9.9"});
  ASSERT_TRUE(view.load_html(R"(<!doctype html><script>
      __TSY__.invoke("update_state").then((s) => { window.answered = s; });
      __TSY__.getVersion().then((v) => { window.version = v; });
      __TSY__.listen("update:state", (e) => { window.got = e.payload; });
      __TSY__.invoke("update_check").then((r) => { window.checked = r; });
    </script>)"));
  view.flush();
  EXPECT_EQ(view.calls(), (std::vector<std::string>{"update_state", "update_check"}));
  EXPECT_EQ(view.eval("window.version"), "9.9.9");
  // Tests for the property itself, since reading its value could not tell a missing answer from
  // undefined.
  EXPECT_EQ(view.eval("'answered' in window"), false);
  EXPECT_EQ(view.eval("'checked' in window && window.checked === null"), true);
  view.answer_state(R"({"phase":"checking"})");
  EXPECT_EQ(view.eval("window.answered"), nlohmann::json::parse(R"({"phase":"checking"})"));
  view.fire_state(R"({"phase":"upToDate"})");
  EXPECT_EQ(view.eval("window.got"), nlohmann::json::parse(R"({"phase":"upToDate"})"));
}

// Checks that synthetic events act like real ones: a full press makes a click, and a press without
// release leaves the button in its :active style.
TEST(PageView, PointerInputReachesThePage) {
  PageView view;
  ASSERT_TRUE(view.load_html(R"(<!doctype html><style>button { margin: 40px; }
      button:active { color: rgb(1, 2, 3); }</style>
      <button onclick="window.clicks = (window.clicks || 0) + 1">press</button>)"));
  view.press("button");
  ASSERT_TRUE(view.wait_until("window.clicks === 1"));
  view.press("button", false);
  EXPECT_TRUE(view.wait_until("getComputedStyle(document.querySelector('button')).color === 'rgb(1, 2, 3)'"));
}

TEST(PageView, FollowsTheColourScheme) {
  PageView view;
  ASSERT_TRUE(view.load_html("<!doctype html><p>x</p>"));
  // The document is already loaded, so this covers a change of scheme in a shown page. The test
  // ends on light, the state other tests start from.
  set_dark_scheme(true);
  EXPECT_TRUE(view.wait_until("matchMedia('(prefers-color-scheme: dark)').matches"));
  set_dark_scheme(false);
  EXPECT_TRUE(view.wait_until("matchMedia('(prefers-color-scheme: light)').matches"));
}

}  // namespace
}  // namespace tsy::pages
