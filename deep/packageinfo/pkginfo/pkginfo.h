// The package inventory: the host's packages, at start and then about every
// PkgSnapshotIntervalSec, written as PACKAGE_INFO frames to the worker's output.
#pragma once

#include "flow_info.pb.h"

#include <cstdint>

#include "packageinfo/processor/processor.h"
#include "runtime/context.h"
#include "runtime/io.h"
#include "runtime/task.h"

namespace deep::pkginfo {

// Longest package_manager_error text sent, and at most an eighth of the export size: a small
// export size still leaves the records most of the message.
inline constexpr size_t kMaxErrorBytes = 4096;

// Starts the inventory task (an empty task when the inventory is off or no package manager is
// usable). `envelope` and `output` must outlive the task.
runtime::Task Run(const runtime::Context& ctx, const SensorProto::FlowInfoFromSensor& envelope,
                  runtime::Writer& output);

// One complete inventory with `p`, written to `output` once the query has ended.
void RunOnce(const runtime::Context& ctx, const SensorProto::FlowInfoFromSensor& envelope,
             processor::Processor& p, runtime::Writer& output);

// Seconds to wait before the next run: the interval plus a draw from [-600, 599].
int64_t calculateDelaySec();

}  // namespace deep::pkginfo
