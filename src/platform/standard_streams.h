// Standard output and error as byte streams.
#pragma once

namespace tsy::platform {

// What the program writes to standard output and error arrives as it is: on Windows the C
// runtime would write each "\n" as "\r\n", and a script that reads the output (or a file it
// goes to) would see other bytes than on Linux. Call at the start of main, before any output.
void write_standard_streams_as_bytes();

}  // namespace tsy::platform
