// Owners for C handles released by one function (fclose, g_object_unref, curl_easy_cleanup…).
#pragma once

#include <memory>

namespace tsy {

// Deleter calling a C release function.
template <auto Release>
struct ReleaseWith {
  template <class T>
  void operator()(T* handle) const {
    Release(handle);
  }
};

// Owns one reference (or one allocation) of a C handle.
template <class T, auto Release>
using CHandle = std::unique_ptr<T, ReleaseWith<Release>>;

}  // namespace tsy
