// Fuzz target of the process-event walk: arbitrary datagrams through the netlink and connector
// headers into the event records; each message is checked to parse as the collector reads it.
#include "flow_info.pb.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"
#include "sensor/ovs/proc_monitor.h"

namespace {

void proc_event_fuzz_check(uint32_t, uint8_t *record, size_t size) {
  SensorProto::FlowInfoFromSensor msg;
  if (!msg.ParseFromArray(record + 8, static_cast<int>(size))) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    log_output = 0;
    sensor_conf.ps_event_mask = UINT32_MAX;
    sensor_conf.ps_cmdline_max_size = 4096;
    sensor_conf.export_size = 6400;
    set_ps_sender(proc_event_fuzz_check);
    return true;
  }();
  (void)ready;
  // An exact-size copy, so that a read past the datagram is caught.
  auto *datagram = static_cast<uint8_t *>(malloc(size ? size : 1));
  if (size) memcpy(datagram, data, size);
  handle_proc_event_datagram(datagram, size);
  send_process_info(1);
  free(datagram);
  return 0;
}
