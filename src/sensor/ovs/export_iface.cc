// Flow export, the interface message: the host's interfaces in one FlowInfoFromSensor, stored when
// the interface monitor reports a change and sent to every collector at the start of a pass.
#include "flow_info.pb.h"
#include "machine_info.pb.h"

#include <net/if.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>

#include "sensor/common/collector.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"
#include "sensor/common/transport.h"
#include "sensor/ovs/pb_export.h"

namespace {

// Held by serialize_host_interface_info while it writes the buffer and by send_iface_info while it
// reads it; the message is built before the lock is taken.
std::mutex s_iface_mutex;
// A 4-byte length in host byte order (copied from a uint32_t), then the serialized message; a
// length of 0 means nothing is stored.
uint8_t s_protobuf_iface_buf[4 + IFACE_INFO_MAX];
// Set to 1 by each serialize and by each failed send, and cleared by send_iface_info; it is first
// read without the lock as a quick test.
std::atomic<int> s_iface_info_changed{0};
const char s_sensor_version[] = QRV_SENSOR_VERSION;

}  // namespace

int get_proto_export_iface_info_changed(void) { return s_iface_info_changed; }
void set_proto_export_iface_info_changed(int value) { s_iface_info_changed = value; }

int serialize_host_interface_info(const export_iface *ifaces, int count) {
  SensorProto::FlowInfoFromSensor msg;
  if (sensor_conf.hostname != nullptr) msg.set_host_name(sensor_conf.hostname);
  if (sensor_conf.sensor_id != nullptr) msg.set_sensor_id(sensor_conf.sensor_id);
  msg.set_sensor_version(s_sensor_version);
  SensorProto::HostInterfaceInfo *info = msg.mutable_host_interface_info();
  // Whole seconds scaled to microseconds, so the sub-second part is always zero: 5 s becomes
  // 5000000.
  info->set_sensor_timestamp_usec(static_cast<uint64_t>(time(nullptr)) * 1000000u);
  for (int i = 0; i < count; i++) {
    const export_iface &e = ifaces[i];
    // Interfaces with index 0, with a name starting with "vnet", or without IFF_UP are left out.
    if (e.index == 0 || (e.name != nullptr && strncmp(e.name, "vnet", 4) == 0) || !(e.flags & IFF_UP)) {
      continue;
    }
    SensorProto::InterfaceInfo *ii = info->add_interface_info();
    ii->set_id(static_cast<int32_t>(e.index));
    ii->set_mac_address(e.mac, sizeof(e.mac));
    for (int a = 0; a < e.num_ipv4; a++) {
      ii->add_ip_address(&e.ipv4[a], 4);
    }
    for (int a = 0; a < e.num_ipv6; a++) {
      ii->add_ip_address(e.ipv6[a], 16);
    }
  }
  // ByteSizeLong caches the sizes that SerializeWithCachedSizesToArray relies on, so it must come
  // first and msg must not change in between.
  size_t size = msg.ByteSizeLong();
  std::lock_guard<std::mutex> guard(s_iface_mutex);
  uint32_t stored = 0;
  // When the message is too large, the stored length becomes 0, so the earlier message is dropped
  // rather than kept, and send_iface_info sends nothing.
  if (size <= IFACE_INFO_MAX) {
    msg.SerializeWithCachedSizesToArray(s_protobuf_iface_buf + 4);
    stored = static_cast<uint32_t>(size);
  } else {
    pr_level(LOG_LVL_ERR, "not enough room for iface info (%d/%d)\n", static_cast<int>(size),
             static_cast<int>(IFACE_INFO_MAX));
  }
  memcpy(s_protobuf_iface_buf, &stored, 4);
  // Set even after a failure; the next send sees length 0, clears the flag and returns.
  s_iface_info_changed = 1;
  return stored != 0 ? 0 : -1;
}

void send_iface_info(void) {
  if (!s_iface_info_changed) {
    return;
  }
  std::lock_guard<std::mutex> guard(s_iface_mutex);
  // Cleared under the lock before sending; any failed send sets it again, so the next call sends
  // to every collector once more.
  s_iface_info_changed = 0;
  uint32_t size;
  memcpy(&size, s_protobuf_iface_buf, 4);
  if (size == 0) {
    return;
  }
  uint32_t n = conf_load(sensor_conf.num_of_collectors);
  for (uint32_t i = 0; i < n; i++) {
    pr_level(LOG_LVL_DEBUG, "sending iface info to collector %d\n", static_cast<int>(i));
    channel *ch = get_collector_channel(static_cast<int>(i), COLLECTOR_TARGET_FLOW);
    if (ch == nullptr) {
      pr_level(LOG_LVL_ERR, "Cannot get transport channel for iface_info\n");
      continue;
    }
    // Stream transports get the length prefix so the receiver can frame the message; other
    // transports get only the message.
    long r = get_transport_type(ch) == TRANSPORT_TYPE_STREAM ? transport_send(ch, s_protobuf_iface_buf, size + 4, 1000)
                                                              : transport_send(ch, s_protobuf_iface_buf + 4, size, 1000);
    if (r == -1) {
      s_iface_info_changed = 1;
    }
    release_collector_channel(ch);
  }
}
