// The standard menu as each desktop shows it, and the checks on the program's submenu.
#include "platform/shell/standard_menu.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace tsy::platform {
namespace {

// Every case is an enabled submenu with the same text, so only the items decide the outcome. The
// expected messages end in the refused id or accelerator, which makes their wording part of what
// check_submenu must keep.
TEST(StandardMenu, SubmenuItemsMustMakeUsableActions) {
  // Fills in a usable text and enabled state, so an item can be refused only for its id or its
  // accelerator.
  auto item = [](std::string id, std::string accelerator = "") {
    return MenuItem{
        .id = std::move(id), .text = "Text", .enabled = true, .accelerator = std::move(accelerator)};
  };
  struct Case {
    std::vector<MenuItem> items;
    std::string error;  // empty: accepted
  };
  // The accepted rows come first: a dot and hyphens may stand in an id, an accelerator may be
  // absent, and a submenu may have no items. "quit" and "about" are well formed but refused all
  // the same, and an accelerator made of a modifier alone names no key.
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
    // Acceptance is folded into the empty string, so one comparison covers both outcomes.
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error);
  }
}

// Each column as "Text: entry|entry/…", "|" starting a group, "/" the next entry.
std::vector<std::string> shown(const std::vector<MenuColumn>& bar) {
  std::vector<std::string> columns;
  for (const MenuColumn& column : bar) {
    std::string text = column.text + (column.enabled ? "" : " (off)") + ":";
    for (std::size_t i = 0; i < column.entries.size(); ++i) {
      const MenuEntry& entry = column.entries[i];
      // The first entry gets a plain space even if it starts a group. After that the separator
      // depends on the entry's own flag, so a "|" stands before the entry that opens the group.
      text += i == 0 ? " " : entry.group_starts ? " | " : " / ";
      text += entry.text;
      // Square brackets mark a key whose use is Bound, round ones any other use, as in "&Quit
      // [<Primary>q]" and "&Undo (<Primary>z)". An entry without a key gets no brackets at all.
      if (!entry.key.empty())
        text += (entry.key_use == KeyUse::Bound ? " [" : " (") + entry.key +
                (entry.key_use == KeyUse::Bound ? "]" : ")");
      if (!entry.enabled) text += " off";
    }
    columns.push_back(text);
  }
  return columns;
}

// The program's name and the submenu's texts hold a bare "&", which must come out doubled, while
// the menu's own single "&" stays as the mnemonic mark.
TEST(StandardMenu, EachDesktopShowsItsOwnConventions) {
  const Submenu extra{
      .text = "Help & Support",
      .enabled = true,
      .items = {{.id = "check", .text = "Check & Go", .enabled = true, .accelerator = "<Primary>u"},
                {.id = "off", .text = "Off", .enabled = false, .accelerator = ""}},
      .description = "Software updates"};
  EXPECT_EQ(
      shown(menu_bar(MenuDesktop::Gnome, "Tess & Co", &extra)),
      (std::vector<std::string>{
          "&File: &Close Window [<Primary>w] | &Quit [<Primary>q]",
          "&Edit: &Undo (<Primary>z) / &Redo (<Primary><Shift>z) | Cu&t (<Primary>x) / &Copy (<Primary>c) / "
          "&Paste (<Primary>v) | Select &All (<Primary>a)",
          "&Window: Mi&nimize / Ma&ximize | Zoom &In [<Primary>plus] / Zoom &Out [<Primary>minus] / &Actual "
          "Size "
          "[<Primary>0] | &Close Window [<Primary>w]",
          "&Help: &About Tess && Co",
          "Help && Support: Check && Go [<Primary>u] / Off off",
      }));
  // File 2 items, Edit 7 entries (6 items and a separator), Window 3 items, Help 1 item.
  EXPECT_EQ(
      shown(menu_bar(MenuDesktop::Windows, "Tess & Co", nullptr)),
      (std::vector<std::string>{
          "&File: &Close Window [<Primary>w] / E&xit",
          "&Edit: &Undo (<Primary>z) / &Redo (<Primary>y) | Cu&t (<Primary>x) / &Copy (<Primary>c) / &Paste "
          "(<Primary>v) / Select &All (<Primary>a)",
          "&Window: Mi&nimize / Ma&ximize / &Close Window [<Primary>w]",
          "&Help: &About Tess && Co",
      }));
  // Only the column is switched off in this copy. "Check && Go" is still enabled in the submenu
  // but must be shown off, so a disabled column disables its entries too.
  Submenu off = extra;
  off.enabled = false;
  EXPECT_EQ(shown(menu_bar(MenuDesktop::Windows, "T", &off)).back(),
            "Help && Support (off): Check && Go [<Primary>u] off / Off off");
  // The columns are File, Edit, Window and Help at 0 to 3, which puts the program's submenu at 4.
  const auto bar = menu_bar(MenuDesktop::Gnome, "T", &extra);
  EXPECT_EQ(bar[3].description, "About T");
  EXPECT_EQ(bar[4].description, "Software updates");
  EXPECT_EQ(bar[4].entries[0].program_id, "check");
}

TEST(StandardMenu, TextsAndKeysInEachToolkitsForm) {
  // A single "&" becomes "_", a doubled one becomes a plain "&", and an underscore already in the
  // text is doubled so that it is not taken for a mnemonic.
  const std::pair<std::string, std::string> mnemonics[] = {{"&File", "_File"},
                                                           {"Tess && Co", "Tess & Co"},
                                                           {"snake_case", "snake__case"},
                                                           {"E&xit", "E_xit"},
                                                           {"", ""}};
  for (const auto& [text, gtk] : mnemonics) EXPECT_EQ(underscore_mnemonics(text), gtk) << text;
  // Only the ampersand is escaped at this stage; the underscore stays as it is until
  // underscore_mnemonics handles it.
  EXPECT_EQ(literal_text("A & B_"), "A && B_");

  struct Key {
    std::string text;
    std::optional<Accelerator> parsed;
  };
  // <Primary> and <Control> both set control, and letters are stored in upper case, so "q" gives
  // 'Q'. "<Primary>plus" has no parsed form, although the Gnome menu above uses that text for
  // zooming in.
  const Key keys[] = {
      {"<Primary>w", Accelerator{.control = true, .shift = false, .alt = false, .key = 'W'}},
      {"<Control><Shift>z", Accelerator{.control = true, .shift = true, .alt = false, .key = 'Z'}},
      {"<Alt>7", Accelerator{.control = false, .shift = false, .alt = true, .key = '7'}},
      {"q", Accelerator{.control = false, .shift = false, .alt = false, .key = 'Q'}},
      {"<Primary>", std::nullopt},
      {"<Primary>plus", std::nullopt},
      {"<Super>q", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& key : keys) {
    const auto parsed = parse_accelerator(key.text);
    // This has to stop the test on a mismatch, because the comparison below reads key.parsed
    // whenever the parser returned a value.
    ASSERT_EQ(parsed.has_value(), key.parsed.has_value()) << key.text;
    if (!parsed) continue;
    EXPECT_EQ(std::tie(parsed->control, parsed->shift, parsed->alt, parsed->key),
              std::tie(key.parsed->control, key.parsed->shift, key.parsed->alt, key.parsed->key))
        << key.text;
  }
}

}  // namespace
}  // namespace tsy::platform
