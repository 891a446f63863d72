// A stream of ProcessInfo records into batches whose records fit, with the envelope around
// them, into one output message. A record whose sockets alone make it too large is split into
// records of the same process, each with part of the sockets. The batcher may cut the socket
// list of a record it was given: the caller leaves the records alone while it runs.
#pragma once

#include "machine_info.pb.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/task.h"

namespace deep::batch {

using Record = std::shared_ptr<SensorProto::ProcessInfo>;
using RecordChan = runtime::Chan<Record>;

// The records of one output message, in input order.
struct Batch {
  std::vector<Record> process_info;
};
using BatchChan = runtime::Chan<std::unique_ptr<Batch>>;

struct BatchStream {
  std::shared_ptr<BatchChan> batches;  // unbuffered; closed when the task ends
  runtime::Task task;
};

// A record costs its serialized size plus 4 (its tag and length once embedded); so does each
// socket of a split.
constexpr int64_t kEmbedCost = 4;

// Batches the records of `in` (closed, or an empty record, ends it) within `limit` bytes each.
// With a flush timeout of 0 or more a batch goes out that long after its first record even when
// more would fit. When the input ends the batch in progress goes out, even empty.
BatchStream Run(runtime::Context ctx, std::shared_ptr<RecordChan> in, int64_t limit,
                runtime::Clock::duration flushTimeout);

// Keeps in `pi` the sockets that fit within `limit` and returns the others in a copy of the
// record (`rest`, none when all fit). "oversize PI %d > %d" when even one socket is too many.
runtime::Error splitProcessInfo(SensorProto::ProcessInfo& pi, int64_t limit, Record& rest);

}  // namespace deep::batch
