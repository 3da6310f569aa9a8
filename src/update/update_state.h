// The update state machine: states, events, the transition table and the two text forms of a
// state (the JSON the update page draws from, the debug form used in refusal texts).
// Pure values and functions; callable from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

namespace tsy::update {

namespace states {
struct Idle {};
struct Checking {};
struct UpToDate {};
struct Available {
  std::string version;
  std::string notes;
};
struct Downloading {
  std::string version;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
};
// The steps after the download, each with the version being installed.
struct Verifying {  // the package's signature is being checked
  std::string version;
};
struct Unpacking {  // the package is being unpacked
  std::string version;
};
struct Installing {  // the hand-off: from here on it cannot be undone or cancelled
  std::string version;
};
struct Cancelling {  // a cancel was accepted; the install task is stopping
  std::string version;
};
struct Installed {
  std::string version;
};
struct Failed {
  std::string reason;
};
}  // namespace states

// The alternatives are in the order of UpdatePhase.
using UpdateState =
    std::variant<states::Idle, states::Checking, states::UpToDate, states::Available, states::Downloading,
                 states::Verifying, states::Unpacking, states::Installing, states::Cancelling, states::Installed,
                 states::Failed>;
enum class UpdatePhase {
  Idle,
  Checking,
  UpToDate,
  Available,
  Downloading,
  Verifying,
  Unpacking,
  Installing,
  Cancelling,
  Installed,
  Failed
};

namespace events {
struct Check {};
struct Found {
  std::string version;
  std::string notes;  // empty when the release has none
};
struct NotFound {};
struct Install {};
struct Progress {
  std::uint64_t chunk = 0;  // bytes since the previous Progress
  std::optional<std::uint64_t> total;
};
struct Verify {};    // the body is complete: the signature check starts
struct Unpack {};    // the signature holds: unpacking starts
struct HandOver {};  // the hand-off starts, past which nothing can be undone
struct Done {};
struct Failed {
  std::string reason;
};
struct Dismiss {};
struct Cancel {};   // the user asked to stop the install
struct Stopped {};  // the install ended with nothing installed: cancelled, or the program ends
}  // namespace events

using UpdateEvent =
    std::variant<events::Check, events::Found, events::NotFound, events::Install, events::Progress, events::Verify,
                 events::Unpack, events::HandOver, events::Done, events::Failed, events::Dismiss, events::Cancel,
                 events::Stopped>;

UpdatePhase phase_of(const UpdateState& state);

// Applies `event` to `state` by the transition table: the new state, or the refusal text
// "illegal transition: {state} received {event}".
std::expected<UpdateState, std::string> apply_event(const UpdateState& state, const UpdateEvent& event);

// Compact JSON: "phase" first, then the variant's fields; an absent total is null.
std::string to_json(const UpdateState& state);

// Debug forms used in refusal texts, e.g. Downloading { version: "1.4.0", downloaded: 0, total: None }.
std::string debug_form(const UpdateState& state);
std::string debug_form(const UpdateEvent& event);

}  // namespace tsy::update
