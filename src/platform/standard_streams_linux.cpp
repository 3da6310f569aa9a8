#include "platform/standard_streams.h"

namespace tsy::platform {

// Linux streams carry bytes as they are.
void write_standard_streams_as_bytes() {}

}  // namespace tsy::platform
