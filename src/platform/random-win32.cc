#include "platform/random.h"

#include <algorithm>
#include <cstdlib>

#include "platform/win32.h"

// After <windows.h>, which it needs.
// clang-format off
#include <bcrypt.h>
// clang-format on

namespace omrel {

void randomBytes(std::span<unsigned char> out) {
  // BCryptGenRandom takes a ULONG count; ask in pieces that fit.
  size_t done = 0;
  while (done < out.size()) {
    const size_t n = std::min<size_t>(out.size() - done, 1u << 30);
    if (BCryptGenRandom(nullptr, out.data() + done, static_cast<ULONG>(n),
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
      std::abort();  // no secure source: never fall back to predictable keys
    }
    done += n;
  }
}

}  // namespace omrel
