// The two sources that need no kernel: slices of the printable characters, and the time at a
// fixed interval.
#pragma once

#include "vespid77/api/v0/subscription.pb.h"

#include <cstdint>

#include "pkg/stream/stream.h"

namespace qrvtrace::sensor {

class Sensor;

// The longest slice of a generator filter: each event holds a copy of it, and a full queue
// holds a thousand events.
inline constexpr uint64_t kMaxChargenLength = 65536;
// The longest tick period of a ticker filter, a day in nanoseconds: the ticker adds it to the
// clock, which must not overflow.
inline constexpr int64_t kMaxTickerInterval = int64_t{86400} * 1000000000;

// Each starts a task of its own; `length` and `interval` are positive and at most the bounds.
stream::StreamPtr newChargenSource(Sensor& s, const vespid77::api::v0::ChargenEventFilter& filter);
stream::StreamPtr newTickerSource(Sensor& s, const vespid77::api::v0::TickerEventFilter& filter);

}  // namespace qrvtrace::sensor
