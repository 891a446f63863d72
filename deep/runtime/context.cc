#include "runtime/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>

#include "qrv/thread_annotations.h"
#include "runtime/task.h"

namespace deep::runtime {

namespace {

// The one timer behind every deadline: a task started on first use that cancels each context
// when its deadline passes. Contexts leave its queue when cancelled or destroyed, also during
// static destruction, so the queue lives as long as the process; the task is stopped and joined
// when the program ends, and deadlines set after that never pass.
class DeadlineTimer {
 public:
  using Queue = std::multimap<Clock::time_point, Context::State*>;

  static DeadlineTimer& Get() {
    static DeadlineTimer* const timer = new DeadlineTimer();
    // Ends the task at exit. Statics made before the first deadline are destroyed after it:
    // deadlines of theirs no longer pass.
    static const struct Owner {
      ~Owner() { timer->Stop(); }
    } owner;
    return *timer;
  }

  void Add(Context::State* s, Clock::time_point when);
  void Remove(Context::State* s);

 private:
  DeadlineTimer() : pid_(::getpid()), task_(Go("deadlines", [this] { Loop(); })) {}
  void Loop();
  // A forked child has no such task to join: only the process that started it stops it.
  void Stop() {
    if (::getpid() != pid_) return;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    task_.join();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Queue queue_;
  bool stopping_ = false;
  const pid_t pid_;
  Task task_;  // last: starts once the members it uses are made
};

}  // namespace

struct Context::State {
  std::stop_source source;
  mutable qrv::Mutex mu;
  std::condition_variable_any cv;
  Error err QRV_GUARDED_BY(mu);
  std::optional<Clock::time_point> deadline;
  mutable int wake_fd QRV_GUARDED_BY(mu) = -1;  // created on first use
  std::shared_ptr<State> parent;
  std::weak_ptr<State> self;
  // The entry in the deadline timer's queue, guarded by the timer's mutex.
  std::optional<DeadlineTimer::Queue::iterator> timer_entry;
  // Declared last: deregistered before the members above are destroyed.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;

  ~State() {
    if (deadline) DeadlineTimer::Get().Remove(this);
    parent_link.reset();
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void Cancel(const Error& why) {
    int fd;
    {
      qrv::MutexLock lock(mu);
      if (err) return;
      err = why;
      fd = wake_fd;
    }
    if (deadline) DeadlineTimer::Get().Remove(this);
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
    qrv::MutexLock lock(mu);
    if (wake_fd < 0) {
      wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake_fd < 0) std::abort();  // out of descriptors: nothing sane to fall back to
      if (err) Signal(wake_fd);
    }
    return wake_fd;
  }
};

namespace {

void DeadlineTimer::Add(Context::State* s, Clock::time_point when) {
  std::lock_guard lock(mu_);
  auto it = queue_.emplace(when, s);
  s->timer_entry = it;
  if (it == queue_.begin()) cv_.notify_one();
}

void DeadlineTimer::Remove(Context::State* s) {
  std::lock_guard lock(mu_);
  if (!s->timer_entry) return;
  queue_.erase(*s->timer_entry);
  s->timer_entry.reset();
}

void DeadlineTimer::Loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = queue_.begin();
    // A copy: the entry may be gone when the wait returns.
    const Clock::time_point when = first->first;
    if (when > Clock::now()) {
      cv_.wait_until(lock, when);
      continue;
    }
    Context::State* s = first->second;
    queue_.erase(first);
    s->timer_entry.reset();
    // A state being destroyed waits in Remove for this lock, so `s` is alive here; once the
    // lock is released only a reference keeps it so.
    std::shared_ptr<Context::State> alive = s->self.lock();
    lock.unlock();
    if (alive) alive->Cancel(DeadlineExceeded());
    alive.reset();
    lock.lock();
  }
}

}  // namespace

Context Context::Background() {
  static const std::shared_ptr<State> bg = std::make_shared<State>();
  return Context(bg);
}

bool Context::Done() const { return s_->source.stop_requested(); }

Error Context::Err() const {
  qrv::MutexLock lock(s_->mu);
  return s_->err;
}

std::stop_token Context::Token() const { return s_->source.get_token(); }

int Context::WakeFd() const { return s_->WakeFd(); }

std::optional<Clock::time_point> Context::Deadline() const { return s_->deadline; }

void Context::Wait() const {
  qrv::MutexLock lock(s_->mu);
  s_->cv.wait(lock, [&]() QRV_REQUIRES(s_->mu) { return static_cast<bool>(s_->err); });
}

bool Context::WaitFor(Clock::duration d) const {
  qrv::MutexLock lock(s_->mu);
  return s_->cv.wait_for(lock, d, [&]() QRV_REQUIRES(s_->mu) { return static_cast<bool>(s_->err); });
}

namespace {

// The deadline is set before the link to the parent: from then on the parent's cancel may read
// it on another thread.
std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent,
                                         std::optional<Clock::time_point> deadline = std::nullopt) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->deadline = parent->deadline;
  if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;
  Context::State* raw = s.get();
  Context::State* p = parent.get();
  // Runs at once when the parent is already done.
  s->parent_link.emplace(parent->source.get_token(), std::function<void()>([raw, p] {
                           Error why;
                           {
                             qrv::MutexLock lock(p->mu);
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
  auto s = NewChild(parent.s_, deadline);
  s->self = s;
  if (!s->source.stop_requested()) DeadlineTimer::Get().Add(s.get(), *s->deadline);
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
