/*
 * Keeps one random number per installation in a small JSON file and replaces it when it can't be
 * read back. load_rollout_number returns early only for a file that parses; the other outcomes
 * fall through to one shared draw-and-save step.
 */
#include "update/rollout.h"

#include <nlohmann/json.hpp>
#include <random>

#include "platform/files.h"
#include "update/prefs.h"

namespace tsy::update {
namespace {

// The writer produces about 20 bytes; anything much longer is damaged.
constexpr std::size_t kMaxRolloutBytes = 4096;

}  // namespace

std::filesystem::path rollout_path(const std::filesystem::path& prefs_path) {
  // Without this test an empty path would give the relative path "rollout.json", a file in the
  // current folder.
  if (prefs_path.empty()) return {};
  return prefs_path.parent_path() / "rollout.json";
}

std::string format_rollout(int number) { return "{\"number\":" + std::to_string(number) + "}"; }

std::expected<int, std::string> parse_rollout(std::string_view text) {
  // The `false` turns exceptions off: a syntax error yields a discarded value instead of a throw.
  const auto document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) return std::unexpected(std::string("not JSON"));
  // A non-object and a missing key both end up as end(), which is tested before `number` is
  // dereferenced. -1 and 3.0 are not unsigned integers and fail; 9999 passes and 10000 fails. The
  // range is checked on 64 bits, so the cast to int below loses nothing.
  const auto number = document.is_object() ? document.find("number") : document.end();
  if (number == document.end() || !number->is_number_unsigned() ||
      number->get<std::uint64_t>() >= static_cast<std::uint64_t>(kRolloutNumbers)) {
    return std::unexpected("expected {\"number\": an integer from 0 to " + std::to_string(kRolloutNumbers - 1) + "}");
  }
  return static_cast<int>(number->get<std::uint64_t>());
}

int draw_rollout_number() {
  std::random_device source;
  return std::uniform_int_distribution<int>(0, kRolloutNumbers - 1)(source);
}

int load_rollout_number(EventLog& log, const std::filesystem::path& path) {
  if (!path.empty()) {
    auto read = platform::read_regular_file(path, kMaxRolloutBytes);
    if (read && read->size() > kMaxRolloutBytes) {
      log.record("update", "load-rollout",
                 "corrupt, drawing a new number: file larger than " + std::to_string(kMaxRolloutBytes) + " bytes");
    } else if (read) {
      auto number = parse_rollout(*read);
      if (number) return *number;
      log.record("update", "load-rollout", "corrupt, drawing a new number: " + number.error());
    } else if (!read.error().missing) {
      log.record("update", "load-rollout", "unreadable, drawing a new number: " + read.error().text);
    }
  }
  const int number = draw_rollout_number();
  // When the save fails, as it does for an empty path, the number lasts for this call only and the
  // next call draws another.
  auto saved = replace_data_file(path, format_rollout(number), platform::FileAccess::owner_only);
  log.record("update", "save-rollout", saved ? "ok" : "failed: " + saved.error());
  return number;
}

}  // namespace tsy::update
