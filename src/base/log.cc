/*
 * Formats each log text into a stack buffer and sends it with one write.
 */
#include "base/log.h"

#include <array>

#include "base/log_text.h"

namespace omrel {

void Logf::operator()(std::string_view text) const {
  std::array<char, logLineBytes> line;
  (void)w_->write(std::string_view(line.data(), formatLogLine(text, line)));
}

}  // namespace omrel
