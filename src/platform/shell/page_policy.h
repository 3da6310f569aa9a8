// How a window's page behaves, the same with every browser engine: which navigations stay in
// the window and which links go to the system's default handler, when asked-for scripts run,
// and when the page bridge answers. Each shell keeps one per window and consults it from its
// engine's events; all calls on the main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/page_bridge.h"
#include "platform/shell.h"

namespace tsy::platform {

// "scheme://host:port" of an http(s) URL, host in lower case, the port always written;
// empty for anything else.
std::string web_origin(std::string_view url);

// Whether a link to `url` may go to the system's default handler: anything but what would
// show local or in-page content there (about, blob, data, file, javascript, the program's
// own pages at `app_origin` and, where that origin has a scheme of the program's own
// rather than http or https, anything of that scheme), and nothing that does not parse.
bool opens_outside(std::string_view url, std::string_view app_origin);

// The page name ("update.html") a request for one of the program's pages asks for: a single
// path segment below `app_origin`; nullopt for anything else.
std::optional<std::string> page_name(std::string_view url, std::string_view app_origin);

// What the page bridge of a window may do.
struct BridgeRights {
  bool bridge = false;  // the window's own pages get the bridge
  // The only commands they may call; nullopt: every command.
  std::optional<std::vector<std::string>> allowed_commands;
};

class PagePolicy {
 public:
  PagePolicy(std::string app_origin, BridgeRights rights);

  // The shell loads `url` itself (one of the program's pages, or the backend's address):
  // scripts waiting for the page being left are dropped, and the window follows the web
  // origin of an http(s) URL from then on (none for the program's pages).
  void shell_loads(const std::string& url);

  enum class Decision { Load, Refuse, OpenOutside };
  // A navigation of the window to `url`. `by_page`: the page asked for it (a link, a form,
  // a script, a reload), rather than the shell; `user_gesture`: the user's own action. The
  // shell's own loads stay, and so does whatever keeps to the web origin the window
  // follows; the program's own pages never navigate away. A link that leaves goes to the
  // default handler, from a backend page and on the user's action only.
  Decision navigation(std::string_view url, bool by_page, bool user_gesture);
  // A new window the page asks for (target=_blank, window.open): never in the program.
  Decision new_window(std::string_view url, bool user_gesture) const;

  void load_started() { page_loaded_ = false; }
  // The page has loaded: the scripts asked for meanwhile, to run now, in order.
  std::vector<std::string> load_finished();
  // A script to run in the page: given back to run now, or kept until the page has loaded
  // (a page's functions exist only then).
  std::optional<std::string> run_or_keep(std::string script);

  // Whether bridge traffic flows for the page at `current_url`: the window has the bridge
  // and shows one of the program's own pages.
  bool bridge_open(std::string_view current_url) const;
  // The answer script for a message of the page at `current_url`, from the window
  // `label`: the version, or what `handler` answers for a command the window may call
  // ("null" for one it may not, or without a handler). nullopt: the bridge is closed. The
  // handler may close or navigate the window: the shell checks bridge_open() again before
  // it runs the answer.
  std::optional<std::string> answer(const bridge::Message& message, std::string_view current_url,
                                    const std::string& label, std::string_view version,
                                    const CommandHandler& handler) const;

  const std::string& app_origin() const { return app_origin_; }

 private:
  std::string app_origin_;
  BridgeRights rights_;
  bool page_loaded_ = false;
  std::vector<std::string> waiting_scripts_;
  // The web origin the window follows once the shell has sent it to an http(s) page (the
  // backend's); empty while it shows one of the program's pages.
  std::string origin_;
  // The URL of the load the shell asked for while the engine has not yet decided on it.
  std::optional<std::string> shell_load_;
};

}  // namespace tsy::platform
