// WinHTTP's per-user proxy settings (those of the Internet Options): an automatic
// configuration script or auto-detection (WPAD) resolved for the URL, else the fixed proxy
// with its bypass list, as browsers on Windows read them.
#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/windows_text.h"
#include "update/client/system_proxy.h"
#include "util/c_handle.h"
#include "util/stoppable_wait.h"
#include "util/url.h"

namespace tsy::update {
namespace {

using Session = CHandle<void, WinHttpCloseHandle>;

// The settings, their texts owned (WinHTTP allocates them with GlobalAlloc).
struct UserSettings {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  UserSettings() = default;
  UserSettings(const UserSettings&) = delete;
  UserSettings& operator=(const UserSettings&) = delete;
  ~UserSettings() {
    for (wchar_t* text : {config.lpszAutoConfigUrl, config.lpszProxy, config.lpszProxyBypass}) {
      if (text != nullptr) ::GlobalFree(text);
    }
  }
};

std::string text(const wchar_t* wide) { return wide != nullptr ? platform::narrow(wide) : std::string(); }

// What the script or auto-detection chooses; nullopt when neither answers.
std::optional<std::string> automatic_proxy(const Url& url, const WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& config,
                                           std::chrono::milliseconds bound) {
  const Session session(
      ::WinHttpOpen(L"tsy-updater", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return std::nullopt;
  // Bounds the script's download.
  const int wait = static_cast<int>(bound.count());
  ::WinHttpSetTimeouts(session.get(), wait, wait, wait, wait);
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (config.fAutoDetect) {
    options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (config.lpszAutoConfigUrl != nullptr) {
    options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = config.lpszAutoConfigUrl;
  }
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  const std::wstring target = platform::widen(url.href());
  if (!::WinHttpGetProxyForUrl(session.get(), target.c_str(), &options, &info)) return std::nullopt;
  const std::string proxies = text(info.lpszProxy), bypass = text(info.lpszProxyBypass);
  if (info.lpszProxy != nullptr) ::GlobalFree(info.lpszProxy);
  if (info.lpszProxyBypass != nullptr) ::GlobalFree(info.lpszProxyBypass);
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) return "";
  return listed_proxy(url.scheme(), url.hostname(), proxies, bypass).value_or("");
}

struct Answer {
  std::atomic<bool> done = false;
  std::optional<std::string> proxy;  // written before `done`
};

// The automatic lookup on a thread of its own: WinHTTP bounds neither auto-detection nor
// the script's run. A lookup that overruns is left to end alone, with its own state.
std::optional<std::string> bounded_automatic_proxy(const Url& url, const UserSettings& settings,
                                                   std::chrono::milliseconds bound, const std::stop_token& stop) {
  const auto answer = std::make_shared<Answer>();
  // The thread gets copies: it may outlive the settings.
  std::thread worker([answer, url, bound, auto_detect = settings.config.fAutoDetect,
                      script = std::wstring(settings.config.lpszAutoConfigUrl ? settings.config.lpszAutoConfigUrl : L"")] {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    config.fAutoDetect = auto_detect;
    config.lpszAutoConfigUrl = script.empty() ? nullptr : const_cast<wchar_t*>(script.c_str());
    answer->proxy = automatic_proxy(url, config, bound);
    answer->done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!answer->done && !stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!answer->done) {
    worker.detach();
    return std::nullopt;
  }
  worker.join();
  return answer->proxy;
}

}  // namespace

std::optional<std::string> system_proxy(const std::string& url, std::chrono::milliseconds bound,
                                        std::stop_token stop) {
  const auto parsed = Url::parse(url);
  UserSettings settings;
  if (!parsed || !::WinHttpGetIEProxyConfigForCurrentUser(&settings.config)) return std::nullopt;
  const auto& config = settings.config;
  if (config.fAutoDetect || config.lpszAutoConfigUrl != nullptr) {
    if (auto chosen = bounded_automatic_proxy(*parsed, settings, bound, stop)) return chosen;
  }
  if (config.lpszProxy == nullptr) return "";
  return listed_proxy(parsed->scheme(), parsed->hostname(), text(config.lpszProxy), text(config.lpszProxyBypass))
      .value_or("");
}

}  // namespace tsy::update
