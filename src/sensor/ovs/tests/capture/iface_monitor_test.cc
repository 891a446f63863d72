// The interface monitor: crafted dump datagrams through the checked walk, and the live monitor in a
// namespace of the test (coalesced rebuilds, link events, the table's limits, the capture notifier).
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sensor/common/sensor_config.h"
#include "sensor/ovs/capture_device.h"
#include "sensor/ovs/iface_monitor.h"
#include "sensor/ovs/iface_notifiers.h"
#include "sensor/ovs/pb_export.h"
#include "veth_namespaces.h"

namespace {

using qrv_test::VethNamespaces;
using Bytes = std::vector<uint8_t>;

// Appends n bytes padded to 4.
void put(Bytes &b, const void *p, size_t n) {
  size_t at = b.size();
  // Rounds n up to a multiple of 4 (5 becomes 8, 4 stays 4); resize fills the added bytes with
  // zeros, so the padding after the copied bytes is always zero.
  b.resize(at + ((n + 3) & ~size_t{3}), 0);
  // An empty vector may hand over a null data pointer, so nothing is copied when n is 0.
  if (n != 0) memcpy(b.data() + at, p, n);
}

// An attribute; len_override, when not negative, is written as its length instead of the real one.
Bytes attr(uint16_t type, const Bytes &value, int len_override = -1) {
  struct rtattr rta;
  rta.rta_type = type;
  // The real length is the 4-byte header plus the value, without padding: "abc" gives 7, and put
  // then pads the bytes to 8. An override such as 0 or 200 makes the header disagree with the
  // bytes that follow.
  rta.rta_len = static_cast<uint16_t>(len_override >= 0 ? len_override : static_cast<int>(sizeof rta + value.size()));
  Bytes b;
  put(b, &rta, sizeof rta);
  put(b, value.data(), value.size());
  return b;
}

Bytes message(uint16_t type, const Bytes &body, uint16_t flags = 0, int32_t len_delta = 0) {
  struct nlmsghdr nh = {};
  nh.nlmsg_type = type;
  nh.nlmsg_flags = flags;
  // len_delta moves the stated length away from the real one; the sum is formed as a signed value
  // and then stored unsigned, so a delta that takes it below zero is stored wrapped.
  nh.nlmsg_len = static_cast<uint32_t>(static_cast<int32_t>(NLMSG_HDRLEN + body.size()) + len_delta);
  Bytes b;
  put(b, &nh, sizeof nh);
  put(b, body.data(), body.size());
  return b;
}

// The fixed ifinfomsg comes first and the attributes follow, each already padded by attr, so put
// adds no further bytes here.
Bytes link_body(int index, unsigned flags, const std::vector<Bytes> &attrs) {
  struct ifinfomsg ifi = {};
  ifi.ifi_index = index;
  ifi.ifi_flags = flags;
  Bytes b;
  put(b, &ifi, sizeof ifi);
  for (const Bytes &a : attrs) put(b, a.data(), a.size());
  return b;
}

// Like link_body, but with an ifaddrmsg carrying the family, interface index and prefix length.
Bytes addr_body(int family, int index, uint8_t prefix, const std::vector<Bytes> &attrs) {
  struct ifaddrmsg ifa = {};
  ifa.ifa_family = static_cast<uint8_t>(family);
  ifa.ifa_index = static_cast<uint32_t>(index);
  ifa.ifa_prefixlen = prefix;
  Bytes b;
  put(b, &ifa, sizeof ifa);
  for (const Bytes &a : attrs) put(b, a.data(), a.size());
  return b;
}

// The std::string is built from a C string, which stops at the first NUL, so name("eth9\0") gives
// the four bytes of "eth9" and no terminator.
Bytes name(const std::string &n) { return Bytes(n.begin(), n.end()); }
Bytes v4(uint32_t host_order) {
  // htonl puts the address in network order, so 0x0a000001 becomes the bytes 10, 0, 0, 1.
  uint32_t a = htonl(host_order);
  return Bytes(reinterpret_cast<uint8_t *>(&a), reinterpret_cast<uint8_t *>(&a) + 4);
}

// The code is copied in native byte order, as the leading int of an error message's body.
Bytes error_code(int code) {
  Bytes b(sizeof code);
  memcpy(b.data(), &code, sizeof code);
  return b;
}

Bytes cat(const std::vector<Bytes> &parts) {
  Bytes b;
  // Parts are padded again, which adds nothing to parts whose size is already a multiple of 4.
  for (const Bytes &p : parts) put(b, p.data(), p.size());
  return b;
}

// Crafted messages carry sequence number 0: the reader of a request numbered 0.
int apply_dump(const Bytes &b, uint16_t type) {
  nl_reader reader;
  nl_reader_init_request(&reader, 0);
  // The walk runs under the table's lock, the same way the fuzz target calls it; the cases expect
  // 0 after a done or an acknowledgement, 1 when more is to read, and -1 on an error.
  iface_info_lock();
  int r = iface_apply_dump(&reader, b.data(), b.size(), type);
  iface_info_unlock();
  return r;
}

// The table as it stands; for reads while no rebuild runs.
iface_info_system view() {
  qrv::MutexLock lock(iface_mutex);
  iface_info_system v;
  get_iface_array(&v);
  return v;
}

const Bytes kMac = {2, 0, 0, 0, 0, 7};
// A done message with a 4-byte body, appended after crafted messages so that a walk can finish
// with 0.
const Bytes kDone = message(NLMSG_DONE, Bytes(4, 0));

TEST(IfaceDump, CraftedDatagrams) {
  struct Case {
    const char *what;
    Bytes datagram;
    uint16_t type;
    int result;
    int links;  // entries afterwards
  } cases[] = {
      {"a link with name and MAC, then done",
       cat({message(RTM_NEWLINK, link_body(3, IFF_UP, {attr(IFLA_IFNAME, name("eth9\0")), attr(IFLA_ADDRESS, kMac)})),
            kDone}),
       RTM_NEWLINK, 0, 1},
      {"more to read without done", message(RTM_NEWLINK, link_body(3, IFF_UP, {})), RTM_NEWLINK, 1, 1},
      {"an error answer", message(NLMSG_ERROR, cat({error_code(-EBUSY), Bytes(16, 0)})), RTM_NEWLINK, -1, 0},
      {"a dump the kernel marked inconsistent", message(RTM_NEWLINK, link_body(3, 0, {}), NLM_F_DUMP_INTR), RTM_NEWLINK,
       -1, 0},
      {"a message length under the header", message(RTM_NEWLINK, link_body(3, 0, {}), 0, -static_cast<int32_t>(NLMSG_HDRLEN + 40)),
       RTM_NEWLINK, -1, 0},
      {"a message length past the datagram", message(RTM_NEWLINK, link_body(3, 0, {}), 0, 64), RTM_NEWLINK, -1, 0},
      {"a zero-length attribute ends the walk",
       cat({message(RTM_NEWLINK, link_body(4, 0, {attr(IFLA_MTU, Bytes(4, 0), 0), attr(IFLA_IFNAME, name("x"))})),
            kDone}),
       RTM_NEWLINK, 0, 1},
      {"an attribute longer than what is left ends the walk",
       cat({message(RTM_NEWLINK, link_body(4, 0, {attr(IFLA_IFNAME, name("abc"), 200)})), kDone}), RTM_NEWLINK, 0, 1},
      {"a body shorter than ifinfomsg is skipped", cat({message(RTM_NEWLINK, Bytes(4, 0)), kDone}), RTM_NEWLINK, 0, 0},
      {"a name of 16 characters or more is cut",
       cat({message(RTM_NEWLINK, link_body(5, 0, {attr(IFLA_IFNAME, name("abcdefghijklmnopqrstuvwxyz"))})), kDone}),
       RTM_NEWLINK, 0, 1},
      {"an acknowledgement ends the dump", message(NLMSG_ERROR, Bytes(20, 0)), RTM_NEWLINK, 0, 0},
  };
  // Each case starts from an empty table, so the count of entries shows only what that datagram
  // added.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    reset_iface_info();
    EXPECT_EQ(apply_dump(c.datagram, c.type), c.result);
    EXPECT_EQ(view().num_index, c.links);
  }
  reset_iface_info();
  // Case 0 again, checking the lookups: name to index 3, the IFF_UP flags, and index plus MAC
  // giving 3 only with the matching MAC and 0 with an all-zero one.
  ASSERT_EQ(apply_dump(cases[0].datagram, RTM_NEWLINK), 0);
  EXPECT_STREQ(view().iface_array[0].name, "eth9");
  EXPECT_EQ(get_netdev_index_by_name("eth9"), 3);
  EXPECT_EQ(get_netdev_ifflags("eth9"), static_cast<uint32_t>(IFF_UP));
  EXPECT_EQ(get_iface_by_id_and_mac(3, kMac.data()), 3);
  EXPECT_EQ(get_iface_by_id_and_mac(3, Bytes(6, 0).data()), 0);
  reset_iface_info();
  ASSERT_EQ(apply_dump(cases[9].datagram, RTM_NEWLINK), 0);
  // 26 letters are cut to 15, which fills a 16-byte name with its terminator.
  EXPECT_STREQ(view().iface_array[0].name, "abcdefghijklmno");
  reset_iface_info();
  // The zero-length MTU attribute comes before IFLA_IFNAME, so the entry exists but its name was
  // never set.
  ASSERT_EQ(apply_dump(cases[6].datagram, RTM_NEWLINK), 0);
  EXPECT_STREQ(view().iface_array[0].name, "") << "the walk ended at the zero-length attribute";
  reset_iface_info();
}

TEST(IfaceDump, AddressesAndLimits) {
  reset_iface_info();
  Bytes links;
  // Links 1 to MAX_IFACES + 2, named "if1" and up, so that the last two have no room in the table.
  for (int i = 1; i <= MAX_IFACES + 2; i++) {
    links = cat({links, message(RTM_NEWLINK, link_body(i, IFF_UP, {attr(IFLA_IFNAME, name("if" + std::to_string(i)))}))});
  }
  ASSERT_EQ(apply_dump(cat({links, kDone}), RTM_NEWLINK), 0);
  EXPECT_EQ(view().num_index, MAX_IFACES);  // the first 128 in dump order
  EXPECT_EQ(get_netdev_index_by_name("if128"), 128);
  EXPECT_EQ(get_netdev_index_by_name("if129"), 0);
  // 70 IPv4 addresses on interface 1: the first 64 kept; a wrong-length one, an unknown interface
  // and another family are skipped.
  Bytes addrs;
  for (uint32_t a = 0; a < 70; a++) {
    addrs = cat({addrs, message(RTM_NEWADDR, addr_body(AF_INET, 1, 24, {attr(IFA_ADDRESS, v4(0x0a000001 + a))}))});
  }
  // Three entries that must add nothing: a 3-byte address on interface 2, an interface index
  // missing from the table, and the AF_PACKET family.
  addrs = cat({addrs, message(RTM_NEWADDR, addr_body(AF_INET, 2, 24, {attr(IFA_ADDRESS, Bytes(3, 1))})),
               message(RTM_NEWADDR, addr_body(AF_INET, 999, 24, {attr(IFA_ADDRESS, v4(1))})),
               message(RTM_NEWADDR, addr_body(AF_PACKET, 2, 24, {attr(IFA_ADDRESS, v4(1))}))});
  Bytes ipv6(16, 0);
  ipv6[0] = 0x20;
  ipv6[1] = 0x01;
  // 2001:: with prefix 64 on interface 2, the one IPv6 address expected.
  addrs = cat({addrs, message(RTM_NEWADDR, addr_body(AF_INET6, 2, 64, {attr(IFA_ADDRESS, ipv6)})), kDone});
  ASSERT_EQ(apply_dump(addrs, RTM_NEWADDR), 0);
  iface_info_system v = view();
  EXPECT_EQ(v.iface_array[0].num_ipv4_addr, MAX_IFACE_ADDRS);
  EXPECT_EQ(v.iface_array[0].ipv4_array[63]->address, htonl(0x0a000001 + 63));
  EXPECT_EQ(v.iface_array[0].ipv4_array[0]->prefix, 24u);
  // Entry 1 is interface 2, since entries follow dump order; its bad IPv4 address was skipped.
  EXPECT_EQ(v.iface_array[1].num_ipv4_addr, 0);
  EXPECT_EQ(v.iface_array[1].num_ipv6_addr, 1);
  // The system-wide count rises only for addresses kept, so the 6 beyond the limit and the skipped
  // ones are not counted.
  EXPECT_EQ(v.num_ipv4_addr, MAX_IFACE_ADDRS);
  // The pool: 512 IPv4 addresses over all interfaces.
  reset_iface_info();
  ASSERT_EQ(apply_dump(cat({links, kDone}), RTM_NEWLINK), 0);
  Bytes many;
  for (uint32_t a = 0; a < 600; a++) {
    // a / 50 puts 50 addresses on each of interfaces 1 to 12; that is below the per-interface
    // limit, so only the pool of 512 stops the 600.
    many = cat({many, message(RTM_NEWADDR, addr_body(AF_INET, static_cast<int>(1 + a / 50), 24,
                                                     {attr(IFA_ADDRESS, v4(0x0b000000 + a))}))});
  }
  ASSERT_EQ(apply_dump(cat({many, kDone}), RTM_NEWADDR), 0);
  EXPECT_EQ(view().num_ipv4_addr, MAX_ADDR_POOL);
  // A smaller table after the full one: nothing of the old entries is found, and a reused entry
  // starts without the addresses it held.
  reset_iface_info();
  ASSERT_EQ(apply_dump(cat({message(RTM_NEWLINK, link_body(1, IFF_UP, {attr(IFLA_IFNAME, name("if1"))})), kDone}),
                       RTM_NEWLINK),
            0);
  EXPECT_EQ(view().num_index, 1);
  EXPECT_EQ(view().iface_array[0].num_ipv4_addr, 0);
  EXPECT_EQ(get_netdev_index_by_name("if1"), 1);
  EXPECT_EQ(get_netdev_index_by_name("if2"), 0);
  // "if128" sat in the last slot of the earlier full table; it must not match now that the table
  // holds one entry.
  EXPECT_EQ(get_netdev_index_by_name("if128"), 0);
  reset_iface_info();
}

TEST(IfaceNetmask, ByPrefix) {
  char text[NETMASK_TEXT_LEN];
  ASSERT_EQ(get_netmask_by_prefix(AF_INET, 24, text), 0);
  EXPECT_STREQ(text, "255.255.255.0");
  ASSERT_EQ(get_netmask_by_prefix(AF_INET6, 64, text), 0);
  EXPECT_STREQ(text, "ffff:ffff:ffff:ffff::");
  ASSERT_EQ(get_netmask_by_prefix(AF_INET, 0, text), 0);
  EXPECT_STREQ(text, "0.0.0.0");
  EXPECT_EQ(get_netmask_by_prefix(AF_INET, 33, text), -1);
  EXPECT_EQ(get_netmask_by_prefix(AF_INET6, 129, text), -1);
}

// The live monitor runs once per process, so one test walks through its cases in order.
std::atomic<int> g_rebuilds{0};
// Steady-clock time of the latest rebuild, read by the test to measure how long after a change it
// came.
std::atomic<int64_t> g_last_rebuild_ns{0};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void counting_callback(void) {
  // The monitor's own callback still runs first, so the table and the flags it sets behave as
  // without the counter.
  iface_callback_fn();
  // The time is stored before the count rises; with these atomics, a waiter that sees the higher
  // count also sees this time.
  g_last_rebuild_ns = now_ns();
  g_rebuilds++;
}

bool wait_for(const std::function<bool()> &pred) {
  // Polls every 10 ms and gives up after 60 s, returning false.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool has_ipv4(const char *dev, const char *text) {
  in_addr a{};
  // inet_pton gives network order, the order the table stores addresses in, as the crafted test
  // checks with htonl.
  inet_pton(AF_INET, text, &a);
  bool found = false;
  // The lock keeps a rebuild from changing the entries during the scan.
  iface_info_lock();
  iface_info_system v;
  get_iface_array(&v);
  for (int i = 0; i < v.num_index; i++) {
    if (strcmp(v.iface_array[i].name, dev) != 0) continue;
    for (int k = 0; k < v.iface_array[i].num_ipv4_addr; k++) found |= v.iface_array[i].ipv4_array[k]->address == a.s_addr;
  }
  iface_info_unlock();
  return found;
}

TEST(IfaceMonitorLive, RebuildsCoalesceAndTheCaptureNotifierOpensByTheRules) {
  VethNamespaces net;
  // Without namespaces and veth pairs the live cases cannot run, so the test is skipped rather
  // than failed.
  if (!net.ok()) GTEST_SKIP() << net.reason();
  const std::string ns = net.ns_a();
  auto ip = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "-n", ns});
    return VethNamespaces::Run(args);
  };
  // Commands given one a line, run by one ip process.
  auto ip_batch = [&](const std::string &commands) {
    // The pid in the name keeps two test processes from writing the same batch file.
    std::string path = "/tmp/qrv_iface_batch_" + std::to_string(getpid());
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) return -1;
    fputs(commands.c_str(), f);
    fclose(f);
    int status = ip({"-batch", path});
    unlink(path.c_str());
    return status;
  };
  sensor_conf.auto_netdevice = 1;
  sensor_conf.enable_pid_lookup = 1;
  register_iface_callback_impl(counting_callback);
  // The monitor is started inside the namespace, so the interfaces it reads are that namespace's.
  VethNamespaces::RunIn(ns, [] { start_iface_monitor_impl(); });
  // At start the table is filled at once and the callback runs.
  ASSERT_TRUE(wait_for([] { return g_rebuilds >= 1; }));
  EXPECT_TRUE(has_ipv4(net.dev_a().c_str(), VethNamespaces::kAddrA));
  EXPECT_TRUE(pcap_device_open(net.dev_a().c_str())) << "an up device with IPv4 is opened";
  EXPECT_FALSE(pcap_device_open("lo")) << "loopback is not";
  EXPECT_EQ(get_proto_export_iface_info_changed(), 1) << "the interface message waits to be sent";
  EXPECT_EQ(get_ws_iface_info_changed(), 1) << "the host information waits to be re-sent";

  // Three addresses from one command, so that no pause of the test's own splits the burst: one
  // rebuild, about a second after the last. The time is taken before the burst, which the changes
  // can only follow.
  ASSERT_TRUE(wait_for([] { return now_ns() - g_last_rebuild_ns > 1500000000; }));
  int before = g_rebuilds;
  std::string burst;
  for (int i = 0; i < 3; i++) burst += "addr add 10.77.1." + std::to_string(i + 1) + "/32 dev " + net.dev_a() + "\n";
  int64_t last_change = now_ns();
  ASSERT_EQ(ip_batch(burst), 0);
  ASSERT_TRUE(wait_for([&] { return g_rebuilds > before; }));
  // last_change is no later than any of the three additions, so a gap under 0.8 s would mean the
  // rebuild did not wait for the changes to stop.
  EXPECT_GE(g_last_rebuild_ns - last_change, 800000000) << "rebuilt before the burst settled";
  EXPECT_TRUE(has_ipv4(net.dev_a().c_str(), "10.77.1.1"));
  EXPECT_TRUE(has_ipv4(net.dev_a().c_str(), "10.77.1.3"));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // 2.5 s more with no second rebuild shows the three additions were handled as one.
  EXPECT_EQ(g_rebuilds, before + 1);

  // A device whose address was set while it was down is opened when it comes up (a link event).
  ASSERT_EQ(ip({"link", "add", "qpre0", "type", "veth", "peer", "name", "qpre1"}), 0);
  ASSERT_EQ(ip({"addr", "add", "10.79.0.1/24", "dev", "qpre0"}), 0);
  // Waiting until the table holds the address makes the next check follow a rebuild that saw the
  // device while it was down.
  ASSERT_TRUE(wait_for([] { return has_ipv4("qpre0", "10.79.0.1"); }));
  EXPECT_FALSE(pcap_device_open("qpre0")) << "a down device is not opened";
  ASSERT_EQ(ip({"link", "set", "qpre0", "up"}), 0);
  EXPECT_TRUE(wait_for([] { return pcap_device_open("qpre0"); }));

  // fe80 only: not opened; once it has a global address it is.
  ASSERT_EQ(ip({"link", "add", "qsix0", "type", "veth", "peer", "name", "qsix1"}), 0);
  VethNamespaces::Run({"ip", "netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv6.conf.qsix0.disable_ipv6=0"});
  // With addr_gen_mode 1 the kernel makes no link-local address of its own, so fe80::1 is the
  // device's only address.
  VethNamespaces::Run({"ip", "netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv6.conf.qsix0.addr_gen_mode=1"});
  ASSERT_EQ(ip({"addr", "add", "fe80::1/64", "dev", "qsix0", "nodad"}), 0);
  ASSERT_EQ(ip({"link", "set", "qsix0", "up"}), 0);
  int at_up = g_rebuilds;
  // The negative check waits for a rebuild after the device came up; checked earlier, it would
  // pass even if that rebuild opened the device.
  ASSERT_TRUE(wait_for([&] { return g_rebuilds > at_up; }));
  EXPECT_FALSE(pcap_device_open("qsix0")) << "an fe80-only device is not opened";
  ASSERT_EQ(ip({"addr", "add", "2001:db8::1/64", "dev", "qsix0", "nodad"}), 0);
  EXPECT_TRUE(wait_for([] { return pcap_device_open("qsix0"); }));

  // A "vnet" device without addresses is opened, and process lookups stop.
  ASSERT_EQ(ip({"link", "add", "vnet7", "type", "veth", "peer", "name", "qvn1"}), 0);
  ASSERT_EQ(ip({"link", "set", "vnet7", "up"}), 0);
  EXPECT_TRUE(wait_for([] { return pcap_device_open("vnet7"); }));
  // The check reads the flag with conf_load, the same way the code below writes it with
  // conf_store.
  EXPECT_EQ(conf_load(sensor_conf.enable_pid_lookup), 0u);

  // Without auto_netdevice only configured devices are opened.
  conf_store(sensor_conf.auto_netdevice, 0u);
  // qcfg0 becomes a configured device; qother0, set up the same way, is the one expected to stay
  // closed.
  ASSERT_EQ(search_and_process_conf("device", "qcfg0", 0), 0);
  for (const char *dev : {"qcfg0", "qother0"}) {
    ASSERT_EQ(ip({"link", "add", dev, "type", "veth", "peer", "name", std::string(dev) + "p"}), 0);
    ASSERT_EQ(ip({"addr", "add", std::string(dev) == "qcfg0" ? "10.80.0.1/24" : "10.81.0.1/24", "dev", dev}), 0);
    ASSERT_EQ(ip({"link", "set", dev, "up"}), 0);
  }
  EXPECT_TRUE(wait_for([] { return pcap_device_open("qcfg0"); }));
  // The closed state of qother0 is checked only once the table holds its address, that is, after a
  // rebuild that saw it.
  ASSERT_TRUE(wait_for([] { return has_ipv4("qother0", "10.81.0.1"); }));
  EXPECT_FALSE(pcap_device_open("qother0"));

  // 130 interfaces: the table keeps 128.
  std::string batch;
  // Each line makes a veth pair, two interfaces, so 128 are added on top of those already present,
  // more than the table holds.
  for (int i = 0; i < 64; i++) batch += "link add qm" + std::to_string(i) + " type veth peer name qn" + std::to_string(i) + "\n";
  ASSERT_EQ(ip_batch(batch), 0);
  EXPECT_TRUE(wait_for([] {
    return view().num_index == MAX_IFACES;
  }));
  // Restores automatic device selection for anything else that runs later in this process.
  conf_store(sensor_conf.auto_netdevice, 1u);
}

}  // namespace
