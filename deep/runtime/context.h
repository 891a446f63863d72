// One cancellation source per task tree: a context is cancelled by its cancel operation, by its
// parent, or when its deadline passes. Blocking calls wait on its stop token, or poll its wake fd.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "runtime/error.h"

namespace deep::runtime {

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // A context that is never cancelled.
  static Context Background();

  bool Done() const;
  // No error while running; Canceled() or DeadlineExceeded() (or the parent's) once done.
  Error Err() const;
  std::stop_token Token() const;
  // An eventfd that becomes readable once the context is done; owned by the context.
  int WakeFd() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until done.
  void Wait() const;
  // Blocks until done or `d` passed; true when done.
  bool WaitFor(Clock::duration d) const;

  struct State;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

using CancelFunc = std::function<void()>;

// A child that ends with its parent or when `cancel` is called (any number of times, any thread).
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

}  // namespace deep::runtime
