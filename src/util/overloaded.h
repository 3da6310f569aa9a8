// Visiting a variant with one lambda per alternative.
#pragma once

namespace tsy {

template <class... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};

}  // namespace tsy
