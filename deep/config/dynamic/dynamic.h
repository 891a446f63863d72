// Run-time settings from the flow sensor: SensorIpcConfig messages in length-delimited frames on
// standard input. The end of that input ends the worker.
#pragma once

#include "sensoripccfg/sensor_ipc_cfg.pb.h"

#include <functional>
#include <memory>

#include "config/dynamic/notify.h"
#include "runtime/context.h"
#include "runtime/io.h"
#include "runtime/task.h"

namespace deep::dynamic {

// Largest accepted input frame.
constexpr int64_t kMaxFrameSize = 65535;

// Opens the settings input (standard input) so that its reads end with the given context.
using OpenInput = std::function<std::shared_ptr<runtime::ReadCloser>(runtime::Context)>;

// Opens the input, starts the frame reader on it and the task that applies each message; returns
// at once. At the end of the input (or an oversized or torn frame) the task logs it and calls
// `cancel`. A message that does not parse ends the reading without ending the worker. The task
// closes the input when it ends.
runtime::Task Run(runtime::Context ctx, runtime::CancelFunc cancel, const OpenInput& open);

// Applies the settings the message carries to config::Current and notifies subscribers once
// when anything changed.
void handleSensorIPCConfig(const SensorProto::SensorIpcConfig& msg);

}  // namespace deep::dynamic
