// A file's Authenticode signature as the system judges it: the setup program or MSI an update
// starts, and the running program itself. Implemented on Windows only; the type is shared so
// that what is decided from it builds and is tested everywhere.
#pragma once

#include <filesystem>
#include <string>

namespace tsy::platform {

struct CodeSignature {
  enum class State {
    Trusted,   // signed, unchanged since, by a certificate the system trusts for code
    Unsigned,  // no signature at all, or a kind of file that cannot carry one
    Invalid,   // signed, but the system refuses it: changed after signing, untrusted, expired...
  };
  State state = State::Unsigned;
  // Trusted: the signer certificate's simple display name (its common name, else its first
  // organisation), the name Windows shows as a program's "Verified publisher".
  std::string publisher;
  // Invalid: the system's text for its answer, with the code ("... (HRESULT 0x800B0100)").
  std::string problem;

  bool operator==(const CodeSignature&) const = default;
};

// Asks the system (WinVerifyTrust) for `file`'s signature. Revocation is checked against the
// system's cached revocation lists only, so the call never waits on the network. May take as
// long as hashing the file takes; any thread may call.
CodeSignature code_signature(const std::filesystem::path& file);

}  // namespace tsy::platform
