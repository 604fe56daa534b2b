// Cancellation contexts. A context is a std::stop_token; whoever may cancel it
// holds the std::stop_source. ChildContext derives a context from a parent:
// it is cancelled when the parent is, when cancel() is called, and at the
// latest when the ChildContext is destroyed, so a function that owns one
// cancels the tasks it started on every way out. The parent is never affected.
// Create and destroy it on one thread; token() and cancel() may be called from
// any thread.
#pragma once

#include <stop_token>

namespace omrel {

class ChildContext {
 public:
  explicit ChildContext(std::stop_token parent) : link_(std::move(parent), Forward{&source_}) {}
  ~ChildContext() { source_.request_stop(); }
  ChildContext(const ChildContext&) = delete;
  ChildContext& operator=(const ChildContext&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  void cancel() { source_.request_stop(); }

 private:
  struct Forward {
    std::stop_source* child;
    void operator()() const { child->request_stop(); }
  };
  std::stop_source source_;  // constructed first: the link may fire at once
  std::stop_callback<Forward> link_;
};

}  // namespace omrel
