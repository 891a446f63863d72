/*
 * Errors are immutable chains of shared nodes, each holding a text and a pointer to its cause.
 * Wrap puts a new node in front of the cause's chain, and Text joins the texts outward to inward.
 * Is compares node identity, so each sentinel is one static node that wrapped errors keep pointing
 * to.
 */
#include "runtime/error.h"

#include <cstring>

namespace deep::runtime {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr}));
}

Error Error::Wrap(const Error& cause, std::string context) {
  if (!cause) return Error();
  return Error(std::make_shared<const Node>(Node{std::move(context), cause.node_}));
}

Error Error::FromErrno(int errnum, std::string_view op) {
  char buf[128];
  // XSI strerror_r is not what glibc gives C++; the GNU form returns the text.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  if (op.empty()) return New(msg);
  return New(std::string(op) + ": " + msg);
}

std::string Error::Text() const {
  std::string out;
  // For example, Wrap(Eof(), "read") gives "read: EOF".
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (!out.empty()) out += ": ";
    out += n->text;
  }
  return out;
}

Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

Error Error::Root() const {
  if (!node_) return Error();
  std::shared_ptr<const Node> n = node_;
  while (n->cause) n = n->cause;
  return Error(n);
}

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error.
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

const Error& Eof() {
  static const Error e = Error::New("EOF");
  return e;
}
const Error& UnexpectedEof() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}
const Error& Canceled() {
  static const Error e = Error::New("context canceled");
  return e;
}
const Error& DeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

}  // namespace deep::runtime
