// Recorded exceptions/page_fault_user samples in 8 ring buffers, taken through the monitor's
// own read, parse, 8-list merge, decode and dispatch path; the target is at most 1 us and no
// allocation per sample. The anchor beside it parses the same records alone.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>

#include "le_bytes.h"
#include "alloc_count.h"
#include "trace_formats.h"
#include "pkg/sys/perf/monitor.h"

namespace qrvtrace::sys::perf {

// Eight leaders, keyed by file descriptors 100 to 107 and CPUs 0 to 7, so each pass merges eight
// lists.
constexpr int kLeaders = 8;
// 512 records per buffer, so one pass handles 8 × 512 = 4096 samples.
constexpr int kPerLeader = 512;

// The raw payload is built little-endian: a 16-bit field, two one-byte writes, the 32-bit pid, a
// kernel-range address, an ip of 0x401000 and the value 4.
std::string Raw(uint32_t pid) {
  qrv::testing::LeBytes b;
  b.u16(190).put(0, 1).put(0, 1).u32(pid).u64(0xffff888000001000ull).u64(0x401000).u64(4);
  return std::string(reinterpret_cast<const char*>(b.b.data()), b.b.size());
}

// A monitor with one registered tracepoint and 8 leaders whose buffers hold recorded samples.
struct monitorTestAccess {
  std::unique_ptr<EventMonitor> m{new EventMonitor()};
  std::filesystem::path dir;
  // One block per leader: a 4096-byte metadata page, then 64 KiB of record space.
  std::vector<std::vector<std::byte>> memory;
  // The byte count of each leader's records, which refill sets as the head and BM_ParseOnly reads
  // up to.
  std::vector<size_t> lengths;
  // Counts only the samples that reach dispatchFn with no error.
  uint64_t dispatched = 0;

  monitorTestAccess() {
    char tmpl[] = "/tmp/trace_bench_XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir / "events/exceptions/page_fault_user");
    // The format file goes into a tracefs-shaped tree, so the decoder map can read the
    // tracepoint's layout from dir.
    std::ofstream(dir / "events/exceptions/page_fault_user/format") << qrv_test::kPageFaultFormat;
    m->decoders = newTraceEventDecoderMap(dir.string());
    (void)m->decoders->AddDecoder("exceptions/page_fault_user",
                                  [](const SampleRecord&, const TraceEventSampleData& d) {
                                    // The decoder fails on an empty field map, so a sample whose
                                    // fields did not decode is not counted as dispatched.
                                    return std::pair<std::any, Error>(std::any(), d.empty() ? Error::New("x") : Error());
                                  });
    auto attr = std::make_shared<EventAttr>();
    attr->SampleType = 0x10684;
    attr->SampleIDAll = true;
    // Sample id 42, the id every recorded sample carries, maps to this attr and to registered
    // event 1.
    m->eventAttrMap.updateInPlace({{42, attr}});
    m->eventIDMap.updateInPlace({{42, 1}});
    auto ev = std::make_shared<registeredEvent>();
    ev->id = 1;
    ev->name = "exceptions/page_fault_user";
    ev->decoder = traceEventSampleDecoder{};
    ev->eventType = EventTypeTracepoint;
    m->events.updateInPlace({{1, ev}});
    m->dispatchChan = std::make_unique<deep::runtime::Chan<EventMonitor::Batch>>(1024);
    // dispatched is incremented synchronously in pass through dispatchSamples.
    m->dispatchFn = [this](uint64_t, EventMonitorSample s) {
      if (!s.Err) ++dispatched;
    };
    for (int i = 0; i < kLeaders; ++i) {
      qrv::testing::LeBytes recs;
      for (int j = 0; j < kPerLeader; ++j) {
        // The per-sample number j*8+i+1 runs from 1 to 4096 with no duplicates. Leader 0 holds 1,
        // 9, 17 and so on, and leader 1 holds 2, 10, and so on, so the merge takes one sample from
        // each leader in turn.
        recs.tracepointSample(42, static_cast<uint64_t>(j) * kLeaders + static_cast<uint64_t>(i) + 1, 42,
                              static_cast<uint32_t>(i), Raw(1000 + static_cast<uint32_t>(i)));
      }
      memory.emplace_back(4096 + 65536);
      std::memcpy(memory.back().data() + 4096, recs.b.data(), recs.b.size());
      lengths.push_back(recs.b.size());
      auto l = std::make_shared<perfGroupLeader>();
      l->cpu = i;
      // The ring buffer views the vector's storage: meta is the first page and data is the rest.
      l->rb.memory = memory.back();
      l->rb.meta = reinterpret_cast<metadata*>(memory.back().data());
      l->rb.data = l->rb.memory.subspan(4096);
      m->groupLeaders.updateInPlace({{100 + i, l}});
    }
  }
  // The maps are emptied of this fixture's entries before the monitor is destroyed, and then the
  // temporary tree is removed.
  ~monitorTestAccess() {
    m->eventAttrMap.removeInPlace({42});
    m->eventIDMap.removeInPlace({42});
    std::vector<int> fds;
    for (int i = 0; i < kLeaders; ++i) fds.push_back(100 + i);
    m->groupLeaders.removeInPlace(fds);
    m.reset();
    std::filesystem::remove_all(dir);
  }

  std::shared_ptr<const EventAttrMap> attrs() const { return m->eventAttrMap.Load(); }

  // Refills every buffer with its recorded samples (the bytes stay; only the counters move).
  void refill() {
    for (int i = 0; i < kLeaders; ++i) {
      auto* meta = reinterpret_cast<metadata*>(memory[static_cast<size_t>(i)].data());
      meta->DataTail = 0;
      // With the tail at 0 and the head at the recorded length, every record reads as unconsumed
      // again.
      meta->DataHead = lengths[static_cast<size_t>(i)];
    }
  }
  void pass() {
    std::vector<int> ready;
    for (int i = 0; i < kLeaders; ++i) ready.push_back(100 + i);
    // The largest uint64 is passed as the bound, then pending samples are flushed and every queued
    // batch is dispatched on this thread, so one pass consumes all 4096 samples.
    m->readRingBuffers(ready, std::numeric_limits<uint64_t>::max());
    m->flushPendingSamples();
    while (auto batch = m->dispatchChan->TryRecv()) m->dispatchSamples(*batch);
  }
};

void BM_ReadParseMergeDecodeDispatch(benchmark::State& state) {
  monitorTestAccess f;
  f.refill();
  f.pass();  // warm up: decoder maps, snapshots, vectors
  uint64_t allocs = 0;
  for (auto _ : state) {
    f.refill();
    // Allocations are counted around pass only, not around refill.
    const uint64_t before = qrv_test::allocations.load();
    f.pass();
    allocs += qrv_test::allocations.load() - before;
  }
  const double samples = static_cast<double>(state.iterations()) * kLeaders * kPerLeader;
  // The warm-up pass also counted 4096 samples. For example, after 10 iterations 40960 + 4096 =
  // 45056 samples are expected.
  if (f.dispatched != static_cast<uint64_t>(samples) + kLeaders * kPerLeader) state.SkipWithError("samples lost");
  state.SetItemsProcessed(static_cast<int64_t>(samples));
  // Rate with invert reports seconds per sample.
  state.counters["time_per_sample"] = benchmark::Counter(samples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_sample"] = static_cast<double>(allocs) / samples;
}
BENCHMARK(BM_ReadParseMergeDecodeDispatch)->Unit(benchmark::kMicrosecond);

// Anchor: the same records parsed, nothing else.
void BM_ParseOnly(benchmark::State& state) {
  monitorTestAccess f;
  auto attrs = f.attrs();
  for (auto _ : state) {
    for (int i = 0; i < kLeaders; ++i) {
      // Each reader covers exactly the recorded bytes after the 4096-byte header.
      byteReader r{std::span<const std::byte>(f.memory[static_cast<size_t>(i)]).subspan(4096, f.lengths[static_cast<size_t>(i)])};
      while (r.left() > 0) {
        Sample s;
        benchmark::DoNotOptimize(s.read(r, nullptr, *attrs));
      }
    }
  }
  const double samples = static_cast<double>(state.iterations()) * kLeaders * kPerLeader;
  state.SetItemsProcessed(static_cast<int64_t>(samples));
  state.counters["time_per_sample"] = benchmark::Counter(samples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMicrosecond);

}  // namespace qrvtrace::sys::perf
