#include "platform/socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace omrel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Generous bound for anything that should happen "at once".
constexpr auto kPrompt = seconds(10);

struct Pair {
  TcpListener listener;
  TcpSocket client;
  TcpSocket server;
};

Pair connectedPair(std::string_view listenAt = "127.0.0.1:0") {
  Pair p;
  auto [l, lerr] = TcpListener::listen(listenAt);
  EXPECT_FALSE(lerr) << lerr.text();
  p.listener = std::move(l);
  auto [c, cerr] = TcpSocket::dial(p.listener.address(), deadlineAfter(kPrompt));
  EXPECT_FALSE(cerr) << cerr.text();
  p.client = std::move(c);
  auto [s, serr] = p.listener.accept(deadlineAfter(kPrompt));
  EXPECT_FALSE(serr) << serr.text();
  p.server = std::move(s);
  return p;
}

std::string readSome(TcpSocket& s, Deadline d = deadlineAfter(kPrompt)) {
  char buf[256];
  auto [n, err] = s.read(buf, d);
  EXPECT_FALSE(err) << err.text();
  return std::string(buf, n);
}

TEST(TcpSocketTest, CarriesBytesBothWaysAndReportsTheEndOfStream) {
  for (const char* at : {"127.0.0.1:0", "[::1]:0"}) {
    auto [l, err] = TcpListener::listen(at);
    if (err && std::string_view(at) == "[::1]:0") continue;  // no IPv6 loopback here
    ASSERT_FALSE(err) << err.text();
    auto [client, cerr] = TcpSocket::dial(l.address(), deadlineAfter(kPrompt));
    ASSERT_FALSE(cerr) << cerr.text();
    auto [server, serr] = l.accept(deadlineAfter(kPrompt));
    ASSERT_FALSE(serr) << serr.text();
    EXPECT_EQ(client.remoteAddress(), l.address());

    ASSERT_FALSE(client.write("ping", deadlineAfter(kPrompt)));
    EXPECT_EQ(readSome(server), "ping");
    ASSERT_FALSE(server.write("pong", deadlineAfter(kPrompt)));
    EXPECT_EQ(readSome(client), "pong");

    server = TcpSocket();  // closes the server's end
    char buf[16];
    auto [n, rerr] = client.read(buf, deadlineAfter(kPrompt));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(rerr, errEOF);
  }
}

TEST(TcpSocketTest, LocalhostReachesALoopbackListener) {
  auto [l, err] = TcpListener::listen("127.0.0.1:0");
  ASSERT_FALSE(err) << err.text();
  // The resolver may answer ::1 first; nothing listens there, so the next
  // address is tried.
  auto [client, cerr] =
      TcpSocket::dial("localhost:" + std::to_string(l.port()), deadlineAfter(kPrompt));
  ASSERT_FALSE(cerr) << cerr.text();
  EXPECT_EQ(client.remoteAddress(), l.address());
}

TEST(TcpSocketTest, LocalhostIsTheIpv4AndThenTheIpv6Loopback) {
  // Nothing listens: the error is the first attempt's, 127.0.0.1.
  std::string port;
  {
    auto [l, err] = TcpListener::listen("127.0.0.1:0");
    ASSERT_FALSE(err) << err.text();
    port = std::to_string(l.port());
  }
  auto [none, noneErr] = TcpSocket::dial("localhost:" + port, deadlineAfter(kPrompt));
  EXPECT_EQ(noneErr.text(), "dial tcp 127.0.0.1:" + port + ": connect: connection refused");

  // Only ::1 listens: 127.0.0.1 is refused and ::1 is tried next.
  auto [l6, err6] = TcpListener::listen("[::1]:0");
  if (err6) GTEST_SKIP() << "no IPv6 loopback here: " << err6.text();
  auto [client, cerr] =
      TcpSocket::dial("localhost:" + std::to_string(l6.port()), deadlineAfter(kPrompt));
  ASSERT_FALSE(cerr) << cerr.text();
  EXPECT_EQ(client.remoteAddress(), "[::1]:" + std::to_string(l6.port()));
}

TEST(TcpSocketTest, Ipv4MappedAddressesReachAnIpv4Listener) {
  auto [l, err] = TcpListener::listen("127.0.0.1:0");
  ASSERT_FALSE(err) << err.text();
  const std::string port = std::to_string(l.port());
  for (const char* host : {"[::ffff:127.0.0.1]", "[::ffff:7f00:1]"}) {
    auto [client, cerr] = TcpSocket::dial(host + (":" + port), deadlineAfter(kPrompt));
    ASSERT_FALSE(cerr) << host << ": " << cerr.text();
    EXPECT_EQ(client.remoteAddress(), "[::ffff:127.0.0.1]:" + port) << host;
    auto [server, serr] = l.accept(deadlineAfter(kPrompt));
    ASSERT_FALSE(serr) << serr.text();
    ASSERT_FALSE(client.write("x", deadlineAfter(kPrompt)));
    EXPECT_EQ(readSome(server), "x") << host;
  }
}

TEST(TcpSocketTest, NoNameButLocalhostIsLookedUp) {
  struct Case {
    const char* address;
    const char* want;
  } cases[] = {
      {"example.com:80",
       "dial tcp: lookup example.com: host names other than localhost are not resolved"},
      {"LOCALHOST:80",
       "dial tcp: lookup LOCALHOST: host names other than localhost are not resolved"},
      {"localhost.:80",
       "dial tcp: lookup localhost.: host names other than localhost are not resolved"},
      {"127.0.0.01:80",
       "dial tcp: lookup 127.0.0.01: host names other than localhost are not resolved"},
      {"[::1%lo]:80", "dial tcp: lookup ::1%lo: host names other than localhost are not resolved"},
      {"127.0.0.1:http", "dial tcp: lookup http: unknown port"},
      {"127.0.0.1:65536", "dial tcp: lookup 65536: unknown port"},
      {"127.0.0.1:-1", "dial tcp: lookup -1: unknown port"},
  };
  for (const Case& c : cases) {
    auto [s, err] = TcpSocket::dial(c.address, deadlineAfter(kPrompt));
    EXPECT_EQ(err.text(), c.want) << c.address;
    EXPECT_FALSE(s.valid()) << c.address;
  }
}

TEST(TcpSocketTest, DialErrorsNameTheAddressAndTheCause) {
  std::string closedAddress;
  {
    auto [l, err] = TcpListener::listen("127.0.0.1:0");
    ASSERT_FALSE(err);
    closedAddress = l.address();
  }
  auto [s, err] = TcpSocket::dial(closedAddress, deadlineAfter(kPrompt));
  EXPECT_EQ(err.text(), "dial tcp " + closedAddress + ": connect: connection refused");

  for (const char* bad : {"127.0.0.1", "::1:80"}) {
    auto [s2, err2] = TcpSocket::dial(bad, deadlineAfter(kPrompt));
    EXPECT_TRUE(err2) << bad;
    EXPECT_EQ(err2.text().rfind("dial tcp: address ", 0), 0u) << err2.text();
  }
  auto [s3, err3] = TcpSocket::dial("127.0.0.1:no-such-port-name", deadlineAfter(kPrompt));
  EXPECT_EQ(err3.text(), "dial tcp: lookup no-such-port-name: unknown port");
}

TEST(TcpSocketTest, ReadFailsWithTimeoutAtItsDeadline) {
  Pair p = connectedPair();
  char buf[16];
  const Deadline d = deadlineAfter(milliseconds(50));
  auto [n, err] = p.client.read(buf, d);
  EXPECT_TRUE(err.is(errTimeout)) << err.text();
  EXPECT_GE(Clock::now(), d);
  EXPECT_EQ(err.text(), "read tcp " + p.listener.address() + ": i/o timeout");
  // A deadline already past fails at once; a later deadline reads again.
  EXPECT_TRUE(p.client.read(buf, d).err.is(errTimeout));
  ASSERT_FALSE(p.server.write("x", deadlineAfter(kPrompt)));
  EXPECT_EQ(readSome(p.client), "x");
}

TEST(TcpSocketTest, WriteFailsWithTimeoutWhenThePeerDoesNotRead) {
  Pair p = connectedPair();
  const std::string chunk(1 << 20, 'x');
  const Deadline d = deadlineAfter(milliseconds(200));
  Error err;
  while (!err) err = p.client.write(chunk, d);  // ends once the socket buffers are full
  EXPECT_TRUE(err.is(errTimeout)) << err.text();
}

TEST(TcpSocketTest, ShutdownFromAnotherThreadEndsABlockedReadAndWrite) {
  Pair p = connectedPair();
  Error readErr, writeErr;
  std::thread reader([&] {
    char buf[16];
    readErr = p.client.read(buf, noDeadline).err;
  });
  std::thread writer([&] {
    const std::string chunk(1 << 20, 'x');
    while (!writeErr) writeErr = p.client.write(chunk, noDeadline);
  });
  p.client.shutdownNow();
  reader.join();
  writer.join();
  EXPECT_TRUE(readErr.is(errClosed)) << readErr.text();
  EXPECT_TRUE(writeErr.is(errClosed)) << writeErr.text();
  // Every later call fails the same way, and the peer sees the end.
  char buf[16];
  EXPECT_TRUE(p.client.read(buf, noDeadline).err.is(errClosed));
  EXPECT_TRUE(p.client.write("x", noDeadline).is(errClosed));
  Error peerEnd;
  for (;;) {
    auto [n, err] = p.server.read(buf, deadlineAfter(kPrompt));
    if (err) {
      peerEnd = err;
      break;
    }
  }
  EXPECT_EQ(peerEnd, errEOF);
}

TEST(TcpSocketTest, CancellationRequestedBeforeTheDialFailsIt) {
  auto [l, err] = TcpListener::listen("127.0.0.1:0");
  ASSERT_FALSE(err);
  std::stop_source stop;
  stop.request_stop();
  auto [s, derr] = TcpSocket::dial(l.address(), deadlineAfter(kPrompt), stop.get_token());
  EXPECT_TRUE(derr.is(errCanceled)) << derr.text();
  EXPECT_EQ(derr.text(), "dial tcp " + l.address() + ": operation was canceled");
  EXPECT_FALSE(s.valid());
}

TEST(TcpListenerTest, RefusesAddressesThatAreNotLoopback) {
  for (const char* at : {"0.0.0.0:0", "[::]:0", "192.0.2.1:0"}) {
    auto [l, err] = TcpListener::listen(at);
    EXPECT_TRUE(err) << at;
    EXPECT_FALSE(l.valid()) << at;
  }
}

TEST(TcpListenerTest, LocalhostListensOnTheIpv4Loopback) {
  auto [l, err] = TcpListener::listen("localhost:0");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(l.address(), "127.0.0.1:" + std::to_string(l.port()));
}

TEST(TcpListenerTest, AcceptEndsAtItsDeadlineOrAtShutdown) {
  auto listened = TcpListener::listen("127.0.0.1:0");
  ASSERT_FALSE(listened.err);
  TcpListener& l = listened.value;
  EXPECT_TRUE(l.accept(deadlineAfter(milliseconds(20))).err.is(errTimeout));
  Error acceptErr;
  std::thread t([&] { acceptErr = l.accept(noDeadline).err; });
  l.shutdownNow();
  t.join();
  EXPECT_TRUE(acceptErr.is(errClosed)) << acceptErr.text();
}

}  // namespace
}  // namespace omrel

namespace omrel {
namespace {

// Fails the n-th read or write (counting from 0) of the sockets whose peer
// is `remote`, once.
class FailNth : public SocketFaultHook {
 public:
  FailNth(std::string remote, int n) : remote_(std::move(remote)), n_(n) {}
  Error before(Op, std::string_view remoteAddress) override {
    if (remoteAddress != remote_) return {};
    return calls_++ == n_ ? Error::make("injected") : Error();
  }

 private:
  std::string remote_;
  int n_;
  std::atomic<int> calls_{0};
};

TEST(SocketFaultHookTest, FailsTheChosenCallLikeABrokenConnection) {
  struct Case {
    int n;
    std::string want;  // the failed call's error
  } cases[] = {
      {0, "write tcp ADDR: injected"},
      {1, "read tcp ADDR: injected"},
  };
  for (const auto& c : cases) {
    Pair p = connectedPair();
    const std::string addr = p.listener.address();
    FailNth hook(addr, c.n);
    setSocketFaultHook(&hook);
    Error werr = p.client.write("ping", deadlineAfter(kPrompt));
    std::string got = werr.text();
    if (!werr) {
      EXPECT_EQ(readSome(p.server), "ping");  // the server's socket is not hooked
      char buf[16];
      auto [n, rerr] = p.client.read(buf, deadlineAfter(kPrompt));
      EXPECT_EQ(n, 0u);
      got = rerr.text();
    }
    setSocketFaultHook(nullptr);
    std::string want = c.want;
    want.replace(want.find("ADDR"), 4, addr);
    EXPECT_EQ(got, want);
    // The connection is gone on both sides.
    EXPECT_TRUE(p.client.write("x", deadlineAfter(kPrompt)).is(errClosed));
    char buf[16];
    EXPECT_EQ(p.server.read(buf, deadlineAfter(kPrompt)).err, errEOF);
  }
}

}  // namespace
}  // namespace omrel
