// One instance per user session: the running instance owns the application id on the
// session bus, and a later launch activates it (GApplication). Platform-internal.
#pragma once

#include <gio/gio.h>

#include <string>

namespace tsy::platform {

// Registers the application on the session bus, as the instance or as a launch handed to
// it, trying again for up to 2 s while the instance is ending.
void register_instance(GApplication* app);

// Gives the application id on the session bus up: a restarted program must find it free, or
// it would hand itself to this ending process.
void release_instance_name(GApplication* app, const std::string& identifier);

}  // namespace tsy::platform
