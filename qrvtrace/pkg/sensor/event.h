// Telemetry events as the subscription layer passes them on: one object, shared by every
// subscription it goes to and read-only from the time it is sent.
#pragma once

#include "vespid77/api/v0/telemetry_event.pb.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qrvtrace::sensor {

namespace api = ::vespid77::api::v0;

using Event = std::shared_ptr<const api::TelemetryEvent>;

// The event id: SHA-256 of the sensor id, the sequence number and the time (both 8 bytes
// little-endian), as 64 lowercase hexadecimal characters.
std::string eventDigest(std::string_view sensorID, uint64_t sequenceNumber, int64_t monotimeNanos);

}  // namespace qrvtrace::sensor
