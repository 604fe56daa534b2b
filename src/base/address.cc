/*
 * Converts host text to the 16-byte form and back. parseIP picks the IPv4 or IPv6 parser by the
 * first separator it meets, and isLoopback and formatIP read that form, so an IPv4 literal and its
 * ::ffff: spelling compare and print alike. splitHostPort only cuts text apart and checks neither
 * host nor port, so "localhost:abc" splits.
 */
#include "base/address.h"

namespace omrel {
namespace {

// Parses s as dotted IPv4 into out[0..3].
bool parseIPv4(std::string_view s, uint8_t* out) {
  // Each field is one to three digits; the inner loop fails at a fourth digit or at a value above
  // 255, so "1270" and "256" are refused.
  int fields = 0;
  size_t i = 0;
  while (fields < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    const size_t start = i;
    unsigned value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      if (i - start >= 3 || value > 255) return false;
      ++i;
    }
    if (i - start > 1 && s[start] == '0') return false;  // leading zero
    out[fields++] = static_cast<uint8_t>(value);
    if (fields < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  // Nothing may follow the fourth field, which refuses "127.0.0.1." and a trailing "%1".
  return i == s.size();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parseIPv6(std::string_view s, ipAddress& ip) {
  ip.fill(0);
  int ellipsis = -1;  // byte position of "::" in ip
  // A leading "::" is taken before the loop, because the loop expects a group first; "::" alone is
  // all zeros.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return true;
  }
  size_t i = 0;  // bytes filled
  while (i < 16) {
    size_t digits = 0;
    unsigned group = 0;
    while (digits < s.size() && hexValue(s[digits]) >= 0) {
      if (digits == 4) return false;  // at most four hex digits per group
      group = group << 4 | static_cast<unsigned>(hexValue(s[digits]));
      ++digits;
    }
    if (digits == 0) return false;
    if (digits < s.size() && s[digits] == '.') {
      // A dotted IPv4 tail takes the last 32 bits (or what "::" leaves).
      if ((ellipsis < 0 && i != 12) || i + 4 > 16) return false;
      if (!parseIPv4(s, &ip[i])) return false;
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(group >> 8);
    ip[i + 1] = static_cast<uint8_t>(group);
    i += 2;
    s.remove_prefix(digits);
    if (s.empty()) break;
    // A lone trailing colon, as in "1:" or "::1:", fails here.
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;  // a second "::"
      ellipsis = static_cast<int>(i);
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;  // too short
    const size_t n = 16 - i;
    // Groups after "::" move right by the n missing bytes, copied from the top down so none is
    // overwritten, and then the gap is zeroed. For "2001:db8::8a2e:7334", i is 8 and ellipsis is
    // 4, so bytes 4-7 move to 12-15 and bytes 4-11 become zero.
    for (size_t j = i; j-- > static_cast<size_t>(ellipsis);) ip[j + n] = ip[j];
    for (size_t j = 0; j < n; ++j) ip[static_cast<size_t>(ellipsis) + j] = 0;
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group of zeros
  }
  return true;
}

}  // namespace

std::optional<ipAddress> parseIP(std::string_view s) {
  // The first separator decides the family; a '%' (zone) first is neither.
  for (char c : s) {
    if (c == '.') {
      ipAddress ip{};
      ip[10] = ip[11] = 0xff;
      if (!parseIPv4(s, &ip[12])) return std::nullopt;
      return ip;
    }
    if (c == ':') {
      if (s.find('%') != std::string_view::npos) return std::nullopt;  // zone: no literal
      ipAddress ip;
      if (!parseIPv6(s, ip)) return std::nullopt;
      return ip;
    }
    if (c == '%') return std::nullopt;
  }
  return std::nullopt;
}

bool isLoopback(const ipAddress& ip) {
  bool mapped = ip[10] == 0xff && ip[11] == 0xff;
  bool one = ip[15] == 1;
  for (size_t i = 0; i < 10; ++i) mapped = mapped && ip[i] == 0;
  for (size_t i = 0; i < 15; ++i) one = one && ip[i] == 0;
  return (mapped && ip[12] == 127) || one;
}

std::string formatIP(const ipAddress& ip) {
  bool mapped = ip[10] == 0xff && ip[11] == 0xff;
  for (size_t i = 0; i < 10; ++i) mapped = mapped && ip[i] == 0;
  if (mapped) {
    std::string out = "::ffff:";
    for (size_t i = 12; i < 16; ++i) {
      if (i > 12) out += '.';
      out += std::to_string(ip[i]);
    }
    return out;
  }
  unsigned groups[8];
  for (size_t i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(ip[2 * i]) << 8 | ip[2 * i + 1];
  // The first longest run of zero groups, when it spans two or more.
  int bestAt = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen) bestAt = i, bestLen = j - i;
    i = j;
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestAt) {
      out += "::";
      // The output now ends in "::", so the separator test below adds no third colon; for all
      // zeros the run covers every group and gives "::".
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = groups[i] >> shift & 0xf;
      // Leading zero digits are dropped, but shift 0 always writes one digit, so a zero group
      // prints as "0".
      if (d != 0 || started || shift == 0) out += hex[d], started = true;
    }
  }
  return out;
}

Result<HostPort> splitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) -> Result<HostPort> {
    return {{}, Error::make("address " + std::string(address) + ": " + std::string(why))};
  };
  // Splitting at the last colon lets a bracketed IPv6 host keep its inner colons; an unbracketed
  // host with a colon is refused below.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    // "[host]:port": the closing bracket must come right before the colon.
    if (host.back() != ']' || host.size() < 2) return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos)
      return fail("unexpected '[' or ']' in address");
  } else {
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos)
      return fail("unexpected '[' or ']' in address");
  }
  if (port.find_first_of("[]") != std::string_view::npos)
    return fail("unexpected '[' or ']' in address");
  return {{std::string(host), std::string(port)}, {}};
}

}  // namespace omrel
