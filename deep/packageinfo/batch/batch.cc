/*
 * Runs a task that packs package records into MachineInfo batches and offers each batch on an
 * unbuffered channel. A record too large for the remaining budget stays in `pending` and opens the
 * next batch; one larger than the whole budget is dropped. When `ctx` ends, the output is closed
 * without sending the open batch. When the input ends, the last batch is sent, even if empty, and
 * then the output is closed.
 */
#include "packageinfo/batch/batch.h"

#include <optional>

namespace deep::batch {

Batches Run(const runtime::Context& ctx, std::shared_ptr<runtime::Chan<SensorProto::PackageInfo>> records,
            int64_t maxSize, std::chrono::milliseconds delay) {
  auto out = std::make_shared<runtime::Chan<SensorProto::MachineInfo>>(0);
  runtime::Task task = runtime::Go("pkg-batch", [ctx, records, out, maxSize, delay] {
    std::optional<SensorProto::PackageInfo> pending;
    bool finished = false;
    while (!finished) {
      SensorProto::MachineInfo batch;
      int64_t left = maxSize;
      // A batch with a deadline waits on a child context that also ends at the deadline.
      std::optional<std::pair<runtime::Context, runtime::CancelFunc>> deadline;
      for (;;) {
        if (!pending) {
          const runtime::Context& waitCtx = deadline ? deadline->first : ctx;
          pending = records->Recv(waitCtx.Token());
          // Checked even when a record did arrive, so cancellation discards it and ends the task
          // at once.
          if (ctx.Done()) {
            if (deadline) deadline->second();
            out->Close();
            return;
          }
          if (!pending) {
            if (deadline && deadline->first.Done()) break;  // the batch's time is up
            finished = true;
            break;
          }
        }
        // For example, a 100-byte record costs 104. A budget of 210 takes two such records,
        // leaving 2, and the third breaks out to start a new batch.
        const int64_t cost = static_cast<int64_t>(pending->ByteSizeLong()) + kRecordOverhead;
        if (cost > maxSize) {
          pending.reset();
          continue;
        }
        if (cost > left) break;
        // The deadline starts only with a batch's first record, so an empty batch waits without
        // limit.
        if (batch.package_info_size() == 0 && delay.count() >= 0) {
          deadline = runtime::WithTimeout(ctx, delay);
        }
        *batch.add_package_info() = std::move(*pending);
        pending.reset();
        left -= cost;
      }
      if (deadline) deadline->second();
      if (!out->Send(std::move(batch), ctx.Token())) break;
    }
    out->Close();
  });
  return {out, std::move(task)};
}

}  // namespace deep::batch
