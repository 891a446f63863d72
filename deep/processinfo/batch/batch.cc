/*
 * Runs a task that reads shared ProcessInfo records from a channel and groups them, in arrival
 * order, into batches. In each batch the costs (serialized size plus kEmbedCost per record) sum to
 * at most a byte limit, and each batch is sent on an unbuffered channel that is closed when the
 * task ends. Batcher::next builds one batch at a time. A record that does not fit the room left
 * waits in carried_ to open the next batch. A record larger than the whole limit is cut by
 * splitProcessInfo, and its remainder waits in pending_, to be cut again if it is still too large.
 * carried_ is taken before pending_, so the parts of a split stay in order.
 */
#include "processinfo/batch/batch.h"

#include <optional>
#include <utility>

#include "runtime/log.h"
#include "runtime/strings.h"

namespace deep::batch {

using SensorProto::NetworkCommunicationInfo;
using SensorProto::ProcessInfo;

// Keeps only the first socket in pi, then puts the others back one by one while a running total
// stays within limit. Each socket adds its own size plus kEmbedCost rather than pi being
// serialized again.
runtime::Error splitProcessInfo(ProcessInfo& pi, int64_t limit, Record& rest) {
  rest.reset();
  auto* sockets = pi.mutable_net_comm_info();
  std::vector<NetworkCommunicationInfo> aside;
  // With no sockets, size() - 1 is -1, and it is clamped to 0 before the cast.
  aside.reserve(static_cast<size_t>(std::max(sockets->size() - 1, 0)));
  for (int i = 1; i < sockets->size(); ++i) aside.push_back(std::move(*sockets->Mutable(i)));
  if (sockets->size() > 1) sockets->DeleteSubrange(1, sockets->size() - 1);
  int64_t size = static_cast<int64_t>(pi.ByteSizeLong());
  // On this error rest stays reset, and pi has lost every socket but the first.
  if (size > limit) {
    return runtime::Error::New(runtime::Sprintf("oversize PI %lld > %lld", static_cast<long long>(size),
                                                static_cast<long long>(limit)));
  }
  for (size_t i = 0; i < aside.size(); ++i) {
    size += static_cast<int64_t>(aside[i].ByteSizeLong()) + kEmbedCost;
    if (size > limit) {
      auto more = std::make_shared<ProcessInfo>();
      google::protobuf::RepeatedPtrField<NetworkCommunicationInfo> kept;
      // pi's sockets are swapped out around the copy, so more gets every other field and no
      // socket.
      kept.Swap(sockets);
      *more = pi;  // the same process, without sockets: key, command, forensic events
      kept.Swap(sockets);
      // i is the first socket that did not fit. The remainder may still exceed limit; next() then
      // splits it again.
      for (; i < aside.size(); ++i) *more->add_net_comm_info() = std::move(aside[i]);
      rest = std::move(more);
      return runtime::Error();
    }
    *sockets->Add() = std::move(aside[i]);
  }
  return runtime::Error();
}

namespace {

// One batch per pass; false when the context ended (the batch in progress is dropped).
class Batcher {
 public:
  Batcher(runtime::Context ctx, RecordChan& in, int64_t limit, runtime::Clock::duration flushTimeout)
      : ctx_(std::move(ctx)), in_(in), limit_(limit), flushTimeout_(flushTimeout) {}

  void run(BatchChan& out) {
    // more_ is cleared only when the input ends. A cancelled context or a failed Send ends the
    // loop through the return below.
    while (more_) {
      std::unique_ptr<Batch> b = next();
      if (!b || !out.Send(std::move(b), ctx_.Token())) return;
    }
  }

 private:
  // The next batch; none when the context ended.
  std::unique_ptr<Batch> next() {
    auto b = std::make_unique<Batch>();
    int64_t remaining = limit_;
    // Once set, its context replaces ctx_ for receiving, so its expiry ends the wait. StopTimer
    // cancels it on every return.
    std::optional<std::pair<runtime::Context, runtime::CancelFunc>> timer;
    struct StopTimer {
      std::optional<std::pair<runtime::Context, runtime::CancelFunc>>& t;
      ~StopTimer() {
        if (t) t->second();
      }
    } stop{timer};
    for (;;) {
      Record rec;
      if (carried_) {
        rec = std::move(carried_);
      } else if (pending_) {
        rec = std::move(pending_);
      } else {
        const runtime::Context& wait = timer ? timer->first : ctx_;
        std::optional<Record> got = in_.Recv(wait.Token());
        // Checked after every receive, so a cancel drops the partial batch even when a record
        // arrived.
        if (ctx_.Done()) return nullptr;
        if (!got) {
          if (!(timer && timer->first.Done())) more_ = false;  // closed; otherwise flushed
          return b;
        }
        // An empty record ends the input as a close does; records after it are never read.
        if (!*got) {
          more_ = false;
          return b;
        }
        rec = std::move(*got);
      }
      int64_t cost = static_cast<int64_t>(rec->ByteSizeLong()) + kEmbedCost;
      // Example: limit_ 100 and a 97-byte record costing 101. The split limit of 96 leaves room
      // for the record's own kEmbedCost.
      if (cost > limit_) {
        Record rest;
        if (runtime::Error err = splitProcessInfo(*rec, limit_ - kEmbedCost, rest)) {
          runtime::log::Print(err.Text());
          continue;
        }
        // Overwriting loses nothing: a record taken from pending_ was already moved out above.
        pending_ = std::move(rest);
        cost = static_cast<int64_t>(rec->ByteSizeLong()) + kEmbedCost;
      }
      // A split part costs at most limit_, so once carried it fits the next, empty, batch.
      if (cost > remaining) {
        carried_ = std::move(rec);
        return b;
      }
      // A negative flushTimeout never starts the timer, so only size or the end of input closes a
      // batch.
      if (b->process_info.empty() && flushTimeout_ >= runtime::Clock::duration::zero()) {
        timer = runtime::WithTimeout(ctx_, flushTimeout_);
      }
      b->process_info.push_back(std::move(rec));
      remaining -= cost;
    }
  }

  runtime::Context ctx_;
  RecordChan& in_;
  const int64_t limit_;
  const runtime::Clock::duration flushTimeout_;
  Record carried_;  // did not fit the previous batch
  Record pending_;  // the rest of a split
  bool more_ = true;
};

}  // namespace

BatchStream Run(runtime::Context ctx, std::shared_ptr<RecordChan> in, int64_t limit,
                runtime::Clock::duration flushTimeout) {
  auto out = std::make_shared<BatchChan>(0);
  runtime::Task task = runtime::Go("batcher", [ctx, in, limit, flushTimeout, out] {
    Batcher(ctx, *in, limit, flushTimeout).run(*out);
    // Closing after run returns, whatever the reason, lets a receiver's loop end, even after a
    // cancel.
    out->Close();
  });
  return {std::move(out), std::move(task)};
}

}  // namespace deep::batch
