/*
 * Fans the monitor's change callback out to three notifiers in a fixed order. The collector
 * notifier copies the locked table into static export arrays and serializes the host interface
 * message. The configuration-server notifier sets an atomic flag for its channel to read or take.
 * The capture notifier forwards to iface_pcap_notifier_impl.
 */
#include "sensor/ovs/iface_notifiers.h"

#include <atomic>
#include <cstring>

#include "sensor/ovs/capture_device.h"
#include "sensor/ovs/iface_monitor.h"
#include "sensor/ovs/pb_export.h"

namespace {

std::atomic<int> s_ws_iface_info_changed{0};

void iface_collector_notifier(void) { iface_collector_notifier_impl(); }
void iface_ws_notifier(void) { iface_ws_notifier_impl(); }
void iface_pcap_notifier(void) { iface_pcap_notifier_impl(); }

// Null-terminated; iface_callback_fn calls the notifiers in this order.
const iface_callback_t link_addr_notifiers[] = {iface_collector_notifier, iface_ws_notifier, iface_pcap_notifier,
                                                nullptr};

}  // namespace

void iface_callback_fn(void) {
  for (const iface_callback_t *n = link_addr_notifiers; *n != nullptr; n++) (*n)();
}

int init_iface_monitor(void) {
  register_iface_callback_impl(iface_callback_fn);
  return start_iface_monitor_impl();
}

void iface_collector_notifier_impl(void) {
  static export_iface ifaces[MAX_IFACES];
  static uint32_t ipv4[MAX_IFACES][MAX_IFACE_ADDRS];
  static uint8_t ipv6[MAX_IFACES][MAX_IFACE_ADDRS][16];
  iface_info_lock();
  iface_info_system table;
  get_iface_array(&table);
  // Clamped to the size of the static export arrays.
  int count = table.num_index < MAX_IFACES ? table.num_index : MAX_IFACES;
  for (int i = 0; i < count; i++) {
    const iface_info &e = table.iface_array[i];
    export_iface &x = ifaces[i];
    x.index = static_cast<uint32_t>(e.index);
    // Points into the table, so serializing happens before the lock is released.
    x.name = e.name;
    memcpy(x.mac, e.mac_addr, sizeof x.mac);
    x.flags = e.iff_flags;
    for (int a = 0; a < e.num_ipv4_addr; a++) ipv4[i][a] = e.ipv4_array[a]->address;
    for (int a = 0; a < e.num_ipv6_addr; a++) memcpy(ipv6[i][a], e.ipv6_array[a]->address, 16);
    x.ipv4 = ipv4[i];
    x.num_ipv4 = e.num_ipv4_addr;
    x.ipv6 = ipv6[i];
    x.num_ipv6 = e.num_ipv6_addr;
  }
  serialize_host_interface_info(ifaces, count);
  iface_info_unlock();
}

void iface_ws_notifier_impl(void) { s_ws_iface_info_changed = 1; }
int get_ws_iface_info_changed(void) { return s_ws_iface_info_changed; }
// Reads and clears in one step, so a rebuild that sets the flag after the take is not lost.
int take_ws_iface_info_changed(void) { return s_ws_iface_info_changed.exchange(0); }
