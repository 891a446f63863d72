/*
 * Keeps a process-wide table of the host's interfaces and their IPv4 and IPv6 addresses, filled
 * from routing-netlink dumps, with a monitor thread that rebuilds it after kernel change messages.
 * populate_iface_info empties the table, dumps links and then addresses, and passes each received
 * datagram through iface_apply_dump to the link or address parser. Addresses live in shared
 * per-family pools and are linked from their interface's entry by pointer. Every write and lookup
 * runs under iface_mutex, and the registered callback runs on the monitor thread after each
 * rebuild attempt.
 */
#include "sensor/ovs/iface_monitor.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "common/netlink.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"
#include "sensor/common/sensor_os.h"
#include "sensor/ovs/task_group.h"

qrv::Mutex iface_mutex;

namespace {

// Entries fill from slot 0 up to s_num_index. Interface entries point into the two address pools,
// so those pointers hold only until the next reset.
iface_info_args s_iface_info QRV_GUARDED_BY(iface_mutex);
// Atomic, so a callback can be registered while the monitor thread is running.
std::atomic<iface_callback_t> iface_callback{nullptr};
std::atomic<uint64_t> s_rebuilds{0};

constexpr size_t kRecvBufSize = 16384;
// The monitor's first wait ends after 10 µs, so the table is filled almost at once after start.
constexpr int kFirstWaitUs = 10;
constexpr int kSettleUs = 1000000;

// Appends one RTM_NEWLINK body as the next entry. Once 128 entries exist, further links are
// dropped, and a body shorter than ifinfomsg is ignored.
void parse_getlinkinfo(const uint8_t *body, uint32_t len) QRV_REQUIRES(iface_mutex) {
  if (s_iface_info.s_num_index >= MAX_IFACES || len < NLMSG_ALIGN(sizeof(struct ifinfomsg))) return;
  struct ifinfomsg ifi;
  // Copied out because the body need not be aligned for ifinfomsg.
  memcpy(&ifi, body, sizeof ifi);
  iface_info &e = s_iface_info.iface_array[s_iface_info.s_num_index];
  e.index = ifi.ifi_index;
  e.iff_flags = ifi.ifi_flags;
  e.num_ipv4_addr = 0;
  e.num_ipv6_addr = 0;
  // A reused entry keeps nothing of the interface it held before.
  memset(e.name, 0, sizeof e.name);
  memset(e.mac_addr, 0, sizeof e.mac_addr);
  // Of a list cut short, what came before the bad attribute is kept.
  nl_attr attrs[IFLA_IFNAME + 1];
  nl_attr_parse(body + NLMSG_ALIGN(sizeof ifi), len - NLMSG_ALIGN(sizeof ifi), attrs, IFLA_IFNAME);
  // A hardware address of any length other than 6 bytes leaves the MAC zeroed.
  if (attrs[IFLA_ADDRESS].data != nullptr && attrs[IFLA_ADDRESS].len == sizeof e.mac_addr) {
    memcpy(e.mac_addr, attrs[IFLA_ADDRESS].data, sizeof e.mac_addr);
  }
  if (attrs[IFLA_IFNAME].data != nullptr) {
    // Bounded by the attribute length, so a name without a NUL stops at the attribute's end. A
    // 20-byte name keeps its first 15 bytes plus the NUL.
    size_t n = strnlen(reinterpret_cast<const char *>(attrs[IFLA_IFNAME].data), attrs[IFLA_IFNAME].len);
    if (n >= IFACE_NAME_LEN) n = IFACE_NAME_LEN - 1;
    memcpy(e.name, attrs[IFLA_IFNAME].data, n);
    e.name[n] = '\0';
  }
  s_iface_info.s_num_index++;
}

// Links one RTM_NEWADDR address to the entry with the same interface index. An address whose link
// is not in the table is dropped, so the link dump has to come first.
void parse_getaddrinfo(const uint8_t *body, uint32_t len) QRV_REQUIRES(iface_mutex) {
  if (len < NLMSG_ALIGN(sizeof(struct ifaddrmsg))) return;
  struct ifaddrmsg ifa;
  memcpy(&ifa, body, sizeof ifa);
  int pos = get_array_index_by_ifindex(&s_iface_info, static_cast<int>(ifa.ifa_index));
  if (pos < 0) return;
  iface_info &e = s_iface_info.iface_array[pos];
  uint32_t want;
  if (ifa.ifa_family == AF_INET) {
    // Both the per-interface limit (64) and the shared pool (512) must have room before a slot is
    // taken.
    if (s_iface_info.s_num_ipv4_addr >= MAX_ADDR_POOL || e.num_ipv4_addr >= MAX_IFACE_ADDRS) return;
    want = 4;
  } else if (ifa.ifa_family == AF_INET6) {
    if (s_iface_info.s_num_ipv6_addr >= MAX_ADDR_POOL || e.num_ipv6_addr >= MAX_IFACE_ADDRS) return;
    want = 16;
  } else {
    return;
  }
  nl_attr attrs[IFA_ADDRESS + 1];
  nl_attr_parse(body + NLMSG_ALIGN(sizeof ifa), len - NLMSG_ALIGN(sizeof ifa), attrs, IFA_ADDRESS);
  const uint8_t *address = attrs[IFA_ADDRESS].data;
  // The address must be exactly 4 bytes for IPv4 or 16 for IPv6.
  if (address == nullptr || attrs[IFA_ADDRESS].len != want) return;
  if (want == 4) {
    // The pool slot is taken only after every check has passed, so a rejected address uses no
    // entry.
    ipv4_info &slot = s_iface_info.ipv4_addr_pool[s_iface_info.s_num_ipv4_addr++];
    memcpy(&slot.address, address, 4);
    slot.prefix = ifa.ifa_prefixlen;
    e.ipv4_array[e.num_ipv4_addr++] = &slot;
  } else {
    ipv6_info &slot = s_iface_info.ipv6_addr_pool[s_iface_info.s_num_ipv6_addr++];
    memcpy(slot.address, address, 16);
    slot.prefix = ifa.ifa_prefixlen;
    e.ipv6_array[e.num_ipv6_addr++] = &slot;
  }
}

void reset_locked(void) QRV_REQUIRES(iface_mutex) {
  // Only the entries in use: touching all 128 (136 KB) faults in pages a small host never needs.
  for (int i = 0; i < s_iface_info.s_num_index; i++) {
    iface_info &e = s_iface_info.iface_array[i];
    e.index = 0;
    e.num_ipv4_addr = 0;
    e.num_ipv6_addr = 0;
  }
  s_iface_info.s_num_index = 0;
  s_iface_info.s_num_ipv4_addr = 0;
  s_iface_info.s_num_ipv6_addr = 0;
}

// NLM_F_ROOT with NLM_F_MATCH asks for a dump of every link or address, and AF_UNSPEC covers all
// families. nlmsg_len is NLMSG_LENGTH(1), that is 17 bytes. Callers read errno when the result is
// nonzero.
int send_getlink_addr_info(int sock_fd, uint16_t nlmsg_type, uint32_t seq) {
  struct {
    struct nlmsghdr nh;
    struct rtgenmsg g;
    uint8_t pad[3];
  } req;
  memset(&req, 0, sizeof req);
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtgenmsg));
  req.nh.nlmsg_type = nlmsg_type;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ROOT | NLM_F_MATCH;
  req.nh.nlmsg_seq = seq;
  req.g.rtgen_family = AF_UNSPEC;
  return nl_send(sock_fd, &req, req.nh.nlmsg_len);
}

// Reads one dump to its end; 0, or -1 (an error answer, a cut datagram, a dump the kernel marked
// inconsistent, or a receive error).
int recv_getlink_addr_info(int sock_fd, uint16_t nlmsg_type, uint32_t seq) QRV_REQUIRES(iface_mutex) {
  // Static, so the 16 KB buffer stays off the stack. Callers hold iface_mutex, so only one dump
  // reads into it at a time.
  static uint8_t buf[kRecvBufSize];
  nl_reader reader;
  nl_reader_init_request(&reader, seq);
  for (;;) {
    ssize_t n = nl_recv(sock_fd, buf, sizeof buf, 0, &reader.counts);
    if (n < 0) return -1;
    int r = iface_apply_dump(&reader, buf, static_cast<size_t>(n), nlmsg_type);
    // A result of 1 means the datagram ended before the dump did, so the next one is read.
    if (r <= 0) return r;
  }
}

void callback(void) {
  // A null pointer means no callback is registered, and nothing is called.
  iface_callback_t cb = iface_callback.load();
  if (cb != nullptr) cb();
}

// The monitor: waits for change messages; once none came for kSettleUs after the last, rebuilds and
// calls back. A receive overrun means changes were lost: it counts as one.
void *rtnetlink_monitor(void *) {
  // The thread's own socket, joined to the link and address multicast groups, only wakes it.
  // Rebuilds use a socket of their own.
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    pr_err("can not create iface monitor: %s\n", strerror(errno));
    return nullptr;
  }
  struct sockaddr_nl local;
  memset(&local, 0, sizeof local);
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_LINK;
  if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
    pr_err("can not create iface monitor: %s\n", strerror(errno));
    close(fd);
    return nullptr;
  }
  static uint8_t buf[kRecvBufSize];
  // Changes not yet rebuilt: the monitor's own, outside the table's lock, which the rebuild and the
  // callback take themselves. One at the start fills the table.
  int changed = 1;
  long timeout_us = kFirstWaitUs;
  for (;;) {
    struct pollfd pfd[2] = {{fd, POLLIN, 0}, {task_stop_fd(), POLLIN, 0}};
    // A timeout of 1000000 µs gives {1 s, 0 ns}, and one of 10 µs gives {0 s, 10000 ns}.
    struct timespec ts = {timeout_us / 1000000, (timeout_us % 1000000) * 1000};
    // A zero timeout passes nullptr, an unlimited wait: after a successful rebuild the thread
    // sleeps until the kernel reports a change or stop is signalled.
    int r = ppoll(pfd, 2, timeout_us == 0 ? nullptr : &ts, nullptr);
    // Stop is checked first, so it wins even while messages are pending.
    if (pfd[1].revents != 0) break;
    if (r != 0) {
      // Which change does not matter: any from the kernel, even one lost or cut, means a rebuild.
      ssize_t n = nl_recv(fd, buf, sizeof buf, MSG_DONTWAIT, nullptr);
      if (n > 0 || (n < 0 && (errno == ENOBUFS || errno == EMSGSIZE))) {
        changed++;
        // Each message pushes the deadline 1 s further. Messages 0.3 s apart cause one rebuild, 1
        // s after the last of them.
        timeout_us = kSettleUs;
      }
      continue;
    }
    if (changed == 0) continue;
    // A failed dump leaves a change pending, so the table is tried again a second later.
    changed = populate_iface_info() == 0 ? 0 : 1;
    if (conf_load(sensor_conf.log_level) == LOG_LVL_DEBUG) print_iface_info(&s_iface_info);
    // Called after a failed rebuild too, with the table as the failed dump left it.
    callback();
    timeout_us = changed != 0 ? kSettleUs : 0;
  }
  close(fd);
  return nullptr;
}

}  // namespace

// Only messages of the requested type reach a parser: the link parser for RTM_NEWLINK dumps and
// the address parser for RTM_NEWADDR dumps. Other types are skipped.
int iface_apply_dump(nl_reader *reader, const uint8_t *buf, size_t len, uint16_t nlmsg_type) {
  nl_reader_feed(reader, buf, len);
  for (;;) {
    nl_message m;
    switch (nl_next(reader, &m)) {
      case NL_MESSAGE:
        if (m.type == nlmsg_type && nlmsg_type == RTM_NEWLINK) parse_getlinkinfo(m.data, m.len);
        if (m.type == nlmsg_type && nlmsg_type == RTM_NEWADDR) parse_getaddrinfo(m.data, m.len);
        break;
      case NL_END_OF_DATAGRAM:
        return 1;
      case NL_DONE:
        return 0;
      case NL_ERROR:
      case NL_INTERRUPTED:
      case NL_MALFORMED:
        return -1;
    }
  }
}

// Holds iface_mutex across both dumps, so no reader sees the table while it is half built. A fresh
// socket is used for each rebuild.
int populate_iface_info(void) {
  // Increased before each request, so every dump gets its own number, which is passed to its
  // reader.
  static uint32_t seq;
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    pr_warn("getlink: %s\n", strerror(errno));
    return -1;
  }
  int result = 0;
  {
    qrv::MutexLock guard(iface_mutex);
    reset_locked();
    // RTM_GETLINK answers with RTM_NEWLINK messages, RTM_GETADDR with RTM_NEWADDR.
    if (send_getlink_addr_info(fd, RTM_GETLINK, ++seq) != 0) {
      pr_warn("getlink: %s\n", strerror(errno));
      reset_locked();
      result = -1;
    } else if (recv_getlink_addr_info(fd, RTM_NEWLINK, seq) != 0) {
      result = -1;
    } else if (send_getlink_addr_info(fd, RTM_GETADDR, ++seq) != 0) {
      pr_warn("getaddr: %s\n", strerror(errno));
      // The link dump has already filled entries; clearing them means a failed address request
      // leaves an empty table rather than links without addresses.
      reset_locked();
      result = -1;
    } else if (recv_getlink_addr_info(fd, RTM_NEWADDR, seq) != 0) {
      result = -1;
    }
  }
  close(fd);
  // Counts every attempt that got a socket, failed ones included.
  s_rebuilds++;
  return result;
}

uint64_t iface_rebuild_count(void) { return s_rebuilds.load(); }

void register_iface_callback_impl(iface_callback_t cb) { iface_callback.store(cb); }

int start_iface_monitor_impl(void) {
  int err = start_task("rtnetlink_monitor", rtnetlink_monitor, nullptr);
  if (err != 0) pr_err("can not create iface monitor: %s\n", strerror(err));
  return 0;
}

void iface_info_lock(void) { iface_mutex.lock(); }
void iface_info_unlock(void) { iface_mutex.unlock(); }

// Hands out pointers into the table itself, not a copy.
void get_iface_array(iface_info_system *info) {
  info->num_index = s_iface_info.s_num_index;
  info->num_ipv4_addr = s_iface_info.s_num_ipv4_addr;
  info->num_ipv6_addr = s_iface_info.s_num_ipv6_addr;
  info->iface_array = s_iface_info.iface_array;
}

namespace {

// The first entry named dev_name, or none; call with the lock held.
const iface_info *find_by_name(const char *dev_name) QRV_REQUIRES(iface_mutex) {
  for (int i = 0; i < s_iface_info.s_num_index; i++) {
    // Stored names are NUL-terminated within 16 bytes, so comparing at most 16 bytes is enough.
    if (strncmp(s_iface_info.iface_array[i].name, dev_name, IFACE_NAME_LEN) == 0) return &s_iface_info.iface_array[i];
  }
  return nullptr;
}

}  // namespace

uint32_t get_netdev_ifflags(const char *dev_name) {
  qrv::MutexLock guard(iface_mutex);
  const iface_info *e = find_by_name(dev_name);
  return e != nullptr ? e->iff_flags : 0;
}

int get_netdev_index_by_name(const char *dev_name) {
  qrv::MutexLock guard(iface_mutex);
  const iface_info *e = find_by_name(dev_name);
  // Returns 0 for an unknown name, the same value that marks an unused entry.
  return e != nullptr ? e->index : 0;
}

// Returns iface_id itself when the entry with that index has the given 6-byte MAC, and 0
// otherwise.
int get_iface_by_id_and_mac(int iface_id, const uint8_t *mac_address) {
  if (mac_address == nullptr) return 0;
  qrv::MutexLock guard(iface_mutex);
  int pos = get_array_index_by_ifindex(&s_iface_info, iface_id);
  if (pos < 0 || memcmp(s_iface_info.iface_array[pos].mac_addr, mac_address, 6) != 0) return 0;
  return s_iface_info.iface_array[pos].index;
}

// Linear search that takes no lock; callers pass the shared table only while holding iface_mutex.
int get_array_index_by_ifindex(const iface_info_args *args, int ifindex) {
  for (int i = 0; i < args->s_num_index; i++) {
    if (args->iface_array[i].index == ifindex) return i;
  }
  return -1;
}

int iface_is_loopback_impl(const iface_info *iface) { return (iface->iff_flags & IFF_LOOPBACK) != 0; }
int iface_is_active_impl(const iface_info *iface) { return (iface->iff_flags & IFF_UP) != 0; }
int iface_is_vnic_impl(const iface_info *iface) { return strncmp(iface->name, "vnet", 4) == 0; }

int get_netmask_by_prefix(int family, uint32_t prefix_len, char *mask_str) {
  uint8_t mask[16] = {};
  uint32_t bits = family == AF_INET ? 32 : family == AF_INET6 ? 128 : 0;
  if (bits == 0 || prefix_len > bits) return -1;
  // Bit i sets byte i/8 at position 7 − i%8, counted from the high bit.
  for (uint32_t i = 0; i < prefix_len; i++) mask[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
  return inet_ntop(family, mask, mask_str, NETMASK_TEXT_LEN) != nullptr ? 0 : -1;
}

void reset_iface_info(void) {
  qrv::MutexLock guard(iface_mutex);
  reset_locked();
}

void print_iface_info(const iface_info_args *args) {
  // Takes iface_mutex itself, whatever table args points to.
  qrv::MutexLock guard(iface_mutex);
  for (int i = 0; i < args->s_num_index; i++) {
    const iface_info &e = args->iface_array[i];
    printf("%s (%d) hw addr: %2.2hhx:%2.2hhx:%2.2hhx:%2.2hhx:%2.2hhx:%2.2hhx\n", e.name, e.index, e.mac_addr[0],
           e.mac_addr[1], e.mac_addr[2], e.mac_addr[3], e.mac_addr[4], e.mac_addr[5]);
    char text[INET6_ADDRSTRLEN];
    for (int a = 0; a < e.num_ipv4_addr; a++) {
      printf("    inet  addr: %s\n", inet_ntop(AF_INET, &e.ipv4_array[a]->address, text, sizeof text));
    }
    for (int a = 0; a < e.num_ipv6_addr; a++) {
      printf("    inet6 addr: %s\n", inet_ntop(AF_INET6, e.ipv6_array[a]->address, text, sizeof text));
    }
  }
}
