// The export thread of live mode: passes run on their own every export interval.
#include "flow_info.pb.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>

#include "sensor/common/collector.h"
#include "sensor/common/dropped_flows.h"
#include "export_peers.h"
#include "sensor/common/flow_table.h"
#include "sensor/ovs/pb_export.h"
#include "sensor/ovs/task_group.h"
#include "sensor/common/sensor_config.h"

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
  add_packet(1111);
  // The first tick is 2 to 3 s away; then one pass per 100 ms. The waits end as soon as the data
  // comes; their deadlines only bound a broken run.
  std::vector<std::string> got;
  ASSERT_TRUE(export_test::wait_until(
      [&] {
        for (auto &d : udp.receive(10)) got.push_back(d);
        return !got.empty();
      },
      60000));
  auto first = std::chrono::steady_clock::now();
  add_packet(2222);
  ASSERT_TRUE(export_test::wait_until(
      [&] {
        for (auto &d : udp.receive(10)) got.push_back(d);
        return got.size() >= 2;
      },
      60000));
  // Well below the 1000 ms a pass per second would take, even on a loaded machine.
  auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - first).count();
  EXPECT_LE(gap, 900);
  SensorProto::FlowInfoFromSensor a, b;
  ASSERT_TRUE(a.ParseFromString(got[0]));
  ASSERT_TRUE(b.ParseFromString(got[1]));
  EXPECT_EQ(a.host_name(), "live-host");
  ASSERT_EQ(a.flow_info_size(), 1);
  EXPECT_EQ(a.flow_info(0).key().src_port(), 1111u);
  ASSERT_EQ(b.flow_info_size(), 1);
  EXPECT_EQ(b.flow_info(0).key().src_port(), 2222u);
  // The thread ends on request and is joined: no pass runs while the table goes away.
  ASSERT_EQ(stop_tasks(60000), 0);
  destroy_flow_table();
}

}  // namespace
