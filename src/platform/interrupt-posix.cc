// A watched signal is turned into a call of the watch's function through a
// self-pipe: the signal handler only writes one byte (async-signal-safe), and
// a watcher thread blocked in read() on the pipe makes the call. An idle watch
// costs no CPU.
#include "platform/interrupt.h"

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
}

InterruptWatch::~InterruptWatch() {
  State& s = *state_;
  if (!s.pipe.read) return;
  for (size_t i = 0; i < s.signals.size(); ++i) sigaction(s.signals[i], &s.previous[i], nullptr);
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
