// The page-side bridge: the script injected into bridge windows and the messages it sends.
// Platform-internal; no GTK types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tsy::platform::bridge {

// Name of the script message channel the page script posts to.
inline constexpr const char* kChannel = "tsy";
// The origin the program's own pages are served from.
inline constexpr std::string_view kAppOrigin = "tsy://localhost";

// Defines window.__TSY__ (invoke, getVersion, listen); injected at document start.
extern const char* const kPageScript;

struct Message {
  enum class Kind { Invoke, Version };
  std::uint64_t id = 0;
  Kind kind = Kind::Invoke;
  std::string command;  // Invoke only
};

// Reads a message posted by the page script; nullopt for anything else.
std::optional<Message> parse_message(std::string_view text);

// Script resolving the page's pending call `id` with `result_json` (JSON text).
std::string resolve_script(std::uint64_t id, std::string_view result_json);
// Script delivering `event` with `payload_json` (JSON text) to the page's listeners.
std::string emit_script(std::string_view event, std::string_view payload_json);

// Whether `uri` is a page of the program's own origin.
bool is_app_page(std::string_view uri);

}  // namespace tsy::platform::bridge
