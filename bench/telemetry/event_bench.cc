// Telemetry event construction: NewEventFromSample for a task already in the cache, beside one
// EVP SHA-256 of the bytes its id digests (the sensor id and two 8-byte numbers); and the events
// per second of a chargen subscription of length 1.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "pkg/sensor/generators.h"
#include "pkg/sensor/sensor.h"
#include "pkg/sys/sys.h"

namespace {

namespace sensor = qrvtrace::sensor;

void BM_NewEventFromSample(benchmark::State& state) {
  auto [s, err] = sensor::NewSensor();
  s->ProcessCache.cache = std::make_unique<sensor::procTaskCache>(qrvtrace::sys::ProcFS(), 1024);
  const qrvtrace::sys::perf::TraceEventSampleData data = {{"common_pid", int32_t{1}}};
  qrvtrace::sys::perf::SampleRecord r;
  r.Time = static_cast<uint64_t>(s->bootMonotimeNanos) + 1000;
  (void)s->NewEventFromSample(r, data);  // fills the cache
  for (auto _ : state) benchmark::DoNotOptimize(s->NewEventFromSample(r, data));
}
BENCHMARK(BM_NewEventFromSample);

void BM_EvpSha256OfEventID(benchmark::State& state) {
  const std::string bytes(64 + 16, 'a');
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(BM_EvpSha256OfEventID);

// The source behind a fan-in, as NewSubscription makes it, read as telemetry-subscribe reads it.
void BM_ChargenSubscription(benchmark::State& state) {
  auto [s, err] = sensor::NewSensor();
  vespid77::api::v0::ChargenEventFilter filter;
  filter.set_length(1);
  auto [out, joiner] = qrvtrace::stream::NewJoiner();
  joiner.Add(sensor::newChargenSource(*s, filter));
  for (auto _ : state) benchmark::DoNotOptimize(out->Next());
  state.SetItemsProcessed(state.iterations());
  out->Close();
  while (out->Next()) {
  }
}
BENCHMARK(BM_ChargenSubscription)->UseRealTime();

}  // namespace
