// The loading page in a real WebKitGTK view, with nothing injected: it must work on its own.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "page_view.h"

namespace tsy::pages {
namespace {

using nlohmann::json;

// Reads the visible state in one evaluation. offsetParent is null for an element that is not
// displayed, so the flags reflect what the style sheet does and not only which class is set. The
// keys must match those in loading() and failed().
constexpr const char* kSummary = R"JS((() => {
  const shown = (selector) => document.querySelector(selector).offsetParent !== null;
  return {
    failed: document.body.classList.contains("failed"),
    spinner: shown(".loading.spinner"),
    hint: shown(".loading.hint"),
    error: shown("#error"),
    reason: document.getElementById("reason").textContent,
  };
})())JS";

// The summary expected before any failure. nlohmann::json turns a list of pairs that start with a
// string into an object, and objects compare without regard to key order.
json loading() {
  return {{"failed", false}, {"spinner", true}, {"hint", true}, {"error", false}, {"reason", ""}};
}
// The summary expected after a failure: the two views exclude each other, so every flag is the
// opposite of loading().
json failed(const std::string& reason) {
  return {{"failed", true}, {"spinner", false}, {"hint", false}, {"error", true}, {"reason", reason}};
}

// The script the native side evaluates to report a start-up failure.
std::string failure_call(const std::string& reason) {
  // dump() quotes and escapes the reason into a valid script literal: a"b becomes "a\"b", and a
  // line break becomes \n. The guard makes the call evaluate to undefined, not throw, on a page
  // without the function.
  return "window.tsyFailed && window.tsyFailed(" + json(reason).dump() + ")";
}

// Lengths compare as numbers: the engine writes 42 % of 340px as 142.800003px.
bool same_style(const std::string& computed, const std::string& expected) {
  // Colours, keywords and font lists must match as text.
  if (computed == expected) return true;
  // Only values that end in px go on to the number check. A shorthand such as "2px solid rgb(138,
  // 138, 138)" does not, so it needs an exact match.
  if (!computed.ends_with("px") || !expected.ends_with("px")) return false;
  // stod reads the leading number and ignores the unit, so 20.8px and 20.799999px count as equal
  // while 20.8px and 21px do not.
  return std::abs(std::stod(computed) - std::stod(expected)) < 0.01;
}

// Every test gets a freshly loaded page, so a failure shown in one cannot leak into the next.
class LoadingPage : public testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body.
  void SetUp() override { ASSERT_TRUE(page_.load("index.html")); }
  // Runs even after a failed assertion in the body, so a test that stops halfway through the dark
  // scheme does not leave it on for the next one.
  void TearDown() override {
    EXPECT_EQ(page_.subresource_requests(), std::vector<std::string>{})
        << "the page must load nothing";
    set_dark_scheme(false);
  }
  // Returns the computed value, with lengths resolved to px and colours as rgb(). `property` is
  // the camelCase script name, and `selector` must hold no single quote because it is pasted
  // between two.
  std::string style(const char* selector, const char* property) {
    return page_.text(std::string("getComputedStyle(document.querySelector('") + selector +
                      "'))." + property);
  }

  PageView page_;  // no bridge: the page must not need one
};

// The gap is the hint's top minus the spinner's bottom: a spinner at 140 that is 22 high and a
// hint at 180 give 180 - 162 = 18. The centre check takes both as one block, from the spinner's
// top to the hint's bottom, and allows half a pixel for rounding.
TEST_F(LoadingPage, ShowsTheSpinnerAndHint) {
  EXPECT_EQ(page_.eval(kSummary), loading());
  EXPECT_EQ(page_.text("document.querySelector('.loading.hint').textContent"), "Starting Tessaly…");
  EXPECT_EQ(page_.text("document.getElementById('error').querySelector('h1').textContent"),
            "Startup failed");
  EXPECT_EQ(page_.text("document.title"), "Tessaly");
  EXPECT_EQ(page_.text("document.documentElement.lang"), "en");
  EXPECT_EQ(page_.text("document.characterSet"), "UTF-8");
  EXPECT_EQ(page_.text("document.querySelector('meta[name=viewport]').content"),
            "width=device-width, initial-scale=1");
  // The function must exist as soon as the page has loaded, since the guard in failure_call()
  // would silently skip a missing one.
  EXPECT_EQ(page_.eval("typeof window.tsyFailed"), "function");
  // Spinner and hint sit in the middle of the window, one above the other.
  // Layout boxes, not the rotating spinner's bounding box.
  EXPECT_EQ(page_.eval(R"JS((() => {
    const near = (a, b) => Math.abs(a - b) < 0.5;
    const spinner = document.querySelector(".spinner");
    const hint = document.querySelector(".hint");
    const middle = (e) => e.offsetLeft + e.offsetWidth / 2;
    return [near(middle(spinner), innerWidth / 2), near(middle(hint), innerWidth / 2),
            hint.offsetTop - (spinner.offsetTop + spinner.offsetHeight),
            near((spinner.offsetTop + hint.offsetTop + hint.offsetHeight) / 2, innerHeight / 2)];
  })())JS"),
            json::parse("[true, true, 18, true]"));
}

TEST_F(LoadingPage, ShowsAFailureReasonLiterally) {
  struct Case {
    const char* argument;  // script expression passed to the failure function
    std::string shown;
  };
  // The arguments are script source, so the \n in a raw string is decoded by the engine, while the
  // expected text holds a real line break. Values that are not strings appear as their string
  // conversion.
  const Case cases[] = {
      {R"("spawning the sidecar failed: No such file or directory")",
       "spawning the sidecar failed: No such file or directory"},
      {"42", "42"},
      {"({code: 7})", "[object Object]"},
      {"null", "null"},
      {"undefined", "undefined"},
      {R"("first line\n  second line")", "first line\n  second line"},
      {R"("<b>bold</b><img src=\"x.png\" onerror=\"window.ran = 1\"><script>window.ran = 2</script></pre>")",
       R"(<b>bold</b><img src="x.png" onerror="window.ran = 1"><script>window.ran = 2</script></pre>)"},
  };
  // The cases share one page, so each also checks that nothing of the previous reason remains.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(page_.eval(std::string("window.tsyFailed(") + c.argument + ") === undefined"), true);
    page_.flush();
    EXPECT_EQ(page_.eval(kSummary), failed(c.shown));
    // No child elements means the markup stayed text.
    EXPECT_EQ(page_.eval("document.getElementById('reason').childElementCount"), 0);
    // The image's error handler and the script element would each set window.ran if the reason
    // were parsed as HTML.
    EXPECT_EQ(page_.eval("'ran' in window"), false);
  }
}

// The summary compares the whole reason text, so appending the second message to the first would
// fail.
TEST_F(LoadingPage, TheNativeCallReplacesTheReason) {
  page_.eval(failure_call("first failure"));
  EXPECT_EQ(page_.eval(kSummary), failed("first failure"));
  page_.eval(failure_call("backend exited: exit status: 1"));
  EXPECT_EQ(page_.eval(kSummary), failed("backend exited: exit status: 1"));
}

TEST_F(LoadingPage, LongReasonScrollsInsideItsBlock) {
  std::string reason;
  while (reason.size() < 100 * 1024) reason += "a very long line of runtime output that wraps ";
  // The phrase has 46 characters, so 2227 repeats pass the 102400 limit. The last line makes a cut
  // at the end show up in the comparison below.
  reason += "\nlast line";
  page_.eval(failure_call(reason));
  EXPECT_EQ(page_.text("document.getElementById('reason').textContent"), reason);
  // The block must overflow inside itself, stay within 42 % of the window height (at 340px that is
  // 142.8, plus 0.5 for rounding), and push neither the page nor itself into further scrolling.
  EXPECT_EQ(page_.eval(R"JS((() => {
    const block = document.getElementById("reason");
    return {
      scrolls: block.scrollHeight > block.clientHeight,
      fits: block.getBoundingClientRect().height <= 0.42 * innerHeight + 0.5,
      pageFits: document.documentElement.scrollHeight <= innerHeight,
      noSideways: block.scrollWidth <= block.clientWidth,
    };
  })())JS"),
            json::parse(R"({"scrolls":true,"fits":true,"pageFits":true,"noSideways":true})"));
}

TEST_F(LoadingPage, OnlyTheReasonCanBeSelected) {
  EXPECT_EQ(style("body", "webkitUserSelect"), "none");
  // A double click normally selects the word under it, so an empty selection shows that the text
  // refuses it.
  page_.double_click(".hint");
  EXPECT_EQ(page_.text("getSelection().toString()"), "");

  page_.eval(failure_call("selectable"));
  EXPECT_EQ(style("#reason", "webkitUserSelect"), "text");
  page_.double_click("#error h1");
  EXPECT_EQ(page_.text("getSelection().toString()"), "");
  // The reason is a single word, so a double click selects all of it.
  page_.double_click("#reason");
  EXPECT_EQ(page_.text("getSelection().toString()"), "selectable");
}

TEST_F(LoadingPage, UsesItsStyles) {
  struct Case {
    const char* selector;
    const char* property;
    const char* value;
  };
  // Computed values, not the style sheet's own notation: a relative size appears here as the px it
  // resolves to.
  const Case cases[] = {
      {"body", "height", "340px"},
      {"body", "rowGap", "18px"},
      {"body", "backgroundColor", "rgb(255, 255, 255)"},
      {"body", "color", "rgb(26, 26, 26)"},
      {"body", "fontSize", "13px"},
      {"body", "lineHeight", "20.8px"},  // 13px × 1.6
      {"body", "fontFamily", R"(-apple-system, BlinkMacSystemFont, "Helvetica Neue", sans-serif)"},
      {"body", "marginTop", "0px"},
      {"body", "paddingTop", "0px"},
      {".spinner", "width", "22px"},
      {".spinner", "height", "22px"},
      {".spinner", "borderRadius", "50%"},
      {".spinner", "borderTop", "2px solid rgb(138, 138, 138)"},
      {".spinner", "borderBottom", "2px solid rgb(229, 229, 229)"},
      {".spinner", "animationDuration", "0.7s"},
      {".spinner", "animationTimingFunction", "linear"},
      {".spinner", "animationIterationCount", "infinite"},
      {".hint", "color", "rgb(138, 138, 138)"},
      {"#error", "maxWidth", "560px"},
      {"#error", "paddingLeft", "32px"},
      {"#error", "paddingRight", "32px"},
      {"#error h1", "fontSize", "14px"},
      {"#error h1", "marginBottom", "10px"},
      {"#reason", "maxHeight", "142.8px"},  // 42 % of 340
      {"#reason", "overflowY", "auto"},
      {"#reason", "paddingTop", "12px"},
      {"#reason", "paddingLeft", "12px"},
      {"#reason", "borderTop", "1px solid rgb(229, 229, 229)"},
      {"#reason", "borderRadius", "8px"},
      {"#reason", "fontFamily", "ui-monospace, SFMono-Regular, Menlo, monospace"},
      {"#reason", "fontSize", "11px"},
      {"#reason", "lineHeight", "16.5px"},
      {"#reason", "color", "rgb(138, 138, 138)"},
      {"#reason", "whiteSpace", "pre-wrap"},
      {"#reason", "marginTop", "0px"},
  };
  // Shows the failure view so that the #error and #reason rows are read while displayed. The
  // spinner and hint are hidden by then but still report their computed style.
  page_.eval(failure_call("x"));
  // EXPECT lets the loop go on, so one run reports every row that differs.
  for (const Case& c : cases) {
    EXPECT_TRUE(same_style(style(c.selector, c.property), c.value))
        << c.selector << " " << c.property << ": " << style(c.selector, c.property);
  }
}

TEST_F(LoadingPage, FollowsTheDarkScheme) {
  struct Case {
    const char* selector;
    const char* property;
    const char* light;
    const char* dark;
  };
  // Rows with equal light and dark values check that a colour does not change with the scheme.
  const Case cases[] = {
      {"body", "backgroundColor", "rgb(255, 255, 255)", "rgb(26, 26, 26)"},
      {"body", "color", "rgb(26, 26, 26)", "rgb(237, 237, 237)"},
      {".hint", "color", "rgb(138, 138, 138)", "rgb(138, 138, 138)"},
      {".spinner", "borderBottomColor", "rgb(229, 229, 229)", "rgb(47, 47, 47)"},
      {".spinner", "borderTopColor", "rgb(138, 138, 138)", "rgb(138, 138, 138)"},
      {"#reason", "borderTopColor", "rgb(229, 229, 229)", "rgb(47, 47, 47)"},
      {"#reason", "color", "rgb(138, 138, 138)", "rgb(138, 138, 138)"},
      {"#restart", "backgroundColor", "rgb(255, 255, 255)", "rgb(26, 26, 26)"},
      {"#restart", "color", "rgb(26, 26, 26)", "rgb(237, 237, 237)"},
      {"#restart", "borderTopColor", "rgb(229, 229, 229)", "rgb(47, 47, 47)"},
  };
  set_dark_scheme(true);
  // The page may pick up the switch with a delay, so the body's background is awaited before the
  // other colours are read.
  ASSERT_TRUE(page_.wait_until("getComputedStyle(document.body).backgroundColor === 'rgb(26, 26, 26)'"));
  for (const Case& c : cases) EXPECT_EQ(style(c.selector, c.property), c.dark) << c.selector;
  // Switching back on the same page checks that the dark colours are undone as well.
  set_dark_scheme(false);
  ASSERT_TRUE(page_.wait_until("getComputedStyle(document.body).backgroundColor === 'rgb(255, 255, 255)'"));
  for (const Case& c : cases) EXPECT_EQ(style(c.selector, c.property), c.light) << c.selector;
}

// The failure view's actions sit below the reason, left to right, reachable with the keyboard.
TEST_F(LoadingPage, OffersTwoActionsBelowTheReason) {
  page_.eval(failure_call("backend entry missing: /x"));
  // `below` compares each button's top with the bottom of the reason. `inOrder` needs the first
  // button to end before the second begins, so it also rules out an overlap.
  EXPECT_EQ(page_.eval(R"JS((() => {
    const reason = document.getElementById("reason").getBoundingClientRect();
    const buttons = [...document.querySelectorAll("#error button")];
    return {
      labels: buttons.map((b) => b.textContent),
      types: buttons.map((b) => b.type),
      tabbable: buttons.map((b) => b.tabIndex),
      shown: buttons.map((b) => b.offsetParent !== null),
      below: buttons.every((b) => b.getBoundingClientRect().top >= reason.bottom),
      inOrder: buttons[0].getBoundingClientRect().right <= buttons[1].getBoundingClientRect().left,
    };
  })())JS"),
            json::parse(R"({"labels":["Restart Tessaly","Open Log"],"types":["button","button"],
                            "tabbable":[0,0],"shown":[true,true],"below":true,"inOrder":true})"));
  // The tab key reaches the buttons in order (the focus ring is checked in the real window,
  // which has the keyboard focus this test window lacks).
  page_.press_key(GDK_KEY_Tab);
  // The first Tab must land on the restart button, so nothing focusable may come before it, the
  // reason block included.
  EXPECT_EQ(page_.text("document.activeElement.id"), "restart");
  page_.press_key(GDK_KEY_Tab);
  EXPECT_EQ(page_.text("document.activeElement.id"), "open-log");
}

// Without the bridge the buttons do nothing and the failure stays shown.
TEST_F(LoadingPage, ActionsWithoutTheBridgeLeaveTheFailureShown) {
  page_.eval(failure_call("sidecar exited code=Some(3) signal=None\nboom"));
  // Added before the presses, so that an uncaught error in a button's handler leaves a mark on
  // window.
  page_.eval("window.addEventListener('error', () => { window.failedScript = true; })");
  page_.press("#restart");
  page_.press("#open-log");
  page_.flush();
  EXPECT_EQ(page_.eval(kSummary), failed("sidecar exited code=Some(3) signal=None\nboom"));
  // Tests for the property itself: it exists only if the listener ran.
  EXPECT_EQ(page_.eval("'failedScript' in window"), false);
}

// With the shell's bridge each button sends its one command.
TEST(LoadingPageActions, EachButtonSendsItsCommand) {
  // A page of its own, because the fixture's view is built without a bridge.
  PageView page(ShellBridge{.state = "null", .version = "0.1.0"});
  ASSERT_TRUE(page.load("index.html"));
  page.eval(failure_call("backend entry missing: /x"));
  page.press("#restart");
  EXPECT_EQ(page.shell_calls(1), std::vector<std::string>{"app_restart"});
  page.press("#open-log");
  // The list keeps the earlier command, so a restart sent twice or a wrong order would show here.
  EXPECT_EQ(page.shell_calls(2), (std::vector<std::string>{"app_restart", "app_open_log"}));
}

// A fresh page opened while the system is already dark starts dark.
TEST(LoadingPageDark, StartsDark) {
  // Set before the view is created, so the page has to start dark without seeing a change of
  // scheme.
  set_dark_scheme(true);
  PageView page;
  ASSERT_TRUE(page.load("index.html"));
  // Read right after loading, with no wait: a page that began light and turned dark later could
  // fail here.
  EXPECT_EQ(page.eval("getComputedStyle(document.body).backgroundColor"), "rgb(26, 26, 26)");
  // This test does not use the fixture, so its TearDown does not reset the scheme.
  set_dark_scheme(false);
}

}  // namespace
}  // namespace tsy::pages
