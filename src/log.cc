#include "log.h"

#include <string>

namespace omrel {

void Logf::operator()(std::string_view text) const {
  static constexpr std::string_view kPrefix = "omrel-bridge: ";
  std::string line;
  line.reserve(kPrefix.size() + text.size() + 1);
  line.append(kPrefix).append(text).push_back('\n');
  (void)w_->write(line);
}

}  // namespace omrel
