// Base64 in the standard alphabet with padding (RFC 4648, section 4), as the
// WebSocket opening handshake uses it for Sec-WebSocket-Key and
// Sec-WebSocket-Accept. Pure functions, callable from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace omrel {

std::string base64Encode(std::span<const unsigned char> data);
std::string base64Encode(std::string_view data);

// Decodes padded base64. Fails for a length that is not a multiple of four,
// a character outside the alphabet, misplaced padding, or non-zero bits in
// the padding (so every accepted text is the one encoding of its bytes).
Result<std::string> base64Decode(std::string_view text);

}  // namespace omrel
