// The two sources that need no kernel: slices of the printable characters, and the time at a
// fixed interval.
#pragma once

#include "vespid77/api/v0/subscription.pb.h"

#include "pkg/stream/stream.h"

namespace qrvtrace::sensor {

class Sensor;

// Each starts a task of its own; `length` and `interval` are positive.
stream::StreamPtr newChargenSource(Sensor& s, const vespid77::api::v0::ChargenEventFilter& filter);
stream::StreamPtr newTickerSource(Sensor& s, const vespid77::api::v0::TickerEventFilter& filter);

}  // namespace qrvtrace::sensor
