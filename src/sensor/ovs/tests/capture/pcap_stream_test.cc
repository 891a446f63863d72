// Packet streams on a veth pair in namespaces of the test, sent to a UDP collector on the namespace's
// loopback: the interface of each packet (device and "any"), the rate limit and its count, the slot
// rules, stop, and the checks on requests.
#include "flow_info.pb.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "export_peers.h"
#include "sensor/common/collector.h"
#include "sensor/common/sensor_config.h"
#include "sensor/ovs/pcap_stream.h"
#include "sensor/ovs/task_group.h"
#include "veth_namespaces.h"

namespace {

using qrv_test::VethNamespaces;

// Decodes each datagram and checks the host and sensor ids set in SetUpTestSuite, plus the
// presence of a pcap message. A failed check is recorded but the message is still kept, so callers
// count datagrams rather than good parses.
std::vector<SensorProto::FlowInfoFromSensor> parse(const std::vector<std::string> &datagrams) {
  std::vector<SensorProto::FlowInfoFromSensor> out;
  for (const std::string &d : datagrams) {
    SensorProto::FlowInfoFromSensor m;
    EXPECT_TRUE(m.ParseFromString(d));
    EXPECT_EQ(m.host_name(), "stream-host");
    EXPECT_EQ(m.sensor_id(), "stream-sensor");
    EXPECT_TRUE(m.has_pcap_msg());
    out.push_back(m);
  }
  return out;
}

class PcapStreamTest : public ::testing::Test {
 protected:
  // Runs once for the suite. If the namespaces could not be made it returns at once, and SetUp
  // then skips every test. The host name and sensor id are stored before build_hostname_id.
  static void SetUpTestSuite() {
    net_ = new VethNamespaces();
    if (!net_->ok()) return;
    init_sensor_config();
    sensor_conf.hostname = sensor_conf_strdup("stream-host");
    sensor_conf.sensor_id = sensor_conf_strdup("stream-sensor");
    sensor_conf.drop_special_flows = 0;
    build_hostname_id();
    VethNamespaces::RunIn(net_->ns_a(), [] {
      collector_ = new export_test::UdpListener("127.0.0.2");
      conf_collector_url(("udp://127.0.0.2:" + collector_->port_text()).c_str(), COLLECTOR_TARGET_FLOW);
      ifindex_ = if_nametoindex(net_->dev_a().c_str());
      sink_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    });
    // The sender is bound to kAddrA on port 45000, so every test packet leaves from the same
    // address and port.
    VethNamespaces::RunIn(net_->ns_a(), [] {
      sender_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      inet_pton(AF_INET, VethNamespaces::kAddrA, &sa.sin_addr);
      sa.sin_port = htons(45000);
      bind(sender_, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    });
  }
  static void TearDownTestSuite() {
    // The streams' tasks have ended: they are joined before the process ends.
    EXPECT_EQ(stop_tasks(60000), 0);
    delete collector_;
    delete net_;
    close(sender_);
    close(sink_);
  }
  void SetUp() override {
    if (!net_->ok()) GTEST_SKIP() << net_->reason();
  }

  // Opens a stream as the namespace's own (the capture handle is made there).
  static int Open(const std::string &dev, const std::string &filter, uint32_t rate, uint32_t snaplen = 0) {
    // Positional fields: snaplen is second, buffer size third (0 here) and the rate fourth.
    filter_args args = {100, snaplen, 0, rate, 0};
    int r = -1;
    VethNamespaces::RunIn(net_->ns_a(), [&] { r = open_pcap_device_with_filter(dev.c_str(), filter.c_str(), &args); });
    return r;
  }
  // Sends count datagrams of payload bytes each to kAddrB. sendto results are ignored, so a lost
  // packet shows only as a missing message at the collector.
  static void Send(uint16_t port, size_t payload, int count) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, VethNamespaces::kAddrB, &sa.sin_addr);
    sa.sin_port = htons(port);
    std::string data(payload, 'd');
    for (int i = 0; i < count; i++) sendto(sender_, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  }
  // Stopping is asynchronous: after the request it polls pcap_stream_running for up to a minute
  // and returns whether the stream ended.
  static bool StopAndWait(const std::string &dev, const std::string &filter) {
    stop_pcap_stream(dev.c_str(), filter.c_str());
    return export_test::wait_until([&] { return !pcap_stream_running(dev.c_str(), filter.c_str()); }, 60000);
  }
  // Datagrams until `want` arrived or a minute passed.
  static std::vector<std::string> Receive(size_t want) {
    std::vector<std::string> got;
    export_test::wait_until(
        [&] {
          for (auto &d : collector_->receive(100)) got.push_back(d);
          return got.size() >= want;
        },
        60000);
    return got;
  }

  static VethNamespaces *net_;
  static export_test::UdpListener *collector_;
  static unsigned ifindex_;
  static int sender_;
  static int sink_;
};

VethNamespaces *PcapStreamTest::net_;
export_test::UdpListener *PcapStreamTest::collector_;
unsigned PcapStreamTest::ifindex_;
int PcapStreamTest::sender_ = -1;
int PcapStreamTest::sink_ = -1;

// Each of the three packets matches both filters, one stream on the device and one on "any", so
// six messages are expected.
TEST_F(PcapStreamTest, PortFiftyThreePacketsArriveWithTheirInterface) {
  const std::string on_dev = "udp port 53 and src host 10.77.0.1";
  const std::string on_any = "udp port 53 and dst host 10.77.0.2";
  ASSERT_EQ(Open(net_->dev_a(), on_dev, 1000), 0);
  ASSERT_EQ(Open("any", on_any, 1000), 0);
  // Drains whatever datagrams are left before this test's traffic.
  collector_->receive(100);
  Send(53, 30, 3);
  auto msgs = parse(Receive(6));
  ASSERT_EQ(msgs.size(), 6u);
  int from_dev = 0, from_any = 0, with_filter = 0;
  for (const auto &m : msgs) {
    const auto &p = m.pcap_msg();
    // Even the "any" stream reports dev_a's index, the interface the packet crossed.
    EXPECT_EQ(p.interface_id(), ifindex_);
    if (p.has_filter()) with_filter++;
    // The device stream carries Ethernet frames: 14 + 20 + 8 + 30 = 72 bytes.
    if (p.type() == SensorProto::PcapMessage::ETHERNET) {
      from_dev++;
      EXPECT_EQ(p.capture_length(), 14u + 20 + 8 + 30);
      EXPECT_EQ(p.packet().size(), 14u + 20 + 8 + 30);
    } else {
      from_any++;
      EXPECT_EQ(p.type(), SensorProto::PcapMessage::IP);
      // The "any" stream carries bare IP packets: 20 + 8 + 30 = 58 bytes.
      EXPECT_EQ(p.capture_length(), 20u + 8 + 30);
      EXPECT_EQ(p.wire_length(), 20u + 8 + 30);
      ASSERT_FALSE(p.packet().empty());
      // 0x45 is the first byte of an IPv4 header with no options.
      EXPECT_EQ(static_cast<uint8_t>(p.packet()[0]), 0x45);
    }
    EXPECT_GE(p.timestamp_us(), p.start_time_us());
  }
  EXPECT_EQ(from_dev, 3);
  EXPECT_EQ(from_any, 3);
  EXPECT_EQ(with_filter, 2) << "only each stream's first message names its filter";
  EXPECT_TRUE(StopAndWait(net_->dev_a(), on_dev));
  EXPECT_TRUE(StopAndWait("any", on_any));
}

// A burst of 300 packets against a rate of 100 may pass at most 99 in any one second.
TEST_F(PcapStreamTest, RateOneHundredPassesNinetyNineAndCountsTheRest) {
  const std::string filter = "udp port 5300";
  ASSERT_EQ(Open(net_->dev_a(), filter, 100), 0);
  collector_->receive(100);
  Send(5300, 10, 300);
  std::vector<std::string> got = Receive(99);
  // A packet in a later second passes and carries the count of those dropped so far. Its length
  // tells it from the burst's, whose late messages come before it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Send(5300, 11, 1);
  auto is_last = [](const std::string &d) {
    SensorProto::FlowInfoFromSensor m;
    return m.ParseFromString(d) && m.pcap_msg().capture_length() == 14u + 20 + 8 + 11;
  };
  ASSERT_TRUE(export_test::wait_until(
      [&] {
        for (auto &d : collector_->receive(100)) got.push_back(d);
        return !got.empty() && is_last(got.back());
      },
      60000));
  auto msgs = parse(got);
  std::map<uint64_t, int> per_second;
  // The last message, the late packet, is left out; the burst's messages are grouped by the whole
  // second of their timestamp.
  for (size_t i = 0; i + 1 < msgs.size(); i++) per_second[msgs[i].pcap_msg().timestamp_us() / 1000000]++;
  int busiest = 0;
  for (const auto &[second, n] : per_second) {
    EXPECT_LE(n, 99);
    busiest = std::max(busiest, n);
  }
  EXPECT_EQ(busiest, 99);
  const auto &last = msgs.back().pcap_msg();
  ASSERT_TRUE(last.has_ratelimited_count());
  // Every burst packet that did not come through must be counted. For example, if 99 passed, the
  // count is 300 - 99 = 201.
  EXPECT_EQ(last.ratelimited_count(), 300u - (msgs.size() - 1));
  EXPECT_TRUE(StopAndWait(net_->dev_a(), filter));
}

// All MAX_PCAP_STREAMS slots are filled with distinct filters. The same device and filter pair is
// then refused as a duplicate, and one more distinct filter is refused for want of a slot.
TEST_F(PcapStreamTest, DuplicateAndSixthStreamsAreRefused) {
  std::vector<std::string> filters;
  for (int i = 0; i < MAX_PCAP_STREAMS; i++) {
    filters.push_back("udp port " + std::to_string(6001 + i));
    ASSERT_EQ(Open(net_->dev_a(), filters.back(), 100), 0) << filters.back();
  }
  EXPECT_EQ(Open(net_->dev_a(), filters[0], 100), -1) << "a duplicate";
  EXPECT_EQ(Open(net_->dev_a(), "udp port 6100", 100), -1) << "a sixth";
  for (const std::string &f : filters) EXPECT_TRUE(StopAndWait(net_->dev_a(), f));
  // Stopped streams free their slots.
  ASSERT_EQ(Open(net_->dev_a(), filters[0], 100), 0);
  EXPECT_TRUE(StopAndWait(net_->dev_a(), filters[0]));
}

// Each case breaks one bound. The request must fail with -1, and nothing may be registered under
// that device and filter, so the input is never shortened to fit and started.
TEST_F(PcapStreamTest, BadRequestsAreRefusedNotCut) {
  struct Case {
    const char *what;
    std::string dev;
    std::string filter;
    uint32_t snaplen;
    uint64_t buf_size;
  } cases[] = {
      {"a device name of 16 characters", "abcdefghijklmnop", "udp", 0, 0},
      {"a filter of 256 characters", "any", "udp" + std::string(253, ' '), 0, 0},
      {"a snapshot length above 1500", "any", "udp", 1501, 0},
      {"a buffer above the bound", "any", "udp", 0, uint64_t{1} << 40},
      {"a filter that does not compile", "any", "udp port nonsense(", 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    filter_args args = {100, c.snaplen, c.buf_size, 10, 0};
    int r = 0;
    VethNamespaces::RunIn(net_->ns_a(), [&] { r = open_pcap_device_with_filter(c.dev.c_str(), c.filter.c_str(), &args); });
    EXPECT_EQ(r, -1);
    EXPECT_FALSE(pcap_stream_running(c.dev.c_str(), c.filter.c_str()));
  }
  filter_args args = {100, 0, 0, 10, 0};
  // A null filter is refused even outside the namespace.
  EXPECT_EQ(open_pcap_device_with_filter("any", nullptr, &args), -1);
}

}  // namespace
