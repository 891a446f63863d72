/*
 * Tracks the capture devices in a fixed table of slots and runs one capture thread per device.
 * open_pcap_device takes a slot and starts open_pcap_device_thread. That thread waits for the flow
 * table, activates a capture ring with retries, then loops, feeding each frame through
 * packet_handler_live into the flow table. When the loop ends, release_device closes the ring,
 * returns its kernel buffer and frees the slot. pcap_device_mutex guards the slots, the total of
 * granted buffer bytes and the drops kept from closed devices, so the statistics functions can sum
 * live and ended devices under one lock.
 */
#include "sensor/ovs/capture_device.h"

#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "sensor/common/cpulimit.h"
#include "sensor/common/flow_table.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"
#include "sensor/common/sensor_os.h"
#include "sensor/ovs/iface_monitor.h"
#include "sensor/ovs/task_group.h"

// A slot is free when its name is null; threads keep a pointer to their slot for as long as the
// name is set.
net_devices device_list[MAX_PCAP_DEVICES];
qrv::Mutex pcap_device_mutex;

namespace {

// Sum of the ring bytes reserved by devices that are activating or active, checked against the
// devices' share of the memory ceiling.
size_t s_buffer_in_use QRV_GUARDED_BY(pcap_device_mutex);
// Drops of devices whose capture ended, so that the total never goes back.
uint64_t s_closed_drops QRV_GUARDED_BY(pcap_device_mutex);

constexpr int kReadTimeoutMs = 50;
constexpr size_t kSnapshotsPerBuffer = 100000;

// Sleeps on the task group's clock: false when the tasks are to stop.
bool sleep_seconds(uint32_t seconds) { return task_sleep_ms(static_cast<uint64_t>(seconds) * 1000u) != 0; }

// Interface flags by name, 0 when the device is not there.
int device_flags(const char *dev) {
  // A datagram socket is used only as a handle for the flags ioctl.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  // At most 15 bytes are copied, so the zeroed struct keeps the name terminated.
  memcpy(ifr.ifr_name, dev, strnlen(dev, sizeof ifr.ifr_name - 1));
  int flags = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 ? ifr.ifr_flags : 0;
  close(fd);
  return flags;
}

// The device's kernel buffer: snaplen x 100000 bytes, cut to MAX_CAPTURE_BUFFER and to what is left
// of the devices' share of the memory ceiling.
size_t grant_buffer(const char *dev, uint32_t snaplen) QRV_REQUIRES(pcap_device_mutex) {
  // Example: snaplen 128, max_rss_limit 200,000,000 and 20,000,000 already in use give want
  // 12,800,000, share 25,000,000 and left 5,000,000. The grant becomes 5,000,000, a warning is
  // logged, and the result is 19 whole 262,144-byte blocks, 4,980,736 bytes.
  size_t want = static_cast<size_t>(snaplen) * kSnapshotsPerBuffer;
  size_t share = conf_load(sensor_conf.max_rss_limit) / CAPTURE_BUFFER_SHARE;
  size_t left = share > s_buffer_in_use ? share - s_buffer_in_use : 0;
  size_t grant = want;
  if (grant > MAX_CAPTURE_BUFFER) grant = MAX_CAPTURE_BUFFER;
  if (grant > left) grant = left;
  // The floor of two blocks applies even when nothing is left, so the devices together can go past
  // their share.
  if (grant < CAPTURE_MIN_RING_BYTES) grant = CAPTURE_MIN_RING_BYTES;
  if (grant < want) {
    pr_warn("capture buffer of %s cut from %zu to %zu bytes (memory ceiling %u)\n", dev, want, grant,
            static_cast<unsigned>(conf_load(sensor_conf.max_rss_limit)));
  }
  // Rounds down to whole blocks, so the result can be below the grant; the caller counts the
  // rounded size.
  return capture_ring_size(grant);
}

int add_device(const char *dev) {
  qrv::MutexLock guard(pcap_device_mutex);
  // A name that already has a slot is refused, so repeated notifier calls for an open device only
  // log a warning.
  if (find_pcap_device(dev) >= 0) {
    pr_warn("%s already open\n", dev);
    return -1;
  }
  int slot = add_pcap_device(dev);
  if (slot < 0) pr_err("can not add device %s for tracking\n", dev);
  return slot;
}

// Stores the active handle in its slot with the buffer it holds.
void add_pcap_handle_to_device(net_devices *netdev, capture_ring *handle, size_t buffer_bytes) {
  qrv::MutexLock guard(pcap_device_mutex);
  netdev->handle = handle;
  netdev->buffer_bytes = buffer_bytes;
}

// The end of a capture thread: the handle closed, its buffer returned, the slot freed.
void release_device(net_devices *netdev, capture_ring *handle) {
  // A local copy is kept because delete_pcap_device frees the slot's own name string.
  char name[DEV_NAME_LEN + 1] = "";
  {
    qrv::MutexLock guard(pcap_device_mutex);
    // A handle is stored in the slot only after a successful activation, so failed attempts reach
    // this point with nothing to subtract; their bytes were already returned in activate_device.
    if (netdev->handle != nullptr) {
      s_buffer_in_use -= netdev->buffer_bytes;
      // The stats are read one last time so that this ring's drops move into s_closed_drops before
      // it closes.
      capture_ring_update_stats(netdev->handle);
      s_closed_drops += netdev->handle->dropped;
    }
    netdev->handle = nullptr;
    netdev->buffer_bytes = 0;
    strncpy(name, netdev->name, DEV_NAME_LEN);
    delete_pcap_device(name);
  }
  // The ring is closed outside the lock. It may be a ring that never reached the slot, and a null
  // handle is accepted.
  capture_ring_close(handle);
}

// One activation attempt; the ring or none, with *result the outcome.
capture_ring *activate_device(const char *dev, net_devices *netdev, int *result, char *errbuf) {
  capture_ring *handle = capture_ring_create(dev, errbuf);
  if (handle == nullptr) {
    pr_err("Couldn't open device %s: %s\n", dev, errbuf);
    *result = CAPTURE_NO_SUCH_DEVICE;  // retried like a missing device
    return nullptr;
  }
  size_t bytes;
  {
    qrv::MutexLock guard(pcap_device_mutex);
    // Reserving under the lock before activating means a concurrent thread's grant already sees
    // these bytes.
    bytes = grant_buffer(dev, conf_load(sensor_conf.snaplen));
    s_buffer_in_use += bytes;
  }
  *result = capture_ring_activate(handle, dev, bytes, kReadTimeoutMs);
  if (*result == CAPTURE_OK) {
    add_pcap_handle_to_device(netdev, handle, bytes);
    return handle;
  }
  // On failure the ring is still returned so the caller decides whether to close it. Its error
  // text is copied out first, because the ring may be closed before the text is logged.
  memcpy(errbuf, handle->errbuf, CAPTURE_ERRBUF_SIZE);
  {
    qrv::MutexLock guard(pcap_device_mutex);
    s_buffer_in_use -= bytes;
  }
  return handle;
}

constexpr uint32_t kVlanTagBytes = 4;

// Whether the frame carries an 802.1Q (or 802.1ad) tag after its addresses.
bool has_vlan_tag(const u_char *frame, uint32_t caplen) {
  // 14 bytes are the two 6-byte addresses plus the 2-byte type at offsets 12 and 13.
  if (caplen < 14) return false;
  uint16_t type = static_cast<uint16_t>(frame[12] << 8 | frame[13]);
  return type == 0x8100 || type == 0x88a8 || type == 0x9100;
}

}  // namespace

// Lets callers outside this file hold the slot lock across several calls.
void lock_pcap_devices(void) { pcap_device_mutex.lock(); }
void unlock_pcap_devices(void) { pcap_device_mutex.unlock(); }

net_devices *get_pcap_device_by_name(const char *dev) {
  int i = find_pcap_device(dev);
  return i >= 0 ? &device_list[i] : nullptr;
}

int find_pcap_device(const char *dev) {
  for (int i = 0; i < MAX_PCAP_DEVICES; i++) {
    // Names are stored cut to DEV_NAME_LEN by strndup, so comparing 16 characters matches them.
    if (device_list[i].name != nullptr && strncmp(device_list[i].name, dev, DEV_NAME_LEN) == 0) return i;
  }
  return -1;
}

int pcap_device_open(const char *dev) {
  qrv::MutexLock guard(pcap_device_mutex);
  return find_pcap_device(dev) >= 0;
}

int add_pcap_device(const char *dev) {
  for (int i = 0; i < MAX_PCAP_DEVICES; i++) {
    // Takes the first free slot. A failed strndup leaves it free and reports no slot.
    // cpu_limited_drop is reset here, not on delete.
    if (device_list[i].name == nullptr) {
      device_list[i].name = strndup(dev, DEV_NAME_LEN);
      if (device_list[i].name == nullptr) return -1;
      device_list[i].handle = nullptr;
      device_list[i].cpu_limited_drop = 0;
      return i;
    }
  }
  return -1;
}

int delete_pcap_device(const char *dev) {
  int i = find_pcap_device(dev);
  if (i < 0) {
    pr_err("can not find netdevice %s\n", dev);
    return -1;
  }
  free(device_list[i].name);
  device_list[i].name = nullptr;
  device_list[i].handle = nullptr;
  return 0;
}

int delete_device(const char *dev) {
  qrv::MutexLock guard(pcap_device_mutex);
  return delete_pcap_device(dev);
}

int open_pcap_device(const char *dev) {
  int slot = add_device(dev);
  if (slot < 0) return 0;
  pr_info("open netdevice %s\n", dev);
  // The thread gets a pointer into device_list, which stays valid while the slot's name is set.
  int err = start_task("open_pcap_device_thread", open_pcap_device_thread, &device_list[slot]);
  if (err != 0) {
    pr_err("Unable to create pcap thread for %s: %s", dev, strerror(err));
    // When no thread starts, the slot is freed at once; the function still returns 0.
    delete_device(dev);
  }
  return 0;
}

int install_bpf_setlen(capture_ring *handle, uint32_t size) {
  // The instruction returns the constant size, which the kernel uses as the number of bytes to
  // keep per packet, e.g. 128 keeps at most 128 bytes.
  if (size < 1 || size > 1500) return -1;
  struct sock_filter insn = BPF_STMT(BPF_RET | BPF_K, size);
  if (capture_ring_set_filter(handle, &insn, 1) != 0) {
    pr_err("Couldn't install filter: %s\n", handle->errbuf);
    return -1;
  }
  return 0;
}

void packet_handler_live(u_char *args, const pcap_pkthdr_ext *header, const u_char *packet) {
  auto *pa = reinterpret_cast<pcap_handler_args *>(args);
  // Under a flood the loop never waits: the stop reaches it here, at the end of the block.
  if (tasks_stopping() && pa->netdev->handle != nullptr) capture_ring_breakloop(pa->netdev->handle);
  if (is_cpu_limited()) {
    // The kernel's drop counter is read before and after the wait, and the difference is charged
    // to the wait. The kernel still counts it in dropped as well.
    capture_ring *handle = pa->netdev->handle;
    uint64_t before = 0;
    if (handle != nullptr) {
      capture_ring_update_stats(handle);
      before = handle->dropped;
    }
    cpulimit_wait();
    if (handle != nullptr) {
      capture_ring_update_stats(handle);
      pa->netdev->cpu_limited_drop += handle->dropped - before;
    }
  }
  // An 802.1Q tag that the ring put back after the kernel's cut adds its 4 bytes to the snap length.
  uint32_t snaplen = conf_load(sensor_conf.snaplen) + (has_vlan_tag(packet, header->hdr.caplen) ? kVlanTagBytes : 0);
  // One rate limiter shared by every capture thread.
  static log_limit limit;
  if (header->hdr.caplen > snaplen && log_limit_pass(&limit, LOG_LVL_WARN)) {
    pr_warn("We captured more bytes (%u) than the configured or default snaplen (%u) !\n", header->hdr.caplen,
            conf_load(sensor_conf.snaplen));
  }
  // Each packet is processed under the flow-table lock, so capture threads of different devices
  // take turns here.
  lock_flow_table();
  process_pkt_into_flows(packet, header, pa->flow_attr);
  unlock_flow_table();
}

void *open_pcap_device_thread(void *args) {
  auto *netdev = static_cast<net_devices *>(args);
  char dev[DEV_NAME_LEN + 1] = "";
  // The name is copied because the slot's string is freed by release_device.
  strncpy(dev, netdev->name, DEV_NAME_LEN);
  while (!is_flow_table_initialized()) {
    // A stop during the wait frees the slot with no ring to close.
    if (!sleep_seconds(1)) {
      release_device(netdev, nullptr);
      return nullptr;
    }
  }
  if (device_flags(dev) & IFF_SLAVE) {
    pr_warn("%s is a slave dev\n", dev);
    return nullptr;  // the slot stays taken: a slave is never opened again
  }
  uint32_t attempts = sensor_conf.dev_not_avail_retries + 1;  // 0 when the retries are the largest value
  capture_ring *handle = nullptr;
  int result = CAPTURE_ERROR;
  char errbuf[CAPTURE_ERRBUF_SIZE] = "";
  // Example: 3 retries give attempts 4. Attempt 0 runs at once, and attempts 1 to 3 each follow a
  // sleep of dev_not_avail_timeout seconds.
  for (uint32_t i = 0; attempts == 0 || i < attempts; i++) {
    if (i > 0 && !sleep_seconds(sensor_conf.dev_not_avail_timeout)) break;
    handle = activate_device(dev, netdev, &result, errbuf);
    if (result == CAPTURE_OK) break;
    // A ring that could not be created counts as a missing device and is retried.
    if (handle == nullptr) continue;
    // Other activation errors end the retries and keep the ring, which is closed by release_device
    // below.
    if (result != CAPTURE_NO_SUCH_DEVICE && result != CAPTURE_IFACE_NOT_UP) break;
    capture_ring_close(handle);
    handle = nullptr;
  }
  if (result != CAPTURE_OK) {
    pr_err("Can not activate %s: %s\n", dev, errbuf);
    release_device(netdev, handle);
    return nullptr;
  }
  // Loopback frames carry an Ethernet header as well.
  if (handle->hatype != ARPHRD_ETHER && handle->hatype != ARPHRD_LOOPBACK) {
    pr_warn("%s: Unsupported datalink type %d\n", dev, handle->hatype);
    release_device(netdev, handle);
    return nullptr;
  }
  // The result is not checked; without the filter, oversized captures only trigger the handler's
  // warning.
  install_bpf_setlen(handle, conf_load(sensor_conf.snaplen));
  // Lets the ring's poll wake as soon as the tasks stop.
  handle->stop_fd = task_stop_fd();
  flow_attribute attr = {sensor_conf.default_policy, static_cast<uint32_t>(handle->ifindex)};
  pcap_handler_args pa = {&attr, netdev};
  // The loop returns -2 when broken or stopped, which ends the capture silently; -1 is logged as a
  // socket error.
  long r = capture_ring_loop(handle, sensor_conf.packet_cnt, packet_handler_live, reinterpret_cast<u_char *>(&pa));
  if (r == -1) pr_warn("capture on %s ended: %s\n", dev, handle->errbuf);
  release_device(netdev, handle);
  return nullptr;
}

int is_configured_device(const char *name) {
  for (int i = 0; i < MAX_CONF_DEVICES; i++) {
    const char *dev = conf_load(sensor_conf.devices[i]);
    // The list ends at its first empty entry; later entries are never read.
    if (dev == nullptr || dev[0] == '\0') return 0;
    if (strncmp(dev, name, DEV_NAME_LEN) == 0) return 1;
  }
  return 0;
}

void iface_pcap_notifier_impl(void) {
  // Nothing is opened while reading from a capture file.
  if (sensor_conf.pcap_file != nullptr) return;
  iface_info_lock();
  iface_info_system table;
  get_iface_array(&table);
  for (int i = 0; i < table.num_index; i++) {
    const iface_info &e = table.iface_array[i];
    // Index 0, loopback and inactive interfaces are skipped.
    if (e.index == 0 || iface_is_loopback_impl(&e) || !iface_is_active_impl(&e)) continue;
    if (!conf_load(sensor_conf.auto_netdevice) && !is_configured_device(e.name)) continue;
    bool global_ipv6 = false;
    for (int a = 0; a < e.num_ipv6_addr; a++) {
      const uint8_t *addr = e.ipv6_array[a]->address;
      // Any address whose first two bytes are not fe 80 counts as global, e.g. 2001:db8::1
      // qualifies and fe80::1 does not.
      if (addr[0] != 0xfe || addr[1] != 0x80) global_ipv6 = true;
    }
    if (iface_is_vnic_impl(&e)) {
      // Virtual NICs are opened whatever addresses they have, and process lookups are turned off.
      conf_store(sensor_conf.enable_pid_lookup, 0u);
      open_pcap_device(e.name);
    } else if (e.num_ipv4_addr > 0 || global_ipv6) {
      open_pcap_device(e.name);
    }
  }
  iface_info_unlock();
}

void get_pcap_stats(net_devices *list, capture_stats *stat) {
  memset(stat, 0, sizeof *stat);
  for (int i = 0; i < MAX_PCAP_DEVICES; i++) {
    capture_ring *handle = list[i].handle;
    // Free slots and devices that are still activating are skipped; ps_ifdrop stays 0.
    if (list[i].name == nullptr || handle == nullptr) continue;
    capture_ring_update_stats(handle);
    stat->ps_recv += static_cast<uint32_t>(handle->received);
    stat->ps_drop += static_cast<uint32_t>(handle->dropped);
    stat->cpu_limit_drop += list[i].cpu_limited_drop;
  }
}

void get_pcap_stats_impl(capture_stats *pstat) {
  qrv::MutexLock guard(pcap_device_mutex);
  get_pcap_stats(device_list, pstat);
}

// The kernel's drop count already holds the drops during CPU-limit waits (cpu_limited_drop is
// the part of it that came while the thread waited): they are not added a second time.
uint64_t capture_drop_total(void) {
  qrv::MutexLock guard(pcap_device_mutex);
  uint64_t total = s_closed_drops;
  for (net_devices &d : device_list) {
    if (d.name == nullptr || d.handle == nullptr) continue;
    capture_ring_update_stats(d.handle);
    total += d.handle->dropped;
  }
  return total;
}

size_t capture_buffer_in_use(void) {
  qrv::MutexLock guard(pcap_device_mutex);
  return s_buffer_in_use;
}
