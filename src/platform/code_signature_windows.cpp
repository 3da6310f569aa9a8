// clang-format off
#include <windows.h>
#include <wincrypt.h>
#include <softpub.h>
#include <wintrust.h>
// clang-format on

#include "platform/code_signature.h"
#include "platform/windows_text.h"

namespace tsy::platform {
namespace {

// The signer certificate's name of a verification that succeeded; empty when the state
// data holds none.
std::wstring signer_name(HANDLE state) {
  CRYPT_PROVIDER_DATA* provider = ::WTHelperProvDataFromStateData(state);
  if (provider == nullptr) return {};
  CRYPT_PROVIDER_SGNR* signer = ::WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
  if (signer == nullptr || signer->csCertChain == 0 || signer->pasCertChain == nullptr) return {};
  const CERT_CONTEXT* certificate = signer->pasCertChain[0].pCert;
  if (certificate == nullptr) return {};
  const DWORD size = ::CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
  if (size <= 1) return {};
  std::wstring name(size, L'\0');
  ::CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), size);
  name.resize(size - 1);
  return name;
}

}  // namespace

CodeSignature code_signature(const std::filesystem::path& file) {
  const std::wstring path = file.wstring();
  WINTRUST_FILE_INFO file_info{};
  file_info.cbStruct = sizeof file_info;
  file_info.pcwszFilePath = path.c_str();

  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  // The whole chain is checked for revocation, but only against what the system has cached:
  // a fetch would wait on a server for as long as the system likes, and the default
  // Authenticode policy takes a list it cannot reach as no answer, not as a revocation.
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file_info;
  data.dwStateAction = WTD_STATEACTION_VERIFY;

  // No window: INVALID_HANDLE_VALUE says no user is there to ask.
  const LONG result = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  CodeSignature signature;
  switch (result) {
    case ERROR_SUCCESS:
      signature.publisher = narrow(signer_name(data.hWVTStateData));
      if (signature.publisher.empty()) {
        signature.state = CodeSignature::State::Invalid;
        signature.problem = hresult_text(HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
      } else {
        signature.state = CodeSignature::State::Trusted;
      }
      break;
    case TRUST_E_NOSIGNATURE:
    case TRUST_E_SUBJECT_FORM_UNKNOWN:
      signature.state = CodeSignature::State::Unsigned;
      break;
    default:
      signature.state = CodeSignature::State::Invalid;
      signature.problem = hresult_text(static_cast<HRESULT>(result));
      break;
  }

  data.dwStateAction = WTD_STATEACTION_CLOSE;
  ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return signature;
}

}  // namespace tsy::platform
