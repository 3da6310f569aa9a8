// The install task: progress throttling, outcomes and their texts, the missing offer; the
// hand-off folders a newer version removes at its start.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/owned_dir.h"
#include "test_process.h"
#include "update/install.h"
#include "update/commands.h"
#include "update_test_support.h"
#include "util/path_text.h"

namespace tsy::update {
namespace {

using testing::LogRecord;
using testing::offer;
using testing::UpdaterFixture;

// The Progress events a sequence of chunks produces, as (chunk, total) pairs.
std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> throttled(
    const std::vector<std::uint64_t>& chunks, std::optional<std::uint64_t> total) {
  // One throttle lives for the whole sequence, because it carries the bytes not yet reported from
  // one chunk to the next.
  ProgressThrottle throttle;
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> events;
  for (auto chunk : chunks) {
    if (auto progress = throttle.add(chunk, total)) events.emplace_back(progress->chunk, progress->total);
  }
  return events;
}

TEST(ProgressThrottle, ReportsOncePerStep) {
  using Events = std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>>;
  // One byte short of the step gives no event, even though the download is complete: reaching the
  // total does not force a report.
  EXPECT_EQ(throttled({524'287}, 524'287), Events{});
  EXPECT_EQ(throttled({524'288}, std::nullopt), (Events{{524'288, std::nullopt}}));
  // The event carries everything gathered since the last one, 520 000 + 16 384 = 536 384, not the
  // bare step.
  EXPECT_EQ(throttled({520'000, 16'384}, 1'000'000), (Events{{536'384, 1'000'000}}));
  // 1 200 000 bytes in 16 KiB chunks: after 524 288 and after 1 048 576 bytes; the rest is never reported.
  std::vector<std::uint64_t> chunks(1'200'000 / 16'384, 16'384);
  chunks.push_back(1'200'000 % 16'384);
  // The 32nd and 64th chunks land exactly on a step (32 × 16 384 = 524 288). The 151 424 bytes
  // after them stay below the next one.
  EXPECT_EQ(throttled(chunks, 1'200'000), (Events{{524'288, 1'200'000}, {524'288, 1'200'000}}));
}

// Drives the updater through an install against a scripted client. A test first makes an offer
// available, then scripts the download, then runs the install and reads the emitted states and the
// log.
class Install : public UpdaterFixture {
 protected:
  // Available with an offer pending, as a check leaves it.
  void make_available(const std::string& version = "2.0.0") {
    updater.put_offer(offer(version));
    // Available is reached through the same transitions a check makes. A failed ASSERT here only
    // leaves this helper; the test itself goes on.
    ASSERT_TRUE(updater.transition(events::Check{}));
    ASSERT_TRUE(updater.transition(events::Found{version, "notes"}));
    // Delivers the states of the check now, so that a count taken afterwards marks the start of
    // the install's own.
    shell.run_until_idle();
  }
  void script_download(std::vector<std::uint64_t> chunks, std::optional<std::uint64_t> total,
                       std::expected<void, ClientError> result) {
    // All three fields change under one lock, so nobody holding the mutex sees the new chunks with
    // the old total or result.
    std::lock_guard lock(script->mutex);
    script->chunks = std::move(chunks);
    script->total = total;
    script->install_result = std::move(result);
  }
  std::vector<std::string> emitted_since(std::size_t start) const {
    auto all = emitted_states();
    // `start` must be an earlier size of this same list; a larger one would put the iterator past
    // the end.
    return {all.begin() + static_cast<std::ptrdiff_t>(start), all.end()};
  }
  void run_install() {
    updater.install();
    shell.run_until_idle();
  }
};

TEST_F(Install, PublishesThrottledProgressThenInstalled) {
  make_available();
  std::vector<std::uint64_t> chunks(1'200'000 / 16'384, 16'384);
  chunks.push_back(1'200'000 % 16'384);
  script_download(chunks, 1'200'000, {});
  const auto start = emitted_states().size();
  run_install();
  // Each throttled event adds its bytes to the state: 0, 524 288, then 1 048 576. The total is
  // null until the first event brings it, and verifying follows without a last step to 1 200 000.
  EXPECT_EQ(emitted_since(start),
            (std::vector<std::string>{
                R"({"phase":"downloading","version":"2.0.0","downloaded":0,"total":null})",
                R"({"phase":"downloading","version":"2.0.0","downloaded":524288,"total":1200000})",
                R"({"phase":"downloading","version":"2.0.0","downloaded":1048576,"total":1200000})",
                R"({"phase":"verifying","version":"2.0.0"})",
                R"({"phase":"installing","version":"2.0.0"})",
                R"({"phase":"installed","version":"2.0.0"})",
            }));
  EXPECT_EQ(log.records(), (std::vector<LogRecord>{{"update", "install", "bundle replaced, awaiting restart"}}));
  EXPECT_EQ(script->installed_versions, std::vector<std::string>{"2.0.0"});
  // The install took the offer, so it cannot be installed a second time.
  EXPECT_FALSE(updater.take_offer().has_value());
}

TEST_F(Install, SmallPackageWithoutTotalReportsNoProgress) {
  make_available();
  // Together 300 000 bytes, below the 524 288 step, so the state goes from zero straight to
  // verifying.
  script_download({100'000, 200'000}, std::nullopt, {});
  const auto start = emitted_states().size();
  run_install();
  EXPECT_EQ(emitted_since(start),
            (std::vector<std::string>{R"({"phase":"downloading","version":"2.0.0","downloaded":0,"total":null})",
                                      R"({"phase":"verifying","version":"2.0.0"})",
                                      R"({"phase":"installing","version":"2.0.0"})",
                                      R"({"phase":"installed","version":"2.0.0"})"}));
}

TEST_F(Install, FailureIsRecordedWithPrefixAndShownWithout) {
  const std::string reasons[] = {
      "`Download request failed with status: 404 Not Found`",
      "The signature verification failed",
      "error sending request for url (https://127.0.0.1/package-2.0.0.zip)",
  };
  for (const auto& reason : reasons) {
    make_available();
    script_download({600'000}, 600'000, testing::failure(reason));
    // The log keeps the records of earlier passes, so only those after this point belong to the
    // current reason.
    const auto start = log.records().size();
    run_install();
    EXPECT_EQ(records_from(start), (std::vector<LogRecord>{{"update", "install", "failed: " + reason}}));
    // The literal brings its own quotation marks and escapes, which is why the text around it has
    // none.
    EXPECT_EQ(state_json(), R"({"phase":"failed","reason":)" + json_string_literal(reason) + "}");
    // Leaves the failed state, so that the next pass can start a check again.
    ASSERT_TRUE(updater.transition(events::Dismiss{}));
  }
}

TEST_F(Install, AClientThatCannotBeBuiltFails) {
  make_available();
  script->make_error = "builder error";
  run_install();
  EXPECT_EQ(log.records(), (std::vector<LogRecord>{{"update", "install", "failed: builder error"}}));
  EXPECT_EQ(state_json(), R"({"phase":"failed","reason":"builder error"})");
}

TEST_F(Install, MissingOfferFailsWithoutARecord) {
  make_available();
  // Takes the offer away while the state stays Available, so the install starts and finds nothing
  // to install.
  ASSERT_TRUE(updater.take_offer().has_value());
  run_install();
  EXPECT_EQ(state_json(), R"({"phase":"failed","reason":"the update offer is gone; check again"})");
  EXPECT_TRUE(log.records().empty());
  EXPECT_TRUE(script->installed_versions.empty());
}

TEST_F(Install, SecondInstallIsRejectedWhileTheFirstDownloads) {
  make_available();
  // Holds the first download at the gate, which is why that install needs a thread of its own.
  script->during_download = [&] { gate.pass(); };
  auto first = start_on_thread([&] { updater.install(); });
  // Only once the download has entered the gate is the state sure to be Downloading when the
  // second install arrives.
  ASSERT_TRUE(gate.wait_entered());
  run_install();
  EXPECT_EQ(log.records(), (std::vector<LogRecord>{
                               {"update", "install",
                                R"(rejected: illegal transition: Downloading { version: "2.0.0", downloaded: 0, total: None } received Install)"}}));
  // Must come before the wait below, as the first install cannot finish while the gate is closed.
  gate.release();
  ASSERT_TRUE(first->wait());
  shell.run_until_idle();
  // A single entry shows that the rejected call installed nothing and did not disturb the first.
  EXPECT_EQ(script->installed_versions, std::vector<std::string>{"2.0.0"});
  EXPECT_EQ(state_json(), R"({"phase":"installed","version":"2.0.0"})");
}

TEST_F(Install, RunsFromTheCommandAsATask) {
  make_available();
  script_download({}, std::nullopt, testing::failure("invalid updater binary format"));
  // The reply is "null" although this install will fail; the failure shows only in the state, once
  // the task has run.
  EXPECT_EQ(handle_command(updater, {"update", "update_install"}), "null");
  EXPECT_EQ(phase_of(updater.snapshot()), UpdatePhase::Available);  // queued, not run on the caller's thread
  shell.run_until_idle();
  EXPECT_EQ(state_json(), R"({"phase":"failed","reason":"invalid updater binary format"})");
}

// Real hand-off folders in a scratch temporary folder, as installers leave them behind.
TEST(FinishedHandOffs, AStartRemovesThoseOfOlderVersionsOnly) {
  testing::TempDir temp;
  testing::LogCapture log;  // its file outside the temporary folder under test
  tsy::testing::ScopedEnv tmpdir(tsy::testing::kTempFolderVariable, path_text(temp.path()));
  // Declared after the scratch folder, so these owned folders are destroyed before it.
  std::vector<platform::OwnedTempDir> held;
  // A folder of `version` whose installer was started, or (`running`) whose download runs.
  auto hand_off = [&](const std::string& product, const std::string& version, bool running = false) {
    auto dir = platform::OwnedTempDir::make(hand_off_folder_prefix(product, version));
    EXPECT_TRUE(dir) << dir.error();
    const std::string name = path_text(dir->path().filename());
    tsy::testing::write_file(dir->path() / (product + "-" + version + "-installer.exe"), "MZ");
    if (running) {
      held.push_back(std::move(*dir));
    } else {
      // Ends the ownership, so the folder outlives `dir` as it does once an installer has been
      // started from it.
      dir->give_away();
    }
    return name;
  };
  const std::string older = hand_off("Tessaly", "0.9.0");
  // A pre-release orders before its release, so 1.0.0-rc.1 counts as older than 1.0.0.
  const std::string candidate = hand_off("Tessaly", "1.0.0-rc.1");
  // The running 0.9.0 has the same version as `older`; only its live owner in `held` sets it
  // apart. "Tessaly-Beta" also begins with "Tessaly-", so a match on the product name alone would
  // take it too.
  const std::vector<std::string> kept{
      hand_off("Tessaly", "1.0.0"),                 // its installer started this version
      hand_off("Tessaly", "1.1.0"),                 // an installer that may still run
      hand_off("Tessaly", "0.9.0", true),           // a download that runs
      hand_off("Tessaly", "not-a-version"),
      hand_off("Tessaly-Beta", "0.1.0"),            // another product's
  };

  remove_finished_hand_offs(log, "Tessaly", "1.0.0");

  auto records = log.records();
  // The folders may be found in any order. Sorted by text, 0.9.0 comes before 1.0.0-rc.1, which
  // fixes the expected order.
  std::ranges::sort(records, {}, &testing::LogRecord::result);
  EXPECT_EQ(records, (std::vector<testing::LogRecord>{{"update", "cleanup", "removed " + older},
                                                      {"update", "cleanup", "removed " + candidate}}));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(temp.path())) left.push_back(path_text(entry.path().filename()));
  std::ranges::sort(left);
  auto expected = kept;
  std::ranges::sort(expected);
  // Equality checks both ways: nothing kept was removed, and nothing removed is still there.
  EXPECT_EQ(left, expected);
}

}  // namespace
}  // namespace tsy::update
