#include "sync/chan.h"

#include <random>
#include <thread>

#include "platform/wait.h"

namespace omrel {
namespace chan_internal {

// The owner announces its sleep with the same word it sleeps on, so a
// wake-up is needed only when signal() finds it asleep, and cannot be lost:
// a sleep that starts after the exchange sees the word changed.
void Waiter::wait() {
  int expected = idle;
  if (state_.compare_exchange_strong(expected, asleep, std::memory_order_acq_rel)) {
    while (state_.load(std::memory_order_acquire) == asleep) waitWhileEqual(state_, asleep);
  }
  state_.store(idle, std::memory_order_release);
}

void Waiter::waitUntil(std::chrono::steady_clock::time_point deadline) {
  int expected = idle;
  if (state_.compare_exchange_strong(expected, asleep, std::memory_order_acq_rel)) {
    while (state_.load(std::memory_order_acquire) == asleep) {
      if (std::chrono::steady_clock::now() >= deadline) {
        // Back to idle unless a fire() came first; either way it is consumed.
        expected = asleep;
        if (state_.compare_exchange_strong(expected, idle, std::memory_order_acq_rel)) return;
        break;
      }
      waitWhileEqualUntil(state_, asleep, deadline);
    }
  }
  state_.store(idle, std::memory_order_release);
}

size_t pick(size_t n) {
  // Fairness needs no cryptographic quality, only a different sequence per
  // thread and per run.
  thread_local std::minstd_rand gen(static_cast<std::minstd_rand::result_type>(
      std::hash<std::thread::id>{}(std::this_thread::get_id()) ^
      static_cast<size_t>(std::chrono::steady_clock::now().time_since_epoch().count())));
  return std::uniform_int_distribution<size_t>(0, n - 1)(gen);
}

}  // namespace chan_internal

struct Select::CancelCase final : Case {
  CancelCase(std::stop_token t, std::function<void()> h)
      : token(std::move(t)), handler(std::move(h)) {}
  Polled poll(chan_internal::Waiter& w) override {
    if (!token.stop_requested()) return Polled::notReady;
    return w.claim() ? Polled::taken : Polled::preempted;
  }
  void attach(chan_internal::Waiter& w, size_t) override { callback.emplace(token, Fire{&w}); }
  void detach(chan_internal::Waiter&) override { callback.reset(); }
  void run() override { handler(); }

  struct Fire {
    chan_internal::Waiter* w;
    void operator()() const { w->fire(); }
  };
  std::stop_token token;
  std::function<void()> handler;
  std::optional<std::stop_callback<Fire>> callback;
};

struct Select::DeadlineCase final : Case {
  DeadlineCase(Clock::time_point t, std::function<void()> h) : at(t), handler(std::move(h)) {}
  Polled poll(chan_internal::Waiter& w) override {
    if (Clock::now() < at) return Polled::notReady;
    return w.claim() ? Polled::taken : Polled::preempted;
  }
  void attach(chan_internal::Waiter&, size_t) override {}
  void detach(chan_internal::Waiter&) override {}
  void run() override { handler(); }
  std::optional<Clock::time_point> when() const override { return at; }

  Clock::time_point at;
  std::function<void()> handler;
};

Select::~Select() = default;

Select& Select::cancelled(std::stop_token token, std::function<void()> handler) {
  cases_.push_back(std::make_unique<CancelCase>(std::move(token), std::move(handler)));
  return *this;
}

Select& Select::deadline(Clock::time_point when, std::function<void()> handler) {
  cases_.push_back(std::make_unique<DeadlineCase>(when, std::move(handler)));
  return *this;
}

size_t Select::wait() {
  const size_t n = cases_.size();
  if (n == 0) return 0;

  std::optional<Clock::time_point> earliest;
  for (const auto& c : cases_) {
    if (auto t = c->when(); t && (!earliest || *t < *earliest)) earliest = t;
  }

  chan_internal::Waiter w;
  // Scans the cases from a random start so that no ready case is preferred.
  // A sender that has claimed w ends the scan: its value is the one taken.
  bool preempted = false;
  auto pollAll = [&]() -> std::optional<size_t> {
    const size_t start = chan_internal::pick(n);
    for (size_t k = 0; k < n; ++k) {
      const size_t i = (start + k) % n;
      const Polled p = cases_[i]->poll(w);
      if (p == Polled::taken) return i;
      if (p == Polled::preempted) {
        preempted = true;
        break;
      }
    }
    return std::nullopt;
  };

  // Register first, then look: an event between the look and the block then
  // still fires the waiter, so no wake-up is lost.
  for (size_t i = 0; i < n; ++i) cases_[i]->attach(w, i);
  std::optional<size_t> chosen;
  for (;;) {
    if ((chosen = w.delivered())) break;
    if ((chosen = pollAll())) break;
    if (preempted) {
      // A sender holds the claim and delivers under its channel's lock,
      // then fires w: the deadline no longer counts.
      w.wait();
    } else if (earliest) {
      w.waitUntil(*earliest);
    } else {
      w.wait();
    }
  }
  for (auto& c : cases_) c->detach(w);
  cases_[*chosen]->run();
  return *chosen;
}

}  // namespace omrel
