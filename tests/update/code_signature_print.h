// How tests show a code signature when an expectation fails.
#pragma once

#include <ostream>

#include "platform/code_signature.h"

namespace tsy::platform {

inline void PrintTo(const CodeSignature& signature, std::ostream* out) {
  switch (signature.state) {
    case CodeSignature::State::Trusted:
      *out << "{signed by \"" << signature.publisher << "\"}";
      break;
    case CodeSignature::State::Unsigned:
      *out << "{unsigned}";
      break;
    case CodeSignature::State::Invalid:
      *out << "{not valid: \"" << signature.problem << "\"}";
      break;
  }
}

}  // namespace tsy::platform
