// A watched signal is turned into a call of the watch's function through a
// self-pipe: the signal handler only writes one byte (async-signal-safe), and
// a watcher thread blocked in read() on the pipe makes the call. An idle watch
// costs no CPU. While the watch is alive the creating thread blocks the
// watched signals, and so does every thread it starts meanwhile (they inherit
// its mask): the kernel then hands each signal to the watcher thread, which
// waits in read() for it, instead of to a thread in the middle of a futex
// wait or a socket call.
#include "platform/interrupt.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <span>
#include <thread>

#include "platform/pipe.h"

namespace omrel {
namespace {

constexpr int kInterrupt[] = {SIGINT};
constexpr int kInterruptOrTermination[] = {SIGINT, SIGTERM, SIGHUP};

// The write end of the watch's pipe, -1 without a watch. The handler reads it
// on whatever thread the signal lands on while the main task sets and clears
// it, so it is atomic: a plain int would be a data race. Lock-free, so safe to
// read in a signal handler.
std::atomic<int> gWakeFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void onWatchedSignal(int) {
  const int saved = errno;
  const char b = 's';
  const int fd = gWakeFd.load();
  if (fd >= 0) (void)!write(fd, &b, 1);
  errno = saved;
}

}  // namespace

struct InterruptWatch::State {
  PipeEnds pipe;
  std::span<const int> signals;
  struct sigaction previous[std::size(kInterruptOrTermination)] = {};
  sigset_t previousMask;
  std::thread watcher;
};

InterruptWatch::InterruptWatch(std::stop_source target)
    : InterruptWatch(Watched::interrupt, [target]() mutable { target.request_stop(); }) {}

InterruptWatch::InterruptWatch(Watched which, std::function<void()> onSignal)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  // The write end is non-blocking so a burst of signals never blocks the handler.
  auto [ends, err] = openPipe({.asyncWrite = true});
  if (err) return;  // no watch: the signals keep their default action
  s.pipe = std::move(ends);
  gWakeFd = s.pipe.write.get();
  const int readFd = s.pipe.read.get();
  s.watcher = std::thread([readFd, onSignal = std::move(onSignal)] {
    char b;
    for (;;) {
      // Wait in poll() before reading: ThreadSanitizer's runtime holds a
      // signal that lands on a thread blocked in read() until the read
      // returns, which on this pipe is only after the signal was handled.
      pollfd p{readFd, POLLIN, 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
      const ssize_t n = read(readFd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 'q') return;
      onSignal();
    }
  });
  if (which == Watched::interrupt) {
    s.signals = kInterrupt;
  } else {
    s.signals = kInterruptOrTermination;
  }
  struct sigaction sa {};
  sa.sa_handler = onWatchedSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < s.signals.size(); ++i) sigaction(s.signals[i], &sa, &s.previous[i]);
  // The watcher thread already runs with the signals open; from here on the
  // creating thread and what it starts leave them to it.
  sigset_t watched;
  sigemptyset(&watched);
  for (int sig : s.signals) sigaddset(&watched, sig);
  pthread_sigmask(SIG_BLOCK, &watched, &s.previousMask);
}

InterruptWatch::~InterruptWatch() {
  State& s = *state_;
  if (!s.pipe.read) return;
  for (size_t i = 0; i < s.signals.size(); ++i) sigaction(s.signals[i], &s.previous[i], nullptr);
  // A signal that arrives from here on has its earlier action again, on this
  // thread as on the watcher.
  pthread_sigmask(SIG_SETMASK, &s.previousMask, nullptr);
  const char quit = 'q';
  while (write(s.pipe.write.get(), &quit, 1) < 0 && errno == EINTR) {
  }
  s.watcher.join();
  gWakeFd = -1;
  s.pipe = {};  // closes both ends, now that no handler can write to them
}

bool isWatchedConsoleEvent(unsigned long event) {
  // CTRL_C_EVENT = 0, CTRL_BREAK_EVENT = 1.
  return event == 0 || event == 1;
}

}  // namespace omrel
