/*
 * Builds the header of every telemetry event the sensor makes: a SHA-256 id over the sensor id,
 * sequence number and time, the sensor id itself, the time since the sensor's boot reference, and
 * a sequence number from one shared counter. NewEvent, its pool variant and NewEventFromContainer
 * add only that header. NewEventFromSample also fills CPU, process, credential and container facts
 * from a kernel sample and the process cache, and returns nothing for samples of the sensor's own
 * process.
 */
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "pkg/sensor/sensor.h"
#include "pkg/sys/sys.h"

namespace qrvtrace::sensor {

namespace {

constexpr size_t kDigestHexSize = 64;

// The event id into `out`; its length, 0 when the digest fails.
size_t eventDigestHex(char (&out)[kDigestHexSize], std::string_view sensorID, uint64_t sequenceNumber,
                      int64_t monotimeNanos) {
  // One buffer: the id digests a few dozen bytes.
  unsigned char buf[128];
  // The id is truncated to leave room for the 16 bytes of the two numbers, so only the first 112
  // bytes of a longer sensor id reach the digest.
  const size_t n = std::min(sensorID.size(), sizeof buf - 16);
  std::memcpy(buf, sensorID.data(), n);
  const uint64_t t = static_cast<uint64_t>(monotimeNanos);
  // Both numbers are written little-endian by shifting, independent of host byte order; sequence
  // number 1 gives the bytes 01 00 00 00 00 00 00 00.
  for (int i = 0; i < 8; ++i) {
    buf[n + i] = static_cast<unsigned char>(sequenceNumber >> (8 * i));
    buf[n + 8 + i] = static_cast<unsigned char>(t >> (8 * i));
  }
  // Fetched once, with a context per task: EVP_Digest looks the algorithm up under a lock and
  // allocates a context at every call.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Any failure returns 0, so the event gets an empty id rather than a partial one. The size check
  // keeps the hex text within `out` for a digest longer than 32 bytes.
  if (sha256 == nullptr || ctx == nullptr || EVP_DigestInit_ex2(ctx.get(), sha256, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), buf, n + 16) != 1 || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 ||
      2 * len > kDigestHexSize) {
    return 0;
  }
  static const char hex[] = "0123456789abcdef";
  // Each byte becomes two characters, high nibble first, so 0xa5 gives "a5".
  for (unsigned int i = 0; i < len; ++i) {
    out[2 * i] = hex[digest[i] >> 4];
    out[2 * i + 1] = hex[digest[i] & 15];
  }
  return 2 * len;
}

}  // namespace

std::string eventDigest(std::string_view sensorID, uint64_t sequenceNumber, int64_t monotimeNanos) {
  char hex[kDigestHexSize];
  return std::string(hex, eventDigestHex(hex, sensorID, sequenceNumber, monotimeNanos));
}

int64_t Sensor::currentMonotimeNanos() const { return sys::CurrentMonotonicRaw() - bootMonotimeNanos; }

namespace {

// NewEvent's header, built in place so that the sample constructors need no copy.
void setHeader(Sensor& s, api::TelemetryEvent& e) {
  const int64_t t = s.currentMonotimeNanos();
  // fetch_add returns the previous value, so the first event gets 1. The id digests this number
  // together with the time `t`, and both are the values set on the event below.
  const uint64_t n = s.sequenceNumber.fetch_add(1) + 1;
  // Assigned rather than set, so a reused message keeps its buffer.
  char hex[kDigestHexSize];
  e.mutable_id()->assign(hex, eventDigestHex(hex, s.ID, n, t));
  e.set_sensor_id(s.ID);
  e.set_sensor_monotime_nanos(t);
  e.set_sensor_sequence_number(n);
  s.Metrics.Events.fetch_add(1);
}

}  // namespace

std::shared_ptr<api::TelemetryEvent> Sensor::NewEvent() {
  auto e = std::make_shared<api::TelemetryEvent>();
  setHeader(*this, *e);
  return e;
}

std::shared_ptr<api::TelemetryEvent> Sensor::NewEvent(eventPool& pool) {
  auto e = pool.Take();
  setHeader(*this, *e);
  return e;
}

std::shared_ptr<api::TelemetryEvent> Sensor::NewEventFromSample(const sys::perf::SampleRecord& sample,
                                                                const sys::perf::TraceEventSampleData& data) {
  int32_t pid = 0;
  if (auto it = data.find("common_pid"); it != data.end()) {
    if (const auto* p = std::get_if<int32_t>(&it->second)) pid = *p;
  }
  TaskPtr task, leader;
  if (pid != 0) {
    std::tie(task, leader) = ProcessCache.LookupTaskAndLeader(pid);
    // Samples caused by the sensor's own process yield no event, so callers must handle nullptr.
    if (leader->IsSensor()) return nullptr;
  }
  auto e = std::make_shared<api::TelemetryEvent>();
  setHeader(*this, *e);
  // The header time is replaced by the sample's kernel timestamp, measured from the same boot
  // reference; the id still digests the creation time.
  e->set_sensor_monotime_nanos(static_cast<int64_t>(sample.Time) - bootMonotimeNanos);
  e->set_cpu(static_cast<int32_t>(sample.CPU));
  e->set_process_pid(pid);
  // A sample without a common_pid field, or with pid 0, carries only the header, time, CPU and a
  // zero pid.
  if (pid == 0) return e;
  e->set_process_id(leader->ProcessID());
  e->set_process_tgid(task->TGID);
  if (task->Creds) {
    const Cred& c = *task->Creds;
    api::Credentials* cred = e->mutable_credentials();
    cred->set_uid(c.UID);
    cred->set_gid(c.GID);
    cred->set_euid(c.EUID);
    cred->set_egid(c.EGID);
    cred->set_suid(c.SUID);
    cred->set_sgid(c.SGID);
    cred->set_fsuid(c.FSUID);
    cred->set_fsgid(c.FSGID);
  }
  // Container facts are copied only when the leader maps to a container and a container cache
  // exists.
  if (auto info = ProcessCache.LookupTaskContainerInfo(*leader); info && ContainerCache) {
    ContainerCache->setEventContainer(*info, *e);
  }
  return e;
}

std::shared_ptr<api::TelemetryEvent> Sensor::NewEventFromContainer(const std::string& containerID) {
  auto e = std::make_shared<api::TelemetryEvent>();
  setHeader(*this, *e);
  e->set_container_id(containerID);
  return e;
}

}  // namespace qrvtrace::sensor
