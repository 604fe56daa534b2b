#include "platform/peer_owner.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/socket.h"

#ifdef _WIN32
#include "platform/win32.h"
#endif

namespace omrel {
namespace {

// Wine (8.0) names no owning process in its TCP table, not even for a
// socket of the asking process: every row has process 0.
bool ownerProcessesUnknown() {
#ifdef _WIN32
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// A connection to a listener of this very process: the lookup must find the
// listener's end in the system's tables and name this process's account.
TEST(LoopbackPeerOwnerTest, AListenerOfOurOwnIsOurOwnAccount) {
  for (const char* address : {"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(address);
    auto listener = TcpListener::listen(address);
    if (listener.err && std::string_view(address).starts_with("[")) {
      GTEST_SKIP() << "no IPv6 loopback: " << listener.err.text();
    }
    ASSERT_FALSE(listener.err) << listener.err.text();
    auto dialed = TcpSocket::dial(listener.value.address(), deadlineAfter(std::chrono::seconds(5)));
    ASSERT_FALSE(dialed.err) << dialed.err.text();
    auto ends = dialed.value.ends();
    ASSERT_FALSE(ends.err) << ends.err.text();
    EXPECT_EQ(ends.value.remote.port, listener.value.port());

    auto owner = loopbackPeerOwner(ends.value);
    ASSERT_FALSE(owner.err) << owner.err.text();
    EXPECT_TRUE(owner.value.accepted());
    // Accepted or not, the same answer: the daemon's end exists before accept().
    auto accepted = listener.value.accept(deadlineAfter(std::chrono::seconds(5)));
    ASSERT_FALSE(accepted.err) << accepted.err.text();
    auto again = loopbackPeerOwner(ends.value);
    ASSERT_FALSE(again.err) << again.err.text();
    if (ownerProcessesUnknown()) {
      EXPECT_EQ(owner.value.kind, PeerOwnerKind::unknown) << describePeerOwner(owner.value);
      EXPECT_EQ(owner.value.account.rfind("process 0:", 0), 0u) << owner.value.account;
    } else if (owner.value.kind != PeerOwnerKind::notChecked) {
      EXPECT_EQ(owner.value.kind, PeerOwnerKind::self) << describePeerOwner(owner.value);
      EXPECT_EQ(again.value.kind, PeerOwnerKind::self) << describePeerOwner(again.value);
    }
  }
}

TEST(LoopbackPeerOwnerTest, AClosedConnectionHasNoOwner) {
  auto listener = TcpListener::listen("127.0.0.1:0");
  ASSERT_FALSE(listener.err) << listener.err.text();
  TcpEndpoints ends;
  {
    auto dialed = TcpSocket::dial(listener.value.address(), deadlineAfter(std::chrono::seconds(5)));
    ASSERT_FALSE(dialed.err) << dialed.err.text();
    auto got = dialed.value.ends();
    ASSERT_FALSE(got.err) << got.err.text();
    ends = got.value;
  }
  // The daemon's end of a connection that never existed.
  ends.local.port = static_cast<uint16_t>(ends.local.port ^ 1);
  auto owner = loopbackPeerOwner(ends);
  if (!owner.err) {
    EXPECT_EQ(owner.value.kind, PeerOwnerKind::notChecked);
  } else {
    EXPECT_NE(owner.err.text().find("no such connection"), std::string::npos) << owner.err.text();
  }
}

}  // namespace
}  // namespace omrel
