// Last-level-cache miss rates (cache attacks), reported as side-channel forensic events on the
// arbiter's log channel. The detector needs kernel tracing, which the worker does not have yet:
// Run says so and returns.
#pragma once

#include "machine_info.pb.h"

#include <memory>

#include "runtime/chan.h"
#include "runtime/context.h"

namespace deep::cachesca {

void Run(runtime::Context ctx, std::shared_ptr<runtime::Chan<std::shared_ptr<SensorProto::ProcessInfo>>> logPIs);

}  // namespace deep::cachesca
