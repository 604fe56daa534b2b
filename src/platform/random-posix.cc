#include "platform/random.h"

#include <cerrno>
#include <cstdlib>

#if defined(__linux__)
#include <sys/random.h>
#else
#include <stdlib.h>
#endif

namespace omrel {

void randomBytes(std::span<unsigned char> out) {
#if defined(__linux__)
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no secure source: never fall back to predictable keys
    }
    done += static_cast<size_t>(n);
  }
#else
  arc4random_buf(out.data(), out.size());
#endif
}

}  // namespace omrel
