// Bounded channels with close, stop-aware blocking and a select-like wait over several channels.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <vector>

namespace deep::runtime {

// Wakes one Select() call when any of the channels it watches changes.
class SelectWaiter {
 public:
  void Notify() {
    {
      std::lock_guard lock(mu_);
      ++seq_;
    }
    cv_.notify_all();
  }

 private:
  friend int Select(std::stop_token, std::initializer_list<class Selectable*>);
  std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t seq_ = 0;
};

class Selectable {
 public:
  virtual ~Selectable() = default;
  // True when a receive would not block: an item is queued or the channel is closed.
  virtual bool ReadyToRecv() = 0;
  virtual void AddWaiter(const std::shared_ptr<SelectWaiter>& w) = 0;
  virtual void RemoveWaiter(const std::shared_ptr<SelectWaiter>& w) = 0;
  // When it becomes ready by itself (a timer); nothing for channels, which notify their waiters.
  virtual std::optional<std::chrono::steady_clock::time_point> ReadyAt() { return std::nullopt; }
};

// A channel of T holding at most `capacity` items; capacity 0 makes each send wait until a
// receiver has taken its item, or hand it to a receiver already waiting in Recv, which then
// returns it. Send on a closed channel fails instead of crashing.
// Waiters are woken after the lock is released, so that a woken thread does not at once sleep
// again on the lock its waker still holds; a caller must not destroy a channel that another
// thread is still inside of.
template <class T>
class Chan final : public Selectable {
 public:
  explicit Chan(size_t capacity) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks while full. False when the channel is or becomes closed, or `st` is stopped.
  bool Send(T v, std::stop_token st = {}) {
    std::stop_callback wake(st, [this] { Wake(); });  // outside the lock, which it takes
    std::unique_lock lock(mu_);
    if (!WaitLocked(lock, st, [&] { return closed_ || q_.size() < std::max<size_t>(cap_, 1); }) || closed_) {
      return false;
    }
    q_.push_back(std::move(v));
    const uint64_t ticket = ++pushed_;
    NotifySelectLocked();
    // A receiver waiting in Recv leaves its wait only with an item while one is queued: it takes
    // this one, and the sender need not sleep until it has run.
    if (cap_ > 0 || receivers_ > 0) {
      lock.unlock();
      cv_.notify_all();
      return true;
    }
    // Rendezvous: wait until this item has been received. Nobody waits in Recv to be woken.
    WaitLocked(lock, st, [&] { return popped_ >= ticket || closed_; });
    if (popped_ >= ticket) return true;
    // Not taken (stopped, or closed with nobody receiving): withdraw the item. With capacity 0
    // the queue holds at most this one item.
    if (!q_.empty()) q_.pop_back();
    lock.unlock();
    cv_.notify_all();  // room for another sender
    return false;
  }

  // Never blocks; `v` is left untouched when it fails (full or closed).
  bool TrySend(T& v) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || q_.size() >= std::max<size_t>(cap_, 1)) return false;
      if (cap_ == 0) return false;  // nobody is known to be waiting: an offer is dropped
      q_.push_back(std::move(v));
      ++pushed_;
      NotifySelectLocked();
    }
    cv_.notify_all();
    return true;
  }

  // Blocks until an item arrives. Nothing when closed and drained, or when `st` is stopped.
  std::optional<T> Recv(std::stop_token st = {}) {
    std::stop_callback wake(st, [this] { Wake(); });
    std::unique_lock lock(mu_);
    ++receivers_;
    const bool ready = WaitLocked(lock, st, [&] { return closed_ || !q_.empty(); });
    --receivers_;
    if (!ready) return std::nullopt;
    std::optional<T> v = PopLocked();
    lock.unlock();
    if (v) cv_.notify_all();  // room, or the rendezvous of the item's sender
    return v;
  }

  std::optional<T> TryRecv() {
    std::unique_lock lock(mu_);
    std::optional<T> v = PopLocked();
    lock.unlock();
    if (v) cv_.notify_all();
    return v;
  }

  // Wakes every waiter; queued items can still be received.
  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      NotifySelectLocked();
    }
    cv_.notify_all();
  }

  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // True once closed and drained: no receive will ever return an item again.
  bool Finished() {
    std::lock_guard lock(mu_);
    return closed_ && q_.empty();
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return q_.size();
  }
  size_t Capacity() const { return cap_; }

  bool ReadyToRecv() override {
    std::lock_guard lock(mu_);
    return closed_ || !q_.empty();
  }
  void AddWaiter(const std::shared_ptr<SelectWaiter>& w) override {
    std::lock_guard lock(mu_);
    waiters_.push_back(w);
  }
  void RemoveWaiter(const std::shared_ptr<SelectWaiter>& w) override {
    std::lock_guard lock(mu_);
    std::erase(waiters_, w);
  }

 private:
  // Waits until `ready` holds; false when `st` is stopped first.
  template <class Pred>
  bool WaitLocked(std::unique_lock<std::mutex>& lock, const std::stop_token& st, Pred ready) {
    while (!ready()) {
      if (st.stop_requested()) return false;
      cv_.wait(lock);
    }
    return true;
  }
  // For a stop: taking the lock once orders it after a waiter's check of its token, or lets
  // the waiter sleep first, so the notification is not lost.
  void Wake() {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }
  std::optional<T> PopLocked() {
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::move(q_.front()));
    q_.pop_front();
    ++popped_;
    return v;
  }
  void NotifySelectLocked() {
    for (auto& w : waiters_) w->Notify();
  }

  const size_t cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
  uint64_t pushed_ = 0;
  uint64_t popped_ = 0;
  int receivers_ = 0;  // waiting in Recv
  std::vector<std::shared_ptr<SelectWaiter>> waiters_;
};

// Waits until one of `chans` is ready to receive (an item or closed, a timer due) and returns its
// index, one taken at random when several are ready so that none starves the others; -1 when
// `st` is stopped first. The caller then
// receives from it (with TryRecv when other receivers may compete).
inline std::minstd_rand& SelectRandom() {
  thread_local std::minstd_rand r(std::random_device{}());
  return r;
}

inline int Select(std::stop_token st, std::initializer_list<Selectable*> chans) {
  auto w = std::make_shared<SelectWaiter>();
  for (Selectable* c : chans) c->AddWaiter(w);
  int found = -1;
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lock(w->mu_);
      seen = w->seq_;
    }
    int i = 0, ready = 0;
    for (Selectable* c : chans) {
      // Reservoir sampling: each of the ready ones is kept with the same chance.
      if (c->ReadyToRecv() && std::uniform_int_distribution<int>(0, ready++)(SelectRandom()) == 0) found = i;
      ++i;
    }
    if (found >= 0) break;
    std::optional<std::chrono::steady_clock::time_point> wake;
    for (Selectable* c : chans) {
      auto at = c->ReadyAt();
      if (at && (!wake || *at < *wake)) wake = at;
    }
    std::unique_lock lock(w->mu_);
    auto changed = [&] { return w->seq_ != seen; };
    if (wake) {
      w->cv_.wait_until(lock, st, *wake, changed);
    } else {
      w->cv_.wait(lock, st, changed);
    }
    if (st.stop_requested()) break;
  }
  for (Selectable* c : chans) c->RemoveWaiter(w);
  return found;
}

}  // namespace deep::runtime
