// Stream operators of telemetry subscriptions: a stream is a producer's control queue (closing
// it asks the producer to stop) and data queue (the producer closes it at its end). Sources and
// the fan-in run as tasks of their own, and so does Throttle, which must go on reading while its
// reader waits out a pause; the stream a task writes owns that task, and its last handle stops and
// joins it. Do, Filter and Limit need no thread: they run in the thread that reads them, on the
// values it takes from their input, so a chain hands its values from thread to thread fewer
// times. A stream holds the streams it reads, so dropping the outermost handle of a chain joins
// every task of the chain. Values are taken and passed on in batches: a wake-up serves many.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/spin_chan.h"
#include "runtime/task.h"

namespace qrvtrace::stream {

using Chan = deep::runtime::SpinChan<std::any>;
using Batch = std::vector<std::any>;

// Stages take and pass on up to this many values at once: one lock and at most one wake-up of
// the next stage per batch. A stage takes what has arrived and does not wait to fill a batch.
inline constexpr size_t kBatch = 1024;

class Stage;
class Stream;
using StreamPtr = std::shared_ptr<Stream>;

class Stream {
 public:
  // A stream fed by a producer of the caller's, or by `feeder`, a task that this stream owns.
  Stream(std::shared_ptr<Chan> ctrl, std::shared_ptr<Chan> data, deep::runtime::Task feeder = {});
  // A stage over `in` that runs in the thread that reads it; it shares the input's queues.
  Stream(StreamPtr in, std::unique_ptr<Stage> stage);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  // Nobody can read it any more: closes it, then stops the task it owns and joins it. Never the
  // last handle on that task itself.
  ~Stream();

  // The next value; nothing once the stream has ended.
  std::optional<std::any> Next();
  // Never waits: appends to `out` up to `max` of the values that have arrived. False once the
  // stream has ended, also when this call appended its last values; with `max` 0 it only tells
  // that. Data tells when to call it again: a change of that queue, which may still bring
  // nothing where a stage drops values.
  bool Take(Batch& out, size_t max);
  // Closes Ctrl the first time; later calls do nothing.
  void Close();

  const std::shared_ptr<Chan> Ctrl;  // send side only
  // Receive side only, the queue this stream's values arrive on: a stage that runs in its
  // reader's thread reads its input's. Wait on it; take the values with Next or Take, never from
  // the queue itself, which would pass by those stages.
  const std::shared_ptr<Chan> Data;

 private:
  // Appends up to `max` (above 0) of the values that have arrived; false when the stream ends
  // with them.
  bool Fill(Batch& out, size_t max);
  // A stage that ends before its input reads that input to its end in a task of its own, so
  // that the input's producer never waits on it.
  void EndBeforeInput();

  std::once_flag once_;
  const StreamPtr in_;                  // the input of a stage that runs in its reader's thread
  const std::unique_ptr<Stage> stage_;
  // The reader's: values taken and not yet returned by Next, and whether the stream has ended.
  Batch taken_;
  size_t next_ = 0;
  bool ended_ = false;
  deep::runtime::Task task_;  // last: stopped and joined before the queues it uses go
};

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
// Passes on at most `count` values (none for 0 or less) and then ends; from then on a task of
// its own reads its input to its end, stages of it that run in the reading thread included, and
// discards the values, so that its producer never waits on it.
StreamPtr Limit(const StreamPtr& in, int64_t count);

// The pause of Throttle: interval × unit, saturated; zero for no pause.
std::chrono::nanoseconds ThrottlePause(int64_t interval, int32_t unit);

}  // namespace qrvtrace::stream
