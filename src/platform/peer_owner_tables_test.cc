/*
 * Tests the parsers and judging rules that find who owns the daemon's end of a loopback TCP
 * connection. They cover Linux sock_diag netlink requests and replies, /proc/net/tcp and tcp6 text
 * rows, and Windows GetExtendedTcpTable buffers. They also cover the rules that turn a uid or a
 * Windows process's facts into a PeerOwner kind and description. Each test builds bytes with
 * fromHex and endpoints with at, passes them to one parser or rule, and checks that an owner comes
 * back only when the daemon end and bridge end both match. The tests share no state.
 */
#include "platform/peer_owner_tables.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

namespace omrel::ownertables {
namespace {

// Bytes from hexadecimal digits; spaces are only for the reader.
std::string fromHex(std::string_view hex) {
  // Spaces are dropped first, so a digit pair may be split across a space. Each pair then becomes
  // one byte: "7f 00" gives the digits "7f00" and the bytes 0x7f, 0x00. The loop condition i + 1 <
  // size drops a lone trailing digit, and std::stoi throws on a non-hex pair.
  std::string digits, out;
  for (char c : hex)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

// The address is dereferenced without a check, so every literal passed here must be one parseIP
// accepts.
TcpEndpoint at(std::string_view ip, uint16_t port) { return {*parseIP(ip), port}; }

// Answers of a Linux 6.1 kernel to diagRequest, recorded with the daemon's
// socket owned by uid 65534 (sequence number 7): an IPv4 connection, an IPv6
// one, and one from an IPv6 socket to ::ffff:127.0.0.1 accepted by a
// dual-stack listener (asked as AF_INET, answered as AF_INET6).
constexpr std::string_view recordedV4 =
    "740000001400000007000000b236000002010000e315c7887f00000100000000000000000000"
    "00007f000001000000000000000000000000000000000110000000000000000000000000000000"
    "000000feff0000d7b1050005000800000000000c00150001000000000000000600160052000000";
constexpr std::string_view recordedV6 =
    "740000001400000007000000b23600000a01000096e1d89c000000000000000000000000000000"
    "0100000000000000000000000000000001000000000210000000000000000000000000000000000"
    "000feff0000deb1050005000800000000000c00150001000000000000000600160012000000";
constexpr std::string_view recordedMapped =
    "740000001400000007000000b23600000a010000aaa7919400000000000000000000ffff7f0000"
    "0100000000000000000000ffff7f00000100000000031000000000000000000000000000000000"
    "0000feff0000e2b1050005000800000000000c00150001000000000000000600160012000000";
// No such socket: NLMSG_ERROR with -ENOENT and the request echoed (sequence 9).
constexpr std::string_view recordedNoEntry =
    "5c000000020000000900000086500000feffffff4800000014000100090000000000000002060000"
    "ffffffff000100027f0000010000000000000000000000007f000001000000000000000000000000"
    "00000000ffffffffffffffff";

TEST(SockDiagTest, RecordedRepliesGiveTheOwnerOfExactlyTheConnectionAsked) {
  // The netlink length, sequence and uid fields in the recorded replies are in host byte order, so
  // they read right only on a little-endian host.
  if (std::endian::native != std::endian::little)
    GTEST_SKIP() << "recorded on a little-endian host";
  using Status = DiagAnswer::Status;
  // One recorded reply per case, with the sequence number and both ends asked about. uid is
  // expected to be 0 whenever no owner is reported.
  struct Case {
    const char* name;
    std::string_view reply;
    uint32_t seq;
    TcpEndpoint daemon, bridge;
    Status status;
    uint32_t uid;
  } cases[] = {
      {"ipv4", recordedV4, 7, at("127.0.0.1", 58133), at("127.0.0.1", 51080), Status::found, 65534},
      {"ipv6", recordedV6, 7, at("::1", 38625), at("::1", 55452), Status::found, 65534},
      {"ipv4-mapped", recordedMapped, 7, at("127.0.0.1", 43687), at("127.0.0.1", 37268),
       Status::found, 65534},
      // A socket other than the one asked for is not taken for it.
      {"other bridge port", recordedV4, 7, at("127.0.0.1", 58133), at("127.0.0.1", 51081),
       Status::noAnswer, 0},
      {"other daemon address", recordedV4, 7, at("127.0.0.2", 58133), at("127.0.0.1", 51080),
       Status::noAnswer, 0},
      {"ipv6 reply for an ipv4 question", recordedV6, 7, at("127.0.0.1", 38625),
       at("127.0.0.1", 55452), Status::noAnswer, 0},
      {"another request's answer", recordedV4, 8, at("127.0.0.1", 58133), at("127.0.0.1", 51080),
       Status::noAnswer, 0},
      {"no such socket", recordedNoEntry, 9, at("127.0.0.1", 1), at("127.0.0.1", 2),
       Status::notFound, 0},
  };
  // SCOPED_TRACE tags each failure with the case name, since all cases share one loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = fromHex(c.reply);
    // A reply counts only if its sequence number and both ends match the question. That is why
    // reusing recordedV4 with seq 8, a different bridge port or the IPv6 reply all give noAnswer.
    const DiagAnswer a = parseDiagReply(bytes, c.seq, c.daemon, c.bridge);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.uid, c.uid);
  }
}

// Covers TCP states by their Linux numbers. SYN_RECV (3) and NEW_SYN_RECV (12) are half open.
// TIME_WAIT (6) and FIN_WAIT2 (5) without an inode are closed. FIN_WAIT1 (4), CLOSE_WAIT (8) and
// ESTABLISHED (1) still count as an owner, even with no inode.
TEST(SockDiagTest, HalfOpenErrorsAndCutRepliesAreNotAnOwner) {
  if (std::endian::native != std::endian::little)
    GTEST_SKIP() << "recorded on a little-endian host";
  using Status = DiagAnswer::Status;
  // These ends match the recorded IPv4 reply, so only the edits made below decide each case's
  // status.
  const TcpEndpoint daemon = at("127.0.0.1", 58133), bridge = at("127.0.0.1", 51080);
  const std::string v4 = fromHex(recordedV4);
  // The recorded reply with another state, and without its inode when
  // noInode (no file behind the socket).
  auto withState = [&](char state, bool noInode = false) {
    // Offset 16 skips the 16-byte netlink header. Byte 17 is then the state byte that follows the
    // family byte of the diag message.
    std::string b = v4;
    b[17] = state;
    // Offset 68 into the diag message, after the header, holds the inode. Zeroing it stands for a
    // socket with no file behind it.
    if (noInode) std::fill_n(b.begin() + 16 + 68, 4, '\0');
    return b;
  };
  // The no-entry reply is rewritten into a permission error for request 7. The error field sits
  // right after the 16-byte header, and the sequence number sits at byte 8 of that header.
  std::string denied = fromHex(recordedNoEntry);
  denied[16] = static_cast<char>(-13);  // -EACCES
  // The sequence is set to 7 to match the query below. Without this the error reply would be
  // ignored as noAnswer rather than reported as failed.
  denied[8] = 7;
  std::string badLength = v4;
  // Raising the low byte of the length field makes the header claim more bytes than the reply
  // holds.
  badLength[0] = static_cast<char>(0xff);
  struct Case {
    const char* name;
    std::string reply;
    Status status;
    // The parser gives the error as a positive number, so the -13 written into the reply is
    // expected as 13.
    int errorCode;
  } cases[] = {
      {"syn-recv", withState(3), Status::halfOpen, 0},
      {"new-syn-recv", withState(12), Status::halfOpen, 0},
      {"time-wait", withState(6, true), Status::closed, 0},
      {"fin-wait-2 of a daemon that closed", withState(5, true), Status::closed, 0},
      {"fin-wait-1 of a daemon that only shut down writing", withState(4), Status::found, 0},
      {"established, not yet accepted", withState(1, true), Status::found, 0},
      {"close-wait is an owner still", withState(8), Status::found, 0},
      {"error", denied, Status::failed, 13},
      {"message cut short", v4.substr(0, 60), Status::malformed, 0},
      {"length past the end", badLength, Status::malformed, 0},
      {"header only", v4.substr(0, 10), Status::noAnswer, 0},
      {"empty", "", Status::noAnswer, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DiagAnswer a = parseDiagReply(c.reply, 7, daemon, bridge);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.errorCode, c.errorCode);
  }
}

// The built request must match, byte for byte, the one the kernel echoed back. The daemon's end
// must be in the source fields.
TEST(SockDiagTest, RequestNamesTheDaemonsEndAsTheSource) {
  if (std::endian::native != std::endian::little)
    GTEST_SKIP() << "laid out for a little-endian host";
  // The request that got recordedNoEntry, whose reply echoes it from byte 36.
  const std::string asked = fromHex(recordedNoEntry).substr(36);
  // Sequence 9 and ports 1 and 2 match the question that produced recordedNoEntry.
  std::string built = diagRequest(at("127.0.0.1", 1), at("127.0.0.1", 2), 9);
  // Checking the size first keeps the substr comparisons below from comparing a short string by
  // accident.
  ASSERT_EQ(built.size(), netlinkHeaderBytes + diagRequestBytes);
  EXPECT_EQ(fromHex("48000000140001000900000000000000"), built.substr(0, 16));
  EXPECT_EQ(asked, built.substr(16));
  // An IPv4-mapped pair is asked as AF_INET; IPv6 as AF_INET6 with all 16 bytes.
  EXPECT_EQ(diagRequest(at("::ffff:127.0.0.1", 1), at("127.0.0.1", 2), 9), built);
  // Byte 16 is the family, and byte 24 starts the source port and then the destination port, each
  // in network order. Here 9700 is 0x25e4 and 40000 is 0x9c40, and the 16 source-address bytes
  // follow at 28.
  const std::string v6 = diagRequest(at("::1", 9700), at("::1", 40000), 3);
  EXPECT_EQ(v6[16], 10);
  EXPECT_EQ(v6.substr(24, 4), fromHex("25e49c40"));
  EXPECT_EQ(v6.substr(28, 16), fromHex("00000000000000000000000000000001"));
}

// Rows from /proc/net/tcp and /proc/net/tcp6 of a Linux 6.1 machine: a
// listener, the daemon's end of each connection (uid 65534) and a time-wait
// socket, on one x86-64 host; a few more written in the same form.
constexpr std::string_view procNetTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:D685 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "188029 1 0000000014d3e030 100 0 0 10 0\n"
    " 692: 0100007F:E315 0100007F:C788 01 00000000:00000000 00:00000000 00000000 65534        0 "
    "373207 1 000000008c49dff6 20 0 0 10 -1\n"
    "   3: 0100007F:A9E9 0100007F:D1F4 06 00000000:00000000 03:00000A04 00000000     0        0 "
    "0 3 00000000165a5df2\n"
    // Written for the states: a daemon that shut down writing and reads on,
    // one that closed (fin-wait-2, uid 0 and no inode), one not accepted yet.
    "   4: 0100007F:1F90 0100007F:A000 04 00000000:00000000 00:00000000 00000000  1001        0 "
    "373300 2 0000000000000000 20 4 30 10 -1\n"
    "   5: 0100007F:1F91 0100007F:A001 05 00000000:00000000 00:00000000 00000000     0        0 "
    "0 2 0000000000000000\n"
    "   6: 0100007F:1F92 0100007F:A002 01 00000000:00000000 00:00000000 00000000  1002        0 "
    "0 1 0000000000000000 20 4 30 10 -1\n";
// Each of the four 32-bit words of an address is printed in host byte order, which is why ::1
// appears ending in 01000000. The last row is cut off mid-address.
constexpr std::string_view procNetTcp6 =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   1: 00000000000000000000000001000000:96E1 00000000000000000000000001000000:D89C 01 "
    "00000000:00000000 00:00000000 00000000 65534        0 373214 1 00000000f3075ef7 20 0 0 10 "
    "-1\n"
    "   8: 0000000000000000FFFF00000100007F:AAA7 0000000000000000FFFF00000100007F:9194 01 "
    "00000000:00000000 00:00000000 00000000  1001        0 373218 1 0000000075b84f3e 20 0 0 10 "
    "-1\n"
    "   3: 00000000000000000000000001000000:948D 00000000000000000000000001000000:DD38 06 "
    "00000000:00000000 03:00000D7B 00000000     0        0 0 3 00000000f1cccc69\n"
    "   9: 00000000000000000000000001000000:1234 000000000000";

// Ports are written in hex to match the /proc text. A row matches only when its local end is the
// daemon and its remote end is the bridge, and a row in TIME_WAIT or FIN_WAIT2 yields no uid.
TEST(ProcNetTcpTest, FindsTheUidOfTheDaemonsRowInEitherTable) {
  struct Case {
    const char* name;
    std::string_view text;
    TcpEndpoint daemon, bridge;
    std::optional<uint32_t> uid;
  } cases[] = {
      {"ipv4", procNetTcp, at("127.0.0.1", 0xE315), at("127.0.0.1", 0xC788), 65534},
      {"ipv6", procNetTcp6, at("::1", 0x96E1), at("::1", 0xD89C), 65534},
      {"ipv4-mapped in tcp6", procNetTcp6, at("127.0.0.1", 0xAAA7), at("127.0.0.1", 0x9194), 1001},
      {"ends the other way round", procNetTcp, at("127.0.0.1", 0xC788), at("127.0.0.1", 0xE315),
       std::nullopt},
      {"time-wait has no owner", procNetTcp, at("127.0.0.1", 0xA9E9), at("127.0.0.1", 0xD1F4),
       std::nullopt},
      {"time-wait in tcp6", procNetTcp6, at("::1", 0x948D), at("::1", 0xDD38), std::nullopt},
      {"shut down for writing", procNetTcp, at("127.0.0.1", 0x1F90), at("127.0.0.1", 0xA000), 1001},
      {"closed", procNetTcp, at("127.0.0.1", 0x1F91), at("127.0.0.1", 0xA001), std::nullopt},
      {"not accepted yet", procNetTcp, at("127.0.0.1", 0x1F92), at("127.0.0.1", 0xA002), 1002},
      {"a cut line", procNetTcp6, at("::1", 0x1234), at("::", 0), std::nullopt},
      {"ipv6 address in the ipv4 table", procNetTcp, at("::1", 0xE315), at("::1", 0xC788),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(findProcNetTcpOwner(c.text, c.daemon, c.bridge), c.uid);
  }
}

TEST(ProcNetTcpTest, ABigEndianHostPrintsItsWordsTheOtherWay) {
  const std::string row =
      "   1: 7F000001:2000 7F000001:3000 01 00000000:00000000 00:00000000 00000000  1002 0 1\n";
  EXPECT_EQ(findProcNetTcpOwner(row, at("127.0.0.1", 0x2000), at("127.0.0.1", 0x3000), false),
            1002u);
  EXPECT_EQ(findProcNetTcpOwner(row, at("127.0.0.1", 0x2000), at("127.0.0.1", 0x3000), true),
            std::nullopt);
}

// A matching uid is self, root is system unless the process itself runs as root, and any other uid
// is other. Each account reads "uid N".
TEST(OwnerRulesTest, UnixAcceptsItsOwnUidAndRoot) {
  struct Case {
    uint32_t uid, own;
    PeerOwnerKind kind;
  } cases[] = {
      {1000, 1000, PeerOwnerKind::self},  {0, 1000, PeerOwnerKind::system},
      {0, 0, PeerOwnerKind::self},        {65534, 0, PeerOwnerKind::other},
      {1001, 1000, PeerOwnerKind::other},
  };
  for (const Case& c : cases) {
    const PeerOwner o = judgeUnixOwner(c.uid, c.own);
    EXPECT_EQ(o.kind, c.kind) << c.uid << " for " << c.own;
    EXPECT_EQ(o.account, "uid " + std::to_string(c.uid));
  }
  EXPECT_EQ(describePeerOwner(judgeUnixOwner(1001, 1000)), "another user (uid 1001)");
  EXPECT_EQ(describePeerOwner(judgeUnixOwner(1000, 1000)), "your own account (uid 1000)");
  EXPECT_EQ(describePeerOwner(judgeUnixOwner(0, 1000)), "a system account (uid 0)");
}

// Rows as GetExtendedTcpTable lays them out, the daemon at 127.0.0.1:9700
// (and [::1]:9700) and the bridge at port 50000: ports are in network order
// in the low 16 bits of their 32-bit field.
std::string tableV4() {
  // Both tables open with a 32-bit row count followed by fixed-size rows, as the comments on the
  // rows below lay out.
  return fromHex(
      "02000000"
      // LISTEN 127.0.0.1:9700, pid 1234
      "02000000 7f000001 25e40000 00000000 00000000 d2040000"
      // ESTABLISHED 127.0.0.1:9700 -> 127.0.0.1:50000, pid 1234
      "05000000 7f000001 25e40000 7f000001 c3500000 d2040000");
}
std::string tableV6() {
  return fromHex(
      "01000000"
      // [::1]:9700 -> [::1]:50000, ESTABLISHED, pid 12345
      "00000000000000000000000000000001 00000000 25e40000"
      "00000000000000000000000000000001 00000000 c3500000 05000000 39300000");
}

// GetExtendedTcpTable(AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS) under Wine
// 8.0, recorded in a process (pid 32) connected to its own listener at
// 127.0.0.1:39923 from port 37896: both rows name process 0.
constexpr std::string_view recordedWineV4 =
    "02000000"
    "05000000 7f000001 9bf30000 7f000001 94080000 00000000"
    "05000000 7f000001 94080000 7f000001 9bf30000 00000000";

// Process 0 is found for the connection but judged unknown, and an unknown owner is still
// accepted.
TEST(TcpOwnerTableTest, UnderWineEveryRowNamesProcessZeroWhichIsAcceptedAsNotKnown) {
  auto rows = parseTcpOwnerTable(fromHex(recordedWineV4), false);
  ASSERT_FALSE(rows.err) << rows.err.text();
  // The daemon is the listener side at 39923 and the bridge is at 37896. Only the first recorded
  // row has that local and remote pair.
  const std::optional<uint32_t> pid =
      findOwnerPid(rows.value, at("127.0.0.1", 39923), at("127.0.0.1", 37896));
  ASSERT_EQ(pid, 0u);
  // No SID, no session and no name: only the pid feeds the rule.
  const PeerOwner o = judgeWindowsOwner({*pid, std::nullopt, std::nullopt, ""}, "own");
  EXPECT_EQ(o.kind, PeerOwnerKind::unknown);
  EXPECT_TRUE(o.accepted());
}

TEST(TcpOwnerTableTest, RowsAreReadAndMatchedByBothEnds) {
  auto v4 = parseTcpOwnerTable(tableV4(), false);
  ASSERT_FALSE(v4.err) << v4.err.text();
  ASSERT_EQ(v4.value.size(), 2u);
  EXPECT_EQ(v4.value[0].local, at("127.0.0.1", 9700));
  EXPECT_EQ(v4.value[1].remote, at("127.0.0.1", 50000));
  EXPECT_EQ(v4.value[1].pid, 1234u);
  auto v6 = parseTcpOwnerTable(tableV6(), true);
  ASSERT_FALSE(v6.err) << v6.err.text();
  ASSERT_EQ(v6.value.size(), 1u);

  // rows refers to v4.value or v6.value, so both results must outlive the cases, which they do
  // within this test.
  struct Case {
    const char* name;
    const std::vector<TcpOwnerRow>& rows;
    TcpEndpoint daemon, bridge;
    std::optional<uint32_t> pid;
  } cases[] = {
      {"ipv4", v4.value, at("127.0.0.1", 9700), at("127.0.0.1", 50000), 1234},
      {"ipv4-mapped", v4.value, at("::ffff:127.0.0.1", 9700), at("::ffff:127.0.0.1", 50000), 1234},
      {"ipv6", v6.value, at("::1", 9700), at("::1", 50000), 12345},
      {"the bridge's own row", v4.value, at("127.0.0.1", 50000), at("127.0.0.1", 9700),
       std::nullopt},
      {"another port", v4.value, at("127.0.0.1", 9701), at("127.0.0.1", 50000), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(findOwnerPid(c.rows, c.daemon, c.bridge), c.pid);
  }

  // The count claims three rows but the buffer holds two, so parsing must fail rather than read
  // past the end.
  std::string overCounted = tableV4();
  overCounted[0] = 3;
  EXPECT_TRUE(parseTcpOwnerTable(overCounted, false).err);
  // The buffer is sized for two IPv4 rows, which is too short for two of the larger IPv6 rows.
  EXPECT_TRUE(parseTcpOwnerTable(tableV4(), true).err);  // two v6 rows do not fit
  // Two bytes are shorter than the 4-byte row count itself.
  EXPECT_TRUE(parseTcpOwnerTable(std::string("\1\0", 2), false).err);
  // A zero count with nothing after it is a valid empty table.
  auto empty = parseTcpOwnerTable(std::string(4, '\0'), false);
  EXPECT_FALSE(empty.err);
  EXPECT_TRUE(empty.value.empty());
}

// The own SID is passed as the reference. An exact SID match is self, and the three service SIDs
// are system. A group SID, a SID that differs only in its last part, and an unreadable token
// outside session 0 are other. Pids 4 and 0 are unknown. When no name is given, the description
// falls back to the SID text or to the process and session.
TEST(OwnerRulesTest, WindowsAcceptsItsOwnSidTheServiceAccountsAndSessionZero) {
  const std::string own = fromHex("010500000000000515000000a1b2c3d4e5f60718293a4b5ce9030000");
  const std::string otherUser = fromHex("010500000000000515000000a1b2c3d4e5f60718293a4b5cea030000");
  const std::string localSystem = fromHex("010100000000000512000000");
  const std::string localService = fromHex("010100000000000513000000");
  const std::string networkService = fromHex("010100000000000514000000");
  const std::string administrators = fromHex("01020000000000052000000020020000");
  struct Case {
    const char* name;
    WindowsProcessFacts facts;
    PeerOwnerKind kind;
    std::string description;
  } cases[] = {
      {"own", {1234, own, 1, "PC\\alice"}, PeerOwnerKind::self, "your own account (PC\\alice)"},
      {"another user",
       {1234, otherUser, 2, "PC\\bob"},
       PeerOwnerKind::other,
       "another user (PC\\bob)"},
      {"another user without a name",
       {1234, otherUser, 2, ""},
       PeerOwnerKind::other,
       "another user (S-1-5-21-3569595041-403175141-1548433961-1002)"},
      {"LocalSystem",
       {800, localSystem, 0, "NT AUTHORITY\\SYSTEM"},
       PeerOwnerKind::system,
       "a system account (NT AUTHORITY\\SYSTEM)"},
      {"LocalService",
       {801, localService, 0, ""},
       PeerOwnerKind::system,
       "a system account (S-1-5-19)"},
      {"NetworkService",
       {802, networkService, 0, ""},
       PeerOwnerKind::system,
       "a system account (S-1-5-20)"},
      {"a group is no service account",
       {803, administrators, 1, ""},
       PeerOwnerKind::other,
       "another user (S-1-5-32-544)"},
      {"unreadable token in session 0",
       {900, std::nullopt, 0, ""},
       PeerOwnerKind::system,
       "a system account (process 900 in session 0, whose account cannot be read)"},
      {"unreadable token in a user session",
       {901, std::nullopt, 1, ""},
       PeerOwnerKind::other,
       "another user (process 901 in session 1, whose account cannot be read)"},
      {"unreadable token, session unknown",
       {902, std::nullopt, std::nullopt, ""},
       PeerOwnerKind::other,
       "another user (process 902, whose account cannot be read)"},
      {"process 4",
       {4, std::nullopt, std::nullopt, ""},
       PeerOwnerKind::unknown,
       "not known (process 4, the system: a listener of its kernel HTTP service)"},
      {"process 0",
       {0, std::nullopt, std::nullopt, ""},
       PeerOwnerKind::unknown,
       "not known (process 0: the system names no process, as Wine does for every connection)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // describePeerOwner is checked along with the kind, since both the kind and the account text
    // shown to the user come from the same rule.
    const PeerOwner o = judgeWindowsOwner(c.facts, own);
    EXPECT_EQ(o.kind, c.kind);
    EXPECT_EQ(describePeerOwner(o), c.description);
  }
}

TEST(OwnerRulesTest, MalformedSidsHaveNoText) {
  // A well-formed SID is printed as "S-", the revision, the authority, then each sub-authority in
  // decimal.
  EXPECT_EQ(formatSid(fromHex("010100000000000512000000")), "S-1-5-18");
  EXPECT_EQ(formatSid(fromHex("0101000000000005120000")), "");    // cut short
  EXPECT_EQ(formatSid(fromHex("020100000000000512000000")), "");  // revision 2
  EXPECT_EQ(formatSid(""), "");
}

}  // namespace
}  // namespace omrel::ownertables
