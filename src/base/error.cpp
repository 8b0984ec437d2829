/*
 * Implements Error as an immutable chain of shared nodes. Wrap and Extend each add a node whose
 * cause is the original, and Is compares node identity along that chain.
 */
#include "base/error.h"

#include <cstdio>
#include <cstdlib>

namespace zel::base {

Error Error::New(const char* message) { return New(std::string(message)); }

Error Error::New(std::string message) { return Error(std::make_shared<const Node>(Node{std::move(message), nullptr})); }

const std::string& Error::message() const {
  static const std::string empty;
  // Success has no node, so it returns a shared empty string.
  return node_ ? node_->message : empty;
}

Error Error::Wrap(std::string_view prefix) const {
  std::string text(prefix);
  text += ": ";
  text += message();
  return WithText(std::move(text));
}

Error Error::Extend(std::string_view suffix) const {
  std::string text = message();
  text += ": ";
  text += suffix;
  return WithText(std::move(text));
}

Error Error::WithText(std::string text) const {
  return Error(std::make_shared<const Node>(Node{std::move(text), node_}));
}

namespace internal {

void BrokenResult(const char* what, const Error& err) {
  std::fprintf(stderr, "fatal: %s%s%s\n", what, err.ok() ? "" : ": ", err.message().c_str());
  std::abort();
}

}  // namespace internal

bool Is(const Error& err, const Error& target) {
  // An empty target has no node to find in a chain, so it matches only success.
  if (!target.node_) return !err.node_;
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace zel::base
