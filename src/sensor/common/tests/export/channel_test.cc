// Channels, the collector list and the dropped-flows table against real peers on loopback.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "sensor/common/collector.h"
#include "sensor/common/dropped_flows.h"
#include "export_peers.h"
#include "stdout_capture.h"
#include "temp_dir.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/transport.h"

using export_test::UdpListener;

namespace {

// Each test gets a fresh temporary directory as its working directory, because file channels
// create their files relative to it. With the sensor id set to "sensor-42", a file channel with
// host "SENSOR_ID" and port "flows" writes sensor-42_flows.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    ASSERT_FALSE(dir_.empty());
    // getcwd returns its buffer on success, so comparing with old_cwd_ checks that the saved
    // directory was read before the chdir away from it.
    ASSERT_EQ(getcwd(old_cwd_, sizeof(old_cwd_)), old_cwd_);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    // The id is a static array so the pointer in sensor_conf stays valid after SetUp returns and
    // across every test.
    static char sensor_id[] = "sensor-42";
    sensor_conf.sensor_id = sensor_id;
    sensor_conf.drop_special_flows = 1;
    // The table is initialised and then cleared, so endpoints that an earlier test's UDP
    // collectors put in it cannot make a later find succeed.
    ASSERT_EQ(dropped_flows_ht_init(), 0);
    dropped_flows_ht_clear();
  }
  // The collector count and packet channel are read and zeroed under the collector lock, and the
  // channels are closed only after it. Once the count is zero, get_collector_channel hands out
  // none of them while they are being closed.
  void TearDown() override {
    lock_collector_conf();
    uint32_t n = sensor_conf.num_of_collectors;
    channel *pcap = sensor_conf.pcap_channel;
    sensor_conf.num_of_collectors = 0;
    sensor_conf.pcap_channel = nullptr;
    unlock_collector_conf();
    for (uint32_t i = 0; i < n; i++) {
      close_transport(sensor_conf.collector_channels[i]);
      sensor_conf.collector_channels[i] = nullptr;
    }
    close_transport(pcap);
    // Going back to the saved directory means the next test does not start inside a directory that
    // TempDir is about to remove.
    ASSERT_EQ(chdir(old_cwd_), 0);
  }
  qrv_test::TempDir tmp_;
  std::string dir_;
  char old_cwd_[4096];
};

// Transport names are matched without regard to case. Unknown names and "" give no channel, and
// the type of a null channel reads as TRANSPORT_TYPE_NONE.
TEST_F(ChannelTest, OpenTransportByNameIgnoresCaseAndRefusesUnknownNames) {
  struct {
    const char *name;
    int type;
  } cases[] = {{"udp", TRANSPORT_TYPE_DGRAM}, {"UDP", TRANSPORT_TYPE_DGRAM}, {"ssl", TRANSPORT_TYPE_STREAM},
               {"File", TRANSPORT_TYPE_STREAM}, {"tcp", TRANSPORT_TYPE_NONE}, {"", TRANSPORT_TYPE_NONE}};
  for (const auto &c : cases) {
    channel *ch = open_transport(c.name);
    EXPECT_EQ(get_transport_type(ch), c.type) << c.name;
    // Only a channel that was opened is checked for the INIT state and closed.
    if (ch != nullptr) {
      EXPECT_EQ(ch->state, TRANSPORT_STATE_INIT);
      EXPECT_EQ(close_transport(ch), 0);
    }
  }
  // An enum value with no transport behind it gives no channel either.
  EXPECT_EQ(open_transport_by_enum(3), nullptr);
}

TEST_F(ChannelTest, UdpSendIsOneBareDatagramAndCounted) {
  UdpListener peer;
  channel *ch = open_transport("udp");
  ASSERT_EQ(transport_connect(ch, "127.0.0.2", peer.port_text().c_str(), 100000), 1);
  EXPECT_EQ(ch->state, TRANSPORT_STATE_CONNECTED);
  export_stats_snapshot before{};
  get_export_stats(&before);
  std::string msg(1000, 'x');
  EXPECT_EQ(transport_send(ch, msg.data(), msg.size(), 10000), 1000);
  auto got = peer.receive();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], msg);
  export_stats_snapshot after{};
  get_export_stats(&after);
  // One send counts as exactly one exported packet of the payload's 1000 bytes; UDP adds no
  // framing.
  EXPECT_EQ(after.total_export_pkts - before.total_export_pkts, 1u);
  EXPECT_EQ(after.total_export_bytes - before.total_export_bytes, 1000u);
  // Nothing waiting to be read is not a broken channel.
  char buf[128];
  EXPECT_EQ(transport_recv(ch, buf, sizeof(buf), 1), 0);
  EXPECT_EQ(ch->state, TRANSPORT_STATE_CONNECTED);
  EXPECT_EQ(close_transport(ch), 0);
}

TEST_F(ChannelTest, LoopbackHostNeverOpensASocket) {
  channel *ch = open_transport("udp");
  ASSERT_EQ(transport_connect(ch, "127.0.0.1", "5555", 0), 1);
  EXPECT_EQ(ch->is_loopback, 1);
  EXPECT_EQ(ch->pdata, nullptr);
  EXPECT_EQ(transport_send(ch, "abc", 3, 10000), 3);
  char buf[8];
  EXPECT_EQ(transport_recv(ch, buf, sizeof(buf), 1), 0);
  EXPECT_EQ(close_transport(ch), 0);
}

TEST_F(ChannelTest, FailedSendFallsToInitAndReconnectsAtMostEveryThreeSeconds) {
  UdpListener peer;
  channel *ch = open_transport("udp");
  ASSERT_EQ(transport_connect(ch, "127.0.0.2", peer.port_text().c_str(), 100000), 1);
  uint32_t reconnects = transport_stats.total_reconnects;
  // Larger than any datagram: the send fails.
  std::string huge(70000, 'x');
  EXPECT_EQ(transport_send(ch, huge.data(), huge.size(), 10000), -1);
  EXPECT_EQ(ch->state, TRANSPORT_STATE_INIT);
  // Within 3 s of the connect: no reconnect, the send is refused.
  EXPECT_EQ(transport_send(ch, "a", 1, 10000), -1);
  EXPECT_EQ(ch->state, TRANSPORT_STATE_INIT);
  // The reconnect counter has risen by two over the two refused sends, even though the state
  // stayed INIT.
  EXPECT_EQ(transport_stats.total_reconnects - reconnects, 2u);
  // Once the period has passed, the next attempt reconnects.
  ch->last_connect_time -= 3;
  // This send reconnects but still reports failure. Only the following send reaches the peer, so
  // the peer receives just "b".
  EXPECT_EQ(transport_send(ch, "a", 1, 10000), -1);
  EXPECT_EQ(ch->state, TRANSPORT_STATE_CONNECTED);
  EXPECT_EQ(transport_send(ch, "b", 1, 10000), 1);
  auto got = peer.receive();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "b");
  EXPECT_EQ(close_transport(ch), 0);
}

// The 4-byte length of the collector framing in front of each text.
std::string framed(std::initializer_list<std::string> bodies) {
  // The length is copied from the uint32_t's own bytes, so it is in host byte order. For example,
  // "hello" becomes the 4 length bytes for 5 followed by 5 bytes, 9 in all, which is what the
  // sends below return.
  std::string out;
  for (const std::string &b : bodies) {
    uint32_t n = static_cast<uint32_t>(b.size());
    out.append(reinterpret_cast<const char *>(&n), 4);
    out += b;
  }
  return out;
}

// Each send appends one whole frame. A receive on a file channel reads nothing, and the file ends
// up with permission bits 0640.
TEST_F(ChannelTest, FileChannelWritesSensorIdFileInWorkingDirectory) {
  channel *ch = open_transport("file");
  ASSERT_EQ(transport_connect(ch, "SENSOR_ID", "flows", 0), 1);
  std::string first = framed({"hello"}), second = framed({"world"});
  EXPECT_EQ(transport_send(ch, first.data(), first.size(), 10000), 9);
  EXPECT_EQ(transport_send(ch, second.data(), second.size(), 10000), 9);
  char buf[8];
  EXPECT_EQ(transport_recv(ch, buf, sizeof(buf), 1), 0);
  EXPECT_EQ(close_transport(ch), 0);
  EXPECT_EQ(export_test::read_file("sensor-42_flows"), framed({"hello", "world"}));
  struct stat st{};
  ASSERT_EQ(stat("sensor-42_flows", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A new run of the sensor (a restart, for whatever cause) appends to what the last one wrote; a
// frame it left unfinished is cut, so the file stays a sequence of whole frames.
TEST_F(ChannelTest, FileChannelAppendsAfterTheLastWholeFrameOfAnEarlierRun) {
  // In "a cut frame", framed("three") is 9 bytes, and substr(0, 6) keeps its length plus 2 body
  // bytes; the channel cuts back to the end of "two". In "a length past the end", the declared
  // length cannot be met by the 1 byte after it, so no whole frame is kept and the file is
  // emptied.
  struct {
    const char *what;
    std::string before;
    std::string kept;
  } cases[] = {
      {"whole frames", framed({"one", "two"}), framed({"one", "two"})},
      {"a cut frame", framed({"one", "two"}) + framed({"three"}).substr(0, 6), framed({"one", "two"})},
      {"a cut length", framed({"one"}) + std::string("\x05\x00", 2), framed({"one"})},
      {"a length past the end", std::string("\xff\xff\xff\x7f", 4) + "x", ""},
      {"an empty file", "", ""},
  };
  for (const auto &c : cases) {
    {
      // Opening with "w" replaces whatever the previous case left, so each case starts from
      // exactly c.before.
      FILE *f = fopen("sensor-42_flows", "w");
      fwrite(c.before.data(), 1, c.before.size(), f);
      fclose(f);
    }
    channel *ch = open_transport("file");
    ASSERT_EQ(transport_connect(ch, "SENSOR_ID", "flows", 0), 1) << c.what;
    std::string next = framed({"next"});
    EXPECT_EQ(transport_send(ch, next.data(), next.size(), 10000), static_cast<long>(next.size())) << c.what;
    EXPECT_EQ(close_transport(ch), 0);
    EXPECT_EQ(export_test::read_file("sensor-42_flows"), c.kept + next) << c.what;
  }
}

// The file is the reader's to bound: frames written after it was truncated start at its new end,
// and a renamed file goes on taking the frames until the channel is opened again.
TEST_F(ChannelTest, FileChannelWritesAtTheEndOfAFileTruncatedOrRenamedMeanwhile) {
  // After a truncation to 0, the second frame lands at the new end, offset 0, so the file holds
  // only "two". After a rename, the channel keeps writing to the file it already has open, so
  // "old" gets both frames and no new sensor-42_flows appears.
  const std::string one = framed({"one"}), two = framed({"two"});
  struct {
    const char *what;
    std::function<void()> meanwhile;
    const char *read;
    std::string expect;
  } cases[] = {
      {"truncated", [] { ASSERT_EQ(truncate("sensor-42_flows", 0), 0); }, "sensor-42_flows", two},
      {"renamed", [] { ASSERT_EQ(rename("sensor-42_flows", "old"), 0); }, "old", one + two},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Both names are removed so that each case starts without files from the previous one.
    unlink("sensor-42_flows");
    unlink("old");
    channel *ch = open_transport("file");
    ASSERT_EQ(transport_connect(ch, "SENSOR_ID", "flows", 0), 1);
    EXPECT_EQ(transport_send(ch, one.data(), one.size(), 10000), static_cast<long>(one.size()));
    c.meanwhile();
    EXPECT_EQ(transport_send(ch, two.data(), two.size(), 10000), static_cast<long>(two.size()));
    EXPECT_EQ(close_transport(ch), 0);
    EXPECT_EQ(export_test::read_file(c.read), c.expect);
  }
}

// The prefix may name a directory below the working directory (conf/ is the one the sandbox user
// may write in its changed root), where "SENSOR_ID" as the last part stands for the id. Nothing
// leads above the working directory or through a link (in any part of the path), and every refusal
// says why.
TEST_F(ChannelTest, FileChannelNameStaysBelowWorkingDirectory) {
  // Directories must already exist for a file channel to be opened in them. The opens show a
  // doubled slash collapsed, and "SENSOR_ID" replaced with the id when it is the last part of the
  // host.
  ASSERT_EQ(mkdir("conf", 0755), 0);
  ASSERT_EQ(mkdir("conf/inner", 0755), 0);
  struct {
    const char *host;
    const char *file;
  } opens[] = {{"conf/x", "conf/x_flows"},
               {"conf/SENSOR_ID", "conf/sensor-42_flows"},
               {"conf//y", "conf/y_flows"},
               {"conf/inner/x", "conf/inner/x_flows"}};
  for (const auto &c : opens) {
    channel *ch = open_transport("file");
    EXPECT_EQ(transport_connect(ch, c.host, "flows", 0), 1) << c.host;
    std::string one = framed({"1"});
    EXPECT_EQ(transport_send(ch, one.data(), one.size(), 10000), 5) << c.host;
    EXPECT_EQ(close_transport(ch), 0);
    EXPECT_EQ(export_test::read_file(c.file), one) << c.host;
  }

  // A dangling link at link_flows: connecting with host "link" must be refused with ELOOP's
  // message rather than follow the link and create "target".
  ASSERT_EQ(symlink("target", "link_flows"), 0);
  // Linked directories: one elsewhere, one inside the tree, and one back up to the working directory.
  qrv_test::TempDir outside;
  ASSERT_EQ(symlink(outside.path().c_str(), "away"), 0);
  ASSERT_EQ(symlink("conf", "alias"), 0);
  // conf/up leads back to the working directory itself, inside the tree, yet a path through it is
  // still refused like any other link.
  ASSERT_EQ(symlink("..", "conf/up"), 0);
  struct {
    const char *host;
    const char *port;
    const char *reason;
  } refusals[] = {{"../escape", "flows", "the name must stay below the working directory"},
                  {"conf/../../escape", "flows", "the name must stay below the working directory"},
                  {"/tmp/abs", "flows", "the name must stay below the working directory"},
                  {"x", "a/b", "the name must stay below the working directory"},
                  {"..", "x", "the name must stay below the working directory"},
                  {"link", "flows", strerror(ELOOP)},
                  {"away/x", "flows", strerror(ELOOP)},
                  {"alias/x", "flows", strerror(ELOOP)},
                  {"conf/up/x", "flows", strerror(ELOOP)},
                  {"conf/x_flows/x", "flows", strerror(ENOTDIR)},
                  {"nodir/x", "flows", strerror(ENOENT)}};
  for (const auto &c : refusals) {
    channel *ch = open_transport("file");
    std::string said;
    {
      // Refusals are printed on stdout as "can not open <host>_<port>: <reason>", which is the
      // text searched for below.
      sensor_test::StdoutCapture out;
      EXPECT_EQ(transport_connect(ch, c.host, c.port, 0), -1) << c.host << "_" << c.port;
      said = out.Finish();
    }
    EXPECT_NE(said.find(std::string("can not open ") + c.host + "_" + c.port + ": " + c.reason), std::string::npos)
        << said;
    EXPECT_EQ(ch->state, TRANSPORT_STATE_INIT);
    // A file channel that failed stays down.
    EXPECT_EQ(transport_send(ch, "x", 1, 10000), -1);
    EXPECT_EQ(close_transport(ch), 0);
  }
  // None of the refused names created a file: nothing above the working directory, at a link's
  // target, or in the linked outside directory.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir_).parent_path() / "escape_flows"));
  EXPECT_FALSE(std::filesystem::exists("target"));
  EXPECT_FALSE(std::filesystem::exists(outside.File("x_flows")));
  // conf/x_flows still holds only its single frame, so the refusal through it as a directory wrote
  // nothing into it.
  EXPECT_EQ(export_test::read_file("conf/x_flows"), framed({"1"}));
  // The "x" with port "a/b" refusal, which has a slash in the port, created no x_flows either.
  EXPECT_FALSE(std::filesystem::exists("x_flows"));
}

// A channel borrowed with get_collector_channel is not closed by close_transport. It reports
// nonzero, moves to CLOSING and refuses sends, so the peer gets nothing within 100.
TEST_F(ChannelTest, CloseOfBorrowedChannelLeavesItClosing) {
  UdpListener peer;
  std::string url = "udp://127.0.0.2:" + peer.port_text();
  ASSERT_EQ(conf_collector_url(url.c_str(), COLLECTOR_TARGET_FLOW), 1);
  channel *ch = get_collector_channel(0, COLLECTOR_TARGET_FLOW);
  ASSERT_NE(ch, nullptr);
  EXPECT_NE(close_transport(ch), 0);
  EXPECT_EQ(ch->state, TRANSPORT_STATE_CLOSING);
  EXPECT_EQ(transport_send(ch, "x", 1, 10000), -1);
  EXPECT_TRUE(peer.receive(100).empty());
  release_collector_channel(ch);
  // With the list emptied, TearDown finds no collector to close, and this test's own last close is
  // the only one that succeeds.
  lock_collector_conf();
  sensor_conf.num_of_collectors = 0;
  unlock_collector_conf();
  EXPECT_EQ(close_transport(ch), 0);
}

TEST_F(ChannelTest, TransportUrlOfTlsChannel) {
  channel *ch = open_transport("ssl");
  lock_transport_cs(ch);
  strcpy(ch->host, "collector.example");
  strcpy(ch->port, "443");
  unlock_transport_cs(ch);
  char url[300];
  EXPECT_EQ(get_transport_url(ch, url, sizeof(url)), 0);
  EXPECT_STREQ(url, "ssl://collector.example:443");
  EXPECT_EQ(get_transport_url(ch, url, 8), 0);
  EXPECT_STREQ(url, "ssl://c");
  EXPECT_EQ(get_transport_url(nullptr, url, sizeof(url)), -1);
  EXPECT_EQ(close_transport(ch), 0);
}

TEST_F(ChannelTest, CollectorUrlsBecomeChannelsAndEndpoints) {
  UdpListener peer;
  std::string udp_url = "udp://127.0.0.2:" + peer.port_text();
  ASSERT_EQ(conf_collector_url(udp_url.c_str(), COLLECTOR_TARGET_FLOW), 1);
  ASSERT_EQ(conf_collector_url("file://SENSOR_ID:flows", COLLECTOR_TARGET_FLOW), 1);
  EXPECT_EQ(sensor_conf.num_of_collectors, 2u);
  // Indexes from 0 below the collector count are connected. Index 2 is beyond the two collectors,
  // so it is neither connected nor given a channel.
  EXPECT_TRUE(is_collector_connected(0));
  EXPECT_TRUE(is_collector_connected(1));
  EXPECT_FALSE(is_collector_connected(2));
  // The UDP endpoint is in the dropped-flows table, keyed by address and host-order port.
  sock_ipv4_key key{};
  inet_pton(AF_INET, "127.0.0.2", &key.ipaddr);
  key.port = static_cast<uint32_t>(peer.port());
  EXPECT_EQ(dropped_flows_ht_find(&key), 0);
  key.port++;
  EXPECT_EQ(dropped_flows_ht_find(&key), -1);
  char url[300];
  // Each get borrows the channel until the matching release.
  channel *ch = get_collector_channel(1, COLLECTOR_TARGET_FLOW);
  ASSERT_EQ(get_transport_url(ch, url, sizeof(url)), 0);
  release_collector_channel(ch);
  EXPECT_STREQ(url, "file://SENSOR_ID:flows");
  EXPECT_EQ(get_collector_channel(2, COLLECTOR_TARGET_FLOW), nullptr);
  // No packet-capture collector was configured, so that target has no channel at index 0.
  EXPECT_EQ(get_collector_channel(0, COLLECTOR_TARGET_PCAP), nullptr);
}

TEST_F(ChannelTest, BadCollectorUrlsAreRefused) {
  // Each URL has one flaw: a missing "://", no port, an empty host, an empty port, a port above
  // 65535, an unaccepted scheme, an empty scheme, a long scheme, or a space in the host.
  const char *urls[] = {"udp//127.0.0.2:5555", "udp://127.0.0.2", "udp://:5555", "udp://127.0.0.2:",
                        "udp://127.0.0.2:123456", "tcp://127.0.0.2:5555", "://127.0.0.2:5555",
                        "averyveryverylongscheme://127.0.0.2:5555", "udp://no host:5555"};
  for (const char *url : urls) {
    EXPECT_EQ(conf_collector_url(url, COLLECTOR_TARGET_FLOW), -1) << url;
  }
  // A refused URL takes no slot.
  EXPECT_EQ(sensor_conf.num_of_collectors, 0u);
}

TEST_F(ChannelTest, SixtyFifthCollectorIsRefused) {
  // The same URL can be added again and again; each time takes a new slot, up to MAX_COLLECTORS.
  for (int i = 0; i < MAX_COLLECTORS; i++) {
    ASSERT_EQ(conf_collector_url("udp://127.0.0.1:5555", COLLECTOR_TARGET_FLOW), 1);
  }
  EXPECT_EQ(conf_collector_url("udp://127.0.0.1:5555", COLLECTOR_TARGET_FLOW), -1);
  EXPECT_EQ(sensor_conf.num_of_collectors, static_cast<uint32_t>(MAX_COLLECTORS));
}

TEST_F(ChannelTest, CollectorAddrKeyAddsUdpCollector) {
  UdpListener peer;
  std::string addr = "127.0.0.2:" + peer.port_text();
  // The address form is host:port without a scheme and makes a UDP collector.
  ASSERT_EQ(conf_collector_addr(addr.c_str()), 1);
  channel *ch = get_collector_channel(0, COLLECTOR_TARGET_FLOW);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(get_transport_type(ch), TRANSPORT_TYPE_DGRAM);
  EXPECT_EQ(transport_send(ch, "ping", 4, 10000), 4);
  release_collector_channel(ch);
  EXPECT_EQ(peer.receive().size(), 1u);
}

TEST_F(ChannelTest, PacketChannelIsReplacedAndOldOneClosed) {
  UdpListener first, second;
  std::string u1 = "udp://127.0.0.2:" + first.port_text();
  std::string u2 = "udp://127.0.0.2:" + second.port_text();
  // The packet target holds a single channel. The second URL replaces the first, so the first
  // listener hears nothing within 100 and the second gets the one send.
  ASSERT_EQ(conf_collector_url(u1.c_str(), COLLECTOR_TARGET_PCAP), 1);
  ASSERT_EQ(conf_collector_url(u2.c_str(), COLLECTOR_TARGET_PCAP), 1);
  channel *ch = get_collector_channel(0, COLLECTOR_TARGET_PCAP);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(transport_send(ch, "p", 1, 100), 1);
  release_collector_channel(ch);
  EXPECT_TRUE(first.receive(100).empty());
  EXPECT_EQ(second.receive().size(), 1u);
}

TEST_F(ChannelTest, DroppedFlowsTableKeepsOneEntryPerEndpoint) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(4739);
  inet_pton(AF_INET, "10.1.2.3", &sa.sin_addr);
  // Inserting the same endpoint a second time still returns 0. The key holds the network-order
  // address and the host-order port.
  EXPECT_EQ(dropped_flows_ht_insert(reinterpret_cast<sockaddr *>(&sa), "10.1.2.3", "4739"), 0);
  EXPECT_EQ(dropped_flows_ht_insert(reinterpret_cast<sockaddr *>(&sa), "10.1.2.3", "4739"), 0);
  sock_ipv4_key key{sa.sin_addr.s_addr, 4739};
  EXPECT_EQ(dropped_flows_ht_find(&key), 0);
  sockaddr_in6 sa6{};
  sa6.sin6_family = AF_INET6;
  // An IPv6 address is not taken into the table.
  EXPECT_EQ(dropped_flows_ht_insert(reinterpret_cast<sockaddr *>(&sa6), "::", "1"), -1);
  dropped_flows_ht_clear();
  EXPECT_EQ(dropped_flows_ht_find(&key), -1);
}

}  // namespace

namespace {

// The steps of the full-disk case, run in a child in a private mount namespace: a failed write
// leaves only whole frames, its records are counted, and the channel writes again once there is
// room. kRefusals failed batches in a row. Returns what went wrong, or an empty text.
constexpr int kRefusals = 4;
// The 40000-byte filler leaves a 64k tmpfs only a few of the 3004-byte frames' room. Each batch
// stands for 5 records. A full disk makes a send return 0 rather than -1, and the channel stays
// connected. After 4 refusals, 20 records must be counted as dropped. Removing the filler must let
// the next batch through, leaving accepted plus one whole frames.
std::string fill_and_empty_a_small_disk() {
  std::string filler(40000, 'x');
  FILE *f = fopen("filler", "w");
  if (f == nullptr || fwrite(filler.data(), 1, filler.size(), f) != filler.size() || fclose(f) != 0) {
    return "could not write the filler file";
  }
  channel *ch = open_transport("file");
  if (transport_connect(ch, "SENSOR_ID", "flows", 0) != 1) return "file channel did not open";
  uint32_t len = 3000;
  std::string frame = std::string(reinterpret_cast<const char *>(&len), 4) + std::string(len, 'r');
  size_t accepted = 0;
  int refused = 0;
  for (int i = 0; i < 100 && refused < kRefusals; i++) {
    long r = transport_send_records(ch, frame.data(), frame.size(), 10000, 5);
    if (r == static_cast<long>(frame.size())) {
      accepted++;
    } else if (r == 0) {
      refused++;
    } else {
      return "send returned " + std::to_string(r);
    }
  }
  if (refused != kRefusals) return "the disk never filled";
  if (ch->state != TRANSPORT_STATE_CONNECTED) return "the channel went down on a full disk";
  bool complete = false;
  size_t frames = export_test::split_frames(export_test::read_file("sensor-42_flows"), &complete).size();
  if (!complete || frames != accepted) {
    return "after the failed writes: " + std::to_string(frames) + " frames of " + std::to_string(accepted) +
           (complete ? "" : ", a cut frame at the end");
  }
  // The record counters are read under the channel's lock.
  lock_transport_cs(ch);
  const bool counted = ch->records_dropped == 5u * kRefusals && ch->records_sent == 5u * accepted;
  unlock_transport_cs(ch);
  if (!counted) return "records miscounted";
  unlink("filler");
  if (transport_send_records(ch, frame.data(), frame.size(), 10000, 5) != static_cast<long>(frame.size())) {
    return "the channel did not write again once there was room";
  }
  // The channel is shut down before it is closed, and the file is read back only after both.
  shutdown_transport(ch, 0);
  close_transport(ch);
  frames = export_test::split_frames(export_test::read_file("sensor-42_flows"), &complete).size();
  if (!complete || frames != accepted + 1) return "after the disk emptied: " + std::to_string(frames) + " frames";
  return "";
}

TEST_F(ChannelTest, FileChannelOnAFullDiskKeepsWholeFramesCountsDropsAndWritesAgain) {
  ASSERT_EQ(mkdir("disk", 0755), 0);
  const std::string log = dir_ + "/child.log";
  pid_t pid = fork();
  if (pid == 0) {
    // The child's stdout and stderr go to a log that the parent reads after waitpid, because the
    // channel's messages are checked there.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    // The root is made recursively private inside the new mount namespace, so the small tmpfs
    // mounted on "disk" is seen only by this child. Failing any of these steps exits with 77,
    // which the parent turns into a skip.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "disk", "tmpfs", 0, "size=64k") != 0) {
      _exit(77);
    }
    if (chdir("disk") != 0) _exit(2);
    std::string failure = fill_and_empty_a_small_disk();
    fprintf(stderr, "%s\n", failure.c_str());
    // _exit does not flush stdio buffers, so stdout is flushed first or the channel's messages
    // could be lost from the log.
    fflush(stdout);
    _exit(failure.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "needs root for a private mount namespace with a small tmpfs";
  std::string out = export_test::read_file(log);
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_NE(out.find("collector file://SENSOR_ID:flows: records dropped: collector not taking data"),
            std::string::npos)
      << out;
  // The 20 records are the 5 of each of the 4 refused batches.
  EXPECT_NE(out.find("collector file://SENSOR_ID:flows: sending again after 20 records dropped"), std::string::npos)
      << out;
  // Every batch on the full disk failed, but the failure is said once and summed up afterwards.
  size_t said = 0;
  // Each occurrence of "but only" is counted, and there must be exactly one across the 4 refused
  // batches.
  for (size_t at = out.find("but only"); at != std::string::npos; at = out.find("but only", at + 1)) said++;
  EXPECT_EQ(said, 1u) << out;
  EXPECT_NE(out.find("No space left on device"), std::string::npos) << out;
  // The 4 failed writes in the summary are the kRefusals batches.
  EXPECT_NE(out.find("file writes got through again after 4 failed"), std::string::npos) << out;
}

// A FIFO (or any file that is not a regular one) at a file collector's path is refused at once,
// instead of blocking start-up until some reader opens it.
TEST_F(ChannelTest, FileChannelRefusesAFifoAtItsPath) {
  // A FIFO with no reader is refused by the connect.
  ASSERT_EQ(mkfifo("sensor-42_flows", 0644), 0);
  channel *ch = open_transport("file");
  EXPECT_EQ(transport_connect(ch, "SENSOR_ID", "flows", 0), -1);
  EXPECT_EQ(close_transport(ch), 0);
  // With a reader waiting on the FIFO the open itself succeeds: still refused.
  int reader = open("sensor-42_flows", O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ch = open_transport("file");
  EXPECT_EQ(transport_connect(ch, "SENSOR_ID", "flows", 0), -1);
  EXPECT_EQ(close_transport(ch), 0);
  close(reader);
}

// Collector lines that take every slot leave the ones after them out, and that is said.
TEST_F(ChannelTest, CollectorLeftOutForLackOfSlotsIsNamed) {
  UdpListener peer;
  std::string addr = "127.0.0.2:" + peer.port_text();
  for (int i = 0; i < MAX_COLLECTORS; i++) ASSERT_EQ(conf_collector_addr(addr.c_str()), 1);
  std::string url = "udp://127.0.0.3:" + peer.port_text();
  sensor_test::StdoutCapture cap;
  EXPECT_EQ(conf_collector_url(url.c_str(), COLLECTOR_TARGET_FLOW), -1);
  std::string out = cap.Finish();
  EXPECT_NE(out.find("Can not add collector - " + url + ": all 64 collector slots are in use"), std::string::npos)
      << out;
}

}  // namespace
