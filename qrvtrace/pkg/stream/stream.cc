#include "pkg/stream/stream.h"

#include <cxxabi.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <deque>
#include <limits>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/log/log.h"
#include "runtime/strings.h"
#include "runtime/task.h"

namespace qrvtrace::stream {
namespace {

using deep::runtime::SpinChanBase;
using Reply = deep::runtime::SpinChan<bool>;  // a hand-over queue of the fan-in's answers

std::shared_ptr<Chan> NewChan(size_t capacity) { return std::make_shared<Chan>(capacity); }

// Starts `body(quit)` as a task; `quit` closes when the task is asked to stop, which wakes the
// waits that watch it. Stages wait for one another: each runs in short time slices.
template <class F>
deep::runtime::Task Start(const char* name, F body) {
  return deep::runtime::Go(name, [body = std::move(body)](std::stop_token st) mutable {
    deep::runtime::ShortTimeSlices();
    SpinChanBase quit(0);
    std::stop_callback wake(st, [&quit] { quit.Close(); });
    body(quit);
  });
}

// Waits until `in` may have brought something, or `quit` is closed, or the deadline passes.
void AwaitInput(const Stream& in, SpinChanBase& quit, SpinChanBase::Deadline until = {}) {
  SpinChanBase* const chans[] = {in.Data.get(), &quit};
  SpinChanBase::Await(chans, [&] { return in.Data->ReadyToRecv() || quit.Closed(); }, until);
}

std::minstd_rand NewRng() { return std::minstd_rand(std::random_device()()); }

struct joinerAddStream {
  StreamPtr stream;
  std::shared_ptr<Reply> reply;
};
struct joinerRemoveStream {
  StreamPtr stream;
  std::shared_ptr<Reply> reply;
};

// A control message in its default text form, as far as a type-erased value has one.
std::string Describe(const std::any& m) {
  if (const auto* s = std::any_cast<std::string>(&m)) return *s;
  if (const auto* i = std::any_cast<int>(&m)) return std::to_string(*i);
  if (const auto* i = std::any_cast<int64_t>(&m)) return std::to_string(*i);
  int status = 0;
  char* name = abi::__cxa_demangle(m.type().name(), nullptr, nullptr, &status);
  std::string out = "<" + std::string(status == 0 ? name : m.type().name()) + ">";
  std::free(name);
  return out;
}

// The fan-in's state, owned by its task.
class joiner {
 public:
  joiner(std::shared_ptr<Chan> ctrl, std::shared_ptr<Chan> data)
      : ctrl_(ctrl), quit_(std::move(ctrl)), data_(std::move(data)) {}

  // Until every input has ended after the close, or until `quit` closes: the inputs are then
  // asked to stop and, unless held elsewhere, go with this object.
  void loop(SpinChanBase& quit) {
    std::minstd_rand rng = NewRng();
    std::vector<SpinChanBase*> wait;
    while (true) {
      wait.clear();
      wait.push_back(&quit);
      if (ctrl_) wait.push_back(ctrl_.get());
      if (enable_) {
        for (const StreamPtr& s : in_) wait.push_back(s->Data.get());
      }
      if (wait.size() == 1) break;
      // Each value is picked among the ready inputs on its own; they go on together, before
      // this task would wait and before any control message is handled.
      if (out_.size() == kBatch || (!out_.empty() && std::ranges::none_of(wait, &SpinChanBase::ReadyToRecv))) flush();
      SpinChanBase* ready = wait[static_cast<size_t>(deep::runtime::SelectRecv(wait, rng))];
      if (ready == &quit) {
        close();  // the inputs may be held elsewhere too
        break;
      }
      if (ready == ctrl_.get()) {
        flush();
        if (std::optional<std::any> m = ctrl_->TryRecv()) {
          controlHandler(*m);
        } else {
          close();
        }
        continue;
      }
      for (size_t i = 0; i < in_.size(); ++i) {
        if (in_[i]->Data.get() != ready) continue;
        if (!in_[i]->Take(out_, 1)) in_.erase(in_.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
    flush();
    data_->Close();
  }

 private:
  void controlHandler(std::any& m) {
    if (const bool* on = std::any_cast<bool>(&m)) {
      enable_ = *on;
    } else if (auto* add = std::any_cast<joinerAddStream>(&m)) {
      // One that has ended already (a limit of 0) may never change its queue again.
      if (add->stream->Take(out_, 0)) in_.push_back(add->stream);
      add->reply->Send(true);
    } else if (auto* rm = std::any_cast<joinerRemoveStream>(&m)) {
      rm->reply->Send(remove(rm->stream));
    } else {
      log::Fatal("Unknown control message: " + Describe(m));
    }
  }

  bool remove(const StreamPtr& s) {
    for (auto it = in_.begin(); it != in_.end(); ++it) {
      if (*it == s) {
        in_.erase(it);
        return true;
      }
    }
    return false;
  }

  // Once the control queue is closed the reader may be gone: values that would have to wait are
  // dropped rather than leaving this task blocked.
  void flush() {
    data_->SendBatch(out_, quit_.get());
    out_.clear();
  }

  // The control queue closed: ask every input to stop, and read them until they end.
  void close() {
    for (const StreamPtr& s : in_) s->Close();
    ctrl_.reset();
  }

  std::shared_ptr<Chan> ctrl_;        // cleared once closed
  const std::shared_ptr<Chan> quit_;  // the same queue, kept to see that it closed
  const std::shared_ptr<Chan> data_;
  bool enable_ = true;
  std::vector<StreamPtr> in_;
  Batch out_;  // values read and not yet sent
};

bool Ask(const std::shared_ptr<Chan>& ctrl, std::any m, const std::shared_ptr<Reply>& reply) {
  if (!ctrl->Send(std::move(m))) return false;  // the fan-in has been closed
  return reply->Recv().value_or(false);
}

}  // namespace

// What a stage that runs in its reader's thread does to the values it takes from its input.
class Stage {
 public:
  virtual ~Stage() = default;
  // How many values to take from the input for up to `max` of this stage's; 0 once it has ended.
  virtual size_t Want(size_t max) { return max; }
  // Works on values[first..] in place, dropping some or none; false when it ends with them.
  virtual bool Pass(Batch& values, size_t first) = 0;
};

Stream::Stream(std::shared_ptr<Chan> ctrl, std::shared_ptr<Chan> data, deep::runtime::Task feeder)
    : Ctrl(std::move(ctrl)), Data(std::move(data)), task_(std::move(feeder)) {}

Stream::Stream(StreamPtr in, std::unique_ptr<Stage> stage)
    : Ctrl(in->Ctrl), Data(in->Data), in_(std::move(in)), stage_(std::move(stage)) {
  if (stage_->Want(1) == 0) EndBeforeInput();
}

Stream::~Stream() { Close(); }

void Stream::Close() {
  std::call_once(once_, [this] { Ctrl->Close(); });
}

std::optional<std::any> Stream::Next() {
  if (next_ == taken_.size()) {
    taken_.clear();
    next_ = 0;
    SpinChanBase* const self[] = {Data.get()};
    while (!ended_) {
      ended_ = !Fill(taken_, kBatch);
      if (!taken_.empty()) break;
      if (!ended_) SpinChanBase::Await(self, [this] { return Data->ReadyToRecv(); });
    }
    if (taken_.empty()) return std::nullopt;
  }
  return std::move(taken_[next_++]);
}

bool Stream::Take(Batch& out, size_t max) {
  for (; next_ < taken_.size() && max > 0; --max) out.push_back(std::move(taken_[next_++]));
  if (next_ < taken_.size()) return true;
  if (!ended_ && max > 0) ended_ = !Fill(out, max);
  return !ended_;
}

bool Stream::Fill(Batch& out, size_t max) {
  if (!stage_) {
    const bool closed = Data->Closed();  // before the receive: no value is put after a close
    return Data->TryRecvBatch(out, max) == max || !closed;
  }
  const size_t first = out.size();
  const bool more = in_->Take(out, stage_->Want(max));
  const bool open = stage_->Pass(out, first);
  if (more && !open) EndBeforeInput();
  return more && open;
}

void Stream::EndBeforeInput() {
  ended_ = true;
  task_ = Start("stream-drain", [in = in_](SpinChanBase& quit) {
    Batch batch;
    while (in->Take(batch, kBatch) && !quit.Closed()) {
      if (batch.empty()) AwaitInput(*in, quit);
      batch.clear();
    }
  });
}

size_t DataCapacity() { return static_cast<size_t>(std::max<int64_t>(config::Sensor.ChannelBufferLength, 0)); }

bool Joiner::Add(const StreamPtr& s) {
  auto reply = std::make_shared<Reply>(0);
  return Ask(ctrl_, joinerAddStream{s, reply}, reply);
}

bool Joiner::Remove(const StreamPtr& s) {
  auto reply = std::make_shared<Reply>(0);
  return Ask(ctrl_, joinerRemoveStream{s, reply}, reply);
}

void Joiner::On() { ctrl_->Send(true); }
void Joiner::Off() { ctrl_->Send(false); }
void Joiner::Close() { ctrl_->Close(); }

JoinerResult NewJoiner() {
  auto ctrl = NewChan(0);
  auto data = NewChan(DataCapacity());
  deep::runtime::Task task = Start("stream-joiner", [ctrl, data](SpinChanBase& quit) { joiner(ctrl, data).loop(quit); });
  return {std::make_shared<Stream>(ctrl, data, std::move(task)), Joiner(ctrl)};
}

StreamPtr Chargen() {
  auto ctrl = NewChan(0);
  auto data = NewChan(DataCapacity());
  // A source waits on its control queue only: the end of its stream closes that first.
  deep::runtime::Task task = Start("stream-chargen", [ctrl, data](SpinChanBase&) {
    char c = ' ';
    Batch batch;
    while (true) {
      if (ctrl->ReadyToRecv()) {
        if (ctrl->TryRecv()) continue;  // values on the control queue are ignored
        break;                          // closed
      }
      batch.clear();
      for (size_t i = 0; i < kBatch; ++i) {
        batch.emplace_back(std::string(1, c));
        c = c == '~' ? ' ' : static_cast<char>(c + 1);
      }
      if (!data->SendBatch(batch, ctrl.get())) break;
    }
    data->Close();
  });
  return std::make_shared<Stream>(ctrl, data, std::move(task));
}

StreamPtr Ticker(std::chrono::nanoseconds interval) {
  auto ctrl = NewChan(0);
  auto data = NewChan(DataCapacity());
  deep::runtime::Task task = Start("stream-ticker", [ctrl, data, interval](SpinChanBase&) {
    using Clock = std::chrono::steady_clock;
    std::minstd_rand rng = NewRng();
    SpinChanBase* const wait[] = {ctrl.get()};
    Clock::time_point next = Clock::now() + interval;
    while (true) {
      if (deep::runtime::SelectRecv(wait, rng, next) == 0) {
        if (!ctrl->TryRecv()) break;  // closed
        continue;
      }
      if (!data->Send(std::chrono::system_clock::now(), ctrl.get())) break;
      // Ticks missed while the send waited collapse into one that is due now.
      const Clock::time_point now = Clock::now();
      next += interval;
      if (next <= now) next += (now - next) / interval * interval;
    }
    data->Close();
  });
  return std::make_shared<Stream>(ctrl, data, std::move(task));
}

namespace {

class doStage final : public Stage {
 public:
  explicit doStage(DoFunc fn) : fn_(std::move(fn)) {}
  bool Pass(Batch& values, size_t first) override {
    for (size_t i = first; i < values.size(); ++i) fn_(values[i]);
    return true;
  }

 private:
  const DoFunc fn_;
};

class filterStage final : public Stage {
 public:
  explicit filterStage(FilterFunc fn) : fn_(std::move(fn)) {}
  bool Pass(Batch& values, size_t first) override {
    size_t kept = first;
    for (size_t i = first; i < values.size(); ++i) {
      if (!fn_(values[i])) continue;
      if (kept != i) values[kept] = std::move(values[i]);
      ++kept;
    }
    values.erase(values.begin() + static_cast<std::ptrdiff_t>(kept), values.end());
    return true;
  }

 private:
  const FilterFunc fn_;
};

// Takes no more values from its input than it has left to pass.
class limitStage final : public Stage {
 public:
  explicit limitStage(int64_t count) : left_(static_cast<uint64_t>(std::max<int64_t>(count, 0))) {}
  size_t Want(size_t max) override { return static_cast<size_t>(std::min<uint64_t>(max, left_)); }
  bool Pass(Batch& values, size_t first) override {
    left_ -= values.size() - first;
    return left_ > 0;
  }

 private:
  uint64_t left_;
};

}  // namespace

StreamPtr Do(const StreamPtr& in, DoFunc fn) {
  return std::make_shared<Stream>(in, std::make_unique<doStage>(std::move(fn)));
}

StreamPtr Filter(const StreamPtr& in, FilterFunc fn) {
  return std::make_shared<Stream>(in, std::make_unique<filterStage>(std::move(fn)));
}

StreamPtr Limit(const StreamPtr& in, int64_t count) {
  return std::make_shared<Stream>(in, std::make_unique<limitStage>(count));
}

std::chrono::nanoseconds ThrottlePause(int64_t interval, int32_t unit) {
  static constexpr int64_t kUnits[] = {1000000, 1000000000, 60000000000, 3600000000000};
  if (unit < 0 || unit > 3 || interval <= 0) return std::chrono::nanoseconds(0);
  int64_t ns = 0;
  if (__builtin_mul_overflow(interval, kUnits[unit], &ns)) ns = std::numeric_limits<int64_t>::max();
  return std::chrono::nanoseconds(ns);
}

StreamPtr Throttle(const StreamPtr& in, int64_t interval, int32_t unit) {
  const std::chrono::nanoseconds pause = ThrottlePause(interval, unit);
  const size_t hold = DataCapacity();
  auto out = NewChan(0);
  deep::runtime::Task task = Start("stream-throttle", [in, out, pause, hold](SpinChanBase& quit) {
    using Clock = std::chrono::steady_clock;
    std::deque<std::any> held;
    uint64_t dropped = 0;
    // The end of the current pause; the clock's minimum before the first value.
    Clock::time_point resume = Clock::time_point::min();
    const auto pass = [&](std::any v) {
      out->Send(std::move(v), in->Ctrl.get());
      if (pause.count() <= 0) return;
      // A pause too long for the clock lasts until the input ends.
      const Clock::time_point now = Clock::now();
      resume = pause < Clock::time_point::max() - now ? now + pause : Clock::time_point::max();
    };
    Batch batch;
    while (!quit.Closed()) {
      const bool paused = Clock::now() < resume;
      if (!paused && !held.empty()) {
        pass(std::move(held.front()));
        held.pop_front();
        continue;
      }
      batch.clear();
      const bool more = in->Take(batch, kBatch);
      for (std::any& v : batch) {
        if (Clock::now() >= resume && held.empty()) {
          pass(std::move(v));
        } else if (held.size() < hold) {
          held.push_back(std::move(v));
        } else {
          ++dropped;
        }
      }
      if (!more) break;  // the input ended: end at once, also during a pause
      if (!batch.empty()) continue;
      SpinChanBase::Deadline until;
      if (paused && resume != Clock::time_point::max()) until = resume;
      AwaitInput(*in, quit, until);
    }
    dropped += held.size();
    if (dropped > 0) log::Verbose(log::kSetup, deep::runtime::Sprintf("Throttle dropped %" PRIu64 " values", dropped));
    out->Close();
  });
  return std::make_shared<Stream>(in->Ctrl, out, std::move(task));
}

}  // namespace qrvtrace::stream
