// Stands in for the bridge executable (as OMREL_E2E_LAUNCHER) to start it the
// way an unusual launcher would, then runs it in its own place:
//   OMREL_LAUNCH_BRIDGE         the bridge executable (required)
//   OMREL_LAUNCH_NONBLOCKING=1  standard input, output and error get O_NONBLOCK
//   OMREL_LAUNCH_ADDRESS_SPACE  an address-space limit (RLIMIT_AS) in bytes
// The harness's argument (the configuration directory) is not needed: the
// environment already points the bridge at it.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main() {
  const char* bridge = std::getenv("OMREL_LAUNCH_BRIDGE");
  if (bridge == nullptr || *bridge == '\0') {
    std::fprintf(stderr, "launch: OMREL_LAUNCH_BRIDGE is not set\n");
    return 127;
  }
  if (const char* nb = std::getenv("OMREL_LAUNCH_NONBLOCKING");
      nb != nullptr && std::strcmp(nb, "1") == 0) {
    for (int fd = 0; fd <= 2; ++fd) {
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        std::perror("launch: fcntl");
        return 127;
      }
    }
  }
  if (const char* as = std::getenv("OMREL_LAUNCH_ADDRESS_SPACE"); as != nullptr && *as != '\0') {
    const rlim_t bytes = std::strtoull(as, nullptr, 10);
    const rlimit lim{bytes, bytes};
    if (::setrlimit(RLIMIT_AS, &lim) != 0) {
      std::perror("launch: setrlimit");
      return 127;
    }
  }
  char* const argv[] = {const_cast<char*>(bridge), nullptr};
  ::execv(bridge, argv);
  std::perror("launch: execv");
  return 127;
}
