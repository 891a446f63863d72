// Device capture: one thread per monitored device feeds every packet into the flow table. At most
// MAX_PCAP_DEVICES devices; a slot is taken from open_pcap_device until its thread ends.
#pragma once
#include <pcap/pcap.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qrv/thread_annotations.h"
#include "sensor/common/packet_parse.h"
#include "sensor/ovs/capture_ring.h"

constexpr int MAX_PCAP_DEVICES = 64;
constexpr int DEV_NAME_LEN = 16;
// Kernel buffer of a device: snaplen x 100000 bytes, at most this much.
constexpr size_t MAX_CAPTURE_BUFFER = 32u << 20;
// The buffers of all devices together take at most this share (1/n) of max_rss_limit, so that
// the whole sensor with 8 devices stays within a quarter of it.
constexpr uint32_t CAPTURE_BUFFER_SHARE = 8;

struct net_devices {
  char *name;  // owned copy; none when the slot is free
  capture_ring *handle;  // once active
  std::atomic<uint64_t> cpu_limited_drop;  // of the ring's dropped, those while the thread waited for CPU
  size_t buffer_bytes;  // kernel buffer granted to the device
};

struct pcap_handler_args {
  flow_attribute *flow_attr;
  net_devices *netdev;
};

// Sums over the devices with a handle.
struct capture_stats {
  uint32_t ps_recv;
  uint32_t ps_drop;
  uint32_t ps_ifdrop;
  uint64_t cpu_limit_drop;
};

extern net_devices device_list[MAX_PCAP_DEVICES];

// Guards the device slots and the packet-stream slots.
extern qrv::Mutex pcap_device_mutex;
void lock_pcap_devices(void) QRV_ACQUIRE(pcap_device_mutex);
void unlock_pcap_devices(void) QRV_RELEASE(pcap_device_mutex);

// Takes a slot and starts the device's capture thread; 0 (problems are logged).
int open_pcap_device(const char *dev);
// The slot searches.
net_devices *get_pcap_device_by_name(const char *dev) QRV_REQUIRES(pcap_device_mutex);
int find_pcap_device(const char *dev) QRV_REQUIRES(pcap_device_mutex);
// Whether the device has a slot (takes pcap_device_mutex).
int pcap_device_open(const char *dev);
int add_pcap_device(const char *dev) QRV_REQUIRES(pcap_device_mutex);
int delete_pcap_device(const char *dev) QRV_REQUIRES(pcap_device_mutex);
int delete_device(const char *dev);
// The capture thread of device_list slot `args`.
void *open_pcap_device_thread(void *args);
// Capture callback: waits while the CPU limit holds (counting the kernel's drops meanwhile), then the
// packet into the flow table under flow_table_mutex. `header` is a pcap_pkthdr_ext.
void packet_handler_live(u_char *args, const pcap_pkthdr_ext *header, const u_char *packet);
// One-instruction program that cuts every packet to `size` bytes in the kernel; 0 or -1.
int install_bpf_setlen(capture_ring *handle, uint32_t size);
// get_pcap_stats_impl takes the lock.
void get_pcap_stats(net_devices *list, capture_stats *stat) QRV_REQUIRES(pcap_device_mutex);
void get_pcap_stats_impl(capture_stats *pstat);
// The capture's drops so far (kernel and CPU limit), for the export's per-pass count.
uint64_t capture_drop_total(void);
// The interface monitor's capture notifier: opens every up, non-loopback device that is configured
// (or any with auto_netdevice) once it has an IPv4 or a non-link-local IPv6 address; "vnet" devices
// at once, and process lookups then stop.
void iface_pcap_notifier_impl(void);
// Whether the configuration lists the device (compared over 16 characters).
int is_configured_device(const char *name);
// Kernel buffer bytes the devices hold now.
size_t capture_buffer_in_use(void);
