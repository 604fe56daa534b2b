// Channels and the multi-way wait: how the bridge's tasks hand values to one
// another. Cancellation is C++20 std::stop_source / std::stop_token; a signal
// that is only ever closed (a link's stop) is a std::stop_source too.
//
// Chan<T> is a FIFO queue of T shared by any number of sending and receiving
// threads. With capacity 0 it is unbuffered: send() returns true only after a
// receiver has taken the value, so the sender is at most one value ahead. With
// capacity N a send succeeds as soon as the value is in the buffer; a sender
// that found the buffer full has its value put in as soon as there is room,
// but goes on only once the buffer has drained to half, so that a sender that
// keeps the buffer full sleeps once per few values, not once per value. close()
// wakes everyone: later sends return false, receivers drain what is buffered
// and then get nullopt. Whoever owns the end of a stream closes it; a Chan is
// neither copyable nor movable and must outlive every thread using it (share
// it with std::shared_ptr when lifetimes differ).
//
// Select waits for the first of several sources: receives from channels, a
// stop_token being cancelled, and a steady_clock deadline. It blocks on a
// wake-up call of its own (no polling); when several sources are ready at once it
// picks one at random, so none has priority. A Select object belongs to the
// thread that waits on it and may be waited on repeatedly (a deadline stays
// the same absolute time point, so a loop around wait() does not restart it):
//
//   Select sel;
//   sel.recv(frames, [&](std::optional<inFrame> f) { ... })  // nullopt: closed
//      .cancelled(ctx, [&] { ... })
//      .deadline(std::chrono::steady_clock::now() + d, [&] { ... });
//   sel.wait();  // runs exactly one handler, returns its case's index
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "platform/wait.h"

namespace omrel {

namespace chan_internal {

// One waiting thread's wake-up call. Sources it waits on fire it; the owner
// blocks in wait() until one has. The owner deregisters it from every source
// before it goes out of scope, under the lock that source signals it under,
// so a signal() has always returned before the Waiter is destroyed; the
// wake-up that may follow uses only the word's address (platform/wait.h) and
// may come later, outside the lock.
//
// A fire while the owner is awake costs one atomic exchange and no system
// call; only a fire that finds the owner asleep wakes it, with one system
// call, and the owner sleeps with one: no mutex is held or taken back on
// either side.
class Waiter {
 public:
  // Marks the waiter fired. True when the owner sleeps: wakeOne(word()) must
  // follow.
  bool signal() { return state_.exchange(fired, std::memory_order_acq_rel) == asleep; }
  void fire() {
    if (signal()) wakeOne(&state_);
  }
  const std::atomic<int>* word() const { return &state_; }
  // Blocks until fired, then clears the flag.
  void wait();
  // Blocks until fired or the deadline, then clears the flag.
  void waitUntil(std::chrono::steady_clock::time_point deadline);

  // A waiting receiver takes one value per wait, from whichever source claims
  // the waiter first: a sender handing its value over directly, or the owner
  // itself taking a value it found ready. False when another claim came
  // first.
  bool claim() {
    int expected = open;
    return claim_.compare_exchange_strong(expected, claimed, std::memory_order_acq_rel);
  }
  // A sender that claimed the waiter, once its value is in the slot
  // registered under tag; the sender fires the waiter next.
  void deliver(size_t tag) {
    tag_ = tag;
    claim_.store(handedOver, std::memory_order_release);
  }
  // The tag of the value handed over directly, if one was.
  std::optional<size_t> delivered() const {
    if (claim_.load(std::memory_order_acquire) != handedOver) return std::nullopt;
    return tag_;
  }

 private:
  enum State : int { idle, fired, asleep };
  enum Claim : int { open, claimed, handedOver };

  std::atomic<int> state_{idle};
  std::atomic<int> claim_{open};
  size_t tag_ = 0;
};

// The wake-ups a channel owes, collected while its lock is held and made
// once it is released: the lock is not held across a system call, and a
// woken thread does not find it taken. Declared before the lock, so that it
// is flushed after the lock is released.
class Wakes {
 public:
  Wakes() = default;
  Wakes(const Wakes&) = delete;
  Wakes& operator=(const Wakes&) = delete;
  ~Wakes() { flush(); }

  void fire(Waiter* w) {
    if (!w->signal()) return;
    // More sleepers than room (many receivers of one channel): woken at once.
    if (n_ == std::size(words_)) {
      wakeOne(w->word());
      return;
    }
    words_[n_++] = w->word();
  }
  void flush() {
    for (size_t i = 0; i < n_; ++i) wakeOne(words_[i]);
    n_ = 0;
  }

 private:
  const std::atomic<int>* words_[4];
  size_t n_ = 0;
};

// A uniformly chosen number below n (n > 0), from a per-thread generator.
size_t pick(size_t n);

}  // namespace chan_internal

class Select;

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Hands v over: blocks until a receiver has taken it (capacity 0) or it is
  // in the buffer. Returns false, having handed nothing over, when the channel
  // is closed or cancel is requested first; when the hand-over and the
  // cancellation are both possible either may happen. A receiver already
  // waiting, with nothing queued before v, is handed v directly: the send
  // returns at once, without waiting for the receiver to wake up.
  bool send(T v, std::stop_token cancel = {}) {
    chan_internal::Wakes wakes;
    std::unique_lock lk(mu_);
    if (closed_) return false;
    if (buf_.empty() && offers_.empty() && !cancel.stop_requested()) {
      for (const Receiver& r : receivers_) {
        if (!r.waiter->claim()) continue;
        *r.slot = std::move(v);
        r.waiter->deliver(r.tag);
        wakes.fire(r.waiter);
        return true;
      }
    }
    if (buf_.size() < capacity_) {
      if (cancel.stop_requested() && chan_internal::pick(2) == 0) return false;
      buf_.push_back(std::move(v));
      fireReceiversLocked(wakes);
      return true;
    }
    if (cancel.stop_requested()) return false;
    chan_internal::Waiter w;
    Offer offer{&v, false, &w};
    offers_.push_back(&offer);
    fireReceiversLocked(wakes);
    lk.unlock();
    wakes.flush();
    std::stop_callback onCancel(cancel, [&w] { w.fire(); });
    for (;;) {
      lk.lock();
      if (offer.taken) {
        releaseLocked(&w);  // woken early, by the cancellation
        return true;
      }
      if (closed_) return false;  // close() has already withdrawn the offer
      if (cancel.stop_requested()) {
        withdrawLocked(&offer);
        return false;
      }
      lk.unlock();
      w.wait();
    }
  }

  // The next value; blocks until there is one. nullopt once the channel is
  // closed and everything buffered has been received.
  std::optional<T> recv() {
    chan_internal::Wakes wakes;
    std::unique_lock lk(mu_);
    if (readyLocked()) return takeLocked(wakes);
    // A sender hands over and delivers under the lock, so with the lock held
    // the value has either arrived in full or not at all.
    chan_internal::Waiter w;
    std::optional<T> slot;
    receivers_.push_back({&w, &slot, 0});
    while (!w.delivered() && !readyLocked()) {
      lk.unlock();
      w.wait();
      lk.lock();
    }
    removeReceiverLocked(&w);
    if (w.delivered()) return slot;
    return takeLocked(wakes);
  }

  // Ends the channel. Blocked senders return false; blocked receivers wake.
  // Closing twice is harmless.
  void close() {
    chan_internal::Wakes wakes;
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    for (Offer* o : offers_) wakes.fire(o->waiter);
    offers_.clear();
    for (chan_internal::Waiter* w : held_) wakes.fire(w);
    held_.clear();
    fireReceiversLocked(wakes);
  }

 private:
  friend class Select;

  // A blocked sender's value, owned by the sender's frame.
  struct Offer {
    T* value;
    bool taken;
    chan_internal::Waiter* waiter;
  };

  // A waiting receiver: a sender that claims its waiter puts the value in
  // slot and delivers it under tag.
  struct Receiver {
    chan_internal::Waiter* waiter;
    std::optional<T>* slot;
    size_t tag;
  };

  bool readyLocked() const { return closed_ || !buf_.empty() || !offers_.empty(); }

  // Precondition: readyLocked().
  std::optional<T> takeLocked(chan_internal::Wakes& wakes) {
    if (!buf_.empty()) {
      std::optional<T> v(std::move(buf_.front()));
      buf_.pop_front();
      if (!offers_.empty()) {
        held_.push_back(offers_.front()->waiter);
        buf_.push_back(acceptOfferLocked(nullptr));
      }
      if (!held_.empty() && buf_.size() <= capacity_ / 2) {
        for (chan_internal::Waiter* w : held_) wakes.fire(w);
        held_.clear();
      }
      return v;
    }
    if (!offers_.empty()) return acceptOfferLocked(&wakes);
    return std::nullopt;
  }

  // Takes the first offer; its sender is woken through wakes, or, without
  // wakes, held until the buffer has drained.
  T acceptOfferLocked(chan_internal::Wakes* wakes) {
    Offer* o = offers_.front();
    offers_.pop_front();
    T v(std::move(*o->value));
    o->taken = true;
    if (wakes) wakes->fire(o->waiter);
    return v;
  }

  void releaseLocked(chan_internal::Waiter* w) {
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (*it == w) {
        held_.erase(it);
        return;
      }
    }
  }

  void withdrawLocked(Offer* o) {
    for (auto it = offers_.begin(); it != offers_.end(); ++it) {
      if (*it == o) {
        offers_.erase(it);
        return;
      }
    }
  }

  void fireReceiversLocked(chan_internal::Wakes& wakes) {
    for (const Receiver& r : receivers_) wakes.fire(r.waiter);
  }

  void removeReceiverLocked(chan_internal::Waiter* w) {
    for (auto it = receivers_.begin(); it != receivers_.end(); ++it) {
      if (it->waiter == w) {
        receivers_.erase(it);
        return;
      }
    }
  }

  const size_t capacity_;
  std::mutex mu_;
  bool closed_ = false;
  std::deque<T> buf_;
  std::deque<Offer*> offers_;
  // Senders whose values are in the buffer, asleep until it has drained.
  std::vector<chan_internal::Waiter*> held_;
  std::vector<Receiver> receivers_;
};

class Select {
 public:
  using Clock = std::chrono::steady_clock;

  Select() = default;
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;
  ~Select();

  // Ready when c has a value or is closed; handler receives the value, or
  // nullopt for a closed and drained channel. c must outlive this Select.
  template <class T, class F>
  Select& recv(Chan<T>& c, F handler) {
    cases_.push_back(std::make_unique<RecvCase<T, F>>(c, std::move(handler)));
    return *this;
  }
  // Ready once stop is requested on token.
  Select& cancelled(std::stop_token token, std::function<void()> handler);
  // Ready from the time point on.
  Select& deadline(Clock::time_point when, std::function<void()> handler);

  // Blocks until at least one case is ready, runs the handler of one ready
  // case (chosen at random when several are) and returns that case's index in
  // the order the cases were added. With no cases it returns at once, running
  // nothing, and returns 0.
  size_t wait();

 private:
  enum class Polled { notReady, taken, preempted };

  struct Case {
    virtual ~Case() = default;
    // Takes the case's event if it is ready and w can still be claimed
    // (preempted: a sender has claimed it); the handler runs later in run().
    virtual Polled poll(chan_internal::Waiter& w) = 0;
    // Registers w; a value handed over directly is delivered under tag.
    virtual void attach(chan_internal::Waiter& w, size_t tag) = 0;
    virtual void detach(chan_internal::Waiter& w) = 0;
    virtual void run() = 0;
    // The case's deadline, if it has one.
    virtual std::optional<Clock::time_point> when() const { return std::nullopt; }
  };

  template <class T, class F>
  struct RecvCase final : Case {
    RecvCase(Chan<T>& c, F h) : chan(c), handler(std::move(h)) {}
    Polled poll(chan_internal::Waiter& w) override {
      chan_internal::Wakes wakes;
      std::lock_guard lk(chan.mu_);
      if (!chan.readyLocked()) return Polled::notReady;
      if (!w.claim()) return Polled::preempted;
      value = chan.takeLocked(wakes);
      return Polled::taken;
    }
    void attach(chan_internal::Waiter& w, size_t tag) override {
      std::lock_guard lk(chan.mu_);
      chan.receivers_.push_back({&w, &value, tag});
    }
    void detach(chan_internal::Waiter& w) override {
      std::lock_guard lk(chan.mu_);
      chan.removeReceiverLocked(&w);
    }
    void run() override {
      std::optional<T> v = std::move(value);
      value.reset();
      handler(std::move(v));
    }
    Chan<T>& chan;
    F handler;
    std::optional<T> value;
  };

  struct CancelCase;
  struct DeadlineCase;

  std::vector<std::unique_ptr<Case>> cases_;
};

}  // namespace omrel
