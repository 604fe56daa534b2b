// The owner lookup on Windows: the extended TCP table (IPv4, then IPv6)
// gives the process that holds the daemon's end of the connection, and that
// process's token its user SID, which is compared with this process's own.
#include "platform/peer_owner.h"

// clang-format off
#include "platform/win32.h"
#include <iphlpapi.h>
// clang-format on

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/peer_owner_tables.h"
#include "platform/syserror.h"
#include "platform/wide.h"

namespace omrel {

namespace {

using ownertables::TcpOwnerRow;

// The layouts peer_owner_tables.cc reads.
static_assert(sizeof(MIB_TCPROW_OWNER_PID) == ownertables::tcpRowV4Bytes);
static_assert(sizeof(MIB_TCP6ROW_OWNER_PID) == ownertables::tcpRowV6Bytes);
static_assert(offsetof(MIB_TCPTABLE_OWNER_PID, table) == 4);
static_assert(offsetof(MIB_TCP6TABLE_OWNER_PID, table) == 4);
static_assert(offsetof(MIB_TCP6ROW_OWNER_PID, dwOwningPid) == 52);

struct HandleCloser {
  void operator()(HANDLE h) const noexcept { CloseHandle(h); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The rows of the table for family (AF_INET or AF_INET6) that hold a connection.
Result<std::vector<TcpOwnerRow>> connectionRows(ULONG family) {
  std::vector<char> buf(16384);
  for (int tries = 0;; tries++) {
    DWORD size = static_cast<DWORD>(buf.size());
    const DWORD rc =
        GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (rc == NO_ERROR)
      return ownertables::parseTcpOwnerTable({buf.data(), size}, family == AF_INET6);
    // The table grows between the two calls on a busy machine.
    if (rc != ERROR_INSUFFICIENT_BUFFER || tries == 4)
      return {{}, Error::wrap("GetExtendedTcpTable: ", systemError(static_cast<long>(rc)))};
    buf.resize(size + 4096);
  }
}

bool isV4(const ipAddress& ip) {
  for (int i = 0; i < 10; i++)
    if (ip[i] != 0) return false;
  return ip[10] == 0xff && ip[11] == 0xff;
}

// The user SID of token, as bytes.
std::optional<std::string> tokenUserSid(HANDLE token) {
  DWORD size = 0;
  (void)GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<char> buf(size);
  if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return std::nullopt;
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  if (!IsValidSid(sid)) return std::nullopt;
  return std::string(static_cast<const char*>(sid), GetLengthSid(sid));
}

std::optional<std::string> processUserSid(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return std::nullopt;
  UniqueHandle token(raw);
  return tokenUserSid(token.get());
}

// DOMAIN\name, or "" when the account cannot be looked up.
std::string accountName(const std::string& sid) {
  wchar_t name[256], domain[256];
  DWORD nameLen = 256, domainLen = 256;
  SID_NAME_USE use;
  PSID p = const_cast<char*>(sid.data());
  if (!LookupAccountSidW(nullptr, p, name, &nameLen, domain, &domainLen, &use)) return "";
  std::string out = fromWide({domain, domainLen});
  if (!out.empty()) out += '\\';
  return out + fromWide({name, nameLen});
}

}  // namespace

Result<PeerOwner> loopbackPeerOwner(const TcpEndpoints& ends) {
  // The daemon's row has the connection's ends the other way round.
  const TcpEndpoint& daemon = ends.remote;
  const TcpEndpoint& bridge = ends.local;
  std::optional<uint32_t> pid;
  // An IPv4 connection may sit in the IPv6 table with mapped addresses when
  // the daemon's socket is a dual-stack one.
  const bool v4 = isV4(daemon.ip) && isV4(bridge.ip);
  for (ULONG family : {ULONG{AF_INET}, ULONG{AF_INET6}}) {
    if (family == AF_INET && !v4) continue;
    auto rows = connectionRows(family);
    if (rows.err) return {{}, rows.err};
    pid = ownertables::findOwnerPid(rows.value, daemon, bridge);
    if (pid) break;
  }
  if (!pid) return {{}, Error::make("no such connection in the system's TCP table")};

  HANDLE rawOwn = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &rawOwn))
    return {{}, Error::wrap("open this process's token: ", lastSystemError())};
  UniqueHandle ownToken(rawOwn);
  const std::optional<std::string> ownSid = tokenUserSid(ownToken.get());
  if (!ownSid) return {{}, Error::wrap("read this process's user: ", lastSystemError())};

  ownertables::WindowsProcessFacts facts;
  facts.pid = *pid;
  if (*pid != 0 && *pid != 4) {
    if (HANDLE raw = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid)) {
      UniqueHandle process(raw);
      facts.sid = processUserSid(process.get());
    }
    DWORD session = 0;
    if (ProcessIdToSessionId(*pid, &session)) facts.session = session;
    if (facts.sid) facts.accountName = accountName(*facts.sid);
  }
  return {ownertables::judgeWindowsOwner(facts, *ownSid), {}};
}

}  // namespace omrel
