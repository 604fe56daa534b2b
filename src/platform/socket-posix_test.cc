// Connection attempts that hang: a listener with a full accept queue drops
// further SYNs, so connect() waits, and only the deadline or a cancellation
// can end it.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace omrel {
namespace {

using std::chrono::milliseconds;

class StuckListener {
 public:
  StuckListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd_, 0) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ADD_FAILURE() << "cannot set up a listener";
      return;
    }
    address_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    // Fill the accept queue: once a dial times out, the next ones hang too.
    for (int i = 0; i < 32; i++) {
      auto [s, err] = TcpSocket::dial(address_, deadlineAfter(milliseconds(200)));
      if (err.is(errTimeout)) {
        stuck_ = true;
        return;
      }
      held_.push_back(std::move(s));
    }
  }
  ~StuckListener() {
    if (fd_ >= 0) close(fd_);
  }
  const std::string& address() const { return address_; }
  bool stuck() const { return stuck_; }

 private:
  int fd_ = -1;
  std::string address_;
  bool stuck_ = false;
  std::vector<TcpSocket> held_;
};

TEST(TcpDialTest, AHangingConnectEndsAtTheDeadline) {
  StuckListener l;
  if (!l.stuck()) GTEST_SKIP() << "this system accepts connections beyond the backlog";
  const Deadline d = deadlineAfter(milliseconds(100));
  auto [s, err] = TcpSocket::dial(l.address(), d);
  EXPECT_GE(Clock::now(), d);
  EXPECT_TRUE(err.is(errTimeout)) << err.text();
  EXPECT_EQ(err.text(), "dial tcp " + l.address() + ": i/o timeout");
}

TEST(TcpDialTest, CancellationAbortsAHangingConnectAtOnce) {
  StuckListener l;
  if (!l.stuck()) GTEST_SKIP() << "this system accepts connections beyond the backlog";
  std::stop_source stop;
  Result<TcpSocket> r;
  std::thread dialer([&] { r = TcpSocket::dial(l.address(), noDeadline, stop.get_token()); });
  stop.request_stop();
  dialer.join();
  EXPECT_TRUE(r.err.is(errCanceled)) << r.err.text();
  EXPECT_EQ(r.err.text(), "dial tcp " + l.address() + ": operation was canceled");
}

}  // namespace
}  // namespace omrel
