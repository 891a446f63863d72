// The mailboxes between the enforcer and the controller: a report and its answer across
// two processes, beside the copies and the parse the same bytes need anyway.
#include "network_policy.pb.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/interprocess/shared_memory_object.hpp>

#include "policy-enforcement/agent/common/shared_mem.h"

namespace quorvalis {
namespace enforcement_agent {
namespace {

namespace pb = PolicyEnforcementProto;

// A message of about n bytes that the reader really parses.
std::string Body(size_t n) {
  pb::PlatformSpecificStateDump::FirewallTablesContent dump;
  dump.set_table_content(std::string(n > 16 ? n - 16 : 1, 'r'));
  return dump.SerializeAsString();
}

// A controller in a child process: parses each report out of the slot and answers it.
class Pair {
 public:
  Pair() : name_("qrv_mailbox_bench_" + std::to_string(getpid())) {
    CreateSharedMailboxes(name_, &boxes_);
    child_ = fork();
    if (child_ == 0) {
      std::atomic<bool> never{false};
      ReadEnforcerToController(boxes_.enforcer_to_controller, never, [&](EnforcerToController& b) {
        pb::PlatformSpecificStateDump::FirewallTablesContent dump;
        dump.ParseFromArray(b.data, b.length);
        WriteControllerToEnforcer(boxes_.controller_to_enforcer, nullptr, 0, kIpcMsgAck, true);
      });
      _exit(0);
    }
  }
  ~Pair() {
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
    boost::interprocess::shared_memory_object::remove(name_.c_str());
  }
  void RoundTrip(const std::string& report) {
    WriteEnforcerToController(boxes_.enforcer_to_controller, report.data(),
                              static_cast<int>(report.size()));
    std::atomic<bool> stop{false};
    ReadControllerToEnforcer(boxes_.controller_to_enforcer, stop,
                             [&](ControllerToEnforcer&) { stop = true; });
  }

 private:
  std::string name_;
  SharedMailboxes boxes_;
  pid_t child_ = -1;
};

// Rounds before timing, in both benchmarks: the anchor's buffers are touched before its loop,
// so the slots and the reader's buffers are too (a running agent's stay resident).
constexpr int kWarmUpRounds = 2;

void BM_MailboxRoundTrip(benchmark::State& state) {
  Pair pair;
  const std::string report = Body(static_cast<size_t>(state.range(0)));
  for (int i = 0; i < kWarmUpRounds; ++i) pair.RoundTrip(report);
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    pair.RoundTrip(report);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * report.size()));
}
BENCHMARK(BM_MailboxRoundTrip)->Arg(512)->Arg(64 << 10)->Arg(16 << 20)->UseRealTime();

// The anchor: the writer's copy, the slot's copy and the reader's parse, in one process.
void BM_TwoCopiesAndParse(benchmark::State& state) {
  const std::string report = Body(static_cast<size_t>(state.range(0)));
  std::vector<char> a(report.size());
  std::vector<char> b(report.size());
  const auto round = [&] {
    memcpy(a.data(), report.data(), report.size());
    memcpy(b.data(), a.data(), a.size());
    pb::PlatformSpecificStateDump::FirewallTablesContent dump;
    benchmark::DoNotOptimize(dump.ParseFromArray(b.data(), static_cast<int>(b.size())));
  };
  for (int i = 0; i < kWarmUpRounds; ++i) round();
  for (auto _ : state) {
    round();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * report.size()));
}
BENCHMARK(BM_TwoCopiesAndParse)->Arg(512)->Arg(64 << 10)->Arg(16 << 20)->UseRealTime();

}  // namespace
}  // namespace enforcement_agent
}  // namespace quorvalis
