// Errors as values: an error reads as "context: cause" and keeps its root cause.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace deep::runtime {

class [[nodiscard]] Error {
 public:
  // The empty value: no error.
  Error() = default;

  static Error New(std::string text);
  // Adds context to `cause`; wrapping no error gives no error.
  static Error Wrap(const Error& cause, std::string context);
  // "op: strerror(errnum)", or just the system text when op is empty.
  static Error FromErrno(int errnum, std::string_view op = {});

  explicit operator bool() const { return node_ != nullptr; }
  std::string Text() const;
  // The next error down the chain, and the innermost one.
  Error Cause() const;
  Error Root() const;
  // True when `target` is this error or one of its causes (identity, not text).
  bool Is(const Error& target) const;

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// Sentinels, compared with Is().
const Error& Eof();            // the stream ended between records
const Error& UnexpectedEof();  // the stream ended inside a record
const Error& Canceled();       // the context was cancelled
const Error& DeadlineExceeded();

}  // namespace deep::runtime
