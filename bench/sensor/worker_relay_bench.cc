// Worker frames of 64 KiB to a stream collector (a file collector on tmpfs), bytes per second:
// - argument 0 (the anchor): the frames written to the collector's channel directly;
// - argument 1: relayed as the sensor does, from a worker thread through a socket pair (4-byte
//   length, then the frame), read whole and handed to fwd_to_collector.
// Target: the relay keeps at least half the direct throughput.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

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

bool relay_bench_read_exact(int fd, uint8_t *buf, size_t size) {
  while (size > 0) {
    ssize_t n = read(fd, buf, size);
    if (n <= 0) return false;
    buf += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool relay_bench_write_all(int fd, const uint8_t *buf, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, buf, size);
    if (n <= 0) return false;
    buf += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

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
  std::vector<uint8_t> frame(kRelayBenchHead + kRelayBenchFrame, 0x5a);
  std::vector<uint8_t> record(kRelayBenchHead + kRelayBenchFrame);
  int pair[2] = {-1, -1};
  if (relayed && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    state.SkipWithError("no socket pair");
    return;
  }
  for (auto _ : state) {
    if (relayed) {
      std::thread worker([&] {
        for (int i = 0; i < kRelayBenchFramesPerIteration; i++) {
          uint8_t head[4] = {0, 0, 1, 0};  // 65536, little-endian
          if (!relay_bench_write_all(pair[1], head, sizeof(head)) ||
              !relay_bench_write_all(pair[1], frame.data() + kRelayBenchHead, kRelayBenchFrame)) {
            return;
          }
        }
      });
      for (int i = 0; i < kRelayBenchFramesPerIteration; i++) {
        uint8_t head[4];
        if (!relay_bench_read_exact(pair[0], head, sizeof(head)) ||
            !relay_bench_read_exact(pair[0], record.data() + kRelayBenchHead, kRelayBenchFrame)) {
          state.SkipWithError("relay read failed");
          break;
        }
        fwd_to_collector(0, record.data(), kRelayBenchFrame);
      }
      worker.join();
    } else {
      for (int i = 0; i < kRelayBenchFramesPerIteration; i++) {
        channel *ch = get_collector_channel(0, COLLECTOR_TARGET_FLOW);
        uint32_t length = kRelayBenchFrame;
        memcpy(frame.data() + 4, &length, sizeof(length));
        transport_send(ch, frame.data() + 4, kRelayBenchFrame + 4, 25000);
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
    close(pair[0]);
    close(pair[1]);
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
