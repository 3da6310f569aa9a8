// Known folders on Windows, in a Wine prefix made for these tests whose user's name is not
// ASCII (TSY_TEST_USER, "Zoë Ångström"): the program's folders below the user's Local and
// Roaming AppData hold the event log, the saved preferences and the seeded profile; paths
// longer than 260 characters there hold the log, the preferences and the seeded profile, and
// go again; the executable finds its own folder there.
#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "app/config.h"
#include "app/event_log.h"
#include "backend/profile.h"
#include "child_program.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "temp_dir.h"
#include "update/prefs.h"
#include "util/path_text.h"

namespace tsy::platform {
namespace {

namespace fs = std::filesystem;

const std::string kUser = TSY_TEST_USER;

TEST(KnownFolders, AreTheUsersLocalAndRoamingAppData) {
  auto local = local_data_folder();
  auto roaming = roaming_data_folder();
  ASSERT_TRUE(local.has_value()) << local.error();
  ASSERT_TRUE(roaming.has_value()) << roaming.error();
  EXPECT_EQ(path_text(*local), "C:\\users\\" + kUser + "\\AppData\\Local");
  EXPECT_EQ(path_text(*roaming), "C:\\users\\" + kUser + "\\AppData\\Roaming");
  EXPECT_EQ(make_config()->identifier, "com.mallowfen.tsy-desktop");
}

// A fresh folder name for one run.
std::string run_name() { return "run-" + std::to_string(std::chrono::system_clock::now().time_since_epoch().count()); }

TEST(KnownFolders, HoldTheLogThePreferencesAndTheProfile) {
  const std::string identifier = make_config()->identifier;
  const fs::path local = local_data_folder().value() / identifier, roaming = roaming_data_folder().value() / identifier;
  std::error_code ignored;
  for (const auto& folder : {local, roaming}) fs::remove_all(folder, ignored);

  const fs::path log_file = local / "logs" / "tsy-desktop.jsonl";
  fs::create_directories(log_file.parent_path());
  EventLog log;
  log.set_file(log_file);
  log.record("app", "start", "Zoë");
  update::save_prefs(log, roaming / "update.json", {.last_check_at = 1700000000000, .skipped_version = "2.0.0"});
  const auto lines = testing::read_lines(log_file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["result"], "Zoë");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["result"], "ok");
  EXPECT_EQ(update::read_prefs(roaming / "update.json").value_or(update::Prefs{}).skipped_version, "2.0.0");

  const fs::path seed = roaming / "seed", profile = roaming / "tsy-home" / "profiles" / "desktop";
  testing::write_file(seed / "settings.yml", "theme: system\n");
  testing::write_file(seed / "cordis.patch.yml", "patches: []\n");
  auto written = backend::seed_profile(seed, profile);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(written->size(), 2u);
  EXPECT_EQ(testing::read_file(profile / "settings.yml"), "theme: system\n");
  for (const auto& folder : {local, roaming}) fs::remove_all(folder, ignored);
}

TEST(KnownFolders, PathsLongerThan260CharactersHoldTheLogThePreferencesAndTheProfile) {
  const std::string identifier = make_config()->identifier;
  const fs::path local_run = local_data_folder().value() / run_name(), roaming_run = roaming_data_folder().value() / run_name();
  const fs::path local = local_run / testing::long_folders() / identifier;
  const fs::path roaming = roaming_run / testing::long_folders() / identifier;
  const fs::path log_file = local / "logs" / "tsy-desktop.jsonl", prefs_file = roaming / "update.json";
  EXPECT_GT(path_text(log_file).size(), 260u);
  EXPECT_GT(path_text(prefs_file).size(), 260u);

  fs::create_directories(log_file.parent_path());
  EventLog log;
  log.set_file(log_file);
  log.record("app", "start", "Zoë");
  update::save_prefs(log, prefs_file, {.last_check_at = 1700000000000, .skipped_version = "2.0.0"});
  const auto lines = testing::read_lines(log_file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines[1])["result"], "ok");
  EXPECT_EQ(update::read_prefs(prefs_file).value_or(update::Prefs{}).skipped_version, "2.0.0");

  const fs::path seed = roaming / "seed", profile = roaming / "tsy-home" / "profiles" / "desktop";
  testing::write_file(seed / "settings.yml", "theme: system\n");
  auto written = backend::seed_profile(seed, profile);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(*written, std::vector<std::string>{"settings.yml"});
  EXPECT_EQ(testing::read_file(profile / "settings.yml"), "theme: system\n");

  for (const auto& folder : {local_run, roaming_run}) {
    const auto removed = remove_tree(folder);
    EXPECT_TRUE(removed.has_value()) << removed.error().text;
    EXPECT_FALSE(fs::exists(folder));
  }
}

// Writes the executable's folder, as it finds it, to the file given.
const testing::ChildBody kExecutableDir{"write-executable-dir", [](const std::vector<std::string>& args) {
                                          auto dir = executable_dir();
                                          testing::write_file(path_from_text(args.at(0)),
                                                              dir ? path_text(*dir) : "failed: " + dir.error());
                                          return 0;
                                        }};

// Wine starts no program from a path longer than 260 characters ("File not found."): the
// folder here is the user's own.
TEST(KnownFolders, TheExecutableFindsItsFolderBelowTheUsersFolder) {
  const fs::path folder = local_data_folder().value() / run_name() / path_from_text("Programm für Zoë");
  fs::create_directories(folder);
  const fs::path copy = folder / "tsy-app-folders-tests.exe";
  fs::copy_file(executable_path().value(), copy);
  testing::TempDir dir;
  const fs::path answer = dir / "answer";
  {
    auto child = testing::ChildProgram::start(copy, {"--child", "write-executable-dir", path_argument(answer)});
    ASSERT_TRUE(child.has_value()) << child.error();
    EXPECT_EQ(child->wait(std::chrono::seconds(60)), testing::exited_with(0));
  }
  EXPECT_EQ(testing::read_file(answer), path_text(folder));
}

}  // namespace
}  // namespace tsy::platform
