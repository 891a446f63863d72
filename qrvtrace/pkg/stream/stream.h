// Stream operators of telemetry subscriptions: a stream is a producer's control queue (closing
// it asks the producer to stop) and data queue (the producer closes it at its end). Every
// source, fan-in and operator runs as a task of its own that reads one stream and writes another;
// the stream it writes owns that task, and its last handle stops and joins it. A task holds the
// streams it reads, so dropping the outermost handle of a chain joins every task of the chain.
// Stages take what is queued and pass it on together, so a wake-up serves many values.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/spin_chan.h"
#include "runtime/task.h"

namespace qrvtrace::stream {

using Chan = deep::runtime::SpinChan<std::any>;

class Stream {
 public:
  // A stream fed by a producer of the caller's, or by `feeder`, a task that this stream owns.
  Stream(std::shared_ptr<Chan> ctrl, std::shared_ptr<Chan> data, deep::runtime::Task feeder = {})
      : Ctrl(std::move(ctrl)), Data(std::move(data)), feeder_(std::move(feeder)) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  // Nobody can read it any more: closes it, then stops the feeding task and joins it. Never the
  // last handle on the feeding task itself.
  ~Stream() { Close(); }

  // The next value; nothing once Data is closed and drained.
  std::optional<std::any> Next() { return Data->Recv(); }
  // Closes Ctrl the first time; later calls do nothing.
  void Close() {
    std::call_once(once_, [this] { Ctrl->Close(); });
  }

  const std::shared_ptr<Chan> Ctrl;  // send side only
  const std::shared_ptr<Chan> Data;  // receive side only

 private:
  std::once_flag once_;
  deep::runtime::Task feeder_;  // last: stopped and joined before the queues it uses go
};

using StreamPtr = std::shared_ptr<Stream>;

// The capacity of the data queues streams make, read each time one is made. A negative setting
// gives hand-over queues.
size_t DataCapacity();

// The control handle of a fan-in. No Add, Remove, On or Off after Close (or after the output
// stream's Close: one of the two, not both).
class Joiner {
 public:
  explicit Joiner(std::shared_ptr<Chan> ctrl) : ctrl_(std::move(ctrl)) {}

  // Makes `s` an input; always true.
  bool Add(const StreamPtr& s);
  // Takes `s` out of the inputs without closing it; false when it was not one.
  bool Remove(const StreamPtr& s);
  // Resume or pause reading the inputs.
  void On();
  void Off();
  void Close();

 private:
  std::shared_ptr<Chan> ctrl_;
};

struct JoinerResult {
  StreamPtr stream;
  Joiner joiner;
};

// A fan-in with no inputs, reading on.
JoinerResult NewJoiner();

// One-character texts (std::string) from " " to "~", over and over.
StreamPtr Chargen();
// The wall-clock time (std::chrono::system_clock::time_point) of a tick every `interval`, which
// is positive and small enough to add to the steady clock; a tick that falls due while the task waits replaces any not yet sent.
StreamPtr Ticker(std::chrono::nanoseconds interval);

using DoFunc = std::function<void(const std::any&)>;
using FilterFunc = std::function<bool(const std::any&)>;

// Passes every value on after calling `fn` on it.
StreamPtr Do(const StreamPtr& in, DoFunc fn);
// Passes on the values for which `fn` is true.
StreamPtr Filter(const StreamPtr& in, FilterFunc fn);
// Passes a value on, then pauses for interval × unit (the ThrottleModifier.IntervalType number:
// 0 ms, 1 s, 2 min, 3 h, any other no pause). Values that arrive during a pause are held, up to
// the channel buffer length, and passed one per pause; later ones are dropped and counted.
StreamPtr Throttle(const StreamPtr& in, int64_t interval, int32_t unit);
// Passes on at most `count` values (none for 0 or less), closes its output and then discards
// its input until that closes, so its producer never waits on it.
StreamPtr Limit(const StreamPtr& in, int64_t count);

// The pause of Throttle: interval × unit, saturated; zero for no pause.
std::chrono::nanoseconds ThrottlePause(int64_t interval, int32_t unit);

}  // namespace qrvtrace::stream
