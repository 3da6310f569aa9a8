/*
 * Puts both streams in binary mode, where the C runtime translates no line ends.
 */
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/standard_streams.h"

namespace tsy::platform {

void write_standard_streams_as_bytes() {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

}  // namespace tsy::platform
