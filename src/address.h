// Recognising IP literals and loopback addresses in host text (splitting
// "host:port" is splitHostPort in platform/socket.h). Pure functions,
// callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace omrel {

// An IP address in 16-byte form (IPv4 as ::ffff:a.b.c.d).
using ipAddress = std::array<uint8_t, 16>;

// Parses an IP literal: IPv4 as exactly four decimal fields 0-255 without
// leading zeros, or IPv6 in any standard text form (groups of 1-4 hex digits,
// at most one "::", optionally a dotted IPv4 tail in the last 32 bits). A zone
// suffix ("%eth0") makes the text no literal.
std::optional<ipAddress> parseIP(std::string_view s);

// 127.0.0.0/8 (also in IPv4-mapped form) and ::1.
bool isLoopback(const ipAddress& ip);

}  // namespace omrel
