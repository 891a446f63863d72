// The socket-statistics pass at 100,000 sockets: the longest hold of the flow-table lock, as a packet
// thread that takes the lock over and over sees it, beside the whole pass (what one hold would be if
// the dump were read under the lock). The sockets are real: 50,000 TCP connections over loopback
// addresses of a network namespace the benchmark makes (both ends are sockets, held by child
// processes since the descriptor limit is 20,000 here), and the table holds
// one record per socket, keyed as the capture would key the socket's direction. Needs root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "sensor/common/flow_table.h"
#include "sensor/ovs/ss_stats.h"
#include "flow_lock_probe.h"
#include "private_netns.h"

namespace {

constexpr int kSsBenchConnections = 50000;
constexpr int kSsBenchClientAddrs = 4;  // 127.0.0.2 .. 127.0.0.5: room in each one's port range
constexpr int kSsBenchPerChild = 9000;  // two descriptors each, below a limit of 20,000

struct ss_bench_world {
  std::string error;
  std::vector<flow_key> keys;  // one per socket
};

flow_key ss_bench_key(const sockaddr_in &local, const sockaddr_in &peer) {
  flow_key k{};
  k.key_type = KEY_TYPE_IPV4;
  k.proto = IPPROTO_TCP;
  k.eth_type = 0x0800;
  k.src_port = ntohs(local.sin_port);
  k.dst_port = ntohs(peer.sin_port);
  k.ipv4.src_ip = local.sin_addr.s_addr;
  k.ipv4.dst_ip = peer.sin_addr.s_addr;
  return k;
}

// Connections from 127.0.0.2..5 to a listener of this process on 127.0.0.10: both ends stay open.
// Keys of both sockets of each connection go to keys_fd. 0, or -1.
int ss_bench_connect(int count, int keys_fd) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.10", &server.sin_addr);
  socklen_t len = sizeof server;
  if (bind(lfd, reinterpret_cast<sockaddr *>(&server), sizeof server) != 0 || listen(lfd, 4096) != 0 ||
      getsockname(lfd, reinterpret_cast<sockaddr *>(&server), &len) != 0) {
    return -1;
  }
  for (int i = 0; i < count; i++) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000002u + static_cast<uint32_t>(i % kSsBenchClientAddrs));
    if (c < 0 || bind(c, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        connect(c, reinterpret_cast<sockaddr *>(&server), sizeof server) != 0 ||
        accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC) < 0) {
      return -1;
    }
    sockaddr_in local{};
    len = sizeof local;
    getsockname(c, reinterpret_cast<sockaddr *>(&local), &len);
    flow_key both[2] = {ss_bench_key(local, server), ss_bench_key(server, local)};
    if (write(keys_fd, both, sizeof both) != static_cast<ssize_t>(sizeof both)) return -1;
  }
  close(lfd);
  return 0;
}

// The namespace and its sockets, made once for the process (this thread stays in the namespace).
// The descriptor limit cannot be raised here, so children hold the sockets, each below the limit;
// they die with this process.
ss_bench_world &ss_bench_setup() {
  static ss_bench_world world = [] {
    ss_bench_world w;
    w.error = qrv_test::enter_private_netns();
    if (!w.error.empty()) return w;
    for (int made = 0; made < kSsBenchConnections && w.error.empty();) {
      int count = kSsBenchConnections - made < kSsBenchPerChild ? kSsBenchConnections - made : kSsBenchPerChild;
      int p[2];
      if (pipe2(p, O_CLOEXEC) != 0) {
        w.error = "pipe";
        break;
      }
      pid_t child = fork();
      if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(p[0]);
        flow_key end{};
        if (ss_bench_connect(count, p[1]) != 0 || write(p[1], &end, sizeof end) != sizeof end) _exit(1);
        close(p[1]);
        pause();
        _exit(0);
      }
      close(p[1]);
      flow_key k{};
      while (read(p[0], &k, sizeof k) == static_cast<ssize_t>(sizeof k) && k.key_type != 0) w.keys.push_back(k);
      close(p[0]);
      made += count;
      if (k.key_type != 0 || w.keys.size() != 2u * static_cast<size_t>(made)) w.error = "a child could not connect";
    }
    return w;
  }();
  return world;
}

uint32_t ss_bench_fill_table(const std::vector<flow_key> &keys) {
  init_flow_table(65536, 5);
  timeval tv{1700000000, 0};
  uint32_t records = 0;
  lock_flow_table();
  for (const flow_key &k : keys) {
    int created = 0;
    if (find_or_insert_flow_record(&k, &tv, &created) != nullptr) records++;
  }
  unlock_flow_table();
  return records;
}

uint32_t ss_bench_records_with_stats(const std::vector<flow_key> &keys) {
  uint32_t n = 0;
  lock_flow_table();
  for (const flow_key &k : keys) {
    flow_record *r = find_bucket_skip_iface(&k);
    if (r != nullptr && flow_cold_view(r)->ss.tcp_mss_bytes != 0) n++;
  }
  unlock_flow_table();
  return n;
}

void BM_SocketStatsPass(benchmark::State &state) {
  ss_bench_world &w = ss_bench_setup();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  uint32_t records = ss_bench_fill_table(w.keys);
  double worst_wait_ms = 0;
  double worst_pass_ms = 0;
  double worst_idle_wait_ms = 0;
  for (auto _ : state) {
    qrv_test::FlowLockWaitProbe packets;
    auto t0 = std::chrono::steady_clock::now();
    int rc = calculate_ss_impl();
    double pass_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    double wait_ms = packets.Stop();
    if (rc != 0) {
      state.SkipWithError("calculate_ss_impl failed");
      break;
    }
    // The same wait with nothing else taking the lock: what scheduling alone adds on this machine.
    state.PauseTiming();
    qrv_test::FlowLockWaitProbe idle;
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(pass_ms));
    double idle_ms = idle.Stop();
    state.ResumeTiming();
    if (pass_ms > worst_pass_ms) worst_pass_ms = pass_ms;
    if (wait_ms > worst_wait_ms) worst_wait_ms = wait_ms;
    if (idle_ms > worst_idle_wait_ms) worst_idle_wait_ms = idle_ms;
  }
  state.counters["sockets"] = static_cast<double>(w.keys.size());
  state.counters["records"] = records;
  state.counters["records_with_stats"] = ss_bench_records_with_stats(w.keys);
  state.counters["worst_pass_ms"] = worst_pass_ms;
  state.counters["worst_lock_wait_ms"] = worst_wait_ms;
  state.counters["worst_idle_wait_ms"] = worst_idle_wait_ms;
  destroy_flow_table();
}
BENCHMARK(BM_SocketStatsPass)->Unit(benchmark::kMillisecond)->Iterations(10);

// One chunk written back under the lock: the longest single hold of the pass.
void BM_SocketStatsWriteBackChunk(benchmark::State &state) {
  ss_bench_world &w = ss_bench_setup();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  ss_bench_fill_table(w.keys);
  std::vector<ss_entry> chunk(SS_CHUNK_ENTRIES);
  for (size_t i = 0; i < chunk.size(); i++) {
    chunk[i].key = w.keys[(i * 24) % w.keys.size()];
    chunk[i].ss.tcp_mss_bytes = 1448;
  }
  // Wall time includes the holder's preemption on a busy machine; its CPU time is the hold's own.
  double worst_ms = 0;
  double worst_cpu_ms = 0;
  for (auto _ : state) {
    timespec c0{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    auto t0 = std::chrono::steady_clock::now();
    ss_write_back(chunk.data(), chunk.size());
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    timespec c1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    double cpu_ms = static_cast<double>(c1.tv_sec - c0.tv_sec) * 1e3 + static_cast<double>(c1.tv_nsec - c0.tv_nsec) / 1e6;
    if (ms > worst_ms) worst_ms = ms;
    if (cpu_ms > worst_cpu_ms) worst_cpu_ms = cpu_ms;
  }
  state.counters["worst_hold_ms"] = worst_ms;
  state.counters["worst_hold_cpu_ms"] = worst_cpu_ms;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunk.size()));
  destroy_flow_table();
}
BENCHMARK(BM_SocketStatsWriteBackChunk)->Unit(benchmark::kMicrosecond);

}  // namespace
