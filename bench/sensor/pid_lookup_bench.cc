// Process lookups of TCP flows, over 1000 real TCP connections on loopback held by this process:
// - BM_ExportPidLockHold: the longest flow-table lock hold of an export pass that gives 1000 new TCP
//   flows their pid (target: at most 20 ms). Argument 0: questions collected under the lock,
//   answered without it, written back by key; 1 (the anchor): every lookup made under the lock.
//   Time is the longest hold (manual time); counters give each hold and the lookups without lock.
// - BM_InodeMapRebuild against BM_SsTanp: the CPU of one inode-to-pid map rebuild against the CPU
//   of `ss -tanp` (its child's user + system time) over the same processes (target: at most ss's).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "sensor/common/flow_table.h"
#include "sensor/common/pid_lookup.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"
#include "sensor/ovs/export_internal.h"
#include "sensor/ovs/pb_export.h"
#include "sensor/ovs/sock_diag.h"

namespace {

constexpr int kPidBenchFlows = 1000;

// Connections of this process to its own listener on 127.0.0.1, made once; the client ports name
// the flows.
struct PidBenchConnections {
  int listener = -1;
  uint16_t server_port = 0;
  std::vector<int> fds;
  std::vector<uint16_t> client_ports;
  bool ok = false;

  PidBenchConnections() {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(listener, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(listener, 128) != 0) return;
    getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
    server_port = ntohs(a.sin_port);
    for (int i = 0; i < kPidBenchFlows; i++) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (c < 0 || connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) return;
      int s = accept(listener, nullptr, nullptr);
      if (s < 0) return;
      sockaddr_in me{};
      socklen_t me_len = sizeof(me);
      getsockname(c, reinterpret_cast<sockaddr *>(&me), &me_len);
      client_ports.push_back(ntohs(me.sin_port));
      fds.push_back(c);
      fds.push_back(s);
    }
    ok = true;
  }
};

PidBenchConnections &pid_bench_connections() {
  static PidBenchConnections *conns = new PidBenchConnections();
  return *conns;
}

// The interval's new flows: one per connection, client to server, ACK seen, expiring in this pass.
void add_pid_bench_flows(const PidBenchConnections &c) {
  timeval now{1700000000, 0};
  lock_flow_table();
  for (uint16_t port : c.client_ports) {
    flow_key k{};
    k.key_type = KEY_TYPE_IPV4;
    k.proto = IPPROTO_TCP;
    k.eth_type = 0x0800;
    k.src_port = port;
    k.dst_port = c.server_port;
    k.ipv4.src_ip = htonl(INADDR_LOOPBACK);
    k.ipv4.dst_ip = htonl(INADDR_LOOPBACK);
    int created = 0;
    flow_record *rec = find_or_insert_flow_record(&k, &now, &created);
    if (rec == nullptr) continue;
    rec->active = 1;
    num_active_flows++;
    rec->first_seen_tv = now;
    rec->last_seen_tv = now;
    rec->tx_pkts = 3;
    rec->txBytes = 180;
    rec->tcp_tx_stats.accumulated_tcp_flags = 0x10;
    rec->timeout = 1;
  }
  unlock_flow_table();
}

double pid_bench_ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

void BM_ExportPidLockHold(benchmark::State &state) {
  const bool under_lock = state.range(0) != 0;
  PidBenchConnections &conns = pid_bench_connections();
  if (!conns.ok) {
    state.SkipWithError("could not open the loopback connections");
    return;
  }
  log_output = 0;
  init_sensor_config();
  sensor_conf.enable_pid_lookup = 1;
  set_socket_lookup_hooks(&sock_diag_lookup_hooks);
  set_export_services(nullptr);
  init_flow_table(65536, 300);
  std::vector<uint8_t> area(export_area_size(4 * kPidBenchFlows));
  using clock = std::chrono::steady_clock;
  double collect_ms = 0, answer_ms = 0, write_ms = 0, scan_ms = 0, worst_ms = 0;
  uint32_t failed_before = pkt_stat.num_failed_pid_lookups;
  for (auto _ : state) {
    add_pid_bench_flows(conns);
    uint32_t exported = 0;
    double hold = 0;
    if (under_lock) {
      auto t0 = clock::now();
      lock_flow_table();
      collect_pid_questions();
      answer_pid_questions();
      write_pid_answers();
      export_flow_records(area.data(), area.size(), &exported, 0, timeval{1700000001, 0});
      unlock_flow_table();
      hold = pid_bench_ms(t0, clock::now());
    } else {
      auto t0 = clock::now();
      lock_flow_table();
      collect_pid_questions();
      unlock_flow_table();
      auto t1 = clock::now();
      answer_pid_questions();
      auto t2 = clock::now();
      lock_flow_table();
      write_pid_answers();
      unlock_flow_table();
      auto t3 = clock::now();
      lock_flow_table();
      export_flow_records(area.data(), area.size(), &exported, 0, timeval{1700000001, 0});
      unlock_flow_table();
      auto t4 = clock::now();
      collect_ms += pid_bench_ms(t0, t1);
      answer_ms += pid_bench_ms(t1, t2);
      write_ms += pid_bench_ms(t2, t3);
      scan_ms += pid_bench_ms(t3, t4);
      hold = std::max({pid_bench_ms(t0, t1), pid_bench_ms(t2, t3), pid_bench_ms(t3, t4)});
    }
    if (exported != static_cast<uint32_t>(kPidBenchFlows)) state.SkipWithError("not every flow was exported");
    worst_ms = std::max(worst_ms, hold);
    state.SetIterationTime(hold / 1000.0);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["worst_hold_ms"] = worst_ms;
  state.counters["failed_lookups_per_pass"] = (pkt_stat.num_failed_pid_lookups - failed_before) / n;
  if (!under_lock) {
    state.counters["collect_hold_ms"] = collect_ms / n;
    state.counters["lookups_unlocked_ms"] = answer_ms / n;
    state.counters["write_back_hold_ms"] = write_ms / n;
    state.counters["scan_hold_ms"] = scan_ms / n;
  }
  set_socket_lookup_hooks(nullptr);
  destroy_flow_table();
}
BENCHMARK(BM_ExportPidLockHold)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_InodeMapRebuild(benchmark::State &state) {
  if (!pid_bench_connections().ok) {
    state.SkipWithError("could not open the loopback connections");
    return;
  }
  log_output = 0;
  for (auto _ : state) {
    deinit_inode_pid_mapping();
    build_inode_pid_mapping();
  }
  deinit_inode_pid_mapping();
}
BENCHMARK(BM_InodeMapRebuild)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

// The anchor: `ss -tanp`, its output discarded; time is the child's CPU (user + system).
void BM_SsTanp(benchmark::State &state) {
  if (!pid_bench_connections().ok) {
    state.SkipWithError("could not open the loopback connections");
    return;
  }
  for (auto _ : state) {
    pid_t pid = fork();
    if (pid == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      char *const argv[] = {const_cast<char *>("ss"), const_cast<char *>("-tanp"), nullptr};
      execvp(argv[0], argv);
      _exit(127);
    }
    int status = 0;
    rusage ru{};
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("ss -tanp did not run");
      return;
    }
    double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    state.SetIterationTime(cpu);
  }
}
BENCHMARK(BM_SsTanp)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
