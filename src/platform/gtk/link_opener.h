// A link that leaves the program, to the desktop's default handler. Platform-internal.
#pragma once

namespace tsy::platform {

// A failure goes to standard error. Main thread.
void open_link_elsewhere(const char* uri);

}  // namespace tsy::platform
