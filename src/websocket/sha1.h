// SHA-1 (RFC 3174), used only to compute the WebSocket opening handshake's
// Sec-WebSocket-Accept value. Not for anything that needs collision
// resistance. Pure functions, callable from any thread.
#pragma once

#include <array>
#include <string_view>

namespace omrel {

using Sha1Digest = std::array<unsigned char, 20>;

// The SHA-1 digest of data.
Sha1Digest sha1(std::string_view data);

}  // namespace omrel
