/*
 * Carries calls and events between a page and the native side as JSON text. The page script
 * numbers each call, keeps its promise in a map and posts id, kind and command, which
 * parse_message checks and turns into a Message. The answer goes back as a script from
 * resolve_script that settles the promise with the same id, while emit_script builds one that runs
 * the listeners of an event. is_app_page tells whether a URI belongs to the program's own origin.
 */
#include "platform/gtk/bridge.h"

#include <glib.h>

#include <nlohmann/json.hpp>

#include "util/c_handle.h"
#include "util/text_form.h"

namespace tsy::platform::bridge {

// window.__TSY__ is the page's API. window.__TSY_IPC__ holds the two entry points the native
// side evaluates (resolve a call, deliver an event); both objects are frozen and cannot be
// replaced by the page.
const char* const kPageScript = R"JS((() => {
  if (window.__TSY__) return;
  const channel = window.webkit.messageHandlers.tsy;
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

std::optional<Message> parse_message(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value, which is no object and so
  // ends at the next check.
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  auto id = json.find("id");
  auto kind = json.find("kind");
  auto command = json.find("command");
  // The types are checked first because get would throw on a wrong one, or convert a number such
  // as -1 or 1.5 to another id. A version call must carry a command as well; the page script sends
  // an empty one.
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

// The result travels as a string, since the page's resolve runs JSON.parse on it. The leading test
// makes the script do nothing in a page without the bridge, and an id that is no longer pending is
// ignored there.
std::string resolve_script(std::uint64_t id, std::string_view result_json) {
  return "window.__TSY_IPC__ && window.__TSY_IPC__.resolve(" + std::to_string(id) + ", " +
         json_string_literal(result_json) + ");";
}

std::string emit_script(std::string_view event, std::string_view payload_json) {
  return "window.__TSY_IPC__ && window.__TSY_IPC__.emit(" + json_string_literal(event) + ", " +
         json_string_literal(payload_json) + ");";
}

bool is_app_page(std::string_view uri) {
  // g_uri_parse needs a terminated string, which a view does not promise.
  std::string text(uri);
  CHandle<GUri, g_uri_unref> parsed(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
  if (!parsed) return false;
  const char* scheme = g_uri_get_scheme(parsed.get());
  const char* host = g_uri_get_host(parsed.get());
  return scheme && host && std::string_view(scheme) == "tsy" && std::string_view(host) == "localhost" &&
         g_uri_get_userinfo(parsed.get()) == nullptr && g_uri_get_port(parsed.get()) == -1;
}

}  // namespace tsy::platform::bridge
