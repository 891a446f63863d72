#include "runtime/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace deep::runtime {

struct Context::State {
  std::stop_source source;
  mutable std::mutex mu;
  std::condition_variable_any cv;
  Error err;  // guarded by mu
  std::optional<Clock::time_point> deadline;
  mutable int wake_fd = -1;  // created on first use, guarded by mu
  std::shared_ptr<State> parent;
  // Declared last: destroyed (deregistered / joined) before the members above.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;
  std::jthread timer;

  ~State() {
    timer = std::jthread();
    parent_link.reset();
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void Cancel(const Error& why) {
    int fd;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      fd = wake_fd;
    }
    source.request_stop();
    if (fd >= 0) Signal(fd);
    cv.notify_all();
  }

  static void Signal(int fd) {
    uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  int WakeFd() const {
    std::lock_guard lock(mu);
    if (wake_fd < 0) {
      wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake_fd < 0) std::abort();  // out of descriptors: nothing sane to fall back to
      if (err) Signal(wake_fd);
    }
    return wake_fd;
  }
};

Context Context::Background() {
  static const std::shared_ptr<State> bg = std::make_shared<State>();
  return Context(bg);
}

bool Context::Done() const { return s_->source.stop_requested(); }

Error Context::Err() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::stop_token Context::Token() const { return s_->source.get_token(); }

int Context::WakeFd() const { return s_->WakeFd(); }

std::optional<Clock::time_point> Context::Deadline() const { return s_->deadline; }

void Context::Wait() const {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return static_cast<bool>(s_->err); });
}

bool Context::WaitFor(Clock::duration d) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, d, [&] { return static_cast<bool>(s_->err); });
}

namespace {

std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->deadline = parent->deadline;
  Context::State* raw = s.get();
  Context::State* p = parent.get();
  // Runs at once when the parent is already done.
  s->parent_link.emplace(parent->source.get_token(), std::function<void()>([raw, p] {
                           Error why;
                           {
                             std::lock_guard lock(p->mu);
                             why = p->err;
                           }
                           raw->Cancel(why ? why : Canceled());
                         }));
  return s;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = NewChild(parent.s_);
  std::weak_ptr<Context::State> weak = s;
  CancelFunc cancel = [weak] {
    if (auto st = weak.lock()) st->Cancel(Canceled());
  };
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = NewChild(parent.s_);
  if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  Context::State* raw = s.get();
  const Clock::time_point when = *s->deadline;
  s->timer = std::jthread([raw, when](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    if (!cv.wait_until(lock, st, when, [] { return false; }) && !st.stop_requested()) {
      raw->Cancel(DeadlineExceeded());
    }
  });
  std::weak_ptr<Context::State> weak = s;
  CancelFunc cancel = [weak] {
    if (auto st = weak.lock()) st->Cancel(Canceled());
  };
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace deep::runtime
