/*
 * Builds the scripts that link a page with native code and checks what the page sends. The page
 * posts an id, kind and command as JSON; parse_message turns that into a Message, and
 * resolve_script carries the result back under the same id. Events go one way, through
 * emit_script. is_app_page compares a page's address with the program's origin.
 */
#include "platform/shell/page_bridge.h"

#include <nlohmann/json.hpp>

#include "util/text_form.h"
#include "util/url.h"

namespace tsy::platform::bridge {

// window.__TSY__ is the page's API. window.__TSY_IPC__ holds the two entry points the native
// side evaluates (resolve a call, deliver an event); both objects are frozen and cannot be
// replaced by the page.
namespace {

constexpr std::string_view kChannelMark = "@CHANNEL@";
// Each call is stored under its id, counted from 1, before it is posted, so even an immediate
// answer finds its promise. Resolving removes the entry, so a second answer for that id does
// nothing. emit loops over a copy of the handlers, since one may unsubscribe while it runs.
constexpr std::string_view kPageScript = R"JS((() => {
  if (window.__TSY__) return;
  const channel = @CHANNEL@;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  const call = (kind, command) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    try {
      channel.postMessage(JSON.stringify({ id, kind, command }));
    } catch (error) {
      pending.delete(id);
      reject(error);
    }
  });
  const ipc = Object.freeze({
    resolve(id, json) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      try {
        call.resolve(JSON.parse(json));
      } catch (error) {
        call.reject(error);
      }
    },
    emit(event, json) {
      const payload = JSON.parse(json);
      for (const handler of [...(listeners.get(event) || [])]) {
        try {
          handler({ event, payload });
        } catch (error) {
          console.error(error);
        }
      }
    },
  });
  const api = Object.freeze({
    invoke: (command) => call('invoke', String(command)),
    getVersion: () => call('version', ''),
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return Promise.resolve(() => listeners.get(name).delete(handler));
    },
  });
  Object.defineProperty(window, '__TSY_IPC__', { value: ipc });
  Object.defineProperty(window, '__TSY__', { value: api, enumerable: true });
})();
)JS";

}  // namespace

std::string page_script(std::string_view channel) {
  std::string script(kPageScript);
  // The channel goes in unquoted, so it must be a JavaScript expression.
  script.replace(script.find(kChannelMark), kChannelMark.size(), channel);
  return script;
}

std::optional<Message> parse_message(std::string_view text) {
  auto json = nlohmann::json::parse(text, nullptr, false);
  // With exceptions off, malformed text parses to a discarded value, which also fails this test.
  if (!json.is_object()) return std::nullopt;
  auto id = json.find("id");
  auto kind = json.find("kind");
  auto command = json.find("command");
  // An id of -1 or 1.5 is not an unsigned number and is refused.
  if (id == json.end() || !id->is_number_unsigned() || kind == json.end() || !kind->is_string() ||
      command == json.end() || !command->is_string()) {
    return std::nullopt;
  }
  Message message{.id = id->get<std::uint64_t>(), .kind = Message::Kind::Invoke, .command = command->get<std::string>()};
  if (*kind == "version") {
    message.kind = Message::Kind::Version;
  } else if (*kind != "invoke") {
    return std::nullopt;
  }
  return message;
}

std::string resolve_script(std::uint64_t id, std::string_view result_json) {
  // The result travels as a quoted string that the page parses again: {"a":1} is sent as
  // "{\"a\":1}". Without the bridge object the script does nothing.
  return "window.__TSY_IPC__ && window.__TSY_IPC__.resolve(" + std::to_string(id) + ", " +
         json_string_literal(result_json) + ");";
}

std::string emit_script(std::string_view event, std::string_view payload_json) {
  return "window.__TSY_IPC__ && window.__TSY_IPC__.emit(" + json_string_literal(event) + ", " +
         json_string_literal(payload_json) + ");";
}

bool is_app_page(std::string_view uri, std::string_view app_origin) {
  const auto parsed = Url::parse(uri);
  const auto origin = Url::parse(app_origin);
  // An empty host is refused even if both sides have one, and so is a page address with a port,
  // user name or password.
  return parsed && origin && parsed->scheme() == origin->scheme() && parsed->hostname() == origin->hostname() &&
         !parsed->hostname().empty() && parsed->port().empty() && parsed->username().empty() &&
         parsed->password().empty();
}

}  // namespace tsy::platform::bridge
