// The update page in a real WebKitGTK view, with a scripted bridge in place of the native one.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "page_view.h"

namespace tsy::pages {
namespace {

using nlohmann::json;
using Texts = std::vector<std::string>;

// What the page shows: title, subtitle, the visible parts of the body area, the button
// labels and whether each button is drawn as the primary (accent) one.
constexpr const char* kSummary = R"JS((() => {
  const byId = (id) => document.getElementById(id);
  const accent = "rgb(77, 107, 254)";
  const buttons = [...document.querySelectorAll("footer button")];
  return {
    title: document.querySelector("h1").textContent,
    subtitle: byId("subtitle").textContent,
    shown: ["spinner", "notes", "reason", "track"].filter((id) => byId(id).offsetParent !== null),
    buttons: buttons.map((b) => b.textContent),
    primary: buttons.map((b) => getComputedStyle(b).backgroundColor === accent),
  };
})())JS";

// The expected counterpart of kSummary's result. Which button is primary is not listed, because
// summary_of derives it from the order.
struct View {
  std::string title;
  std::string subtitle;
  Texts shown;
  Texts buttons;
};

// Builds JSON with the same keys as kSummary, so one comparison covers the whole page. It holds
// the rule that the last button is the primary one: {"Later", "Restart Now"} gives [false, true],
// and no buttons give an empty list.
json summary_of(const View& view) {
  std::vector<bool> primary(view.buttons.size(), false);
  if (!primary.empty()) primary.back() = true;
  return {{"title", view.title},
          {"subtitle", view.subtitle},
          {"shown", view.shown},
          {"buttons", view.buttons},
          {"primary", primary}};
}

// Holds one page at a time. Each open call first closes the previous page, which checks that it
// requested nothing, so a test can open many pages in a loop and have each one checked.
class UpdatePage : public testing::Test {
 protected:
  // Opens the page with the stub bridge answering `state` and `version` (empty: held back).
  PageView& open(std::optional<std::string> state = R"({"phase":"idle"})",
                 std::optional<std::string> version = "0.1.0") {
    close();
    page_ = std::make_unique<PageView>(StubBridge{.state = state, .version = version});
    EXPECT_TRUE(page_->load("update.html"));
    // An event fired before the page listens would be lost. Asking for exactly one listener also
    // catches a page that subscribes twice.
    EXPECT_TRUE(page_->wait_until("__tsyTest.listenerCount('update:state') === 1"));
    // Lets the promise reactions to the state and version answers draw the page before a test
    // looks at it.
    page_->flush();
    return *page_;
  }
  // There is no __tsyTest object in this page, so nothing can be asked about listeners; loading
  // and one flush have to do.
  PageView& open_without_bridge() {
    close();
    page_ = std::make_unique<PageView>();
    EXPECT_TRUE(page_->load("update.html"));
    page_->flush();
    return *page_;
  }

  // The requests are read before the view is destroyed. Without a page, as on the first open,
  // there is nothing to check.
  void close() {
    if (page_) {
      EXPECT_EQ(page_->subresource_requests(), Texts{}) << "the page must load nothing";
    }
    page_.reset();
  }

  // The colour scheme is set for the whole process, so it goes back to light here even when a test
  // stopped early.
  void TearDown() override {
    close();
    set_dark_scheme(false);
  }

  // The reference returned by open belongs to this pointer and is dangling after the next open or
  // close.
  std::unique_ptr<PageView> page_;
};

// One row of the phase table: the state the bridge answers with, what must be drawn, and what the
// buttons must send.
struct PhaseCase {
  const char* name;
  const char* state;
  View view;
  Texts commands;  // invoked by the buttons, left to right
};

// Adds the parameter to the fixture, so that the phase rows can use open and the checks in close.
class UpdatePagePhases : public UpdatePage, public testing::WithParamInterface<PhaseCase> {};

TEST_P(UpdatePagePhases, DrawsThePhaseAndItsButtons) {
  const PhaseCase& c = GetParam();
  PageView& page = open(c.state);
  EXPECT_EQ(page.eval(kSummary), summary_of(c.view));

  // The count is read once before clicking. The stub answers these commands with null and sends no
  // event, so the buttons stay in place and the indexes remain valid.
  const json count = page.eval("document.querySelectorAll('footer button').length");
  for (int i = 0; i < count.get<int>(); ++i) {
    page.eval("document.querySelectorAll('footer button')[" + std::to_string(i) + "].click()");
  }
  // The page asks for the state while loading, so that command comes first. For "available" the
  // full list is update_state, update_skip, update_dismiss, update_install.
  Texts expected{"update_state"};
  expected.insert(expected.end(), c.commands.begin(), c.commands.end());
  EXPECT_EQ(page.calls(), expected);
}

// The row names become test name suffixes, so they must be unique and use only characters
// GoogleTest accepts. The "idle" row expects the heading the document starts with, since that
// phase draws no heading of its own. The "downloading" row has a null total and therefore shows
// the received amount alone.
INSTANTIATE_TEST_SUITE_P(
    EveryPhase, UpdatePagePhases,
    testing::Values(
        PhaseCase{"checking", R"({"phase":"checking"})",
                  {"Checking for Updates…", "", {"spinner"}, {}}, {}},
        PhaseCase{"upToDate", R"({"phase":"upToDate"})",
                  {"You're up to date", "Tessaly 0.1.0 is the latest version.", {}, {"OK"}},
                  {"update_dismiss"}},
        PhaseCase{"available",
                  R"({"phase":"available","version":"2.0.0","notes":"Faster start.\nFixes."})",
                  {"Version 2.0.0 is available",
                   "You have 0.1.0.",
                   {"notes"},
                   {"Skip This Version", "Later", "Update"}},
                  {"update_skip", "update_dismiss", "update_install"}},
        PhaseCase{"downloading",
                  R"({"phase":"downloading","version":"2.0.0","downloaded":0,"total":null})",
                  {"Downloading 2.0.0…", "0.0 MB", {"track"}, {"Cancel"}}, {"update_cancel"}},
        PhaseCase{"verifying", R"({"phase":"verifying","version":"2.0.0"})",
                  {"Verifying 2.0.0…", "Checking the signature.", {"spinner"}, {"Cancel"}}, {"update_cancel"}},
        PhaseCase{"unpacking", R"({"phase":"unpacking","version":"2.0.0"})",
                  {"Unpacking 2.0.0…", "Preparing the installation.", {"spinner"}, {"Cancel"}}, {"update_cancel"}},
        PhaseCase{"installing", R"({"phase":"installing","version":"2.0.0"})",
                  {"Installing 2.0.0…", "This can no longer be cancelled.", {"spinner"}, {}}, {}},
        PhaseCase{"cancelling", R"({"phase":"cancelling","version":"2.0.0"})",
                  {"Cancelling…", "", {"spinner"}, {}}, {}},
        PhaseCase{"installed", R"({"phase":"installed","version":"2.0.0"})",
                  {"Version 2.0.0 is ready", "Restart to finish installing.", {}, {"Later", "Restart Now"}},
                  {"update_dismiss", "update_restart"}},
        PhaseCase{"failed", R"({"phase":"failed","reason":"connection refused"})",
                  {"Update failed", "", {"reason"}, {"Close", "Try Again"}},
                  {"update_dismiss", "update_check"}},
        PhaseCase{"idle", R"({"phase":"idle"})", {"Checking for Updates…", "", {}, {}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Also checks that text keeps its line breaks, and that the notes box disappears when a later
// phase shows the reason box instead.
TEST_F(UpdatePage, ShowsNotesAndReasonText) {
  PageView& page = open(R"({"phase":"available","version":"2.0.0","notes":"Faster start.\nFixes."})");
  EXPECT_EQ(page.text("document.getElementById('notes').textContent"), "Faster start.\nFixes.");
  page.fire_state(R"({"phase":"failed","reason":"download failed: 404\nat line 2"})");
  EXPECT_EQ(page.text("document.getElementById('reason').textContent"),
            "download failed: 404\nat line 2");
  // offsetParent is null for an element that is not displayed, the same test kSummary uses for its
  // "shown" list.
  EXPECT_EQ(page.eval("document.getElementById('notes').offsetParent"), nullptr);
}

TEST_F(UpdatePage, EventsRedrawWithoutReloading) {
  PageView& page = open(R"({"phase":"checking"})");
  // A mark on the window object is lost when a document is replaced. Finding it at the end proves
  // that the three events were drawn in the same document.
  page.eval("window.sameDocument = true");
  page.fire_state(R"({"phase":"available","version":"2.0.0","notes":""})");
  page.fire_state(R"({"phase":"downloading","version":"2.0.0","downloaded":0,"total":null})");
  page.fire_state(R"({"phase":"installed","version":"2.0.0"})");
  EXPECT_EQ(page.eval(kSummary),
            summary_of({"Version 2.0.0 is ready", "Restart to finish installing.", {}, {"Later", "Restart Now"}}));
  EXPECT_EQ(page.eval("window.sameDocument"), true);
}

// Feeds one page a series of download states and checks both the text and the bar, including
// totals that are missing, null, zero or smaller than the amount received.
TEST_F(UpdatePage, ShowsDownloadProgress) {
  // The state is a fragment of a JSON object; the loop puts the phase and version in front and the
  // closing brace behind.
  struct Case {
    const char* state;
    const char* subtitle;
    double percent;  // of the track's width; negative: the indeterminate sweep
  };
  // A megabyte is 1048576 bytes here: 3145728 / 1048576 gives 3.0, and 3145728 of 10485760 is 30
  // %. 104857 bytes are just under a tenth of a megabyte and round to 0.1. With 20 of 10 MB the
  // text keeps the real numbers while the bar stops at 100 %. A zero total counts as unknown,
  // which avoids a division by zero.
  const Case cases[] = {
      {R"("downloaded":3145728,"total":10485760)", "3.0 MB of 10.0 MB", 30},
      {R"("downloaded":3145728,"total":null)", "3.0 MB", -1},
      {R"("downloaded":3145728,"total":0)", "3.0 MB", -1},
      {R"("downloaded":1572864,"total":2097152)", "1.5 MB of 2.0 MB", 75},
      {R"("downloaded":1572864)", "1.5 MB", -1},
      {R"("downloaded":20971520,"total":10485760)", "20.0 MB of 10.0 MB", 100},
      {R"("downloaded":104857,"total":1048576)", "0.1 MB of 1.0 MB", 10},
      {R"("downloaded":0,"total":1048576)", "0.0 MB of 1.0 MB", 0},
  };
  PageView& page = open(R"({"phase":"checking"})");
  for (const Case& c : cases) {
    // Names the failing row, as all rows share the same checks.
    SCOPED_TRACE(c.state);
    page.fire_state(std::string(R"({"phase":"downloading","version":"2.0.0",)") + c.state + "}");
    EXPECT_EQ(page.text("document.getElementById('subtitle').textContent"), c.subtitle);
    // Width changes are animated; finishing the transitions shows where the bar settles.
    const json bar = page.eval(R"JS((() => {
      const bar = document.getElementById("bar");
      const track = document.getElementById("track");
      const sweeps = bar.getAnimations().filter((a) => a.effect.getTiming().iterations === Infinity);
      bar.getAnimations().filter((a) => !sweeps.includes(a)).forEach((a) => a.finish());
      const style = getComputedStyle(bar);
      return {
        percent: 100 * bar.getBoundingClientRect().width / track.clientWidth,
        sweeps: sweeps.length,
        sweep: sweeps.length === 0 ? null : {
          duration: sweeps[0].effect.getTiming().duration,
          easing: style.animationTimingFunction,
          from: sweeps[0].effect.getKeyframes()[0].transform,
          to: sweeps[0].effect.getKeyframes().at(-1).transform,
        },
      };
    })())JS");
    // The two kinds of bar are told apart by their animations. The sweep repeats forever, and
    // finish() throws on an endless animation, so the script above finishes the others alone.
    if (c.percent >= 0) {
      EXPECT_EQ(bar["sweeps"], 0);
      // Half a percent of tolerance allows for rounding in the layout.
      EXPECT_NEAR(bar["percent"].get<double>(), c.percent, 0.5);
    } else {
      // Stops the test here if there is no sweep, because the values read below would then be
      // missing.
      ASSERT_EQ(bar["sweeps"], 1);
      // The sweeping bar is 35 % of the track wide, and translateX counts in the bar's own width.
      // At -100% it lies just left of the track; at 340% it has moved 3.4 × 35 = 119 % of the
      // track, past the right edge. A change of one number needs a look at the other.
      EXPECT_NEAR(bar["percent"].get<double>(), 35, 0.5);
      EXPECT_EQ(bar["sweep"], json::parse(R"J({"duration":1100,"easing":"ease-in-out",
          "from":"translateX(-100%)","to":"translateX(340%)"})J"));
    }
  }
}

TEST_F(UpdatePage, HidesNotesThatAreOnlyWhiteSpace) {
  // The doubled backslashes put JSON escapes into the text, so the page receives real line breaks
  // and tabs. A raw line break inside a JSON string would not be valid.
  for (const char* notes : {"", " ", "\\n\\n", " \\t\\r\\n  \\n"}) {
    SCOPED_TRACE(notes);
    PageView& page = open(std::string(R"({"phase":"available","version":"2.0.0","notes":")") +
                          notes + "\"}");
    EXPECT_EQ(page.eval(kSummary)["shown"], json::array());
    // The empty box must also take no room, not just be left out of the summary.
    EXPECT_EQ(page.eval("document.getElementById('notes').getBoundingClientRect().height"), 0);
  }
}

// Release notes and failure reasons come from outside; they must never become markup.
TEST_F(UpdatePage, ShowsHostileTextLiterally) {
  // Each piece would leave a trace if it were parsed: an element, a value in window.ran, a hidden
  // body, a decoded &amp; or a box closed too early.
  const std::string markup =
      "<b>bold</b><script>window.ran = 1</script><img src=\"x.png\" onerror=\"window.ran = 2\">"
      "<style>body { display: none }</style>&amp; </pre>";
  // Grows past 100 KiB, enough to overflow the box many times, with a tag in each line.
  std::string long_text;
  while (long_text.size() < 100 * 1024) long_text += "A long line of release notes text. <i>x</i>\n";
  const std::string texts[] = {markup, markup + "\n" + long_text};
  for (const std::string& text : texts) {
    // dump() escapes quotation marks and line breaks, so the text arrives in the page exactly as
    // written here.
    const std::string literal = json(text).dump();
    for (const char* field : {"notes", "reason"}) {
      SCOPED_TRACE(std::string(field) + " of " + std::to_string(text.size()) + " bytes");
      const std::string state =
          std::string(field) == "notes"
              ? R"({"phase":"available","version":"2.0.0","notes":)" + literal + "}"
              : R"({"phase":"failed","reason":)" + literal + "}";
      // A fresh document for each case, so a window.ran left by one text cannot be blamed on
      // another. The text arrives as an event, after the page has drawn its first state.
      PageView& page = open(R"({"phase":"checking"})");
      page.fire_state(state);
      const std::string box = std::string("document.getElementById('") + field + "')";
      // Compares the whole text, so a shortened or decoded version fails as well.
      EXPECT_EQ(page.text(box + ".textContent"), text);
      // Text that had become markup would show up here as child elements.
      EXPECT_EQ(page.eval(box + ".childElementCount"), 0);
      EXPECT_EQ(page.eval(box + ".offsetParent !== null"), true);
      EXPECT_EQ(page.eval("'ran' in window"), false);
      // The page's own style makes the body a flex box; the injected style would have turned this
      // into "none".
      EXPECT_EQ(page.eval("getComputedStyle(document.body).display"), "flex");
      // A long text scrolls inside its box; the page keeps the window's height.
      EXPECT_EQ(page.eval("document.documentElement.scrollHeight <= innerHeight"), true);
      // The short text need not fill the box, so overflow is required of the long one alone.
      if (text.size() > 1024) {
        EXPECT_EQ(page.eval(box + ".scrollHeight > " + box + ".clientHeight"), true);
      }
    }
  }
}

// The version is held back, so the first drawing has to do without it. Its arrival must redraw the
// current phase although no new state comes.
TEST_F(UpdatePage, VersionArrivingAfterTheStateRedraws) {
  PageView& page = open(R"({"phase":"upToDate"})", std::nullopt);
  EXPECT_EQ(page.text("document.getElementById('subtitle').textContent"),
            "This is the latest version.");
  page.answer_version("0.1.0");
  EXPECT_EQ(page.text("document.getElementById('subtitle').textContent"),
            "Tessaly 0.1.0 is the latest version.");
  // The redraw has to replace the button, not add a second one.
  EXPECT_EQ(page.eval(kSummary)["buttons"], json({"OK"}));
}

// The opposite order: the version is there first and nothing is drawn for it until the state
// arrives, which must then use it.
TEST_F(UpdatePage, StateArrivingAfterTheVersionUsesIt) {
  PageView& page = open(std::nullopt, "0.1.0");
  // While the answer is held, the page still shows the content it was loaded with.
  EXPECT_EQ(page.eval(kSummary), summary_of({"Checking for Updates…", "", {}, {}}));
  page.answer_state(R"({"phase":"available","version":"2.0.0","notes":""})");
  EXPECT_EQ(page.eval(kSummary),
            summary_of({"Version 2.0.0 is available", "You have 0.1.0.", {}, {"Skip This Version", "Later", "Update"}}));
}

// With no version to compare, the line "You have …" is left out altogether instead of showing a
// gap.
TEST_F(UpdatePage, AvailableWithoutVersionHasNoSubtitle) {
  PageView& page = open(R"({"phase":"available","version":"2.0.0","notes":"x"})", std::nullopt);
  EXPECT_EQ(page.text("document.getElementById('subtitle').textContent"), "");
}

// The load-time answer can be older than an event that overtook it; the event wins.
TEST_F(UpdatePage, EventBeforeTheFirstAnswerIsNotOverwritten) {
  // Holds the first answer, so that the test decides when it arrives.
  PageView& page = open(std::nullopt);
  page.fire_state(R"({"phase":"upToDate"})");
  // Releases the older answer after the event. A page that drew whatever came last would go back
  // to "Checking for Updates…".
  page.answer_state(R"({"phase":"checking"})");
  EXPECT_EQ(page.eval(kSummary),
            summary_of({"You're up to date", "Tessaly 0.1.0 is the latest version.", {}, {"OK"}}));
}

// Combines each starting phase with each state that has no drawing of its own. Heading and
// subtitle stay, while the body area and the buttons are emptied.
TEST_F(UpdatePage, IdleAndUnknownPhasesKeepTheHeadingAndClearTheRest) {
  const std::string before[] = {
      R"({"phase":"available","version":"2.0.0","notes":"Fixes."})",
      R"({"phase":"failed","reason":"boom"})",
      R"({"phase":"checking"})",
      R"({"phase":"downloading","version":"2.0.0","downloaded":5,"total":null})",
  };
  // "toString" and "__proto__" are names a plain JavaScript object inherits. A phase table looked
  // up without care would find something under them, so they must behave like "paused". The last
  // state has no phase at all.
  const char* after[] = {R"({"phase":"idle"})", R"({"phase":"paused"})",
                         R"({"phase":"toString"})", R"({"phase":"__proto__"})", R"({})"};
  for (const std::string& first : before) {
    PageView& page = open(first);
    // The heading is taken from the page, not written out, because it differs for each starting
    // phase.
    const json drawn = page.eval(kSummary);
    for (const char* next : after) {
      SCOPED_TRACE(first + " then " + next);
      // Draws the starting phase again, so that each case begins with a filled page and not with
      // the one the previous case emptied.
      page.fire_state(first);
      page.fire_state(next);
      EXPECT_EQ(page.eval(kSummary),
                summary_of({drawn["title"].get<std::string>(), drawn["subtitle"].get<std::string>(), {}, {}}));
    }
  }
}

// Opened outside the shell, the page must not fail for want of a bridge. The rest checks what the
// document itself declares, independent of any state.
TEST_F(UpdatePage, WithoutBridgeKeepsTheInitialContent) {
  PageView& page = open_without_bridge();
  EXPECT_EQ(page.eval(kSummary), summary_of({"Checking for Updates…", "", {}, {}}));
  EXPECT_EQ(page.text("document.title"), "Software Update");
  EXPECT_EQ(page.text("document.documentElement.lang"), "en");
  EXPECT_EQ(page.text("document.characterSet"), "UTF-8");
  EXPECT_EQ(page.text("document.querySelector('meta[name=viewport]').content"),
            "width=device-width, initial-scale=1");
}

// Goes through GTK's pointer events where the phase test calls click() in the page. The full lists
// show that one press sends one command.
TEST_F(UpdatePage, PointerClickInvokesTheCommandOnce) {
  PageView& page = open(R"({"phase":"available","version":"2.0.0","notes":""})");
  page.press("footer button:last-child");
  EXPECT_EQ(page.calls(), (Texts{"update_state", "update_install"}));
  // The buttons are still there because the stub reports no new phase after "update_install".
  page.press("footer button:first-child");
  EXPECT_EQ(page.calls(), (Texts{"update_state", "update_install", "update_skip"}));
}

// As in any dialog: Escape does what "Later", "Close", "OK" or "Cancel" does, and Enter what the
// phase's primary button does, which has the focus.
struct KeyCase {
  // Used in the trace when a row fails.
  const char* name;
  const char* state;
  const char* on_escape;  // the command Escape invokes; empty: none
  // Empty when the phase has no buttons. It also tells whether a primary button must have the
  // focus.
  const char* on_enter;
};

// Covers each phase that has buttons and the three busy ones without. Where there is a single
// button, Escape and Enter lead to the same command.
TEST_F(UpdatePage, EscapeDismissesAndEnterTakesTheDefaultAction) {
  const std::vector<KeyCase> cases{
      {"upToDate", R"({"phase":"upToDate"})", "update_dismiss", "update_dismiss"},
      {"available", R"({"phase":"available","version":"2.0.0","notes":""})", "update_dismiss", "update_install"},
      {"installed", R"({"phase":"installed","version":"2.0.0"})", "update_dismiss", "update_restart"},
      {"failed", R"({"phase":"failed","reason":"boom"})", "update_dismiss", "update_check"},
      {"checking", R"({"phase":"checking"})", "", ""},
      {"downloading", R"({"phase":"downloading","version":"2.0.0","downloaded":0,"total":null})", "update_cancel",
       "update_cancel"},
      {"verifying", R"({"phase":"verifying","version":"2.0.0"})", "update_cancel", "update_cancel"},
      {"unpacking", R"({"phase":"unpacking","version":"2.0.0"})", "update_cancel", "update_cancel"},
      {"installing", R"({"phase":"installing","version":"2.0.0"})", "", ""},
      {"cancelling", R"({"phase":"cancelling","version":"2.0.0"})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageView& page = open(c.state);
    // The dereference looks at the string's first character, which is zero for an empty string.
    // With no button to focus, the active element is the body, which has no class.
    EXPECT_EQ(page.text("document.activeElement.className"), *c.on_enter ? "primary" : "");
    page.press_key(GDK_KEY_Escape);
    // The list grows with each key, so a key that sends a second or a wrong command breaks the
    // comparison.
    Texts expected{"update_state"};
    if (*c.on_escape) expected.push_back(c.on_escape);
    EXPECT_EQ(page.calls(), expected);
    // The same page is used on. The stub does not change the phase after Escape, so the primary
    // button is still there for Enter.
    page.press_key(GDK_KEY_Return);
    if (*c.on_enter) expected.push_back(c.on_enter);
    EXPECT_EQ(page.calls(), expected);
  }
}

TEST_F(UpdatePage, PressedButtonIsDrawnTranslucent) {
  PageView& page = open(R"({"phase":"upToDate"})");
  EXPECT_EQ(page.text("getComputedStyle(document.querySelector('footer button')).opacity"), "1");
  // The button stays held, because the :active style ends with the release.
  page.press("footer button", false);
  // Polls, since the new style may take a moment to apply.
  EXPECT_TRUE(page.wait_until(
      "getComputedStyle(document.querySelector('footer button')).opacity === '0.7'"));
}

TEST_F(UpdatePage, FailingCommandLeavesThePageAsDrawn) {
  PageView& page = open(R"({"phase":"failed","reason":"boom"})");
  // Replaces the command function after loading, so the first state was still answered normally.
  // The closing null keeps the function from being the script's value.
  page.eval("__TSY__.invoke = () => Promise.reject(new Error('bridge gone')); null");
  page.eval("document.querySelector('footer button:last-child').click()");
  // The rejection is handled in a promise reaction, so it has to run before the page is compared.
  page.flush();
  EXPECT_EQ(page.eval(kSummary), summary_of({"Update failed", "", {"reason"}, {"Close", "Try Again"}}));
}

// The same page against the window shell's own bridge script, answered as the shell answers.
TEST(UpdatePageWithShellBridge, DrawsAnswersAndEventsAndSendsCommands) {
  PageView page(ShellBridge{.state = R"({"phase":"available","version":"2.0.0","notes":"Fixes."})",
                            .version = "0.1.0"});
  ASSERT_TRUE(page.load("update.html"));
  // The stub's listener count is not available with this bridge, so the three buttons serve as the
  // sign that the state answer has been drawn.
  ASSERT_TRUE(page.wait_until("document.querySelectorAll('footer button').length === 3"));
  EXPECT_EQ(page.eval(kSummary),
            summary_of({"Version 2.0.0 is available", "You have 0.1.0.", {"notes"}, {"Skip This Version", "Later", "Update"}}));

  page.press("footer button:last-child");
  // The press returns before the message has necessarily crossed from the web process, so this
  // waits for the second command.
  EXPECT_EQ(page.shell_calls(2), (Texts{"update_state", "update_install"}));

  // Sent by the shell's own emit script, which checks the event path the stub tests replace.
  page.emit("update:state", R"({"phase":"downloading","version":"2.0.0","downloaded":3145728,"total":10485760})");
  EXPECT_EQ(page.eval(kSummary), summary_of({"Downloading 2.0.0…", "3.0 MB of 10.0 MB", {"track"}, {"Cancel"}}));
  page.press("footer button:last-child");
  EXPECT_EQ(page.shell_calls(3), (Texts{"update_state", "update_install", "update_cancel"}));
  // This test does not use the fixture, so the check made in close is repeated here.
  EXPECT_EQ(page.subresource_requests(), Texts{});
}

// One row per style value: the phase that shows the element, the element, and what the
// engine computes for it in the light scheme.
struct StyleCase {
  // A full state in JSON, not just the phase's name, since it is passed to fire_state unchanged.
  const char* phase;
  const char* element;
  const char* property;
  // Written as getComputedStyle returns it: colours as rgb(), lengths in pixels, whatever the
  // style sheet's own notation.
  const char* value;
};

// Compared as text, so quotation marks and spaces must match what the engine prints.
constexpr const char* kFontStack = R"(-apple-system, BlinkMacSystemFont, "Segoe UI", "Helvetica Neue", sans-serif)";
constexpr const char* kMonoStack = "ui-monospace, SFMono-Regular, Menlo, monospace";
// Shows the notes box and three buttons, which makes both the plain and the primary button style
// available.
constexpr const char* kAvailable = R"({"phase":"available","version":"2.0.0","notes":"Fixes."})";
constexpr const char* kFailed = R"({"phase":"failed","reason":"boom"})";
// A known total gives the bar a fixed width instead of the sweep.
constexpr const char* kDownloading =
    R"({"phase":"downloading","version":"2.0.0","downloaded":1,"total":2})";
constexpr const char* kChecking = R"({"phase":"checking"})";

// Rows with the same state stand together, so the test redraws four times in all. The plain
// selector "footer button" finds the first button, which is not the primary one; the last-child
// rows cover that. Line heights follow the font size: 13 × 1.5 = 19.5 and 11 × 1.5 = 16.5. The
// value rgba(0, 0, 0, 0) is a transparent border, which keeps the primary button as large as the
// others.
const StyleCase kStyles[] = {
    {kAvailable, "body", "paddingTop", "22px"},
    {kAvailable, "body", "paddingRight", "24px"},
    {kAvailable, "body", "paddingBottom", "18px"},
    {kAvailable, "body", "paddingLeft", "24px"},
    {kAvailable, "body", "rowGap", "12px"},
    {kAvailable, "body", "display", "flex"},
    {kAvailable, "body", "flexDirection", "column"},
    {kAvailable, "body", "backgroundColor", "rgb(255, 255, 255)"},
    {kAvailable, "body", "color", "rgb(26, 26, 26)"},
    {kAvailable, "body", "fontFamily", kFontStack},
    {kAvailable, "body", "fontSize", "13px"},
    {kAvailable, "body", "lineHeight", "19.5px"},
    {kAvailable, "body", "webkitUserSelect", "none"},
    {kAvailable, "body", "cursor", "default"},
    {kAvailable, "body", "marginTop", "0px"},
    {kAvailable, "h1", "fontSize", "14px"},
    {kAvailable, "h1", "fontWeight", "600"},
    {kAvailable, "h1", "marginTop", "0px"},
    {kAvailable, "h1", "marginBottom", "0px"},
    {kAvailable, "#subtitle", "color", "rgb(138, 138, 138)"},
    {kAvailable, "main", "flexGrow", "1"},
    {kAvailable, "main", "minHeight", "0px"},
    {kAvailable, "main", "display", "flex"},
    {kAvailable, "main", "flexDirection", "column"},
    {kAvailable, "main", "justifyContent", "center"},
    {kAvailable, "main", "rowGap", "10px"},
    {kAvailable, "#notes", "paddingTop", "10px"},
    {kAvailable, "#notes", "paddingLeft", "12px"},
    {kAvailable, "#notes", "borderTop", "1px solid rgb(229, 229, 229)"},
    {kAvailable, "#notes", "borderRadius", "8px"},
    {kAvailable, "#notes", "backgroundColor", "rgb(245, 245, 245)"},
    {kAvailable, "#notes", "color", "rgb(138, 138, 138)"},
    {kAvailable, "#notes", "overflowY", "auto"},
    {kAvailable, "#notes", "whiteSpace", "pre-wrap"},
    {kAvailable, "#notes", "webkitUserSelect", "text"},
    {kAvailable, "#notes", "flexGrow", "1"},
    {kAvailable, "footer", "display", "flex"},
    {kAvailable, "footer", "justifyContent", "flex-end"},
    {kAvailable, "footer", "columnGap", "8px"},
    {kAvailable, "footer button", "paddingTop", "5px"},
    {kAvailable, "footer button", "paddingLeft", "14px"},
    {kAvailable, "footer button", "borderTop", "1px solid rgb(229, 229, 229)"},
    {kAvailable, "footer button", "borderRadius", "6px"},
    {kAvailable, "footer button", "backgroundColor", "rgb(245, 245, 245)"},
    {kAvailable, "footer button", "color", "rgb(26, 26, 26)"},
    {kAvailable, "footer button", "fontFamily", kFontStack},
    {kAvailable, "footer button", "fontSize", "13px"},
    {kAvailable, "footer button", "cursor", "default"},
    {kAvailable, "footer button:last-child", "borderTopColor", "rgba(0, 0, 0, 0)"},
    {kAvailable, "footer button:last-child", "backgroundColor", "rgb(77, 107, 254)"},
    {kAvailable, "footer button:last-child", "color", "rgb(255, 255, 255)"},
    {kFailed, "#reason", "fontFamily", kMonoStack},
    {kFailed, "#reason", "fontSize", "11px"},
    {kFailed, "#reason", "lineHeight", "16.5px"},
    {kFailed, "#reason", "maxHeight", "136px"},  // 40 % of 340
    {kFailed, "#reason", "overflowY", "auto"},
    {kFailed, "#reason", "paddingTop", "10px"},
    {kFailed, "#reason", "paddingLeft", "12px"},
    {kFailed, "#reason", "borderTop", "1px solid rgb(229, 229, 229)"},
    {kFailed, "#reason", "borderRadius", "8px"},
    {kFailed, "#reason", "color", "rgb(138, 138, 138)"},
    {kFailed, "#reason", "whiteSpace", "pre-wrap"},
    {kFailed, "#reason", "webkitUserSelect", "text"},
    {kFailed, "#reason", "marginTop", "0px"},
    {kDownloading, "#track", "height", "6px"},
    {kDownloading, "#track", "borderRadius", "3px"},
    {kDownloading, "#track", "backgroundColor", "rgb(245, 245, 245)"},
    {kDownloading, "#track", "overflowX", "hidden"},
    {kDownloading, "#bar", "height", "6px"},
    {kDownloading, "#bar", "borderRadius", "3px"},
    {kDownloading, "#bar", "backgroundColor", "rgb(77, 107, 254)"},
    {kDownloading, "#bar", "transition", "width 0.15s linear"},
    {kChecking, "#spinner", "width", "20px"},
    {kChecking, "#spinner", "height", "20px"},
    {kChecking, "#spinner", "borderTop", "2px solid rgb(138, 138, 138)"},
    {kChecking, "#spinner", "borderBottom", "2px solid rgb(229, 229, 229)"},
    {kChecking, "#spinner", "borderRadius", "50%"},
    {kChecking, "#spinner", "animationDuration", "0.7s"},
    {kChecking, "#spinner", "animationTimingFunction", "linear"},
    {kChecking, "#spinner", "animationIterationCount", "infinite"},
};

TEST_F(UpdatePage, UsesTheLightStyles) {
  PageView& page = open(R"({"phase":"checking"})");
  std::string shown;
  for (const StyleCase& c : kStyles) {
    // Redraws when the row's state differs from the previous one; the assignment inside the call
    // remembers it for the next row. Elements that are hidden in a phase would report other values
    // for some properties, so the state has to be drawn first.
    if (shown != c.phase) page.fire_state(shown = c.phase);
    EXPECT_EQ(page.eval(std::string("getComputedStyle(document.querySelector('") + c.element +
                        "'))." + c.property),
              c.value)
        << c.element << " " << c.property;
  }
}

// Checks positions rather than single style values, since these can all be right while the parts
// still do not fill the window.
TEST_F(UpdatePage, LaysOutTheWindow) {
  PageView& page = open(kAvailable);
  // The 18 and 24 are the body's bottom and right padding. In the 440 × 340 window the footer must
  // end at 322 and the last button at 416. The comparisons are exact, so a fraction of a pixel
  // fails.
  const json layout = page.eval(R"JS((() => {
    const rect = (selector) => document.querySelector(selector).getBoundingClientRect();
    return {
      body: document.body.getBoundingClientRect().height === innerHeight,
      footerAtBottom: rect("footer").bottom === innerHeight - 18,
      lastButtonAtRight: rect("footer button:last-child").right === innerWidth - 24,
      notesFillTheArea: rect("#notes").top === rect("main").top && rect("#notes").bottom === rect("main").bottom,
      hiddenTakeNoSpace: ["#spinner", "#reason", "#track"].every((s) => rect(s).height === 0),
    };
  })())JS");
  EXPECT_EQ(layout, json::parse(R"({"body":true,"footerAtBottom":true,"lastButtonAtRight":true,
      "notesFillTheArea":true,"hiddenTakeNoSpace":true})"));

  // This phase has no buttons, which lets the test see the footer stay at the bottom while empty.
  page.fire_state(kChecking);
  const json spinner = page.eval(R"JS((() => {
    const s = document.getElementById("spinner").getBoundingClientRect();
    const m = document.querySelector("main").getBoundingClientRect();
    return [s.left + s.width / 2 - (m.left + m.width / 2), s.top + s.height / 2 - (m.top + m.height / 2)];
  })())JS");
  // The script returns the distance between the two centres, across and down.
  EXPECT_EQ(spinner, json::parse("[0, 0]")) << "the spinner sits in the middle of the body area";
  EXPECT_EQ(page.eval("document.querySelector('footer').getBoundingClientRect().bottom === innerHeight - 18"),
            true);
}

// One colour in both schemes. Equal values in a row mean that the colour must not change.
struct SchemeCase {
  const char* element;
  const char* property;
  const char* light;
  const char* dark;
};

// Covers both ways into a scheme: a page opened while dark is set, and a shown page that is
// switched to light and back.
TEST_F(UpdatePage, FollowsTheDarkScheme) {
  const SchemeCase cases[] = {
      {"body", "backgroundColor", "rgb(255, 255, 255)", "rgb(26, 26, 26)"},
      {"body", "color", "rgb(26, 26, 26)", "rgb(237, 237, 237)"},
      {"#subtitle", "color", "rgb(138, 138, 138)", "rgb(138, 138, 138)"},
      {"#notes", "backgroundColor", "rgb(245, 245, 245)", "rgb(36, 36, 36)"},
      {"#notes", "borderTopColor", "rgb(229, 229, 229)", "rgb(47, 47, 47)"},
      {"#notes", "color", "rgb(138, 138, 138)", "rgb(138, 138, 138)"},
      {"footer button", "backgroundColor", "rgb(245, 245, 245)", "rgb(36, 36, 36)"},
      {"footer button", "color", "rgb(26, 26, 26)", "rgb(237, 237, 237)"},
      {"footer button", "borderTopColor", "rgb(229, 229, 229)", "rgb(47, 47, 47)"},
      {"footer button:last-child", "backgroundColor", "rgb(77, 107, 254)", "rgb(77, 107, 254)"},
      {"footer button:last-child", "color", "rgb(255, 255, 255)", "rgb(255, 255, 255)"},
  };
  // Reads the value at the moment of the call, so the same rows serve before and after the switch.
  auto computed = [](PageView& page, const SchemeCase& c) {
    return page.eval(std::string("getComputedStyle(document.querySelector('") + c.element + "'))." +
                     c.property);
  };

  // Set before the page is opened, so its first drawing is already dark.
  set_dark_scheme(true);
  PageView& page = open(kAvailable);
  for (const SchemeCase& c : cases) EXPECT_EQ(computed(page, c), c.dark) << c.element << " " << c.property;

  // Switching the system scheme while the page is shown switches the colours.
  set_dark_scheme(false);
  // The switch reaches the page with a delay. Once the body has its new colour the others are read
  // directly.
  ASSERT_TRUE(page.wait_until("getComputedStyle(document.body).backgroundColor === 'rgb(255, 255, 255)'"));
  for (const SchemeCase& c : cases) EXPECT_EQ(computed(page, c), c.light) << c.element << " " << c.property;

  // The track is not displayed in the "available" phase, so its colours are checked in a phase of
  // its own, first light and then dark.
  page.fire_state(kDownloading);
  EXPECT_EQ(page.eval("getComputedStyle(document.getElementById('track')).backgroundColor"),
            "rgb(245, 245, 245)");
  // Leaves the process in dark mode; TearDown sets it back.
  set_dark_scheme(true);
  ASSERT_TRUE(page.wait_until("getComputedStyle(document.body).backgroundColor === 'rgb(26, 26, 26)'"));
  EXPECT_EQ(page.eval("getComputedStyle(document.getElementById('track')).backgroundColor"),
            "rgb(36, 36, 36)");
}

}  // namespace
}  // namespace tsy::pages
