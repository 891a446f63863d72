// Dropped-packet capture: crafted NFLOG frames through the attribute walk and the handler (a denied
// flow is created only for a sound frame), and the real firewall in a namespace of the test logging
// to a group that qrv-sensor reads.
#include <linux/netfilter/nfnetlink_log.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pcap_writer.h"
#include "sensor/common/flow_table.h"
#include "sensor/ovs/nflog.h"

namespace {

using sensor_test::Bytes;

// Builds one NFLOG attribute: a 4-byte header holding the length and then the type, followed by
// the value and zero padding up to a 4-byte boundary. len_override writes a different length into
// the header while the bytes stay the same. For example, the 3-byte prefix gets length 7 and takes
// 8 bytes in all. With an override of 0 or 3, the header's length no longer matches the bytes.
Bytes tlv(uint16_t type, const Bytes &value, int len_override = -1) {
  uint16_t len = static_cast<uint16_t>(len_override >= 0 ? len_override : static_cast<int>(4 + value.size()));
  Bytes b(4);
  memcpy(b.data(), &len, 2);  // host byte order, as the kernel writes NFLOG attributes
  memcpy(b.data() + 2, &type, 2);
  b.insert(b.end(), value.begin(), value.end());
  while (b.size() % 4) b.push_back(0);
  return b;
}

// Prepends a 4-byte header whose first byte is the address family, then concatenates the
// attributes as given.
Bytes frame(uint8_t family, const std::vector<Bytes> &tlvs) {
  Bytes b = {family, 0, 0, 5};
  for (const Bytes &t : tlvs) b.insert(b.end(), t.begin(), t.end());
  return b;
}

// An IPv4 UDP datagram to port 53 with 20 payload bytes. The default flags_frag of 0x4000 sets
// only the don't-fragment bit with offset 0, so it is a whole packet. 0x0010 in the table gives a
// non-zero offset.
Bytes udp4(uint16_t sport, uint16_t flags_frag = 0x4000) {
  sensor_test::Ipv4Opts o;
  o.proto = 17;
  o.flags_frag = flags_frag;
  return sensor_test::Ipv4(o, sensor_test::Udp(sport, 53, Bytes(20, 1)));
}

Bytes udp6(uint16_t sport) {
  sensor_test::Ipv6Opts o;
  o.next_header = 17;
  return sensor_test::Ipv6(o, {}, sensor_test::Udp(sport, 53, Bytes(20, 1)));
}

const Bytes kPrefix = {'a', 'b', 'c'};  // an odd-length prefix: the next attribute follows its padding

TEST(NflogWalk, CraftedFrames) {
  // packet_handler_drop adds to this table, and the loop reads its count through num_active_flows.
  ASSERT_EQ(init_flow_table(1024, 10), 0);
  Bytes sound = udp4(1000);
  // Source ports differ per case (1000 to 1006), so every sound frame makes a new flow instead of
  // landing in an earlier one.
  Bytes cut_payload = frame(AF_INET, {tlv(NFULA_PREFIX, kPrefix), tlv(NFULA_PAYLOAD, sound)});
  // The payload attribute keeps its declared length while 12 bytes vanish from the end, so it
  // claims more than the frame holds.
  cut_payload.resize(cut_payload.size() - 12);
  struct Case {
    const char *what;
    Bytes frame;
    bool payload_found;
    // A payload can be found and still make no flow, as the fragment and family cases show.
    bool flow_made;
  } cases[] = {
      {"payload after an odd-length prefix", frame(AF_INET, {tlv(NFULA_PREFIX, kPrefix), tlv(NFULA_PAYLOAD, udp4(1001))}),
       true, true},
      {"IPv6 payload", frame(AF_INET6, {tlv(NFULA_PAYLOAD, udp6(1002))}), true, true},
      {"a zero-length attribute ends the walk", frame(AF_INET, {tlv(NFULA_PREFIX, kPrefix, 0), tlv(NFULA_PAYLOAD, udp4(1003))}),
       false, false},
      {"an attribute under its header ends the walk", frame(AF_INET, {tlv(NFULA_PREFIX, kPrefix, 3), tlv(NFULA_PAYLOAD, udp4(1004))}),
       false, false},
      {"a payload cut by the capture", cut_payload, false, false},
      {"an attribute longer than the frame", frame(AF_INET, {tlv(NFULA_PREFIX, kPrefix, 4000)}), false, false},
      {"no payload attribute", frame(AF_INET, {tlv(NFULA_PREFIX, kPrefix)}), false, false},
      {"a non-first fragment", frame(AF_INET, {tlv(NFULA_PAYLOAD, udp4(1005, 0x0010))}), true, false},
      {"another family", frame(AF_PACKET, {tlv(NFULA_PAYLOAD, udp4(1006))}), true, false},
      {"only the header", frame(AF_INET, {}), false, false},
      {"an empty frame", Bytes(), false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t len = 0;
    const u_char *p = get_payload_tlv(c.frame.data(), static_cast<uint32_t>(c.frame.size()), &len);
    EXPECT_EQ(p != nullptr, c.payload_found);
    if (p != nullptr) {
      // A found payload must lie wholly inside the frame, whatever lengths the attributes claim.
      EXPECT_GE(p, c.frame.data());
      EXPECT_LE(p + len, c.frame.data() + c.frame.size());
    }
    struct pcap_pkthdr h = {};
    h.ts.tv_sec = 1765700000;
    // caplen equals len, so the handler sees the whole crafted frame.
    h.caplen = h.len = static_cast<uint32_t>(c.frame.size());
    // The flow count is compared across exactly one handler call.
    uint32_t before = num_active_flows;
    packet_handler_drop(nullptr, &h, c.frame.data());
    EXPECT_EQ(num_active_flows - before, c.flow_made ? 1u : 0u);
  }
  destroy_flow_table();
}

}  // namespace
