// Interface monitor: a table of the host's interfaces and addresses, rebuilt from routing netlink
// after changes (coalesced: one rebuild 1 s after the last of a burst), then the change callback.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/netlink.h"
#include "qrv/thread_annotations.h"

constexpr int MAX_IFACES = 128;
constexpr int MAX_IFACE_ADDRS = 64;  // per interface and family
constexpr int MAX_ADDR_POOL = 512;   // per family, all interfaces together
constexpr int IFACE_NAME_LEN = 16;
constexpr size_t NETMASK_TEXT_LEN = 46;

struct ipv4_info {
  uint32_t address;  // network order
  uint32_t prefix;
};

struct ipv6_info {
  uint8_t address[16];
  uint32_t prefix;
};

struct iface_info {
  int index;  // 0: unused entry
  uint32_t iff_flags;
  char name[IFACE_NAME_LEN];
  uint8_t mac_addr[6];
  int num_ipv4_addr;
  int num_ipv6_addr;
  ipv4_info *ipv4_array[MAX_IFACE_ADDRS];
  ipv6_info *ipv6_array[MAX_IFACE_ADDRS];
};

struct iface_info_args {
  int s_num_index;
  int s_num_ipv4_addr;
  int s_num_ipv6_addr;
  ipv4_info ipv4_addr_pool[MAX_ADDR_POOL];
  ipv6_info ipv6_addr_pool[MAX_ADDR_POOL];
  iface_info iface_array[MAX_IFACES];
};

// The view handed to readers (under the lock).
struct iface_info_system {
  int num_index;
  int num_ipv4_addr;
  int num_ipv6_addr;
  iface_info *iface_array;
};

typedef void (*iface_callback_t)(void);

void register_iface_callback_impl(iface_callback_t callback);
// Starts the monitor thread (in the caller's network namespace), which fills the table at once.
int start_iface_monitor_impl(void);

// Guards the table: the rebuild writes it, readers view it through get_iface_array.
extern qrv::Mutex iface_mutex;
void iface_info_lock(void) QRV_ACQUIRE(iface_mutex);
void iface_info_unlock(void) QRV_RELEASE(iface_mutex);
// The view stays valid while the lock is held.
void get_iface_array(iface_info_system *info) QRV_REQUIRES(iface_mutex);
uint32_t get_netdev_ifflags(const char *dev_name);
int get_netdev_index_by_name(const char *dev_name);
int get_iface_by_id_and_mac(int iface_id, const uint8_t *mac_address);
int get_array_index_by_ifindex(const iface_info_args *args, int ifindex);
int iface_is_loopback_impl(const iface_info *iface);
int iface_is_active_impl(const iface_info *iface);
int iface_is_vnic_impl(const iface_info *iface);
int get_netmask_by_prefix(int family, uint32_t prefix_len, char *mask_str);
void reset_iface_info(void);
void print_iface_info(const iface_info_args *args);

// One rebuild of the table from link and address dumps; 0, or -1 when a dump failed (the table is
// then left as far as it got, or empty).
int populate_iface_info(void);
// Applies the messages of one received dump datagram, read by the dump's reader, to the table
// (lock held): 1 more to read, 0 the dump is done, -1 an error answer, a dump the kernel marked
// inconsistent or a malformed datagram.
int iface_apply_dump(nl_reader *reader, const uint8_t *buf, size_t len, uint16_t nlmsg_type) QRV_REQUIRES(iface_mutex);
// Rebuilds so far (for tests and the benchmarks).
uint64_t iface_rebuild_count(void);
