// The process monitor's settings as its tests and benchmarks run it: no worker program, every
// event, whole command lines, no bound on processes or sockets, messages to the given sink.
#pragma once

#include <unistd.h>

#include <cstdint>

#include "sensor/common/sensor_config.h"
#include "sensor/ovs/proc_monitor.h"

namespace qrv_test {

// host and id are kept by the configuration: they must outlive the monitor. False when the
// host-name prefix of the messages cannot be built.
inline bool procmon_configure(char *host, char *id, ps_send_fn sink) {
  sensor_conf.hostname = host;
  sensor_conf.sensor_id = id;
  if (build_hostname_id() != 0) return false;
  sensor_conf.audit_parser_bin = nullptr;
  sensor_conf.export_size = 65536;
  sensor_conf.ps_event_mask = UINT32_MAX;
  sensor_conf.ps_cmdline_max_size = 4096;
  sensor_conf.ps_snapshot_max_processes = 100000;
  sensor_conf.ps_snapshot_max_sockets = 100000;
  sensor_conf.nr_cpu = static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_CONF));
  set_ps_sender(sink);
  return true;
}

}  // namespace qrv_test
