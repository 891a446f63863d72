// The export thread of live mode: passes run on their own every export interval.
#include "flow_info.pb.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <iterator>

#include "sensor/common/collector.h"
#include "sensor/common/dropped_flows.h"
#include "export_peers.h"
#include "sensor/common/flow_table.h"
#include "sensor/ovs/pb_export.h"
#include "sensor/ovs/task_group.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"
#include "stdout_capture.h"

namespace {

TEST(ExportThread, PassesRunEveryIntervalAfterTheFirstTick) {
  export_test::UdpListener udp;
  init_sensor_config();
  static char host[] = "live-host", id[] = "live-sensor";
  sensor_conf.hostname = host;
  sensor_conf.sensor_id = id;
  ASSERT_EQ(build_hostname_id(), 0);
  sensor_conf.pcap_file = nullptr;
  sensor_conf.export_interval = 100;
  sensor_conf.export_size = 6400;
  ASSERT_EQ(dropped_flows_ht_init(), 0);
  std::string url = "udp://127.0.0.2:" + udp.port_text();
  ASSERT_EQ(conf_collector_url(url.c_str(), COLLECTOR_TARGET_FLOW), 1);
  ASSERT_EQ(init_flow_table(65536, 50), 0);
  ASSERT_EQ(init_proto_export(), 0);
  auto add_packet = [](uint16_t port) {
    flow_key key{};
    key.key_type = KEY_TYPE_IPV4;
    key.proto = IPPROTO_UDP;
    key.eth_type = 0x0800;
    key.src_port = port;
    key.dst_port = 53;
    inet_pton(AF_INET, "10.0.0.1", &key.ipv4.src_ip);
    inet_pton(AF_INET, "10.0.0.53", &key.ipv4.dst_ip);
    timeval now{};
    gettimeofday(&now, nullptr);
    lock_flow_table();
    int created = 0;
    flow_record *rec = find_or_insert_flow_record(&key, &now, &created);
    if (!rec->active) {
      rec->active = 1;
      num_active_flows++;
      rec->first_seen_tv = now;
    }
    rec->tx_pkts++;
    rec->txBytes += 80;
    rec->last_seen_tv = now;
    unlock_flow_table();
  };
  // Each pass's summary line carries the export time stamp it was given: the first two passes the
  // first tick's, each later one the tick of the pass before it. So passes that run one interval
  // apart, on a schedule that does not drift, are stamped exactly one interval apart.
  const int old_level = loglevel;
  loglevel = LOG_LVL_INFO;
  sensor_test::StdoutCapture cap;
  // One flow after the other, each added once the one before has come: three passes at least. The
  // first tick is 2 to 3 s away. The waits end as soon as the data comes; their deadlines only
  // bound a broken run.
  const uint16_t ports[] = {1111, 2222, 3333};
  std::vector<std::string> got;
  for (size_t i = 0; i < std::size(ports); i++) {
    add_packet(ports[i]);
    if (!export_test::wait_until(
            [&] {
              for (auto &d : udp.receive(10)) got.push_back(d);
              return got.size() > i;
            },
            60000)) {
      break;
    }
  }
  // The thread ends on request and is joined: no pass runs while the table goes away.
  const int stopped = stop_tasks(60000);
  const std::string log = cap.Finish();
  loglevel = old_level;
  ASSERT_EQ(stopped, 0);
  destroy_flow_table();
  ASSERT_EQ(got.size(), std::size(ports)) << log;
  for (size_t i = 0; i < got.size(); i++) {
    SensorProto::FlowInfoFromSensor msg;
    ASSERT_TRUE(msg.ParseFromString(got[i]));
    EXPECT_EQ(msg.host_name(), "live-host");
    ASSERT_EQ(msg.flow_info_size(), 1);
    EXPECT_EQ(msg.flow_info(0).key().src_port(), ports[i]);
  }
  std::vector<uint64_t> stamps;
  for (size_t at = log.find(" - Scanned "); at != std::string::npos; at = log.find(" - Scanned ", at + 1)) {
    unsigned long sec = 0, usec = 0;
    ASSERT_EQ(sscanf(log.c_str() + log.rfind(' ', at - 1) + 1, "%lu/%lu", &sec, &usec), 2) << log;
    stamps.push_back(sec * 1000000ull + usec);
  }
  ASSERT_GE(stamps.size(), std::size(ports)) << log;
  EXPECT_EQ(stamps[1], stamps[0]);
  for (size_t k = 2; k < stamps.size(); k++) EXPECT_EQ(stamps[k] - stamps[k - 1], 100000u) << "pass " << k;
}

}  // namespace
