// Flow export, the passes: the export thread of live mode, one pass (scan under the table lock,
// then sending without it) and the start-up of the export.
#include "sensor/ovs/pb_export.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "sensor/common/collector.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"
#include "sensor/common/sensor_os.h"
#include "sensor/common/transport.h"
#include "sensor/ovs/export_internal.h"
#include "sensor/ovs/ss_stats.h"
#include "sensor/ovs/task_group.h"

export_services g_export_services{};

namespace {

constexpr size_t kExportWindowBytes = 2u << 20;
static_assert(kExportWindowBytes >= 16 * EXPORT_WINDOW_MIN_BYTES, "a window takes many buckets");
uint8_t *export_buf = nullptr;

// A full window of the pass goes to the collectors without the table lock.
void send_export_window(const uint8_t *window, uint32_t records) QRV_REQUIRES(flow_table_mutex) {
  unlock_flow_table();
  export_send_records(window, records);
  lock_flow_table();
}
export_window s_export_window = {0, send_export_window};
std::once_flag s_export_once;
int s_export_init_result = -1;
uint64_t s_total_exported_flows = 0;
uint64_t export_counter = 0;

timeval to_timeval(std::chrono::microseconds us) {
  return timeval{static_cast<time_t>(us.count() / 1000000), static_cast<suseconds_t>(us.count() % 1000000)};
}

// Sleeps until the monotonic deadline: true, or false at once when the tasks are to stop.
bool sleep_until(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return task_sleep_ms(left.count() > 0 ? static_cast<uint64_t>(left.count()) : 0) != 0;
}

void *export_thread(void *) {
  uint32_t interval_ms = sensor_conf.export_interval;
  if (interval_ms > 1000 || interval_ms == 0) {
    interval_ms = 1000;
  }
  timespec res{};
  clock_getres(CLOCK_MONOTONIC, &res);
  pr_level(LOG_LVL_INFO, "real time resolution - %lu s %ld ns\n", static_cast<unsigned long>(res.tv_sec), res.tv_nsec);
  // Passes are timed on the monotonic clock, so that a change of the wall clock neither stops nor
  // hurries them; their time stamps are wall-clock times: the first tick's wall time plus the
  // monotonic time since.
  using std::chrono::microseconds;
  timeval now{};
  gettimeofday(&now, nullptr);
  auto mono_now = std::chrono::steady_clock::now();
  microseconds now_wall = microseconds(static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec);
  microseconds first_wall = microseconds((static_cast<int64_t>(now.tv_sec) + 2) * 1000000 + rand() % 1000000);
  auto first_tick = mono_now + (first_wall - now_wall);
  auto tick = first_tick;
  auto prev_tick = tick;
  const auto interval = std::chrono::milliseconds(interval_ms);
  uint8_t discard[128];
  for (uint64_t pass = 0; sleep_until(tick); pass++) {
    send_iface_info();
    auto basis = pass == 0 ? tick : prev_tick;
    microseconds basis_wall = first_wall + std::chrono::duration_cast<microseconds>(basis - first_tick);
    export_and_send(to_timeval(basis_wall - std::chrono::seconds(2)), loglevel == LOG_LVL_DEBUG);
    prev_tick = tick;
    tick += interval;
    uint32_t n = conf_load(sensor_conf.num_of_collectors);
    for (uint32_t i = 0; i < n; i++) {
      channel *ch = get_collector_channel(static_cast<int>(i), COLLECTOR_TARGET_FLOW);
      if (ch == nullptr) {
        pr_level(LOG_LVL_ERR, "%s: Can not get transport channel\n", "export_thread");
        continue;
      }
      if (export_counter % 64 == 0) {
        transport_recv(ch, discard, sizeof(discard), 1);
      }
      release_collector_channel(ch);
    }
    if (g_export_services.heartbeat != nullptr) {
      g_export_services.heartbeat();
    }
    export_counter++;
  }
  return nullptr;
}

int init_proto_export_internal() {
  init_export_batches();
  // The capture-file reader runs passes too, so the window exists in both modes. One large page:
  // memory touched first costs more than the encoding that fills it (most of all in a virtual
  // machine), and an area for every record of a pass was a fifth of the sensor's size at 100,000 flows.
  s_export_window.pass_bytes = export_area_size(sensor_conf.erspan_mode ? EXPORT_SNAPSHOTS_ERSPAN : EXPORT_SNAPSHOTS);
  export_buf = static_cast<uint8_t *>(alloc_large_region_impl(kExportWindowBytes));
  if (export_buf == nullptr) {
    pr_level(LOG_LVL_ERR, "Could not allocate memory for export_buf\n");
    return -1;
  }
  return 0;
}

}  // namespace

void set_export_services(const export_services *services) {
  g_export_services = services != nullptr ? *services : export_services{};
}

int init_proto_export(void) {
  std::call_once(s_export_once, [] {
    s_export_init_result = init_proto_export_internal();
    if (s_export_init_result == 0 && sensor_conf.pcap_file == nullptr) {
      s_export_init_result = start_task("export", export_thread, nullptr);
    }
  });
  return s_export_init_result;
}

void export_and_send(struct timeval ts, int debug) {
  if (init_proto_export() != 0) {
    return;
  }
  uint32_t exported = 0;
  lookup_flow_pids();
  // Before the scan takes the table lock: the dump is read without it.
  if (socket_stats_pass_due()) calculate_ss_impl();
  lock_flow_table();
  export_flow_records(export_buf, kExportWindowBytes, &exported, debug, ts, &s_export_window);
  unlock_flow_table();
  export_send_end();
  lock_collector_conf();
  bool has_pcap_channel = sensor_conf.pcap_channel != nullptr;
  unlock_collector_conf();
  if (has_pcap_channel) {
    send_dummy_export();
  }
  s_total_exported_flows += exported;
  pr_level(LOG_LVL_INFO, "\t\ttotal exported flows: %lu\n", static_cast<unsigned long>(s_total_exported_flows));
}
