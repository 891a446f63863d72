// The capture ring on a veth pair in namespaces of the test: packet type, interface index and
// lengths of received and sent frames, the kernel's snap-length cut, and the retried activation errors.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sensor/common/flow_table.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"
#include "sensor/ovs/capture_device.h"
#include "sensor/ovs/capture_ring.h"
#include "stdout_capture.h"
#include "veth_namespaces.h"

namespace {

using qrv_test::VethNamespaces;

struct Seen {
  uint16_t pkttype;
  int ifindex;
  uint32_t caplen;
  uint32_t len;
  uint16_t dport;
};

struct Collected {
  std::mutex mu;
  std::vector<Seen> frames;
};

// Keeps UDP frames over IPv4 (Ethernet type 0x0800, protocol 17).
void keep_udp(u_char *user, const pcap_pkthdr_ext *h, const u_char *frame) {
  auto *c = reinterpret_cast<Collected *>(user);
  if (h->hdr.caplen < 14 + 20 + 8 || frame[12] != 0x08 || frame[13] != 0x00 || frame[14 + 9] != 17) return;
  uint32_t ihl = (frame[14] & 0x0f) * 4u;
  if (h->hdr.caplen < 14 + ihl + 8) return;
  uint16_t dport = static_cast<uint16_t>((frame[14 + ihl + 2] << 8) | frame[14 + ihl + 3]);
  std::lock_guard<std::mutex> guard(c->mu);
  c->frames.push_back({h->qz.sll_pkttype, h->qz.sll_ifindex, h->hdr.caplen, h->hdr.len, dport});
}

void send_udp(const char *from, const char *to, uint16_t dport, size_t payload) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  inet_pton(AF_INET, from, &src.sin_addr);
  inet_pton(AF_INET, to, &dst.sin_addr);
  dst.sin_port = htons(dport);
  bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src);
  std::vector<char> data(payload, 'x');
  sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&dst), sizeof dst);
  close(fd);
}

class CaptureRingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!net_.ok()) GTEST_SKIP() << net_.reason();
  }
  VethNamespaces net_;
};

TEST_F(CaptureRingTest, FramesCarryDirectionIndexAndTheKernelsCut) {
  capture_ring *ring = nullptr;
  int ifindex = 0;
  int result = CAPTURE_ERROR;
  VethNamespaces::RunIn(net_.ns_a(), [&] {
    char errbuf[CAPTURE_ERRBUF_SIZE];
    ring = capture_ring_create(net_.dev_a().c_str(), errbuf);
    if (ring == nullptr) return;
    result = capture_ring_activate(ring, net_.dev_a().c_str(), 1 << 20, 50);
    ifindex = static_cast<int>(if_nametoindex(net_.dev_a().c_str()));
  });
  ASSERT_NE(ring, nullptr);
  ASSERT_EQ(result, CAPTURE_OK) << ring->errbuf;
  EXPECT_EQ(install_bpf_setlen(ring, 0), -1);
  EXPECT_EQ(install_bpf_setlen(ring, 1501), -1);
  ASSERT_EQ(install_bpf_setlen(ring, 200), 0);
  Collected got;
  std::thread loop([&] { capture_ring_loop(ring, 0, keep_udp, reinterpret_cast<u_char *>(&got)); });
  // Sent from a to b (outgoing on a) and from b to a (received), a small and a large one each way.
  // Rounds go on until each of the four has come: a round's frames may come after the next round
  // has begun, and each frame is checked below, whichever round sent it.
  auto all_came = [&] {
    std::lock_guard<std::mutex> guard(got.mu);
    for (uint16_t port : {7001, 7002, 7003, 7004}) {
      if (std::none_of(got.frames.begin(), got.frames.end(), [&](const Seen &s) { return s.dport == port; })) {
        return false;
      }
    }
    return true;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!all_came() && std::chrono::steady_clock::now() < deadline) {
    VethNamespaces::RunIn(net_.ns_a(), [] {
      send_udp(VethNamespaces::kAddrA, VethNamespaces::kAddrB, 7001, 10);
      send_udp(VethNamespaces::kAddrA, VethNamespaces::kAddrB, 7002, 1000);
    });
    VethNamespaces::RunIn(net_.ns_b(), [] {
      send_udp(VethNamespaces::kAddrB, VethNamespaces::kAddrA, 7003, 10);
      send_udp(VethNamespaces::kAddrB, VethNamespaces::kAddrA, 7004, 1000);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  capture_ring_breakloop(ring);
  loop.join();
  std::lock_guard<std::mutex> guard(got.mu);
  ASSERT_GE(got.frames.size(), 4u);
  struct Want {
    uint16_t dport;
    uint16_t pkttype;
    uint32_t caplen;
    uint32_t len;
  } wants[] = {
      {7001, 5, 14 + 20 + 8 + 10, 14 + 20 + 8 + 10},
      {7002, 5, 200, 14 + 20 + 8 + 1000},
      {7003, 1, 14 + 20 + 8 + 10, 14 + 20 + 8 + 10},
      {7004, 1, 200, 14 + 20 + 8 + 1000},
  };
  for (const Want &w : wants) {
    SCOPED_TRACE(w.dport);
    int matches = 0;
    for (const Seen &s : got.frames) {
      if (s.dport != w.dport) continue;
      matches++;
      EXPECT_EQ(s.pkttype, w.pkttype);
      EXPECT_EQ(s.ifindex, ifindex);
      EXPECT_EQ(s.caplen, w.caplen);
      EXPECT_EQ(s.len, w.len);
    }
    EXPECT_GE(matches, 1);
  }
  capture_ring_update_stats(ring);
  EXPECT_GE(ring->received.load(), 4u);
  EXPECT_EQ(ring->dropped.load(), 0u);
  capture_ring_close(ring);
}

TEST_F(CaptureRingTest, MissingAndDownDevicesAreTheRetriedErrors) {
  int missing = CAPTURE_OK, down = CAPTURE_OK, up = CAPTURE_ERROR;
  std::string up_error;
  VethNamespaces::RunIn(net_.ns_a(), [&] {
    char errbuf[CAPTURE_ERRBUF_SIZE];
    capture_ring *r = capture_ring_create("qrvnosuchdev", errbuf);
    if (r != nullptr) missing = capture_ring_activate(r, "qrvnosuchdev", 1 << 20, 50);
    capture_ring_close(r);
    VethNamespaces::Run({"ip", "link", "add", "qrvdown0", "type", "veth", "peer", "name", "qrvdown1"});
    r = capture_ring_create("qrvdown0", errbuf);
    if (r != nullptr) down = capture_ring_activate(r, "qrvdown0", 1 << 20, 50);
    capture_ring_close(r);
    VethNamespaces::Run({"ip", "link", "set", "qrvdown0", "up"});
    VethNamespaces::Run({"ip", "link", "set", "qrvdown1", "up"});
    r = capture_ring_create("qrvdown0", errbuf);
    if (r != nullptr) up = capture_ring_activate(r, "qrvdown0", 1 << 20, 50);
    if (r != nullptr) up_error = r->errbuf;
    capture_ring_close(r);
  });
  EXPECT_EQ(missing, CAPTURE_NO_SUCH_DEVICE);
  EXPECT_EQ(down, CAPTURE_IFACE_NOT_UP);
  EXPECT_EQ(up, CAPTURE_OK) << up_error;
}

TEST(CaptureRingSize, WholeBlocksAndAtLeastTwo) {
  EXPECT_EQ(capture_ring_size(0), 2 * CAPTURE_BLOCK_SIZE);
  EXPECT_EQ(capture_ring_size(3 * CAPTURE_BLOCK_SIZE - 1), 2 * CAPTURE_BLOCK_SIZE);
  EXPECT_EQ(capture_ring_size(16000000), 61 * CAPTURE_BLOCK_SIZE);
}

// The drops of a CPU-limit wait are part of the kernel's count: the capture's total (which the
// export reports as pkt_drop_count) and the statistics count them once, the CPU-limited count
// being the part of them that came during the waits.
TEST(CaptureDrops, CpuLimitWaitDropsAreCountedOnce) {
  capture_ring ring{};
  ring.fd = -1;  // no socket: the kernel adds nothing while the test reads
  ring.dropped = 100;
  lock_pcap_devices();
  net_devices &slot = device_list[MAX_PCAP_DEVICES - 1];
  char name[] = "qdrops0";
  slot.name = name;
  slot.handle = &ring;
  slot.cpu_limited_drop = 40;
  unlock_pcap_devices();
  uint64_t total = capture_drop_total();
  capture_stats stats{};
  get_pcap_stats_impl(&stats);
  lock_pcap_devices();
  slot.name = nullptr;
  slot.handle = nullptr;
  slot.cpu_limited_drop = 0;
  unlock_pcap_devices();
  EXPECT_EQ(total, 100u);
  EXPECT_EQ(stats.ps_drop, 100u);
  EXPECT_EQ(stats.cpu_limit_drop, 40u);
}

// A tagged frame cut at the snap length is 4 bytes longer once the tag is back: no line. A frame
// really longer than the snap length is said, once per export interval however many come.
TEST(CaptureLengthCheck, TagCountsAndTheLineIsRateLimited) {
  ASSERT_EQ(init_flow_table(1024, 5), 0);
  sensor_conf.snaplen = 160;
  flow_attribute attr{};
  net_devices dev{};
  pcap_handler_args args{&attr, &dev};
  std::vector<u_char> tagged(200, 0), plain(200, 0);
  tagged[12] = 0x81;  // 802.1Q, then IPv4
  tagged[16] = 0x08;
  plain[12] = 0x08;
  pcap_pkthdr_ext tagged_hdr{}, long_hdr{};
  tagged_hdr.hdr.caplen = 164;
  tagged_hdr.hdr.len = 1504;
  long_hdr.hdr.caplen = 161;
  long_hdr.hdr.len = 1500;
  log_limit_next_interval();
  std::string said;
  {
    sensor_test::StdoutCapture out;
    for (int i = 0; i < 3; i++) packet_handler_live(reinterpret_cast<u_char *>(&args), &tagged_hdr, tagged.data());
    for (int i = 0; i < 3; i++) packet_handler_live(reinterpret_cast<u_char *>(&args), &long_hdr, plain.data());
    said = out.Finish();
  }
  destroy_flow_table();
  size_t first = said.find("We captured more bytes (161) than the configured or default snaplen (160) !");
  EXPECT_NE(first, std::string::npos) << said;
  EXPECT_EQ(said.find("We captured more bytes", first + 1), std::string::npos) << said;
  EXPECT_EQ(said.find("(164)"), std::string::npos) << said;
}

}  // namespace
