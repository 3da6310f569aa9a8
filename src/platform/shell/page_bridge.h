// The page bridge: the script the shells put into the pages of bridge windows, the messages
// it sends, and the scripts that answer them. The same for every browser engine; each shell
// carries the messages over its engine's own channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tsy::platform::bridge {

// Name of the script message channel the page script posts to, where the engine names them.
inline constexpr const char* kChannel = "tsy";

// Defines window.__TSY__ (invoke, getVersion, listen), to be run at document start.
// `channel` is the expression for the engine's object whose postMessage(text) reaches the
// shell ("window.webkit.messageHandlers.tsy", "window.chrome.webview").
std::string page_script(std::string_view channel);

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

// Whether `uri` is a page of the program's own origin `app_origin` ("scheme://host", the
// default port, no user name).
bool is_app_page(std::string_view uri, std::string_view app_origin);

}  // namespace tsy::platform::bridge
