/*
 * Turns the platform layer's verdict on a package's signature into display text and a flag; an
 * unsigned package still counts as valid, so the flag alone does not mean that a signature exists.
 */
#include "platform/code_signature.h"
#include "release/authenticode.h"

namespace tsy::release {

std::optional<AuthenticodeState> authenticode_state(const std::filesystem::path& package) {
  using State = platform::CodeSignature::State;
  const platform::CodeSignature signature = platform::code_signature(package);
  switch (signature.state) {
    case State::Trusted: return AuthenticodeState{"signed by " + signature.publisher, true};
    case State::Unsigned: return AuthenticodeState{"not signed", true};
    case State::Invalid: break;
  }
  return AuthenticodeState{"not valid: " + signature.problem, false};
}

}  // namespace tsy::release
