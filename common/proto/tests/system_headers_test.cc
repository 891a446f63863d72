// The generated headers still compile after these system headers, whose macros do not collide
// with any enumeration value of the schemas.
#include <netinet/in.h>
#include <netinet/tcp.h>
#if __has_include(<linux/audit.h>)
#include <linux/audit.h>
#endif

#include "af_features/state.pb.h"
#include "flow_info.pb.h"
#include "inventory/configured_listen_ports.pb.h"
#include "inventory/ingestion_sensor_info.pb.h"
#include "inventory/inventory.pb.h"
#include "machine_info.pb.h"
#include "sensor-ws/sensor-ws.pb.h"
#include "sensor_info.pb.h"
#include "sensoripccfg/sensor_ipc_cfg.pb.h"

// These define macros named like enumeration values (LOG_ERR, LOG_INFO, LOG_DEBUG; TIME_WAIT;
// SOCKET; ADD, DELETE): they must come after the generated headers, and code that names such a
// value uses the prefixed constant (sensor_log_log_level_LOG_ERR) rather than the class member.
#include <arpa/nameser.h>
#include <sys/timex.h>
#include <syslog.h>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

namespace {

TEST(SystemHeaders, PrefixedEnumConstantsStayUsable) {
  EXPECT_EQ(sensor_ws_proto::sensor_log_log_level_LOG_ERR, 1);
  EXPECT_EQ(sensor_ws_proto::sensor_log_log_level_LOG_INFO, 3);
  EXPECT_EQ(sensor_ws_proto::sensor_log_log_level_LOG_DEBUG, 4);
  EXPECT_EQ(SensorProto::NetworkCommunicationInfo_TCPConnectionState_TIME_WAIT, 6);
  EXPECT_EQ(SensorProto::FileAttr_FileType_SOCKET, 2);
  EXPECT_EQ(SensorProto::LinuxAudit_RecordType_ADD, 1003);
  // A top-level value has no prefixed constant: name it through its descriptor.
  EXPECT_EQ(PvaIngestionProto::EventType_descriptor()->FindValueByName("DELETE")->number(), 2);
  // The members that no macro shadows.
  EXPECT_EQ(SensorProto::NetworkCommunicationInfo::ESTABLISHED, 1);
  EXPECT_EQ(sensor_ws_proto::sensor_log::LOG_WARN, 2);
  EXPECT_EQ(SensorProto::FlowKey::IPV6, 2);
  EXPECT_EQ(LOG_ERR, 3) << "the system macro keeps its meaning";
}

}  // namespace
