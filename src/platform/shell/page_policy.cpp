/*
 * Judges, for one window, whether a navigation loads, is refused or goes to the system, when
 * scripts run, and whether a bridge message is answered. A load by the shell sets the followed
 * origin and drops the waiting scripts; later navigations are measured against that origin. Bridge
 * answers depend instead on the window's rights and the address the caller passes in.
 */
#include "platform/shell/page_policy.h"

#include <algorithm>
#include <array>
#include <utility>

#include "util/text_form.h"
#include "util/url.h"

namespace tsy::platform {

std::string web_origin(std::string_view url) {
  const auto parsed = Url::parse(url);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") || parsed->hostname().empty()) return {};
  std::string port = parsed->port();
  if (port.empty()) port = parsed->scheme() == "http" ? "80" : "443";
  return parsed->scheme() + "://" + parsed->hostname() + ":" + port;
}

bool opens_outside(std::string_view url, std::string_view app_origin) {
  static constexpr std::array<std::string_view, 5> kInside{"about", "blob", "data", "file", "javascript"};
  const auto parsed = Url::parse(url);
  if (!parsed || bridge::is_app_page(url, app_origin)) return false;
  const std::string& scheme = parsed->scheme();
  const auto origin = Url::parse(app_origin);
  const bool own_scheme = origin && origin->scheme() == scheme && scheme != "http" && scheme != "https";
  return !own_scheme && std::ranges::find(kInside, scheme) == kInside.end();
}

std::optional<std::string> page_name(std::string_view url, std::string_view app_origin) {
  if (!bridge::is_app_page(url, app_origin)) return std::nullopt;
  const std::string path = Url::parse(url)->pathname();
  // "/update.html" gives "update.html"; "/" and "/a/b" give nullopt.
  if (path.size() < 2 || path.front() != '/' || path.find('/', 1) != std::string::npos) return std::nullopt;
  return path.substr(1);
}

PagePolicy::PagePolicy(std::string app_origin, BridgeRights rights)
    : app_origin_(std::move(app_origin)), rights_(std::move(rights)) {}

void PagePolicy::shell_loads(const std::string& url) {
  waiting_scripts_.clear();
  page_loaded_ = false;
  // An empty origin makes navigation() refuse whatever is not the shell's own load, and
  // new_window() refuse every link.
  origin_ = bridge::is_app_page(url, app_origin_) ? std::string() : web_origin(url);
  shell_load_ = url;
}

PagePolicy::Decision PagePolicy::navigation(std::string_view url, bool by_page, bool user_gesture) {
  const bool same_place = origin_.empty() ? bridge::is_app_page(url, app_origin_) : web_origin(url) == origin_;
  // An engine may write the shell's URL in its normal form: a backend's origin is enough.
  if (shell_load_ && !by_page && (*shell_load_ == url || (same_place && !origin_.empty()))) {
    // The pass is used up by its first match: a second navigation to the same program page is
    // refused, while a backend page still passes by its origin below.
    shell_load_.reset();
    return Decision::Load;
  }
  if (!origin_.empty() && (same_place || (!by_page && (url == "about:blank" || url == "about:srcdoc")))) {
    return Decision::Load;  // frames of a backend page start empty
  }
  return new_window(url, user_gesture);
}

PagePolicy::Decision PagePolicy::new_window(std::string_view url, bool user_gesture) const {
  const bool leaves = !origin_.empty() && user_gesture && opens_outside(url, app_origin_);
  return leaves ? Decision::OpenOutside : Decision::Refuse;
}

std::vector<std::string> PagePolicy::load_finished() {
  page_loaded_ = true;
  // The exchange leaves the list empty, so each script is handed out once.
  return std::exchange(waiting_scripts_, {});
}

std::optional<std::string> PagePolicy::run_or_keep(std::string script) {
  if (page_loaded_) return script;
  waiting_scripts_.push_back(std::move(script));
  return std::nullopt;
}

bool PagePolicy::bridge_open(std::string_view current_url) const {
  return rights_.bridge && bridge::is_app_page(current_url, app_origin_);
}

std::optional<std::string> PagePolicy::answer(const bridge::Message& message, std::string_view current_url,
                                              const std::string& label, std::string_view version,
                                              const CommandHandler& handler) const {
  if (!bridge_open(current_url)) return std::nullopt;
  std::string result;
  if (message.kind == bridge::Message::Kind::Version) {
    result = json_string_literal(version);
  } else {
    const auto& allowed = rights_.allowed_commands;
    // No list allows every command; an empty list allows none.
    const bool allows = !allowed || std::ranges::find(*allowed, message.command) != allowed->end();
    result = allows && handler ? handler(CommandCall{label, message.command}) : "null";
  }
  // Only the message and the result are used from here on, since the handler may have destroyed
  // the window that owns this policy.
  return bridge::resolve_script(message.id, result);
}

}  // namespace tsy::platform
