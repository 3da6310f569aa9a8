/*
 * Moves an update from one state to the next and writes states and events as text. apply_event
 * looks up the pair of state and event in kTable; a filled cell lets build make the new state from
 * the old one and the event's data, and an empty cell gives a refusal text made from both debug
 * forms. Nothing is stored here: the caller keeps the current state and replaces it with the
 * result. The table is indexed by variant position, so the order of the alternatives in
 * UpdateState and UpdateEvent is part of its meaning.
 */
#include "update/update_state.h"

#include <array>

#include "util/overloaded.h"
#include "util/text_form.h"

namespace tsy::update {
namespace {

using P = UpdatePhase;
// An empty optional, so a cell holding it tests false in apply_event.
constexpr std::optional<UpdatePhase> x;  // refused
// Taken from the variant, so the table widens with it. An event added at the end without new cells
// leaves empty optionals in its column, and each state then refuses it.
constexpr std::size_t kEventCount = std::variant_size_v<UpdateEvent>;

// The whole state machine: the phase each (current phase, event) pair leads to, or refused.
// Columns in the order of UpdateEvent: Check, Found, NotFound, Install, Progress, Verify,
// Unpack, HandOver, Done, Failed, Dismiss, Cancel, Stopped. A cancel is accepted up to the
// hand-off; once accepted, no later step is, so the two never both happen.
constexpr std::array<std::array<std::optional<UpdatePhase>, kEventCount>, std::variant_size_v<UpdateState>>
    kTable{{
        /* Idle        */ {P::Checking, x, x, x, x, x, x, x, x, x, P::Idle, x, x},
        /* Checking    */ {x, P::Available, P::UpToDate, x, x, x, x, x, x, P::Failed, P::Idle, x, x},
        /* UpToDate    */ {P::Checking, x, x, x, x, x, x, x, x, x, P::Idle, x, x},
        /* Available   */ {P::Checking, x, x, P::Downloading, x, x, x, x, x, x, P::Idle, x, x},
        /* Downloading */ {x, x, x, x, P::Downloading, P::Verifying, x, x, x, P::Failed, x, P::Cancelling, P::Idle},
        /* Verifying   */ {x, x, x, x, x, x, P::Unpacking, P::Installing, x, P::Failed, x, P::Cancelling, P::Idle},
        /* Unpacking   */ {x, x, x, x, x, x, x, P::Installing, x, P::Failed, x, P::Cancelling, P::Idle},
        /* Installing  */ {x, x, x, x, x, x, x, x, P::Installed, P::Failed, x, x, x},
        /* Cancelling  */ {x, x, x, x, x, x, x, x, x, P::Failed, x, x, P::Idle},
        /* Installed   */ {x, x, x, x, x, x, x, x, x, x, P::Idle, x, x},
        /* Failed      */ {P::Checking, x, x, x, x, x, x, x, x, x, P::Idle, x, x},
    }};

// The version of the install the current state belongs to (Downloading and the steps after it).
std::string install_version(const UpdateState& state) {
  // States without an overload of their own fall to the generic lambda and give an empty string. A
  // new install step that carries a version needs its own line here, or the version is lost
  // without a compile error. Available takes the generic path too; build reads its version
  // directly.
  return std::visit(
      Overloaded{
          [](const states::Downloading& s) { return s.version; },
          [](const states::Verifying& s) { return s.version; },
          [](const states::Unpacking& s) { return s.version; },
          [](const states::Installing& s) { return s.version; },
          [](const states::Cancelling& s) { return s.version; },
          [](const auto&) { return std::string(); },
      },
      state);
}

// Fills the new state's fields. Only called for pairs the table accepts, so the current
// state's alternative is the one the table row guarantees.
UpdateState build(const UpdateState& current, const UpdateEvent& event) {
  // There is no generic lambda here, so an event type added to the variant doesn't compile until
  // it is handled. Each lambda has to return the alternative that the event's table cells name.
  return std::visit(
      Overloaded{
          [](const events::Check&) -> UpdateState { return states::Checking{}; },
          [](const events::Found& e) -> UpdateState { return states::Available{e.version, e.notes}; },
          [](const events::NotFound&) -> UpdateState { return states::UpToDate{}; },
          [&](const events::Install&) -> UpdateState {
            // Only the Available row accepts Install, so this std::get can't throw. The count
            // starts at 0 and the total stays unknown until a Progress brings one.
            return states::Downloading{std::get<states::Available>(current).version, 0, std::nullopt};
          },
          [&](const events::Progress& e) -> UpdateState {
            // Chunks add up while the total is replaced: 1000 bytes downloaded and a chunk of 500
            // give 1500. A Progress without a total clears one that an earlier Progress had set.
            const auto& d = std::get<states::Downloading>(current);
            return states::Downloading{d.version, d.downloaded + e.chunk, e.total};
          },
          [&](const events::Verify&) -> UpdateState { return states::Verifying{install_version(current)}; },
          [&](const events::Unpack&) -> UpdateState { return states::Unpacking{install_version(current)}; },
          [&](const events::HandOver&) -> UpdateState { return states::Installing{install_version(current)}; },
          [&](const events::Done&) -> UpdateState { return states::Installed{install_version(current)}; },
          [](const events::Failed& e) -> UpdateState { return states::Failed{e.reason}; },
          [](const events::Dismiss&) -> UpdateState { return states::Idle{}; },
          [&](const events::Cancel&) -> UpdateState { return states::Cancelling{install_version(current)}; },
          [](const events::Stopped&) -> UpdateState { return states::Idle{}; },
      },
      event);
}

std::string json_optional(std::optional<std::uint64_t> value) {
  return value ? std::to_string(*value) : "null";
}

}  // namespace

// The cast is right only while enumerators and alternatives stand in the same order: index 4 is
// Downloading in both. A state inserted in one list has to go to the same place in the other, and
// needs a table row there too.
UpdatePhase phase_of(const UpdateState& state) { return static_cast<UpdatePhase>(state.index()); }

std::expected<UpdateState, std::string> apply_event(const UpdateState& state, const UpdateEvent& event) {
  // Only whether the cell is filled matters here; the phase in it is not compared with what build
  // returns, so the two have to be kept in step by hand. For example, Idle (row 0) with Found
  // (column 1) is empty and refused, while Downloading (row 4) with Progress (column 4) is filled
  // and goes on to build. `state` itself is left as it was in both cases.
  if (!kTable[state.index()][event.index()]) {
    return std::unexpected(illegal_transition(debug_form(state), debug_form(event)));
  }
  return build(state, event);
}

// Version, notes and reason go through json_string_literal, which supplies the quotes as well, so
// the pieces around them have none. A download of "1.4.0" at 1500 bytes with no total becomes
// {"phase":"downloading","version":"1.4.0","downloaded":1500,"total":null}.
std::string to_json(const UpdateState& state) {
  auto text = [](const std::string& value) { return json_string_literal(value); };
  return std::visit(
      Overloaded{
          [](const states::Idle&) -> std::string { return R"({"phase":"idle"})"; },
          [](const states::Checking&) -> std::string { return R"({"phase":"checking"})"; },
          [](const states::UpToDate&) -> std::string { return R"({"phase":"upToDate"})"; },
          [&](const states::Available& s) {
            // The notes key is written even when the notes are empty, so a reader of this phase
            // can count on finding it.
            return R"({"phase":"available","version":)" + text(s.version) + R"(,"notes":)" + text(s.notes) + "}";
          },
          [&](const states::Downloading& s) {
            return R"({"phase":"downloading","version":)" + text(s.version) +
                   R"(,"downloaded":)" + std::to_string(s.downloaded) + R"(,"total":)" + json_optional(s.total) +
                   "}";
          },
          [&](const states::Verifying& s) { return R"({"phase":"verifying","version":)" + text(s.version) + "}"; },
          [&](const states::Unpacking& s) { return R"({"phase":"unpacking","version":)" + text(s.version) + "}"; },
          [&](const states::Installing& s) { return R"({"phase":"installing","version":)" + text(s.version) + "}"; },
          [&](const states::Cancelling& s) { return R"({"phase":"cancelling","version":)" + text(s.version) + "}"; },
          [&](const states::Installed& s) { return R"({"phase":"installed","version":)" + text(s.version) + "}"; },
          [&](const states::Failed& s) { return R"({"phase":"failed","reason":)" + text(s.reason) + "}"; },
      },
      state);
}

// Gives the first half of a refusal text. An Available state prints its notes in full, so a
// refusal in that state can be long, and it reaches the event log where the caller records the
// error.
std::string debug_form(const UpdateState& state) {
  return std::visit(
      Overloaded{
          [](const states::Idle&) { return debug_variant("Idle"); },
          [](const states::Checking&) { return debug_variant("Checking"); },
          [](const states::UpToDate&) { return debug_variant("UpToDate"); },
          [](const states::Available& s) {
            return debug_variant("Available", {{"version", debug_quote(s.version)}, {"notes", debug_quote(s.notes)}});
          },
          [](const states::Downloading& s) {
            return debug_variant("Downloading", {{"version", debug_quote(s.version)},
                                                 {"downloaded", std::to_string(s.downloaded)},
                                                 {"total", debug_optional(s.total)}});
          },
          [](const states::Verifying& s) { return debug_variant("Verifying", {{"version", debug_quote(s.version)}}); },
          [](const states::Unpacking& s) { return debug_variant("Unpacking", {{"version", debug_quote(s.version)}}); },
          [](const states::Installing& s) { return debug_variant("Installing", {{"version", debug_quote(s.version)}}); },
          [](const states::Cancelling& s) { return debug_variant("Cancelling", {{"version", debug_quote(s.version)}}); },
          [](const states::Installed& s) { return debug_variant("Installed", {{"version", debug_quote(s.version)}}); },
          [](const states::Failed& s) { return debug_variant("Failed", {{"reason", debug_quote(s.reason)}}); },
      },
      state);
}

// Gives the second half of a refusal text, with the event's own data: a chunk of 500 without a
// total reads Progress { chunk: 500, total: None }. As in build, an event without a lambda here
// doesn't compile.
std::string debug_form(const UpdateEvent& event) {
  return std::visit(
      Overloaded{
          [](const events::Check&) { return debug_variant("Check"); },
          [](const events::Found& e) {
            return debug_variant("Found", {{"version", debug_quote(e.version)}, {"notes", debug_quote(e.notes)}});
          },
          [](const events::NotFound&) { return debug_variant("NotFound"); },
          [](const events::Install&) { return debug_variant("Install"); },
          [](const events::Progress& e) {
            return debug_variant("Progress", {{"chunk", std::to_string(e.chunk)}, {"total", debug_optional(e.total)}});
          },
          [](const events::Verify&) { return debug_variant("Verify"); },
          [](const events::Unpack&) { return debug_variant("Unpack"); },
          [](const events::HandOver&) { return debug_variant("HandOver"); },
          [](const events::Done&) { return debug_variant("Done"); },
          [](const events::Failed& e) { return debug_variant("Failed", {{"reason", debug_quote(e.reason)}}); },
          [](const events::Dismiss&) { return debug_variant("Dismiss"); },
          [](const events::Cancel&) { return debug_variant("Cancel"); },
          [](const events::Stopped&) { return debug_variant("Stopped"); },
      },
      event);
}

}  // namespace tsy::update
