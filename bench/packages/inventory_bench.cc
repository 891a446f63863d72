// Wall time of one package inventory (query as qrv-sensor, parsing, batching, framing) against
// dpkg-query with the same format writing to /dev/null. The inventory's user exists only in a
// private mount namespace, so the benchmark needs root.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "config/config.h"
#include "packageinfo/pkginfo/pkginfo.h"
#include "private_user.h"
#include "unix/packages/processor/dpkg/dpkg.h"

namespace {

// Times a full package inventory against a bare dpkg-query run, each with manual per-iteration
// timing over 20 iterations. CountingWriter stands in for the output channel: it accepts every
// write whole and tallies bytes and calls, and BM_Inventory divides those running totals by the
// iteration count.
class CountingWriter final : public deep::runtime::Writer {
 public:
  deep::runtime::IoResult Write(std::span<const std::byte> p) override {
    bytes += p.size();
    ++frames;
    return {p.size(), {}};
  }
  size_t bytes = 0;
  size_t frames = 0;
};

void BM_DpkgQuery(benchmark::State& state) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    // In the child, stdout goes to /dev/null; the child exits 126 if that fails and 127 if exec
    // fails, and the parent reports either as a failed query.
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      if (null < 0 || ::dup2(null, 1) < 0) ::_exit(126);
      ::execlp("dpkg-query", "dpkg-query", "--showformat",
               "'${Status}###${Package}###${Version}###${Architecture}###${Maintainer}\n'", "--show",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("dpkg-query failed");
    // The timed span covers fork, exec and the wait for the child to exit.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_DpkgQuery)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_Inventory(benchmark::State& state) {
  const qrv_test::PrivateUser& u = qrv_test::AddPrivateUser(deep::processor::kQueryUser);
  // A non-empty skip string from the user setup ends the benchmark with that text as its error.
  if (!u.skip.empty()) {
    state.SkipWithError(u.skip.c_str());
    return;
  }
  std::unique_ptr<deep::processor::Processor> p;
  // A true return from NewProcessor is taken as dpkg-query being unavailable.
  if (deep::dpkg::NewProcessor(p)) {
    state.SkipWithError("no dpkg-query");
    return;
  }
  SensorProto::FlowInfoFromSensor envelope;
  envelope.set_host_name("bench-host");
  envelope.set_sensor_id("bench-sensor");
  CountingWriter out;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    deep::pkginfo::RunOnce(deep::runtime::Context::Background(), envelope, *p, out);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  // out is shared by all iterations, so these are per-inventory averages.
  state.counters["frames"] = static_cast<double>(out.frames) / static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(out.bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Inventory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
