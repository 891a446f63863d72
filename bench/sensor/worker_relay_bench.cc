// Worker frames of 64 KiB to a stream collector (a file collector on tmpfs), bytes per second:
// - argument 0 (the anchor): the frames written to the collector's channel directly;
// - argument 1: relayed as the sensor does: the timed thread plays the worker (a length write, then
//   the frame, as the worker's framing writes them) on a socket pair made as for a worker, and
//   relay_worker_frames on a thread of its own hands each frame to fwd_to_collector.
// Target: the relay keeps at least half the direct throughput.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sensor/common/collector.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"
#include "sensor/common/transport.h"
#include "sensor/ovs/worker_link.h"

namespace {

constexpr size_t kRelayBenchFrame = 64 * 1024;
constexpr size_t kRelayBenchHead = 8;  // room fwd_to_collector writes the stream length into
constexpr int kRelayBenchFramesPerIteration = 64;

bool relay_bench_write_all(int fd, const uint8_t *buf, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, buf, size);
    if (n <= 0) return false;
    buf += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Frames the relay has handed on; the timed thread waits for each iteration's last one.
std::atomic<uint64_t> s_relayed{0};
constexpr uint64_t kRelayEnded = UINT64_MAX;

void relay_bench_forward(uint32_t index, uint8_t *record, size_t size) {
  fwd_to_collector(index, record, size);
  if (s_relayed.fetch_add(1) % kRelayBenchFramesPerIteration == kRelayBenchFramesPerIteration - 1) {
    s_relayed.notify_one();
  }
}

void relay_bench_no_status(uint32_t) {}

const worker_link_hooks kRelayBenchHooks = {relay_bench_forward, relay_bench_no_status};

void BM_WorkerFrameRelay(benchmark::State &state) {
  const bool relayed = state.range(0) != 0;
  log_output = 0;
  init_sensor_config();
  static char relay_bench_id[] = "relay-bench";
  sensor_conf.sensor_id = relay_bench_id;
  char dir_template[] = "/dev/shm/qrv_relay_benchXXXXXX";
  char *dir = mkdtemp(dir_template);
  char old_cwd[4096];
  if (dir == nullptr || getcwd(old_cwd, sizeof(old_cwd)) == nullptr || chdir(dir) != 0 ||
      conf_collector_url("file://SENSOR_ID:relay", COLLECTOR_TARGET_FLOW) != 1) {
    state.SkipWithError("no file collector on /dev/shm");
    return;
  }
  const std::string file = std::string(dir) + "/relay-bench_relay";
  std::vector<uint8_t> frame(kRelayBenchFrame, 0x5a);
  std::vector<uint8_t> direct(kRelayBenchHead + kRelayBenchFrame, 0x5a);
  std::vector<uint8_t> record(kRelayBenchHead + WORKER_FRAME_MAX);
  int pair[2] = {-1, -1};
  std::thread relay;
  double relay_cpu_s = 0;
  if (relayed) {
    if (worker_socket_pair(pair) != 0) {
      state.SkipWithError("no socket pair");
      return;
    }
    s_relayed = 0;
    set_worker_link_hooks(&kRelayBenchHooks);
    relay = std::thread([&] {
      relay_worker_frames(pair[0], record.data());
      timespec cpu{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
      relay_cpu_s = static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) * 1e-9;
      s_relayed = kRelayEnded;
      s_relayed.notify_one();
    });
  }
  uint64_t relayed_frames = 0;
  for (auto _ : state) {
    if (relayed) {
      bool written = true;
      for (int i = 0; i < kRelayBenchFramesPerIteration && written; i++) {
        uint8_t head[4] = {0, 0, 1, 0};  // 65536, little-endian
        written = relay_bench_write_all(pair[1], head, sizeof(head)) &&
                  relay_bench_write_all(pair[1], frame.data(), kRelayBenchFrame);
      }
      relayed_frames += kRelayBenchFramesPerIteration;
      uint64_t n = s_relayed.load();
      for (; written && n < relayed_frames; n = s_relayed.load()) s_relayed.wait(n);
      if (!written || n == kRelayEnded) {
        state.SkipWithError("the relay ended early");
        break;
      }
    } else {
      for (int i = 0; i < kRelayBenchFramesPerIteration; i++) {
        channel *ch = get_collector_channel(0, COLLECTOR_TARGET_FLOW);
        uint32_t length = kRelayBenchFrame;
        memcpy(direct.data() + 4, &length, sizeof(length));
        transport_send(ch, direct.data() + 4, kRelayBenchFrame + 4, 25000);
        release_collector_channel(ch);
      }
    }
    // Keep tmpfs small: the file is cut back (the channel writes on past a hole).
    state.PauseTiming();
    if (truncate(file.c_str(), 0) != 0) state.SkipWithError("could not cut the collector file back");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRelayBenchFramesPerIteration *
                          static_cast<int64_t>(kRelayBenchFrame));
  if (relayed) {
    close(pair[1]);  // the worker's end: the relay ends
    relay.join();
    close(pair[0]);
    set_worker_link_hooks(nullptr);
    // The relay thread's CPU per iteration, to set beside the direct writes' time.
    state.counters["relay_cpu_ms"] =
        state.iterations() == 0 ? 0 : relay_cpu_s * 1e3 / static_cast<double>(state.iterations());
  }
  lock_collector_conf();
  sensor_conf.num_of_collectors = 0;
  unlock_collector_conf();
  close_transport(sensor_conf.collector_channels[0]);
  sensor_conf.collector_channels[0] = nullptr;
  unlink(file.c_str());
  if (chdir(old_cwd) != 0) perror("chdir");
  rmdir(dir);
}
BENCHMARK(BM_WorkerFrameRelay)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
