// Capture buffers under the memory ceiling: each device's kernel buffer is at most 32 MiB and all of
// them together at most an eighth of max_rss_limit (a device past it gets the smallest ring), and a
// device that goes away gives its buffer back.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "sensor/common/flow_table.h"
#include "sensor/common/sensor_config.h"
#include "sensor/ovs/capture_device.h"
#include "sensor/ovs/task_group.h"
#include "veth_namespaces.h"

namespace {

using qrv_test::VethNamespaces;

size_t buffer_of(const char *dev) {
  lock_pcap_devices();
  net_devices *d = get_pcap_device_by_name(dev);
  size_t bytes = d != nullptr && d->handle != nullptr ? d->buffer_bytes : 0;
  unlock_pcap_devices();
  return bytes;
}

bool wait_for(const std::function<bool()> &pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(CaptureBudget, DevicesShareAQuarterOfTheCeiling) {
  VethNamespaces net;
  if (!net.ok()) GTEST_SKIP() << net.reason();
  const char *devs[] = {"qbud0", "qbud1", "qbud2"};
  for (const char *d : devs) {
    ASSERT_EQ(VethNamespaces::Run({"ip", "-n", net.ns_a(), "link", "add", d, "type", "veth", "peer", "name",
                                   std::string(d) + "p"}),
              0);
    VethNamespaces::Run({"ip", "-n", net.ns_a(), "link", "set", d, "up"});
    VethNamespaces::Run({"ip", "-n", net.ns_a(), "link", "set", std::string(d) + "p", "up"});
  }
  sensor_conf.max_rss_limit = 524288000;  // an eighth: 62.5 MiB
  sensor_conf.snaplen = 1500;             // 150 MB wanted per device
  sensor_conf.dev_not_avail_retries = 60;
  sensor_conf.dev_not_avail_timeout = 1;
  ASSERT_EQ(init_flow_table(1024, 10), 0);
  // One after the other, so that the order of the grants is known.
  for (const char *d : devs) {
    VethNamespaces::RunIn(net.ns_a(), [&] { open_pcap_device(d); });
    ASSERT_TRUE(wait_for([&] { return buffer_of(d) != 0; })) << d;
  }
  EXPECT_EQ(buffer_of("qbud0"), MAX_CAPTURE_BUFFER);
  EXPECT_EQ(buffer_of("qbud1"), capture_ring_size(524288000 / CAPTURE_BUFFER_SHARE - MAX_CAPTURE_BUFFER));
  EXPECT_EQ(buffer_of("qbud2"), CAPTURE_MIN_RING_BYTES);
  EXPECT_EQ(capture_buffer_in_use(), buffer_of("qbud0") + buffer_of("qbud1") + buffer_of("qbud2"));
  // Devices that go away end their capture and return their buffers.
  for (const char *d : devs) VethNamespaces::Run({"ip", "-n", net.ns_a(), "link", "del", d});
  EXPECT_TRUE(wait_for([&] {
    for (const char *d : devs) {
      if (pcap_device_open(d)) return false;
    }
    return true;
  }));
  EXPECT_EQ(capture_buffer_in_use(), 0u);
  EXPECT_EQ(stop_tasks(60000), 0);
}

}  // namespace
