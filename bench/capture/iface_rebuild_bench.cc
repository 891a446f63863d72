// One interface-table rebuild (link and address dumps) with 128 interfaces and 512 IPv4 addresses,
// in a network namespace of the benchmark's own; the target is 20 ms. Needs root.
#include <sched.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sensor/ovs/iface_monitor.h"

namespace {

// Loopback and 64 veth pairs (129 interfaces, of which the table keeps 128), made with one ip batch.
bool make_interfaces(void) {
  if (unshare(CLONE_NEWNET) != 0) return false;
  std::string path = "/tmp/qrv_rebuild_bench_" + std::to_string(getpid());
  FILE *f = fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  fprintf(f, "link set lo up\n");
  for (int i = 0; i < 64; i++) fprintf(f, "link add qb%d type veth peer name qc%d\n", i, i);
  // 512 addresses: 8 on loopback and 8 on each of 63 interfaces made early enough to be kept.
  for (int a = 0; a < 8; a++) fprintf(f, "addr add 127.0.1.%d/32 dev lo\n", a + 1);
  for (int i = 0; i < 63; i++) {
    for (int a = 0; a < 8; a++) fprintf(f, "addr add 10.%d.%d.1/24 dev qb%d\n", 100 + i / 32, (i % 32) * 8 + a, i);
  }
  fclose(f);
  int r = system(("ip -batch " + path + " >/dev/null").c_str());
  unlink(path.c_str());
  return r == 0;
}

void BM_TableRebuild128Interfaces512Addresses(benchmark::State &state) {
  static const bool made = make_interfaces();
  if (!made) {
    state.SkipWithError("needs root and ip to make a network namespace with 128 interfaces");
    return;
  }
  for (auto _ : state) {
    if (populate_iface_info() != 0) {
      state.SkipWithError("a dump failed");
      return;
    }
  }
  iface_info_system v;
  iface_info_lock();
  get_iface_array(&v);
  iface_info_unlock();
  state.counters["interfaces"] = v.num_index;
  state.counters["ipv4_addresses"] = v.num_ipv4_addr;
  state.counters["target_ms"] = 20;
}
BENCHMARK(BM_TableRebuild128Interfaces512Addresses)->Unit(benchmark::kMillisecond);

}  // namespace
