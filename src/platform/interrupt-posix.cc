// SIGINT is turned into a stop request through a self-pipe: the signal handler
// only writes one byte (async-signal-safe), and a watcher thread blocked in
// read() on the pipe requests the stop. An idle watch costs no CPU.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/interrupt.h"

namespace omrel {
namespace {

int gWakeFd = -1;

void onSigint(int) {
  const int saved = errno;
  const char b = 'i';
  if (gWakeFd >= 0) (void)!write(gWakeFd, &b, 1);
  errno = saved;
}

}  // namespace

struct InterruptWatch::State {
  int pipeFds[2] = {-1, -1};
  struct sigaction previous {};
  std::thread watcher;
};

InterruptWatch::InterruptWatch(std::stop_source target) : state_(std::make_unique<State>()) {
  State& s = *state_;
  if (pipe(s.pipeFds) != 0) return;  // no watch: an interrupt keeps its default action
  for (int fd : s.pipeFds) fcntl(fd, F_SETFD, FD_CLOEXEC);
  // The write end is non-blocking so a burst of interrupts never blocks the handler.
  fcntl(s.pipeFds[1], F_SETFL, fcntl(s.pipeFds[1], F_GETFL) | O_NONBLOCK);
  gWakeFd = s.pipeFds[1];
  const int readFd = s.pipeFds[0];
  s.watcher = std::thread([readFd, target]() mutable {
    char b;
    for (;;) {
      const ssize_t n = read(readFd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 'q') return;
      target.request_stop();
    }
  });
  struct sigaction sa {};
  sa.sa_handler = onSigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &s.previous);
}

InterruptWatch::~InterruptWatch() {
  State& s = *state_;
  if (s.pipeFds[0] < 0) return;
  sigaction(SIGINT, &s.previous, nullptr);
  const char quit = 'q';
  while (write(s.pipeFds[1], &quit, 1) < 0 && errno == EINTR) {
  }
  s.watcher.join();
  gWakeFd = -1;
  close(s.pipeFds[0]);
  close(s.pipeFds[1]);
}

bool isWatchedConsoleEvent(unsigned long event) {
  // CTRL_C_EVENT = 0, CTRL_BREAK_EVENT = 1.
  return event == 0 || event == 1;
}

}  // namespace omrel
