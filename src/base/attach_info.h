// attachInfo: what the extension says about itself in its hello (read by the
// extension channel) and what the daemon link passes on when attaching. A
// plain value, copied between tasks.
#pragma once

#include <string>

namespace omrel {

// What the extension says about itself in its hello; passed to the daemon
// unchanged when attaching.
struct attachInfo {
  std::string Browser;
  std::string ExtensionVersion;
  std::string UserAgent;
};

}  // namespace omrel
