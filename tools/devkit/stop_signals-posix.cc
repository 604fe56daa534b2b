// The signal handler only writes one byte to a self-pipe (async-signal-safe);
// the watcher thread, blocked in read() on the pipe, calls onStop.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "stop_signals.h"

namespace omrel::devkit {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
int gWakeFd = -1;

void onSignal(int) {
  const int saved = errno;
  const char b = 's';
  if (gWakeFd >= 0) (void)!::write(gWakeFd, &b, 1);
  errno = saved;
}

}  // namespace

struct StopSignals::State {
  int fds[2] = {-1, -1};
  struct sigaction previous[3] = {};
  std::thread watcher;
};

StopSignals::StopSignals(std::function<void()> onStop) : state_(std::make_unique<State>()) {
  State& s = *state_;
  if (::pipe2(s.fds, O_CLOEXEC) != 0) return;  // no watch: signals keep their default action
  ::fcntl(s.fds[1], F_SETFL, ::fcntl(s.fds[1], F_GETFL) | O_NONBLOCK);
  gWakeFd = s.fds[1];
  const int readFd = s.fds[0];
  s.watcher = std::thread([readFd, onStop = std::move(onStop)] {
    char b;
    for (;;) {
      ssize_t n = ::read(readFd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 'q') return;
      onStop();
    }
  });
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &sa, &s.previous[i]);
}

StopSignals::~StopSignals() {
  State& s = *state_;
  if (s.fds[0] < 0) return;
  for (size_t i = 0; i < std::size(kSignals); ++i)
    ::sigaction(kSignals[i], &s.previous[i], nullptr);
  const char quit = 'q';
  while (::write(s.fds[1], &quit, 1) < 0 && errno == EINTR) {
  }
  s.watcher.join();
  gWakeFd = -1;
  ::close(s.fds[0]);
  ::close(s.fds[1]);
}

}  // namespace omrel::devkit
