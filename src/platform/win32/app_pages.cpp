/*
 * Answers a web view's requests for the program's own pages from resources in the executable.
 * serve_page turns the address into a name, find_page looks that up, and the bytes or a short 404
 * text go back as the response.
 */
#include "platform/win32/app_pages.h"

#include <windows.h>

// After windows.h.
#include <shlwapi.h>

#include <string_view>

#include "platform/shell/page_bridge.h"
#include "platform/shell/page_policy.h"
#include "platform/windows_text.h"

namespace tsy::platform::win32 {

std::optional<std::span<const char>> find_page(const std::string& name) {
  HMODULE program = ::GetModuleHandleW(nullptr);
  HRSRC found = ::FindResourceW(program, widen(name).c_str(), MAKEINTRESOURCEW(10));  // RT_RCDATA
  HGLOBAL loaded = found ? ::LoadResource(program, found) : nullptr;
  const void* bytes = loaded ? ::LockResource(loaded) : nullptr;
  if (!bytes) return std::nullopt;
  // The span points into the loaded module, so nothing is copied and nothing needs to be freed.
  return std::span<const char>(static_cast<const char*>(bytes), ::SizeofResource(program, found));
}

void serve_page(ICoreWebView2Environment* environment, ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(&request)) || !request) return;
  const std::string uri = take_string([&](LPWSTR* text) { return request->get_Uri(text); });
  // Returning without a response leaves the request to the engine, as it must be for other
  // origins.
  if (!bridge::is_app_page(uri, kAppOrigin) || !environment) return;
  const auto name = page_name(uri, kAppOrigin);
  const auto page = name ? find_page(*name) : std::nullopt;
  static constexpr std::string_view kMissing = "no such page";
  const auto bytes = page ? *page : std::span<const char>(kMissing.data(), kMissing.size());
  ComPtr<IStream> content;
  // SHCreateMemStream copies the bytes and returns a stream that already carries one reference;
  // Attach takes that over without adding a second, which would leak it.
  content.Attach(
      ::SHCreateMemStream(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<UINT>(bytes.size())));
  ComPtr<ICoreWebView2WebResourceResponse> response;
  const HRESULT made = environment->CreateWebResourceResponse(
      content.Get(), page ? 200 : 404, page ? L"OK" : L"Not Found",
      page ? L"Content-Type: text/html; charset=utf-8" : L"Content-Type: text/plain; charset=utf-8",
      &response);
  if (SUCCEEDED(made) && response) args->put_Response(response.Get());
}

}  // namespace tsy::platform::win32
