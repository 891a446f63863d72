// Heap held per tracked process (tree entry and stored record, sockets excluded) once the
// arbiter has taken one snapshot of 5000 processes, beside its budget of 2 KiB. The records are
// the scanner's records of this host's processes, repeated under distinct pids.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "config/config.h"
#include "cpulimit/cpulimit.h"
#include "processinfo/arbiter/arbiter.h"
#include "unix/lowlevel/arch/arch.h"
#include "unix/lowlevel/auxv/auxv.h"
#include "unix/lowlevel/systime/systime.h"

namespace {

using namespace std::chrono_literals;
using SensorProto::ProcessInfo;

// Each snapshot feeds 5000 records, copied round-robin from the host scan.
constexpr int kTracked = 5000;
constexpr double kBudgetBytes = 2048;

// Counts the records written; keeps nothing.
class CountWriter final : public deep::runtime::Writer {
 public:
  deep::runtime::IoResult Write(std::span<const std::byte> p) override {
    SensorProto::FlowInfoFromSensor m;
    // Each written message is parsed and its process_info entries are counted. The whole write is
    // reported as accepted with no error.
    if (m.ParseFromArray(p.data(), static_cast<int>(p.size()))) records += m.machine_info().process_info_size();
    return {p.size(), {}};
  }
  // The counter is atomic because the arbiter's task increments it while the benchmark thread
  // polls it.
  std::atomic<int> records{0};
};

// One warm scan of this host: the records every tracked process copies.
std::vector<ProcessInfo> HostRecords() {
  deep::arch::Init();
  (void)deep::auxv::Init();
  (void)deep::systime::Init();
  std::unique_ptr<deep::scan::Scanner> s;
  std::vector<ProcessInfo> out;
  // A failed scanner leaves the list empty, which skips the benchmark.
  if (deep::scan::Scanner::New("/proc", 1h, 0, s)) return out;
  auto lim = deep::cpulimit::NewLimiter(0ns, 1ms, 1, 1ms, 1);
  deep::scan::ScanStream stream = s->Run(deep::runtime::Context::Background(), lim->NewLoad(1.0f),
                                         deep::scanopts::ScanProcesses);
  while (auto r = stream.records->Recv()) out.push_back(**r);
  return out;
}

void BM_HeapPerTrackedProcess(benchmark::State& state) {
  const std::vector<ProcessInfo> host = HostRecords();
  if (host.empty()) {
    state.SkipWithError("no processes scanned");
    return;
  }
  deep::config::Current.ProcSnapshotScanNetCommInterval = 0;
  auto lim = deep::cpulimit::NewLimiter(0ns, 1ms, 1, 1ms, 1);
  double perProcess = 0;
  for (auto _ : state) {
    CountWriter w;
    auto a = std::make_unique<deep::arbiter::Arbiter>(SensorProto::FlowInfoFromSensor(),
                                                      std::make_shared<deep::arbiter::NoIDS>(), w, *lim);
    // The scan is replaced with one that sends pids 100000 to 104999 under parent 1, with each
    // key's part1 equal to its pid, so every copy is distinct.
    a->scan = [&host](deep::runtime::Context ctx, uint32_t) {
      // The channel has capacity 0.
      deep::scan::ScanStream s{std::make_shared<deep::scan::RecordChan>(0), {},
                               std::make_shared<deep::runtime::Error>()};
      s.task = deep::runtime::Go("scan", [ctx, &host, out = s.records] {
        for (uint32_t i = 0; i < kTracked; ++i) {
          auto r = std::make_unique<ProcessInfo>(host[i % host.size()]);
          r->set_process_id(100000 + i);
          r->set_parent_process_id(1);
          r->mutable_key()->set_part1(100000 + i);
          // A send fails once the context is cancelled, which ends the loop. The channel is closed
          // either way.
          if (!out->Send(std::move(r), ctx.Token())) break;
        }
        out->Close();
      });
      return s;
    };
    // uordblks is the heap in use before the arbiter starts. The difference taken after all
    // records are written is charged to the 5000 processes.
    const size_t before = mallinfo2().uordblks;
    auto [ctx, cancel] = deep::runtime::WithCancel(deep::runtime::Context::Background());
    deep::runtime::Task t = deep::runtime::Go("arbiter", [&a, ctx] { a->run(ctx); });
    while (w.records < kTracked) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);  // the write's buffers are freed
    const size_t after = mallinfo2().uordblks;
    cancel();
    t.join();
    // For example, growth of 10,240,000 bytes gives 2048 bytes per process, exactly the budget.
    perProcess = (static_cast<double>(after) - static_cast<double>(before)) / kTracked;
  }
  state.counters["heap_bytes_per_process"] = perProcess;
  state.counters["budget_bytes_per_process"] = kBudgetBytes;
}

}  // namespace

// One iteration, since each run scans the host and holds 5000 records.
BENCHMARK(BM_HeapPerTrackedProcess)->Iterations(1)->Unit(benchmark::kMillisecond);
