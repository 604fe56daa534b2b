// Error values. An Error is empty on success; on failure it holds a text and,
// when it was made by wrapping, the error it wraps. A named error (one made
// once with Error::make and kept, like errEOF) is recognised through any number
// of wrappings with Error::is. Errors are immutable and cheap to copy (one
// shared pointer), so they may be handed between threads freely.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace omrel {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with its own identity.
  static Error make(std::string text);
  // An error whose text is prefix + cause's text + suffix and which keeps the
  // identity of cause ("connect to the daemon at %s: %w" is
  // wrap("connect to the daemon at " + addr + ": ", err)).
  static Error wrap(std::string_view prefix, const Error& cause, std::string_view suffix = {});
  // A lasting copy of e for a named error: it is never destroyed, so a
  // thread still running while the process exits can copy or compare it.
  static const Error& keep(Error e);

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }
  // The text; empty for success.
  const std::string& text() const;
  // True when this error is target or wraps it at any depth.
  bool is(const Error& target) const;
  // The error this one wraps; empty when it wraps none.
  Error cause() const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// A value together with the error that may have prevented it.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

// End of input before the first byte of a read ("EOF").
extern const Error& errEOF;
// End of input after some but not all bytes of an exact-length read.
extern const Error& errUnexpectedEOF;

}  // namespace omrel
