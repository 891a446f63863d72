// The telemetry layer's package tables (container field types and states, the kprobe symbol
// pattern), made at program start so that a program carrying the layer pays for them once,
// before its threads start.
#pragma once

namespace qrvtrace::sensor {

void InitTables();

}  // namespace qrvtrace::sensor
