// Owners for GLib, GObject and WebKit handles. Platform-internal.
#pragma once

#include <memory>

namespace tsy::platform {

// Deleter calling a C release function such as g_object_unref, g_bytes_unref or g_free.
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

}  // namespace tsy::platform
