// Bytes from the operating system's cryptographically secure random source
// (getrandom on Linux, arc4random_buf on macOS and the BSDs, BCryptGenRandom on
// Windows). Used for WebSocket handshake keys and frame masking keys. Callable
// from any thread. The source does not fail on any supported system; if it
// ever does, the process aborts rather than go on with predictable keys.
#pragma once

#include <span>

namespace omrel {

void randomBytes(std::span<unsigned char> out);

}  // namespace omrel
