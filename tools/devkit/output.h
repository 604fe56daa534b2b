// Standard output for the development tools: printLine writes one whole line
// and flushes it, so lines from different threads never interleave and a
// script reading the pipe sees each line as it happens. Any thread.
#pragma once

#include <string_view>

namespace omrel::devkit {

void printLine(std::string_view line);

}  // namespace omrel::devkit
