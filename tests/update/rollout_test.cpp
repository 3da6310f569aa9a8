// Staged roll-outs: which check offers a release given to a share of installations, the
// installation's number in "rollout.json" (drawn once, kept, redrawn when damaged), and the
// check flow's records, state and windows for a release held back or stopped.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "platform/clock.h"
#include "prefs_file.h"
#include "update/check.h"
#include "update/rollout.h"
#include "update_test_support.h"

namespace tsy::update {
namespace {

using testing::offer;
using testing::Ui;
using testing::UpdaterRig;

TEST(RolloutAnswer, ManualChecksAlwaysBackgroundChecksWithinTheShareNobodyAtZero) {
  const struct {
    std::optional<int> share;
    bool manual;
    int number;
    RolloutAnswer answer;
    bool asks_number;
  } cases[] = {
      {std::nullopt, false, 9999, RolloutAnswer::Offer, false},
      {std::nullopt, true, 9999, RolloutAnswer::Offer, false},
      {100, false, 9999, RolloutAnswer::Offer, false},
      {20, false, 0, RolloutAnswer::Offer, true},
      {20, false, 1999, RolloutAnswer::Offer, true},
      {20, false, 2000, RolloutAnswer::HoldBack, true},
      {20, false, 9999, RolloutAnswer::HoldBack, true},
      {1, false, 99, RolloutAnswer::Offer, true},
      {1, false, 100, RolloutAnswer::HoldBack, true},
      {99, false, 9899, RolloutAnswer::Offer, true},
      {99, false, 9900, RolloutAnswer::HoldBack, true},
      {1, true, 9999, RolloutAnswer::Offer, false},
      {20, true, 9999, RolloutAnswer::Offer, false},
      {99, true, 9999, RolloutAnswer::Offer, false},
      {0, false, 0, RolloutAnswer::Stop, false},
      {0, true, 0, RolloutAnswer::Stop, false},
  };
  for (const auto& c : cases) {
    bool asked = false;
    const auto answer = rollout_answer(c.share, c.manual, [&] {
      asked = true;
      return c.number;
    });
    const std::string name = (c.share ? std::to_string(*c.share) + "%" : "all") + (c.manual ? " manual " : " background ") +
                             std::to_string(c.number);
    EXPECT_EQ(answer, c.answer) << name;
    EXPECT_EQ(asked, c.asks_number) << name;
  }
}

TEST(RolloutFormat, WritesAndReadsTheNumber) {
  EXPECT_EQ(format_rollout(0), R"({"number":0})");
  EXPECT_EQ(format_rollout(9999), R"({"number":9999})");
  EXPECT_EQ(parse_rollout(R"({"number":4821})"), 4821);
  EXPECT_EQ(parse_rollout(" {\"other\": [1], \"number\": 0}\n"), 0);
  const std::string shape = "expected {\"number\": an integer from 0 to 9999}";
  const std::pair<std::string, std::string> damaged[] = {
      {"", "not JSON"},
      {R"({"number":12)", "not JSON"},
      {R"({"number":12} x)", "not JSON"},
      {R"({})", shape},
      {R"([12])", shape},
      {R"(12)", shape},
      {R"({"number":10000})", shape},
      {R"({"number":-1})", shape},
      {R"({"number":12.5})", shape},
      {R"({"number":"12"})", shape},
      {R"({"number":null})", shape},
  };
  for (const auto& [text, error] : damaged) {
    auto parsed = parse_rollout(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), error) << text;
  }
}

TEST(RolloutFormat, TheFileLivesBesideTheUpdatePreferences) {
  EXPECT_EQ(rollout_path(std::filesystem::path("data") / "update.json"), std::filesystem::path("data") / "rollout.json");
  EXPECT_EQ(rollout_path(""), std::filesystem::path());
}

// The system's source: every number in range, and not one number over and over. 1,000 draws
// from 10,000 give about 952 distinct numbers; fewer than 900 is a broken source.
TEST(RolloutDraw, DrawsSpreadOverTheWholeRange) {
  std::set<int> seen;
  for (int i = 0; i < 1000; ++i) {
    const int number = draw_rollout_number();
    ASSERT_GE(number, 0);
    ASSERT_LT(number, kRolloutNumbers);
    seen.insert(number);
  }
  EXPECT_GE(seen.size(), 900u);
}

class RolloutFile : public PrefsFile {
 protected:
  std::filesystem::path rollout() const { return rollout_path(path()); }
  std::pair<int, std::vector<LogRecord>> load() const {
    LogCapture log;
    const int number = load_rollout_number(log, rollout());
    return {number, log.records()};
  }
};

TEST_F(RolloutFile, AMissingFileIsDrawnOnceAndKept) {
  auto [number, records] = load();
  EXPECT_EQ(records, (std::vector<LogRecord>{{"update", "save-rollout", "ok"}}));
  EXPECT_EQ(read_file(rollout()), format_rollout(number));
  // Every later load, as a new run would, reads the same number and writes nothing.
  for (int i = 0; i < 3; ++i) {
    auto [again, again_records] = load();
    EXPECT_EQ(again, number);
    EXPECT_TRUE(again_records.empty());
  }
  EXPECT_FALSE(std::filesystem::exists(path()));  // update.json is none of its business
}

TEST_F(RolloutFile, ADamagedFileIsDrawnAgainWithARecord) {
  const std::pair<std::string, std::string> cases[] = {
      {"{", "corrupt, drawing a new number: not JSON"},
      {R"({"number":10000})", "corrupt, drawing a new number: expected {\"number\": an integer from 0 to 9999}"},
      {"{\"number\":1" + std::string(5000, ' ') + "}", "corrupt, drawing a new number: file larger than 4096 bytes"},
  };
  for (const auto& [text, result] : cases) {
    write_file(rollout(), text);
    auto [number, records] = load();
    EXPECT_EQ(records, (std::vector<LogRecord>{{"update", "load-rollout", result}, {"update", "save-rollout", "ok"}}))
        << text;
    EXPECT_EQ(read_file(rollout()), format_rollout(number));
  }
}

TEST_F(RolloutFile, AnUnreadableFileOrNoDataFolderStillGivesANumber) {
  std::filesystem::create_directory(rollout());
  auto [number, records] = load();
  EXPECT_GE(number, 0);
  EXPECT_LT(number, kRolloutNumbers);
  EXPECT_EQ(records, (std::vector<LogRecord>{{"update", "load-rollout", "unreadable, drawing a new number: " + kDirectoryText},
                                             {"update", "save-rollout", "failed: " + kSaveOverDirectoryText}}));

  LogCapture log;
  const int without_folder = load_rollout_number(log, "");
  EXPECT_GE(without_folder, 0);
  EXPECT_LT(without_folder, kRolloutNumbers);
  EXPECT_EQ(log.records(), (std::vector<LogRecord>{{"update", "save-rollout", "failed: No such file or directory"}}));
}

// An updater over a scratch folder whose installation holds `number` (none: not drawn yet).
struct Installation : UpdaterRig {
  explicit Installation(std::optional<int> number) : UpdaterRig(Ui::Window) {
    if (number) tsy::testing::write_file(rollout_file(), format_rollout(*number));
  }
  std::filesystem::path rollout_file() const { return rollout_path(prefs_path()); }
  UpdateOffer release(std::optional<int> share) {
    UpdateOffer offered = offer("0.2.0", "Notes");
    offered.rollout = share;
    return offered;
  }
  // A check of `updater` answered with the release offered to `share`; whether it was offered.
  bool check(Updater& which, std::optional<int> share, bool manual) {
    answer(release(share));
    which.check(manual);
    shell.run_until_idle();
    return which.take_offer().has_value();
  }
};

TEST(RolloutCheck, RecordsStateAndWindowsByShareNumberAndKind) {
  const std::string found = "found 0.2.0";
  const std::string held = "held back: 0.2.0 is offered to 20% of installations";
  const std::string stopped = "stopped: 0.2.0 is offered to 0% of installations";
  const struct {
    std::optional<int> share;
    std::optional<int> number;  // none: the installation has not drawn one
    bool manual;
    std::string check_record;
  } cases[] = {
      {std::nullopt, 9999, false, found},
      {std::nullopt, std::nullopt, false, found},
      {100, 9999, false, found},
      {20, 1999, false, found},
      {20, 2000, false, held},
      {20, 9999, false, held},
      {1, 0, false, found},
      {1, 9999, true, found},
      {20, 9999, true, found},
      {99, 9999, true, found},
      {99, 9899, false, found},
      {99, 9900, false, "held back: 0.2.0 is offered to 99% of installations"},
      {0, 0, false, stopped},
      {0, 0, true, stopped},
  };
  for (const auto& c : cases) {
    const std::string name = (c.share ? std::to_string(*c.share) + "%" : "all") + (c.manual ? " manual " : " background ") +
                             (c.number ? std::to_string(*c.number) : "undrawn");
    Installation installation(c.number);
    const std::uint64_t before = platform::now_ms();
    const bool offered = installation.check(installation.updater, c.share, c.manual);
    EXPECT_EQ(offered, c.check_record == found) << name;

    // The window, asked for on the main loop, opens once the test's thread plays it.
    std::vector<LogRecord> expected = {{"update", "check", c.check_record}, {"update", "save-prefs", "ok"}};
    if (offered || c.manual) expected.push_back({"update", "window", "opened"});
    EXPECT_EQ(installation.log.records(), expected) << name;
    // A held-back release is no newer version to this installation; the feed did answer.
    EXPECT_EQ(installation.state_json(),
              offered ? R"({"phase":"available","version":"0.2.0","notes":"Notes"})" : R"({"phase":"upToDate"})")
        << name;
    EXPECT_EQ(installation.shell.created().size(), offered || c.manual ? 1u : 0u) << name;
    const Prefs prefs = load_prefs(installation.log, installation.prefs_path());
    ASSERT_TRUE(prefs.last_check_at) << name;
    EXPECT_GE(*prefs.last_check_at, before) << name;
    EXPECT_EQ(std::filesystem::exists(installation.rollout_file()), c.number.has_value()) << name;
  }
}

// A background check of an installation that has no number yet draws it, saves it, and
// every later check, by this updater or a new one, answers the same.
TEST(RolloutCheck, TheNumberIsDrawnWhenFirstNeededAndKept) {
  Installation installation(std::nullopt);
  const bool first = installation.check(installation.updater, 50, false);
  ASSERT_TRUE(std::filesystem::exists(installation.rollout_file()));
  const std::string kept = tsy::testing::read_file(installation.rollout_file());
  const int number = parse_rollout(kept).value();
  EXPECT_EQ(first, number < 5000);
  auto records = installation.log.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front(), (LogRecord{"update", "save-rollout", "ok"}));

  for (int day = 1; day <= 3; ++day) {
    installation.write_prefs_file(format_prefs({platform::now_ms() - 2 * 86'400'000ull, std::nullopt}));
    Updater next_day(installation.prefs_path(), installation.links());
    EXPECT_EQ(installation.check(next_day, 50, false), first) << day;
    EXPECT_EQ(tsy::testing::read_file(installation.rollout_file()), kept) << day;
  }
}

// 1,000 installations with numbers from a seeded generator: a release at 20% reaches a fifth
// of them (± 3 points), and every tenth, asked again the next day by a new updater, gets the
// same answer (each check saves the preferences to disk: all of them twice would be slow).
TEST(RolloutCheck, TwentyPercentReachesAFifthOfTheInstallationsEveryDay) {
  constexpr int kInstallations = 1000;
  std::mt19937 seeded(20261218);
  std::uniform_int_distribution<int> numbers(0, kRolloutNumbers - 1);
  std::set<int> drawn;
  int offered = 0;
  for (int i = 0; i < kInstallations; ++i) {
    const int number = numbers(seeded);
    drawn.insert(number);
    Installation installation(number);
    const bool today = installation.check(installation.updater, 20, false);
    ASSERT_EQ(today, number < 2000) << "installation " << i << " with number " << number;
    if (i % 10 == 0) {
      installation.write_prefs_file(format_prefs({platform::now_ms() - 2 * 86'400'000ull, std::nullopt}));
      Updater next_day(installation.prefs_path(), installation.links());
      ASSERT_EQ(installation.check(next_day, 20, false), today) << "installation " << i << " with number " << number;
    }
    if (today) ++offered;
  }
  EXPECT_GE(drawn.size(), 900u);  // distinct installations, not a few repeated
  EXPECT_GE(offered, 170);
  EXPECT_LE(offered, 230);
}

}  // namespace
}  // namespace tsy::update
