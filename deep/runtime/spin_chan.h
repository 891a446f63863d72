// Channels for high-rate pipelines between running threads. They behave like Chan (capacity,
// capacity 0 as a hand-over, close, values still queued are received after the close), but a
// waiting side polls briefly before it sleeps and a side wakes the other only when that one
// sleeps, so a value passed between two running threads costs no system call. Values also pass in
// batches, one lock and at most one wake-up per batch. SelectRecv waits on any number of them and
// picks one of the ready ones at random.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <vector>

namespace deep::runtime {

// One sleeping wait: the waiting thread sleeps on `state_`, and a channel that changes wakes it
// itself, only once its condition holds, so a sender waiting for room is woken once, not at
// every value taken.
class SpinWaiter {
 public:
  template <class Pred>
  explicit SpinWaiter(const Pred& ready)
      : ready_(&ready), check_([](const void* p) { return (*static_cast<const Pred*>(p))(); }) {}

 private:
  friend class SpinChanBase;
  enum : uint32_t { kAwake, kAsleep, kWoken };
  bool Ready() const { return check_(ready_); }
  const void* const ready_;
  bool (*const check_)(const void*);
  std::atomic<uint32_t> state_{kAwake};
};

class SpinChanBase {
 public:
  using Clock = std::chrono::steady_clock;
  using Deadline = std::optional<Clock::time_point>;

  // A hand-over channel (capacity 0) holds one offer of up to `offer` values.
  explicit SpinChanBase(size_t capacity, size_t offer = 1)
      : cap_(capacity), slots_(capacity > 0 ? capacity : std::max<size_t>(offer, 1)) {}
  SpinChanBase(const SpinChanBase&) = delete;
  SpinChanBase& operator=(const SpinChanBase&) = delete;

  // True when a receive would not wait: a value is queued or the channel is closed.
  bool ReadyToRecv() const {
    return head_.load() != tail_.load() || Closed();
  }
  bool Closed() const { return closed_.load(); }
  size_t Capacity() const { return cap_; }

  // Wakes every waiter; values still queued can be received.
  void Close() {
    std::lock_guard lock(send_mu_);
    closed_.store(true);
    Wake();
  }

  // Waits until `ready` holds or the deadline passes; false at the deadline. `ready` reads only
  // atomics of `chans`, whose changes wake the wait.
  template <class Pred>
  static bool Await(std::span<SpinChanBase* const> chans, Pred ready, Deadline deadline = {}) {
    if (ready()) return true;
    // Poll first, for a bounded time rather than a number of tries: a peer running on another CPU
    // usually answers within a few microseconds, sooner than a sleep and its wake-up. It never
    // gives the CPU away (a yield would hand it to any other program for the rest of its time
    // slice), and with one CPU it does not poll at all, as the peer cannot run meanwhile.
    const Clock::time_point now = Clock::now();
    if (PollPays(now)) {
      const Clock::time_point end = std::min(now + kPoll, deadline.value_or(Clock::time_point::max()));
      do {
        for (int i = 0; i < 16; ++i) {
          __builtin_ia32_pause();
          if (ready()) return true;
        }
      } while (Clock::now() < end);
    }
    SpinWaiter w(ready);
    // Registering and then checking, against Wake's changing and then checking for sleepers,
    // all in one total order: either this wait sees the change, or the changer sees the wait.
    for (SpinChanBase* c : chans) c->AddWaiter(&w);
    bool ok = true;
    for (;;) {
      w.state_.store(SpinWaiter::kAwake);
      if (ready()) break;
      // A wake-up since the check has changed the state: then the loop checks again at once.
      uint32_t awake = SpinWaiter::kAwake;
      if (w.state_.compare_exchange_strong(awake, SpinWaiter::kAsleep) &&
          !SleepWhile(w.state_, SpinWaiter::kAsleep, deadline)) {
        ok = ready();
        break;
      }
    }
    for (SpinChanBase* c : chans) c->RemoveWaiter(&w);
    return ok;
  }

 protected:
  // About what a sleep and its wake-up cost the two sides.
  static constexpr std::chrono::microseconds kPoll{5};

  // Whether polling can pay: the calling thread may run on more than one CPU. Its CPUs are read
  // again a second after the last reading, as they may be changed while it runs.
  static bool PollPays(Clock::time_point now);
  // Sleeps while `word` holds `value`, until woken or the deadline; false once it has passed.
  static bool SleepWhile(std::atomic<uint32_t>& word, uint32_t value, const Deadline& deadline);
  // Wakes a thread that sleeps on `word`; only its address is used, so it may be gone by now.
  static void WakeSleeper(const std::atomic<uint32_t>* word);

  // How many values a send may put now, the tail being `tail`: a hand-over takes an offer only
  // once the previous one is gone.
  size_t Room(uint64_t tail) const {
    const uint64_t queued = tail - head_.load();
    if (cap_ == 0) return queued == 0 ? slots_ : 0;
    return slots_ - static_cast<size_t>(queued);
  }

  // Room for a sender that found the queue full: half of it free (all of a hand-over), so that
  // sender and receiver meet once per batch rather than once per value.
  bool HasRoom() const {
    const uint64_t queued = tail_.load() - head_.load();
    return (cap_ == 0 ? queued == 0 : queued <= slots_ / 2) || Closed();
  }

  // After a change: wakes the waits that sleep on this channel and whose condition now holds.
  // The system calls come after the lock, which a woken thread at once takes to leave the list:
  // held, it would put that thread to sleep again. A wake-up that reaches a wait already gone, or
  // whatever came to lie at its address, is harmless: every sleep on a futex checks again.
  void Wake() {
    if (sleepers_.load() == 0) return;
    const std::atomic<uint32_t>* woken[4];
    size_t n = 0;
    {
      std::lock_guard lock(wait_mu_);
      for (SpinWaiter* w : waiters_) {
        if (!w->Ready() || w->state_.exchange(SpinWaiter::kWoken) != SpinWaiter::kAsleep) continue;
        if (n < std::size(woken)) {
          woken[n++] = &w->state_;
        } else {
          WakeSleeper(&w->state_);
        }
      }
    }
    for (size_t i = 0; i < n; ++i) WakeSleeper(woken[i]);
  }
  void AddWaiter(SpinWaiter* w) {
    std::lock_guard lock(wait_mu_);
    waiters_.push_back(w);
    sleepers_.fetch_add(1);
  }
  void RemoveWaiter(SpinWaiter* w) {
    std::lock_guard lock(wait_mu_);
    std::erase(waiters_, w);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }

  const size_t cap_;
  const size_t slots_;
  // Senders and receivers each have their own lock and index, on lines of their own, so a
  // sender and a receiver never wait for each other's lock.
  alignas(64) std::mutex send_mu_;
  std::atomic<uint64_t> tail_{0};  // values put so far
  alignas(64) std::mutex recv_mu_;
  std::atomic<uint64_t> head_{0};  // values taken so far
  alignas(64) std::atomic<bool> closed_{false};
  std::atomic<int> sleepers_{0};
  std::mutex wait_mu_;
  std::vector<SpinWaiter*> waiters_;
};

template <class T>
class SpinChan final : public SpinChanBase {
 public:
  explicit SpinChan(size_t capacity, size_t offer = 1) : SpinChanBase(capacity, offer), ring_(slots_) {}

  // Waits for room and, with capacity 0, until a receiver has taken the value. False, with the
  // value dropped, when the channel is closed, or when `abandon` (if given) is closed while the
  // send would have to wait.
  bool Send(T v, const SpinChanBase* abandon = nullptr) { return SendBatch(std::span<T>(&v, 1), abandon); }

  // Sends the values of `vs` in order, moving them out: as many at a time as there is room for,
  // with one wake-up of the receiver each time. A hand-over offers up to its offer size at once
  // and waits until all of them are taken. False when some were not sent, as Send.
  bool SendBatch(std::span<T> vs, const SpinChanBase* abandon = nullptr) {
    SpinChanBase* const watched[] = {this, const_cast<SpinChanBase*>(abandon)};
    const std::span<SpinChanBase* const> chans(watched, abandon == nullptr ? 1 : 2);
    const auto gone = [abandon] { return abandon != nullptr && abandon->Closed(); };
    size_t done = 0;
    while (done < vs.size()) {
      uint64_t ticket = 0;
      {
        std::lock_guard lock(send_mu_);
        if (Closed()) return false;
        const uint64_t t = tail_.load(std::memory_order_relaxed);
        const size_t n = std::min(Room(t), vs.size() - done);
        for (size_t i = 0; i < n; ++i) ring_[(t + i) % slots_] = std::move(vs[done + i]);
        if (n > 0) {
          tail_.store(t + n);
          ticket = t + n;
          done += n;
          Wake();
        }
      }
      if (ticket == 0) {
        if (gone()) return false;
        Await(chans, [&] { return HasRoom() || gone(); });
        continue;
      }
      if (cap_ > 0) continue;
      const auto taken = [&] { return head_.load() >= ticket; };
      Await(chans, [&] { return taken() || Closed() || gone(); });
      if (taken()) continue;
      std::scoped_lock lock(send_mu_, recv_mu_);
      if (taken()) continue;
      // Nobody took all of it: withdraw the rest of the offer, the only values queued.
      for (uint64_t h = head_.load(std::memory_order_relaxed); h < ticket; ++h) ring_[h % slots_] = T();
      tail_.store(head_.load(std::memory_order_relaxed));
      Wake();
      return false;
    }
    return true;
  }

  // Waits for a value; nothing once the channel is closed and drained.
  std::optional<T> Recv() {
    SpinChanBase* const self[] = {this};
    for (;;) {
      Await(self, [this] { return ReadyToRecv(); });
      std::lock_guard lock(recv_mu_);
      const bool closed = Closed();  // before the emptiness check: no value is put after a close
      if (std::optional<T> v = PopLocked()) return v;
      if (closed) return std::nullopt;
    }
  }

  // Never waits: a queued value (or one a hand-over sender offers), else nothing.
  std::optional<T> TryRecv() {
    std::lock_guard lock(recv_mu_);
    return PopLocked();
  }

  // Never waits: appends up to `max` queued values to `out`, with one wake-up of the sender;
  // how many.
  size_t TryRecvBatch(std::vector<T>& out, size_t max) {
    std::lock_guard lock(recv_mu_);
    const uint64_t h = head_.load(std::memory_order_relaxed);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(tail_.load() - h, max));
    for (size_t i = 0; i < n; ++i) {
      T& slot = ring_[(h + i) % slots_];
      out.push_back(std::move(slot));
      slot = T();
    }
    if (n > 0) {
      head_.store(h + n);
      Wake();
    }
    return n;
  }

 private:
  std::optional<T> PopLocked() {
    const uint64_t h = head_.load(std::memory_order_relaxed);
    if (h == tail_.load()) return std::nullopt;
    std::optional<T> v(std::move(ring_[h % slots_]));
    ring_[h % slots_] = T();
    head_.store(h + 1);
    Wake();
    return v;
  }

  std::vector<T> ring_;
};

// Waits until one of `chans` is ready to receive and returns its index, chosen at random among
// the ready ones; -1 when the deadline passes first. With one receiver per channel the chosen
// channel stays ready, so the caller takes its value with TryRecv (nothing means closed).
inline int SelectRecv(std::span<SpinChanBase* const> chans, std::minstd_rand& rng,
                      SpinChanBase::Deadline deadline = {}) {
  const auto any_ready = [&] {
    for (SpinChanBase* c : chans) {
      if (c->ReadyToRecv()) return true;
    }
    return false;
  };
  if (!SpinChanBase::Await(chans, any_ready, deadline)) return -1;
  size_t ready = 0;
  for (SpinChanBase* c : chans) ready += c->ReadyToRecv();
  size_t pick = ready > 1 ? std::uniform_int_distribution<size_t>(0, ready - 1)(rng) : 0;
  for (size_t i = 0; i < chans.size(); ++i) {
    if (chans[i]->ReadyToRecv() && pick-- == 0) return static_cast<int>(i);
  }
  return 0;  // not reached: a ready channel stays ready for its one receiver
}

}  // namespace deep::runtime
