/*
 * Creates the WebView2 environment synchronously for its caller out of an engine that answers
 * through messages. make_environment checks for a runtime first, then calls create in a loop;
 * create starts one attempt and pumps until the handler has filled the shared Answer or the bound
 * has passed. Only ERROR_INVALID_STATE leads to another attempt; a missing runtime, a timeout or
 * another failure ends at once with an error text.
 */
#include "platform/win32/webview_environment.h"

#include <memory>

#include "platform/windows_text.h"
#include "util/path_text.h"

namespace tsy::platform::win32 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kRetryBound = 15s;
constexpr auto kRetryPause = 250ms;
constexpr auto kAnswerBound = 30s;

constexpr const char* kRuntimeDownloadPage = "https://developer.microsoft.com/microsoft-edge/webview2/";

void show_missing_runtime(const std::string& product_name) {
  const std::string text =
      product_name +
      " shows its windows with the Microsoft Edge WebView2 Runtime, which is not installed "
      "on this computer.\n\nInstall the Evergreen WebView2 Runtime from Microsoft's download "
      "page, then start " +
      product_name + " again:\n\n" + kRuntimeDownloadPage;
  ::MessageBoxW(nullptr, widen(text).c_str(), widen(product_name).c_str(),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

struct Answer {
  bool given = false;
  HRESULT result = E_FAIL;
  ComPtr<ICoreWebView2Environment> environment;
};

// One creation, waited for within its bound.
Answer create(const WebViewEngine& engine, const std::filesystem::path& folder, const PumpUntil& pump) {
  // Shared with the handler, because the engine may still answer after create has given up; a
  // local would then be gone.
  auto answer = std::make_shared<Answer>();
  auto done = callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      [answer](HRESULT result, ICoreWebView2Environment* environment) {
        answer->given = true;
        // Success without an environment becomes E_POINTER, so that a succeeded Answer has one to
        // return.
        answer->result = SUCCEEDED(result) && !environment ? E_POINTER : result;
        answer->environment = environment;
        return S_OK;
      });
  const HRESULT started = engine.create_environment(folder.native(), done.Get());
  // A start that failed brings no answer to wait for, so its code is returned without pumping.
  if (FAILED(started)) return {.given = true, .result = started, .environment = nullptr};
  pump([&] { return answer->given; }, kAnswerBound);
  if (!answer->given)
    return {.given = true, .result = HRESULT_FROM_WIN32(ERROR_TIMEOUT), .environment = nullptr};
  return *answer;
}

}  // namespace

std::expected<ComPtr<ICoreWebView2Environment>, std::string> make_environment(
    const WebViewEngine& engine, const std::filesystem::path& folder, const std::string& product_name,
    const PumpUntil& pump) {
  if (auto version = engine.runtime_version(); !version) {
    show_missing_runtime(product_name);
    return std::unexpected("the Microsoft Edge WebView2 Runtime is not installed: " +
                           hresult_text(version.error()));
  }
  const auto deadline = Clock::now() + kRetryBound;
  for (;;) {
    const Answer answer = create(engine, folder, pump);
    if (SUCCEEDED(answer.result)) return answer.environment;
    if (answer.result != HRESULT_FROM_WIN32(ERROR_INVALID_STATE)) {
      return std::unexpected("creating the WebView2 environment failed: " + hresult_text(answer.result));
    }
    // Checked only between attempts: one begun just before 15 s may still take its 30 s, about 45
    // s in all.
    if (Clock::now() >= deadline) {
      return std::unexpected("the WebView2 user-data folder " + path_text(folder) +
                             " is still held by another process with other options after " +
                             std::to_string(std::chrono::seconds(kRetryBound).count()) +
                             " s: " + hresult_text(answer.result));
    }
    const auto pause_until = Clock::now() + kRetryPause;
    // Waits by pumping rather than sleeping, so the thread's messages are still handled during the
    // pause.
    pump([&] { return Clock::now() >= pause_until; }, kRetryPause);
  }
}

}  // namespace tsy::platform::win32
