// Splitting "host:port", recognising IP literals and loopback addresses in
// host text, and writing an IP address as text. Pure functions, callable from
// any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace omrel {

// Splits "host:port" at the last colon; an IPv6 host is in square brackets.
// Fails for a missing colon, a colon in an unbracketed host, or a misplaced
// bracket. The host comes back without its brackets.
struct HostPort {
  std::string host;
  std::string port;
};
[[nodiscard]] Result<HostPort> splitHostPort(std::string_view address);

// An IP address in 16-byte form (IPv4 as ::ffff:a.b.c.d).
using ipAddress = std::array<uint8_t, 16>;

// Parses an IP literal: IPv4 as exactly four decimal fields 0-255 without
// leading zeros, or IPv6 in any standard text form (groups of 1-4 hex digits,
// at most one "::", optionally a dotted IPv4 tail in the last 32 bits). A zone
// suffix ("%eth0") makes the text no literal.
std::optional<ipAddress> parseIP(std::string_view s);

// 127.0.0.0/8 (also in IPv4-mapped form) and ::1.
bool isLoopback(const ipAddress& ip);

// ip as IPv6 text in its canonical form (RFC 5952): lower-case groups
// without leading zeros, the longest run of two or more zero groups as "::",
// an IPv4-mapped address as ::ffff:a.b.c.d.
std::string formatIP(const ipAddress& ip);

}  // namespace omrel
