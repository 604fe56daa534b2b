#include "platform/peer_owner_tables.h"

#include <algorithm>
#include <cstring>

namespace omrel::ownertables {

namespace {

// The Linux values, whatever the system compiling this calls them.
constexpr uint8_t linuxInet = 2;    // AF_INET
constexpr uint8_t linuxInet6 = 10;  // AF_INET6
constexpr uint8_t ipprotoTcp = 6;
constexpr uint16_t netlinkRequestFlag = 1;  // NLM_F_REQUEST
constexpr int linuxNoEntry = 2;             // ENOENT
// TCP states whose diagnostics carry uid 0 rather than the owner's.
constexpr uint8_t tcpSynRecv = 3, tcpNewSynRecv = 12;

// A socket in a state that only closing it leads to (FIN-WAIT-1, FIN-WAIT-2,
// TIME-WAIT, CLOSE, LAST-ACK, CLOSING), and with no file behind it (inode
// 0), has been closed by its program: nobody reads it any more, and the
// kernel gives a time-wait socket uid 0. A connection not yet accepted has
// no inode either, but its program has not touched it, so it is in none of
// these states.
bool closedByItsProgram(uint64_t state, uint64_t inode) {
  if (inode != 0) return false;
  return state == 4 || state == 5 || state == 6 || state == 7 || state == 9 || state == 11;
}

bool isV4(const ipAddress& ip) {
  static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(prefix, prefix + 12, ip.begin());
}

template <class T>
void putHost(std::string& out, T v) {
  char b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  out.append(b, sizeof v);
}

template <class T>
T getHost(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void putBigEndian16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

uint16_t getBigEndian16(const char* p) {
  return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) << 8 | static_cast<uint8_t>(p[1]));
}

uint32_t getLittleEndian32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = v << 8 | static_cast<uint8_t>(p[i]);
  return v;
}

// The 16 address bytes of a diagnostics record as the kernel fills them for
// family: IPv4 in the first 4, IPv6 in all 16.
void putDiagAddress(std::string& out, const ipAddress& ip, bool v4) {
  char b[16] = {};
  if (v4) {
    std::memcpy(b, ip.data() + 12, 4);
  } else {
    std::memcpy(b, ip.data(), 16);
  }
  out.append(b, 16);
}

bool diagAddressIs(const char* p, const ipAddress& ip, uint8_t family) {
  if (family == linuxInet) return isV4(ip) && std::memcmp(p, ip.data() + 12, 4) == 0;
  return std::memcmp(p, ip.data(), 16) == 0;
}

}  // namespace

std::string diagRequest(const TcpEndpoint& daemon, const TcpEndpoint& bridge, uint32_t seq) {
  const bool v4 = isV4(daemon.ip) && isV4(bridge.ip);
  std::string out;
  out.reserve(netlinkHeaderBytes + diagRequestBytes);
  putHost<uint32_t>(out, netlinkHeaderBytes + diagRequestBytes);
  putHost<uint16_t>(out, sockDiagByFamily);
  // No dump flag: the kernel looks up the one socket named below.
  putHost<uint16_t>(out, netlinkRequestFlag);
  putHost<uint32_t>(out, seq);
  putHost<uint32_t>(out, 0);  // to the kernel
  out += static_cast<char>(v4 ? linuxInet : linuxInet6);
  out += static_cast<char>(ipprotoTcp);
  out += '\0';  // no extensions
  out += '\0';
  putHost<uint32_t>(out, 0xffffffff);  // every state
  putBigEndian16(out, daemon.port);    // the socket's own end is the daemon's
  putBigEndian16(out, bridge.port);
  putDiagAddress(out, daemon.ip, v4);
  putDiagAddress(out, bridge.ip, v4);
  putHost<uint32_t>(out, 0);           // any interface
  putHost<uint32_t>(out, 0xffffffff);  // no cookie
  putHost<uint32_t>(out, 0xffffffff);
  return out;
}

DiagAnswer parseDiagReply(std::span<const char> reply, uint32_t seq, const TcpEndpoint& daemon,
                          const TcpEndpoint& bridge) {
  using Status = DiagAnswer::Status;
  size_t at = 0;
  while (reply.size() - at >= netlinkHeaderBytes) {
    const char* msg = reply.data() + at;
    const uint32_t len = getHost<uint32_t>(msg);
    const uint16_t type = getHost<uint16_t>(msg + 4);
    const uint32_t msgSeq = getHost<uint32_t>(msg + 8);
    if (len < netlinkHeaderBytes || len > reply.size() - at) return {.status = Status::malformed};
    // Messages are padded to 4 bytes; the last may end without its padding.
    at += std::min<size_t>((len + 3u) & ~size_t{3}, reply.size() - at);
    if (msgSeq != seq) continue;
    const char* payload = msg + netlinkHeaderBytes;
    const size_t payloadLen = len - netlinkHeaderBytes;
    if (type == netlinkError) {
      if (payloadLen < 4) return {.status = Status::malformed};
      const int32_t code = getHost<int32_t>(payload);
      if (code == 0) continue;  // an acknowledgement
      if (-code == linuxNoEntry) return {.status = Status::notFound};
      return {.status = Status::failed, .errorCode = -code};
    }
    if (type == netlinkDone) return {.status = Status::notFound};
    if (type != sockDiagByFamily) continue;
    if (payloadLen < diagMessageBytes) return {.status = Status::malformed};
    const uint8_t family = static_cast<uint8_t>(payload[0]);
    const uint8_t state = static_cast<uint8_t>(payload[1]);
    const char* id = payload + 4;
    if (family != linuxInet && family != linuxInet6) continue;
    if (getBigEndian16(id) != daemon.port || getBigEndian16(id + 2) != bridge.port ||
        !diagAddressIs(id + 4, daemon.ip, family) || !diagAddressIs(id + 20, bridge.ip, family))
      continue;
    if (state == tcpSynRecv || state == tcpNewSynRecv)
      return {.status = Status::halfOpen, .state = state};
    if (closedByItsProgram(state, getHost<uint32_t>(payload + 68)))
      return {.status = Status::closed, .state = state};
    return {.status = Status::found, .uid = getHost<uint32_t>(payload + 64)};
  }
  return {.status = Status::noAnswer};
}

namespace {

std::optional<uint64_t> parseHex(std::string_view s) {
  if (s.empty() || s.size() > 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    v = v << 4 | static_cast<uint64_t>(d);
  }
  return v;
}

// "0100007F:25E4" (IPv4) or 32 hex digits and a port (IPv6): each group of 8
// digits is one 32-bit word of the address as the host stores it.
std::optional<TcpEndpoint> parseProcEndpoint(std::string_view s, bool littleEndian) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view hex = s.substr(0, colon);
  const std::optional<uint64_t> port = parseHex(s.substr(colon + 1));
  if (!port || *port > 0xffff || (hex.size() != 8 && hex.size() != 32)) return std::nullopt;
  TcpEndpoint e;
  e.port = static_cast<uint16_t>(*port);
  size_t first = 0;
  if (hex.size() == 8) {
    e.ip[10] = e.ip[11] = 0xff;
    first = 12;
  }
  for (size_t w = 0; w < hex.size() / 8; w++) {
    const std::optional<uint64_t> word = parseHex(hex.substr(w * 8, 8));
    if (!word) return std::nullopt;
    for (size_t b = 0; b < 4; b++) {
      const size_t shift = littleEndian ? 8 * b : 8 * (3 - b);
      e.ip[first + w * 4 + b] = static_cast<uint8_t>(*word >> shift);
    }
  }
  return e;
}

std::optional<uint32_t> parseDecimal32(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xffffffffu) return std::nullopt;
  return static_cast<uint32_t>(v);
}

}  // namespace

std::optional<uint32_t> findProcNetTcpOwner(std::string_view text, const TcpEndpoint& daemon,
                                            const TcpEndpoint& bridge, bool littleEndian) {
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ..."
    std::string_view fields[10];
    size_t n = 0;
    while (n < 10) {
      const size_t start = line.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const size_t end = std::min(line.find(' '), line.size());
      fields[n++] = line.substr(0, end);
      line.remove_prefix(end);
    }
    if (n < 10) continue;
    const std::optional<TcpEndpoint> local = parseProcEndpoint(fields[1], littleEndian);
    const std::optional<TcpEndpoint> remote = parseProcEndpoint(fields[2], littleEndian);
    const std::optional<uint64_t> state = parseHex(fields[3]);
    const std::optional<uint32_t> uid = parseDecimal32(fields[7]);
    const std::optional<uint32_t> inode = parseDecimal32(fields[9]);
    // The heading, or a line cut short.
    if (!local || !remote || !state || !uid || !inode) continue;
    if (*local != daemon || *remote != bridge) continue;
    if (closedByItsProgram(*state, *inode)) continue;  // time-wait rows read uid 0
    return *uid;
  }
  return std::nullopt;
}

PeerOwner judgeUnixOwner(uint32_t uid, uint32_t ownUid) {
  const std::string account = "uid " + std::to_string(uid);
  if (uid == ownUid) return {PeerOwnerKind::self, account};
  if (uid == 0) return {PeerOwnerKind::system, account};
  return {PeerOwnerKind::other, account};
}

namespace {

// row: the local address and port, then the remote ones, at these offsets.
struct RowLayout {
  size_t size, localAddr, localPort, remoteAddr, remotePort, pid;
  bool v6;
};
constexpr RowLayout rowV4{tcpRowV4Bytes, 4, 8, 12, 16, 20, false};
constexpr RowLayout rowV6{tcpRowV6Bytes, 0, 20, 24, 44, 52, true};

TcpEndpoint rowEndpoint(const char* row, size_t addr, size_t port, bool v6) {
  TcpEndpoint e;
  if (v6) {
    std::memcpy(e.ip.data(), row + addr, 16);
  } else {
    e.ip[10] = e.ip[11] = 0xff;
    std::memcpy(e.ip.data() + 12, row + addr, 4);
  }
  e.port = getBigEndian16(row + port);
  return e;
}

}  // namespace

Result<std::vector<TcpOwnerRow>> parseTcpOwnerTable(std::span<const char> table, bool v6) {
  const RowLayout& l = v6 ? rowV6 : rowV4;
  if (table.size() < 4) return {{}, Error::make("the TCP table is cut short")};
  const uint32_t count = getLittleEndian32(table.data());
  if (count > (table.size() - 4) / l.size)
    return {{}, Error::make("the TCP table holds fewer rows than it counts")};
  std::vector<TcpOwnerRow> rows(count);
  for (uint32_t i = 0; i < count; i++) {
    const char* row = table.data() + 4 + size_t{i} * l.size;
    rows[i].local = rowEndpoint(row, l.localAddr, l.localPort, l.v6);
    rows[i].remote = rowEndpoint(row, l.remoteAddr, l.remotePort, l.v6);
    rows[i].pid = getLittleEndian32(row + l.pid);
  }
  return {std::move(rows), {}};
}

std::optional<uint32_t> findOwnerPid(std::span<const TcpOwnerRow> rows, const TcpEndpoint& daemon,
                                     const TcpEndpoint& bridge) {
  for (const TcpOwnerRow& r : rows) {
    if (r.local == daemon && r.remote == bridge) return r.pid;
  }
  return std::nullopt;
}

namespace {

// S-1-5-rid, the accounts of the NT authority that run services.
std::string ntAuthoritySid(uint32_t rid) {
  std::string sid = {1, 1, 0, 0, 0, 0, 0, 5};
  for (int i = 0; i < 4; i++) sid += static_cast<char>(rid >> (8 * i));
  return sid;
}

}  // namespace

PeerOwner judgeWindowsOwner(const WindowsProcessFacts& facts, std::string_view ownSid) {
  std::string process = "process ";
  process.append(std::to_string(facts.pid));
  // Rows that name no user process.
  if (facts.pid == 0)
    return {PeerOwnerKind::unknown,
            process + ": the system names no process, as Wine does for every connection"};
  if (facts.pid == 4)
    return {PeerOwnerKind::unknown,
            process + ", the system: a listener of its kernel HTTP service"};
  if (!facts.sid) {
    std::string where = process;
    if (facts.session) where += " in session " + std::to_string(*facts.session);
    where += ", whose account cannot be read";
    // Only services run in session 0.
    return {facts.session == 0u ? PeerOwnerKind::system : PeerOwnerKind::other, where};
  }
  const std::string& sid = *facts.sid;
  const std::string account = !facts.accountName.empty() ? facts.accountName : formatSid(sid);
  if (sid == ownSid) return {PeerOwnerKind::self, account};
  // LocalSystem, LocalService, NetworkService.
  for (uint32_t rid : {18u, 19u, 20u}) {
    if (sid == ntAuthoritySid(rid)) return {PeerOwnerKind::system, account};
  }
  return {PeerOwnerKind::other, account};
}

std::string formatSid(std::string_view sid) {
  if (sid.size() < 8 || sid[0] != 1) return "";
  const size_t subs = static_cast<uint8_t>(sid[1]);
  if (sid.size() != 8 + 4 * subs) return "";
  uint64_t authority = 0;
  for (size_t i = 2; i < 8; i++) authority = authority << 8 | static_cast<uint8_t>(sid[i]);
  std::string out = "S-1-";
  out.append(std::to_string(authority));
  for (size_t i = 0; i < subs; i++) {
    out += '-';
    out.append(std::to_string(getLittleEndian32(sid.data() + 8 + 4 * i)));
  }
  return out;
}

}  // namespace omrel::ownertables
