// The statistics of one period: differences of the counters, the message to the configuration
// server and to a collector, the JSON datagram, the statistics file and the stall watchdog.
#include "flow_info.pb.h"
#include "sensor-ws/sensor-ws.pb.h"

#include <arpa/inet.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "export_peers.h"
#include "sensor/common/collector.h"
#include "sensor/common/dropped_flows.h"
#include "sensor/common/flow_table.h"
#include "sensor/common/sensor_config.h"
#include "sensor/ovs/sensor_stats.h"
#include "sensor/ovs/task_group.h"
#include "stdout_capture.h"
#include "temp_dir.h"

namespace {

std::mutex g_stats_ws_mutex;
std::vector<std::string> g_stats_ws_sent;

int stats_test_ws_send(const uint8_t *msg, size_t len) {
  std::lock_guard<std::mutex> guard(g_stats_ws_mutex);
  g_stats_ws_sent.emplace_back(reinterpret_cast<const char *>(msg), len);
  return 0;
}

// The datagrams that have come once the first one is there (a minute at most for it).
std::vector<std::string> stats_test_receive(export_test::UdpListener &peer) {
  std::vector<std::string> got;
  export_test::wait_until([&] {
    for (std::string &d : peer.receive(100)) got.push_back(d);
    return !got.empty();
  }, 60000);
  return got;
}

void stats_test_add_packets(uint64_t ipv4, uint64_t ipv6, uint64_t bytes) {
  lock_flow_table();
  pkt_stat.ipv4 += ipv4;
  pkt_stat.ipv6 += ipv6;
  pkt_stat.total_bytes += bytes;
  unlock_flow_table();
}

// Fixture for the period tests; they share the global sensor_conf, pkt_stat and the flow table, so
// each test resets what it relies on in SetUp and TearDown.
class SensorStatsTest : public ::testing::Test {
 protected:
  // Once for both suites of the fixture.
  static void SetUpTestSuite() {
    // The static lambda runs once per process, so the strdup'd host name and sensor id stay set
    // for every later test and are never freed.
    static const bool configured = [] {
      init_sensor_config();
      sensor_conf.hostname = strdup("stats-host");
      sensor_conf.sensor_id = strdup("sensor-7");
      return dropped_flows_ht_init() == 0;
    }();
    // A failed dropped-flows table init fails every test of the suite here rather than later
    // inside the code that reads it.
    ASSERT_TRUE(configured);
  }

  void SetUp() override {
    // A fresh flow table and zeroed pkt_stat each test, so the first period's differences count
    // only what the test itself adds.
    ASSERT_EQ(init_flow_table(1024, 5), 0);
    lock_flow_table();
    pkt_stat = pkt_stats{};
    unlock_flow_table();
    // Defaults the tests build on: a 5 s period, 4 CPUs (the per-core share and system total scale
    // by this), a live capture without ERSPAN so the stall watchdog is armed, no file and no
    // statistics server.
    sensor_conf.stat_interval = 5;
    sensor_conf.nr_cpu = 4;
    sensor_conf.pcap_file = nullptr;
    sensor_conf.erspan_mode = 0;
    sensor_conf.stats_file = nullptr;
    sensor_conf.stats_server_addr_conf_present = 0;
    {
      std::lock_guard<std::mutex> guard(g_stats_ws_mutex);
      g_stats_ws_sent.clear();
    }
    // Static so the pointer handed to set_stats_services stays valid after SetUp returns; only the
    // send hook is given, the other two are null.
    static const stats_services ws_only = {stats_test_ws_send, nullptr, nullptr};
    set_stats_services(&ws_only);
  }

  void TearDown() override {
    // Tasks stop first so no statistics thread still runs while the injected period, the hooks and
    // the collectors below are torn down.
    ASSERT_EQ(stop_tasks(60000), 0);
    set_stats_period_ms(0);
    set_stats_services(nullptr);
    // The collector count is dropped to 0 under the collector lock before the channels are closed,
    // so a concurrent reader that takes the lock sees no collector rather than a closed channel.
    lock_collector_conf();
    uint32_t n = sensor_conf.num_of_collectors;
    sensor_conf.num_of_collectors = 0;
    unlock_collector_conf();
    for (uint32_t i = 0; i < n; i++) {
      close_transport(sensor_conf.collector_channels[i]);
      sensor_conf.collector_channels[i] = nullptr;
    }
    destroy_flow_table();
  }

  // The baseline of the next period, without the thread.
  static void StartPeriods() {
    // init_sensor_stats takes the baseline and starts the thread; stopping it at once lets the
    // test drive each period by hand with send_sensor_stats or populate_sensor_stats.
    ASSERT_EQ(init_sensor_stats(), 0);
    ASSERT_EQ(stop_tasks(60000), 0);
  }

  // Parses the newest message given to the send hook; on an empty record or a parse failure it
  // flags the test and returns a default message.
  static sensor_ws_proto::sensor_ws_msg LastWsMessage() {
    std::lock_guard<std::mutex> guard(g_stats_ws_mutex);
    sensor_ws_proto::sensor_ws_msg msg;
    EXPECT_FALSE(g_stats_ws_sent.empty());
    if (!g_stats_ws_sent.empty()) {
      EXPECT_TRUE(msg.ParseFromString(g_stats_ws_sent.back()));
    }
    return msg;
  }
};

TEST_F(SensorStatsTest, CountersAreDifferencesOverEachPeriod) {
  StartPeriods();
  stats_test_add_packets(10, 4, 1400);
  ASSERT_EQ(send_sensor_stats(-1), 0);
  sensor_ws_proto::sensor_ws_msg first = LastWsMessage();
  ASSERT_TRUE(first.has_sensor_stats());
  EXPECT_EQ(first.sensor_stats().flow_ipv4(), 10u);
  EXPECT_EQ(first.sensor_stats().flow_ipv6(), 4u);
  // flow_pkts is the sum of the IPv4 and IPv6 counts: 10 + 4 = 14.
  EXPECT_EQ(first.sensor_stats().flow_pkts(), 14u);
  EXPECT_EQ(first.sensor_stats().flow_total_bytes(), 1400u);

  stats_test_add_packets(3, 0, 300);
  ASSERT_EQ(send_sensor_stats(-1), 0);
  const sensor_ws_proto::sensor_stats s = LastWsMessage().sensor_stats();
  // The second period reports only what was added since the first send (3, not the running total
  // 13).
  EXPECT_EQ(s.flow_ipv4(), 3u);
  EXPECT_EQ(s.flow_ipv6(), 0u);
  EXPECT_EQ(s.flow_pkts(), 3u);
  EXPECT_EQ(s.flow_total_bytes(), 300u);
  // Every field the sensor fills is there, zero or not, except the start time (JSON only).
  EXPECT_TRUE(s.has_pcap_recv());
  EXPECT_TRUE(s.has_flow_nomem());
  EXPECT_TRUE(s.has_num_reconnects());
  EXPECT_TRUE(s.has_cpu_per_core());
  EXPECT_FALSE(s.has_start_time());
  EXPECT_FALSE(s.sensor_ver().empty());
  EXPECT_GT(s.max_rss(), 0u);
  EXPECT_GT(s.stats_interval_us(), 0u);
  // The system CPU total is nr_cpu times the period: 4 × stats_interval_us.
  EXPECT_EQ(s.system_cpu_total_us(), 4ull * s.stats_interval_us());
}

// Malformed frames that no exported figure counts are said once per period with the period's counts.
TEST_F(SensorStatsTest, MalformedFramesAreSaidOncePerPeriod) {
  StartPeriods();
  lock_flow_table();
  pkt_stat.truncated += 5;
  pkt_stat.ipv6_invalid_hdr += 2;
  pkt_stat.bad_arp += 1;
  pkt_stat.bad_erspan += 3;
  unlock_flow_table();
  std::string first, quiet;
  {
    sensor_test::StdoutCapture out;
    // A null target still closes the period and prints the malformed-frame line.
    populate_sensor_stats(nullptr);
    first = out.Finish();
  }
  {
    sensor_test::StdoutCapture out;
    populate_sensor_stats(nullptr);
    quiet = out.Finish();
  }
  EXPECT_NE(first.find("malformed frames dropped in the period: 5 cut, 2 invalid IPv6, 1 bad ARP, 3 bad ERSPAN"),
            std::string::npos)
      << first;
  EXPECT_EQ(quiet.find("malformed"), std::string::npos) << quiet;
}

// The CPU share over a period of stat_interval seconds, in 64 bits: a busy period of more than 43 s
// of CPU would wrap in 32.
TEST_F(SensorStatsTest, CpuShareIsOfTheConfiguredPeriod) {
  // A 1 s period is 1,000,000 us, so the share is cpu_us × 100 / 1,000,000; for example 30,000 us
  // of CPU gives 3 percent.
  sensor_conf.stat_interval = 1;
  StartPeriods();
  // Burn some CPU so that the share is not 0.
  volatile uint64_t spin = 0;
  timespec begin{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &begin);
  for (;;) {
    for (int i = 0; i < 100000; i++) spin = spin + static_cast<uint64_t>(i);
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    // Stops once more than 30 ms of process CPU time (30,000,000 ns) has passed since begin.
    if ((now.tv_sec - begin.tv_sec) * 1000000000L + (now.tv_nsec - begin.tv_nsec) > 30000000L) break;
  }
  sensor_stats_t f{};
  populate_sensor_stats(&f);
  uint64_t cpu_us = static_cast<uint64_t>(f.user_time_us) + f.sys_time_us;
  EXPECT_GE(cpu_us, 30000u);
  EXPECT_EQ(f.cpu, cpu_us * 100 / 1000000);
  EXPECT_DOUBLE_EQ(f.cpu_double, static_cast<double>(cpu_us) * 100.0 / 1000000.0);
  // The per-core share divides by nr_cpu, 4 from SetUp.
  EXPECT_DOUBLE_EQ(f.cpu_per_core_double, f.cpu_double / 4);

  // With a zero period the share comes out as 0 instead of a division by zero.
  sensor_conf.stat_interval = 0;
  populate_sensor_stats(&f);
  EXPECT_EQ(f.cpu, 0u);
  EXPECT_EQ(f.cpu_double, 0.0);
}

// 50 s of CPU in a 10 s period: 500 percent, not what a 32-bit product leaves.
TEST_F(SensorStatsTest, CpuShareAboveFortyThreeSecondsDoesNotWrap) {
  // Static so the captureless lambda, which has to convert to a plain function pointer, can still
  // read the value the test changes.
  static uint64_t peer_user_us = 0;
  // The second hook reports a peer's CPU and RSS, which populate_sensor_stats adds to the
  // process's own figures.
  static const stats_services with_peer = {
      stats_test_ws_send, [](uint64_t *user_us, uint64_t *sys_us, uint32_t *rss) {
        *user_us = peer_user_us;
        *sys_us = 0;
        *rss = 1000;
      },
      nullptr};
  set_stats_services(&with_peer);
  sensor_conf.stat_interval = 10;
  StartPeriods();
  sensor_stats_t f{};
  populate_sensor_stats(&f);
  // The first call's RSS minus the peer's 1000 is the process's own RSS, used as the lower bound
  // after the second call.
  uint32_t own_rss = f.max_rss - 1000;
  // 50 s of user time in a 10 s period: 50,000,000 × 100 / 10,000,000 = 500 percent; the product
  // 5,000,000,000 does not fit in 32 bits, and the upper bound 510 leaves room for the process's
  // own CPU.
  peer_user_us = 50000000;
  populate_sensor_stats(&f);
  EXPECT_GE(f.user_time_us, 50000000u);
  EXPECT_GE(f.cpu, 500u);
  EXPECT_LT(f.cpu, 510u);
  EXPECT_GE(f.max_rss, own_rss + 1000);
}

TEST_F(SensorStatsTest, JsonTextIsOneLineInTheFixedOrder) {
  sensor_stats_t f{};
  // 9000000000 bytes below exceeds 32 bits, which checks that the JSON prints 64-bit counters
  // whole.
  f.start_time = 1765700000;
  f.uptime = 65;
  f.stats_interval_us = 5000123;
  f.user_time_us = 1200;
  f.sys_time_us = 340;
  f.max_rss = 20480;
  f.sensor_ver = "1.0.0";
  f.pcap_recv = 1;
  f.pcap_drop = 2;
  f.pcap_idrop = 3;
  f.flow_pkts = 4;
  f.flow_ipv4 = 5;
  f.flow_ipv6 = 6;
  f.flow_arp = 7;
  f.flow_eth = 8;
  f.flow_total_bytes = 9000000000ull;
  f.flow_ipv4_invalid_hdr = 10;
  f.flow_ip_frags = 11;
  f.flow_nomem = 12;
  f.exported_flows = 13;
  f.exported_pkts = 14;
  f.exported_bytes = 15;
  f.num_active_flows = 16;
  f.total_flows = 17;
  f.num_new_flows = 18;
  char host[128] = "";
  // The JSON host comes from gethostname, not from sensor_conf.hostname ("stats-host").
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  std::string want = std::string("{ \"host\": \"") + host +
                     "\", \"start_time\": 1765700000, \"uptime\": 65, \"interval_us\": 5000123, "
                     "\"user_time_us\": 1200, \"sys_time_us\": 340, \"max_rss\": 20480, \"version\": \"1.0.0\", "
                     "\"pcap_recv\": 1, \"pcap_drop\": 2, \"pcap_ifdrop\": 3, \"flow_pkts\": 4, \"flow_ipv4\": 5, "
                     "\"flow_ipv6\": 6, \"flow_arp\": 7, \"flow_eth\": 8, \"total_bytes\": 9000000000, "
                     "\"flow_ipv4_invalid_hdr\": 10, \"flow_ip_frags\": 11, \"flow_nomem\": 12, "
                     "\"exported_flows\": 13, \"exported_pkts\": 14, \"exported_bytes\": 15, \"active_flows\": 16, "
                     "\"total_flows\": 17, \"num_new_flows\": 18 }";
  char buf[1024];
  // The return value is the text length without the terminating NUL.
  ASSERT_EQ(populate_stats_json_impl(&f, buf, sizeof buf), static_cast<int>(want.size()));
  EXPECT_EQ(std::string(buf), want);
  // A buffer of exactly the text length has no room for the NUL, so the call returns -1 instead of
  // cutting the text.
  EXPECT_EQ(populate_stats_json_impl(&f, buf, want.size()), -1);
}

// A host name with a quote, a backslash and control characters stays one JSON string: set in a
// UTS namespace of a child of its own.
TEST_F(SensorStatsTest, JsonTextEscapesTheHostName) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a UTS namespace";
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t child = fork();
  // The child changes the host name only inside its own UTS namespace; exit 77 means no namespace
  // (test skipped), 78 a failed format or write.
  if (child == 0) {
    const char name[] = "h\"o\\s\tt\x01\x7f}";
    if (unshare(CLONE_NEWUTS) != 0 || sethostname(name, sizeof name - 1) != 0) _exit(77);
    sensor_stats_t f{};
    f.sensor_ver = "1\"0";
    char buf[1024];
    const int n = populate_stats_json_impl(&f, buf, sizeof buf);
    _exit(n > 0 && write(out[1], buf, static_cast<size_t>(n)) == n ? 0 : 78);
  }
  close(out[1]);
  std::string text;
  char buf[1024];
  // Reads until end of file; the parent closed its write end, so the read returns 0 once the child
  // exits.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no UTS namespace here";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(text.rfind(R"({ "host": "h\"o\\s\u0009t\u0001\u007f}", "start_time": 0,)", 0), 0u) << text;
  EXPECT_NE(text.find(R"("version": "1\"0",)"), std::string::npos) << text;
}

// The thread every (injected) period: the JSON datagram to the statistics server and the
// statistics in a FlowInfoFromSensor to the collector, bare on UDP.
TEST_F(SensorStatsTest, SenderReachesStatisticsServerAndCollector) {
  // Two loopback addresses keep the server's datagrams apart from the collector's.
  export_test::UdpListener server("127.0.0.2");
  export_test::UdpListener collector("127.0.0.3");
  // stats_server_addr is generic storage, filled here as an IPv4 address.
  auto *to = reinterpret_cast<sockaddr_in *>(&sensor_conf.stats_server_addr);
  *to = sockaddr_in{};
  to->sin_family = AF_INET;
  to->sin_port = htons(static_cast<uint16_t>(server.port()));
  inet_pton(AF_INET, "127.0.0.2", &to->sin_addr);
  sensor_conf.stats_server_addr_conf_present = 1;
  ASSERT_EQ(conf_collector_url(("udp://127.0.0.3:" + collector.port_text()).c_str(), COLLECTOR_TARGET_FLOW), 1);
  stats_test_add_packets(2, 0, 100);
  // A replay: the stall watchdog stays out of the quick periods.
  sensor_conf.pcap_file = const_cast<char *>("test.pcap");
  set_stats_period_ms(200);
  ASSERT_EQ(init_sensor_stats(), 0);

  std::vector<std::string> datagrams = stats_test_receive(server);
  ASSERT_FALSE(datagrams.empty());
  const std::string &text = datagrams.front();
  EXPECT_EQ(text.rfind("{ \"host\": \"", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 2), " }") << text;
  // The version macro is string-pasted into the expected JSON field.
  EXPECT_NE(text.find("\"version\": \"" QRV_SENSOR_VERSION_TEXT "\""), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);

  std::vector<std::string> frames = stats_test_receive(collector);
  ASSERT_FALSE(frames.empty());
  // The thread is stopped before parsing so no later period changes the last send-hook message
  // read below.
  ASSERT_EQ(stop_tasks(60000), 0);
  SensorProto::FlowInfoFromSensor env;
  ASSERT_TRUE(env.ParseFromString(frames.front()));
  EXPECT_EQ(env.host_name(), "stats-host");
  EXPECT_EQ(env.sensor_id(), "sensor-7");
  ASSERT_TRUE(env.has_stats_from_sensor());
  // The start time goes only into the JSON, so the collector's copy has none.
  EXPECT_FALSE(env.stats_from_sensor().has_start_time());
  EXPECT_FALSE(LastWsMessage().sensor_stats().sensor_ver().empty());
}

// Without a statistics server no datagram goes out, the other destinations still get theirs.
TEST_F(SensorStatsTest, WithoutStatisticsServerOnlyTheOthersReport) {
  // SetUp left stats_server_addr_conf_present at 0, so only the collector and the send hook
  // report.
  export_test::UdpListener collector("127.0.0.3");
  ASSERT_EQ(conf_collector_url(("udp://127.0.0.3:" + collector.port_text()).c_str(), COLLECTOR_TARGET_FLOW), 1);
  StartPeriods();
  ASSERT_EQ(send_sensor_stats(-1), 0);
  // One send gives exactly one collector datagram.
  EXPECT_EQ(stats_test_receive(collector).size(), 1u);
  EXPECT_TRUE(LastWsMessage().has_sensor_stats());
}

// A collector that is down is passed over: every period's statistics reach the one that is up.
// With none up the loss is said once, and the count when statistics get through again.
TEST_F(SensorStatsTest, StatisticsGoOnlyToConnectedCollectors) {
  export_test::UdpListener collector("127.0.0.3");
  // A broadcast address on port 9 never connects; it is collector 0, ahead of the live one.
  ASSERT_EQ(conf_collector_url("udp://255.255.255.255:9", COLLECTOR_TARGET_FLOW), 1);  // stays down
  ASSERT_EQ(conf_collector_url(("udp://127.0.0.3:" + collector.port_text()).c_str(), COLLECTOR_TARGET_FLOW), 1);
  StartPeriods();
  // Four periods, four datagrams at the live collector: the down one does not block it.
  for (int i = 0; i < 4; i++) ASSERT_EQ(send_sensor_stats(-1), 0);
  EXPECT_EQ(stats_test_receive(collector).size(), 4u);

  // A count of 1 leaves only the down collector, so the next three periods have nowhere to go.
  lock_collector_conf();
  sensor_conf.num_of_collectors = 1;
  unlock_collector_conf();
  std::string said;
  {
    sensor_test::StdoutCapture out;
    for (int i = 0; i < 3; i++) send_sensor_stats(-1);
    lock_collector_conf();
    // Restoring both collectors lets the fourth send through, which reports the 3 dropped before
    // it.
    sensor_conf.num_of_collectors = 2;
    unlock_collector_conf();
    send_sensor_stats(-1);
    said = out.Finish();
  }
  // Only the period after the restore reached the collector.
  EXPECT_EQ(stats_test_receive(collector).size(), 1u);
  size_t first = said.find("sensor statistics dropped: no collector connected");
  EXPECT_NE(first, std::string::npos) << said;
  // The drop is reported once, not for each of the three periods.
  EXPECT_EQ(said.find("sensor statistics dropped", first + 1), std::string::npos) << said;
  EXPECT_NE(said.find("sensor statistics sent again after 3 dropped"), std::string::npos) << said;
}

// Builds the name of the file written at second t: base followed by _YYMMDD_HHMMSS in local time,
// each part two zero-padded digits.
std::string stats_test_name_at(const std::string &base, time_t t) {
  struct tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  snprintf(stamp, sizeof stamp, "_%02d%02d%02d_%02d%02d%02d", local.tm_year % 100, local.tm_mon + 1, local.tm_mday,
           local.tm_hour, local.tm_min, local.tm_sec);
  return base + stamp;
}

TEST_F(SensorStatsTest, FileIsTruncatedAndNamedByTheTime) {
  qrv_test::TempDir dir;
  std::string base = dir.File("run");
  sensor_conf.stats_file = const_cast<char *>(base.c_str());
  // Longer files already under the names of the next seconds: the new one must not keep their tails.
  time_t start = time(nullptr);
  // The write may fall in any of the next three seconds, so each candidate name holds a 4000-byte
  // file to detect a missing truncation.
  for (time_t t = start; t < start + 3; t++) dir.Write(stats_test_name_at("run", t), std::string(4000, 'x'), 0600);
  StartPeriods();
  stats_test_add_packets(6, 0, 600);
  ASSERT_EQ(write_stats_to_file(), 0);
  int written = 0;
  for (time_t t = start; t < start + 3; t++) {
    std::string body = dir.Read(stats_test_name_at("run", t));
    // Untouched candidates are skipped; the one rewritten must parse alone and stay at most 1024
    // bytes, far below the 4000 it replaced.
    if (body == std::string(4000, 'x')) continue;
    written++;
    sensor_ws_proto::sensor_ws_msg msg;
    ASSERT_TRUE(msg.ParseFromString(body));
    EXPECT_EQ(msg.sensor_stats().flow_ipv4(), 6u);
    EXPECT_LE(body.size(), 1024u);
  }
  EXPECT_EQ(written, 1);
  sensor_conf.stats_file = nullptr;
}

TEST_F(SensorStatsTest, FileIsNeverWrittenThroughALinkOrUnderALongName) {
  qrv_test::TempDir dir;
  std::string target = dir.Write("target", "keep");
  std::string base = dir.File("run");
  time_t start = time(nullptr);
  for (time_t t = start; t < start + 3; t++) {
    // Each candidate name is a link to target, so a write that follows links would change it.
    ASSERT_EQ(symlink(target.c_str(), stats_test_name_at(base, t).c_str()), 0);
  }
  sensor_conf.stats_file = const_cast<char *>(base.c_str());
  EXPECT_EQ(write_stats_to_file(), -1);
  EXPECT_EQ(dir.Read("target"), "keep");

  // A 300-character file name is refused with -1, and so is a null stats_file below.
  std::string long_base = dir.File(std::string(300, 'n'));
  sensor_conf.stats_file = const_cast<char *>(long_base.c_str());
  EXPECT_EQ(write_stats_to_file(), -1);
  sensor_conf.stats_file = nullptr;
  EXPECT_EQ(write_stats_to_file(), -1);
}

// The file thread writes a new file, group-readable, every (injected) period and sends nothing.
TEST_F(SensorStatsTest, FileThreadWritesEveryPeriod) {
  qrv_test::TempDir dir;
  std::string base = dir.File("run");
  sensor_conf.stats_file = const_cast<char *>(base.c_str());
  set_stats_period_ms(20);
  // A zero umask means the 0640 checked below comes from the code, not from the mask.
  mode_t old_mask = umask(0);
  ASSERT_EQ(init_sensor_stats(), 0);
  // Waits for the first file; stop_tasks then ends the thread before the check.
  bool seen = export_test::wait_until([&] { return !std::filesystem::is_empty(dir.path()); }, 60000);
  ASSERT_EQ(stop_tasks(60000), 0);
  umask(old_mask);
  sensor_conf.stats_file = nullptr;
  ASSERT_TRUE(seen);
  for (const auto &e : std::filesystem::directory_iterator(dir.path())) {
    struct stat st{};
    ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u) << e.path();
  }
  std::lock_guard<std::mutex> guard(g_stats_ws_mutex);
  // With a statistics file set, the send hook never received a message.
  EXPECT_TRUE(g_stats_ws_sent.empty());
}

// Six periods without a new packet after packets ask for the end of the program with status 255.
TEST_F(SensorStatsTest, StallWatchdogFiresAfterSixQuietPeriods) {
  StartPeriods();
  stats_test_add_packets(1, 0, 60);
  // The first call sees the packet; the next five are quiet periods, one short of the six that
  // fire.
  for (int i = 0; i < 6; i++) populate_sensor_stats(nullptr);
  EXPECT_EQ(program_end_requested(nullptr), 0) << "five quiet periods are not enough";
  // The sixth quiet period requests the end with status 255.
  populate_sensor_stats(nullptr);
  int status = 0;
  ASSERT_EQ(program_end_requested(&status), 1);
  EXPECT_EQ(status, 255);
  ASSERT_EQ(stop_tasks(60000), 0);
  // New packets start the count again.
  StartPeriods();
  for (int round = 0; round < 2; round++) {
    stats_test_add_packets(1, 0, 60);
    for (int i = 0; i < 6; i++) populate_sensor_stats(nullptr);
  }
  EXPECT_EQ(program_end_requested(nullptr), 0);
}

// The statistics task asks on its own period, and its wait then ends.
TEST_F(SensorStatsTest, StallWatchdogOfTheThreadFiresOnItsPeriod) {
  // Added before the baseline of init_sensor_stats, so every 10 ms period after it sees no new
  // packet and the watchdog fires in the thread.
  stats_test_add_packets(1, 0, 60);
  set_stats_period_ms(10);
  ASSERT_EQ(init_sensor_stats(), 0);
  int status = 0;
  ASSERT_TRUE(export_test::wait_until([&] { return program_end_requested(&status) == 1; }, 60000));
  EXPECT_EQ(status, 255);
  ASSERT_EQ(stop_tasks(60000), 0);
}

// Never without packets, and never while a capture file or ERSPAN mode is in use.
TEST_F(SensorStatsTest, StallWatchdogHoldsWithoutPacketsCaptureFileOrErspan) {
  struct stall_case {
    const char *name;
    uint64_t packets;
    const char *pcap_file;
    uint32_t erspan;
  };
  const stall_case cases[] = {
      {"no packets", 0, nullptr, 0},
      {"capture file", 5, "test.pcap", 0},
      {"erspan", 5, nullptr, 1},
  };
  for (const stall_case &c : cases) {
    SCOPED_TRACE(c.name);
    sensor_conf.pcap_file = const_cast<char *>(c.pcap_file);
    sensor_conf.erspan_mode = c.erspan;
    StartPeriods();
    stats_test_add_packets(c.packets, 0, 0);
    // Twenty periods, more than three times the six that fire the watchdog in live capture.
    for (int i = 0; i < 20; i++) populate_sensor_stats(nullptr);
  }
  // Restore the defaults of SetUp for the next tests.
  sensor_conf.pcap_file = nullptr;
  sensor_conf.erspan_mode = 0;
}

}  // namespace
