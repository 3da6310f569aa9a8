// Cutting text into lines.
#pragma once

#include <string_view>
#include <vector>

namespace tsy {

// The lines of `text`: cut at each line feed, a carriage return directly before it dropped;
// a final piece without a line feed is a line too; no empty line after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace tsy
