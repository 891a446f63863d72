// Packs a stream of package records into MachineInfo batches within a byte budget.
#pragma once

#include "machine_info.pb.h"

#include <chrono>
#include <cstdint>
#include <memory>

#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/task.h"

namespace deep::batch {

// Bytes a record adds to a batch beyond its own serialized size (tag and length).
inline constexpr int64_t kRecordOverhead = 4;

struct Batches {
  std::shared_ptr<runtime::Chan<SensorProto::MachineInfo>> out;  // unbuffered; closed at the end
  runtime::Task task;
};

// Starts the batcher: each batch holds records costing at most `maxSize` bytes together, waits at
// most `delay` for more records after its first one (a negative delay: no limit), and is offered
// on `out`. The end of `records` closes a last batch, so at least one batch comes out; a record
// that can never fit is dropped.
Batches Run(const runtime::Context& ctx, std::shared_ptr<runtime::Chan<SensorProto::PackageInfo>> records,
            int64_t maxSize, std::chrono::milliseconds delay);

}  // namespace deep::batch
