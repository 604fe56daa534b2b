/*
 * Errors are chains of immutable shared nodes: make starts a chain, wrap puts a node in front
 * whose cause is the wrapped head, and is walks that chain comparing node addresses, so identity
 * rather than text decides a match.
 */
#include "base/error.h"

namespace omrel {

const Error& errEOF = Error::keep(Error::make("EOF"));
const Error& errUnexpectedEOF = Error::keep(Error::make("unexpected EOF"));

Error Error::make(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr}));
}

Error Error::wrap(std::string_view prefix, const Error& cause, std::string_view suffix) {
  std::string text;
  text.reserve(prefix.size() + cause.text().size() + suffix.size());
  text.append(prefix).append(cause.text()).append(suffix);
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_}));
}

// Allocated and never freed, so the reference outlives static destruction.
const Error& Error::keep(Error e) { return *new const Error(std::move(e)); }

const std::string& Error::text() const {
  static const std::string& empty = *new const std::string();
  return node_ ? node_->text : empty;
}

bool Error::is(const Error& target) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  // Reached when no node matched; true only when both errors are empty.
  return node_ == target.node_;
}

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

}  // namespace omrel
