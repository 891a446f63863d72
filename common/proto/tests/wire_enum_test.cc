// Raw numbers and names of enumeration fields, declared or not.

// Generated headers first: some system headers define macros named like enum values.
#include "flow_info.pb.h"
#include "pva/pva_ingestion.pb.h"
#include "sensoripccfg/sensor_ipc_cfg.pb.h"

#include "wire_enum.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace pb = google::protobuf;

// Turns space-separated hex pairs into raw bytes: each token is read in base 16 and narrowed to a
// char, so "08 63" becomes the two bytes 0x08 and 0x63. An empty string gives no bytes, which
// parses as a message with no fields set.
std::string unhex(const std::string &text) {
  std::string out;
  std::istringstream in(text);
  std::string byte;
  while (in >> byte) out += static_cast<char>(std::stoi(byte, nullptr, 16));
  return out;
}

// Each case parses a sensor_ws_msg and asks for the raw number of cmd twice, by field name and by
// descriptor, so both overloads must agree. The tag byte 08 is field 1 with the varint wire type,
// so "08 63" carries 99; tag 0a is the same field number as a length-delimited record, which
// yields no number.
TEST(WireEnum, RawNumberFromFieldOrUnknownFields) {
  struct Case {
    const char *what;
    const char *bytes;  // a sensor_ws_msg
    std::optional<int32_t> raw;
    const char *name;  // "" when raw is nullopt
  };
  const std::vector<Case> cases = {
      {"absent", "", std::nullopt, ""},
      {"declared", "08 03", 3, "SET_COLLECTORS"},
      {"declared first value, present", "08 01", 1, "GET_HOST_INFO"},
      {"undeclared", "08 63", 99, "99"},
      {"undeclared zero", "08 00", 0, "0"},
      {"undeclared negative", "08 ff ff ff ff ff ff ff ff ff 01", -1, "-1"},
      {"last undeclared wins", "08 63 08 64", 100, "100"},
      {"declared after undeclared", "08 63 08 05", 5, "COMMIT_STAGING"},
      {"other fields around", "2a 01 61 08 63 2a 01 62", 99, "99"},
      {"same number, other wire type ignored", "0a 01 07", std::nullopt, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sensor_ws_proto::sensor_ws_msg msg;
    ASSERT_TRUE(msg.ParseFromString(unhex(c.bytes)));
    EXPECT_EQ(qrv::wire::raw_enum_number(msg, "cmd"), c.raw);
    const pb::FieldDescriptor *cmd = msg.GetDescriptor()->FindFieldByName("cmd");
    EXPECT_EQ(qrv::wire::raw_enum_number(msg, cmd), c.raw);
    // Names are checked only when a number is expected; an undeclared number comes back as its
    // decimal text, so 99 gives "99".
    if (c.raw) {
      EXPECT_EQ(qrv::wire::enum_value_name(cmd->enum_type(), *c.raw), c.name);
    }
  }
}

TEST(WireEnum, UndeclaredNumbersSurviveAndTheGetterReadsTheDefault) {
  // A collector entry with protocol 3 and an audit record whose type has no name (stored as 0).
  sensor_ws_proto::collector_addr addr;
  ASSERT_TRUE(addr.ParseFromString(unhex("18 03")));
  // In this message an undeclared number does not set the field: the parser keeps it among the
  // unknown fields, so has_proto is false and the getter returns UDP, while raw_enum_number still
  // finds 3.
  EXPECT_FALSE(addr.has_proto());
  EXPECT_EQ(addr.proto(), sensor_ws_proto::collector_addr::UDP);
  EXPECT_EQ(qrv::wire::raw_enum_number(addr, "proto"), 3);

  SensorProto::LinuxAudit audit;
  ASSERT_TRUE(audit.ParseFromString(unhex("10 00")));
  EXPECT_FALSE(audit.has_type());
  EXPECT_EQ(audit.type(), SensorProto::LinuxAudit::GET);
  EXPECT_EQ(qrv::wire::raw_enum_number(audit, "type"), 0);
  // The unknown record is written back as it arrived, so the 0 that has no name survives a round
  // trip.
  EXPECT_EQ(audit.SerializeAsString(), unhex("10 00"));

  // Written back by a builder through the unknown fields, it reads the same.
  SensorProto::LinuxAudit built;
  // Adding the varint directly to the unknown fields emits a number the enumeration lacks; it
  // reads and serialises exactly like the parsed case above.
  built.mutable_unknown_fields()->AddVarint(SensorProto::LinuxAudit::kTypeFieldNumber, 0);
  EXPECT_EQ(qrv::wire::raw_enum_number(built, "type"), 0);
  EXPECT_EQ(built.SerializeAsString(), unhex("10 00"));

  SensorProto::SensorIpcConfig cfg;
  ASSERT_TRUE(cfg.ParseFromString(unhex("08 07")));
  EXPECT_EQ(qrv::wire::raw_enum_number(cfg, "forensic_events_monitor"), 7);
  // The field is now set while the unknown record holding 7 is still kept, and the set value is
  // the one reported.
  cfg.set_forensic_events_monitor(SensorProto::ENABLE);
  EXPECT_EQ(qrv::wire::raw_enum_number(cfg, "forensic_events_monitor"), 1) << "a present field wins";
}

TEST(WireEnum, OpenEnumerationsAndFieldsWithoutPresence) {
  PvaIngestionProto::PvaIngestion pva;
  // A field without presence reads 0 before anything is parsed, not nullopt.
  EXPECT_EQ(qrv::wire::raw_enum_number(pva, "update_type"), 0);
  // An open enumeration stores the undeclared 7 in the field itself, and its name falls back to
  // "7".
  ASSERT_TRUE(pva.ParseFromString(unhex("28 07")));
  EXPECT_EQ(qrv::wire::raw_enum_number(pva, "update_type"), 7);
  EXPECT_EQ(qrv::wire::enum_value_name(PvaIngestionProto::UpdateType_descriptor(), 7), "7");
}

// Each lookup below gives nullopt: an unknown field name, a field that is not an enumeration, a
// null descriptor, and a descriptor that belongs to another message.
TEST(WireEnum, NotASingularEnumerationField) {
  sensor_ws_proto::sensor_ws_msg msg;
  ASSERT_TRUE(msg.ParseFromString(unhex("08 63")));
  EXPECT_EQ(qrv::wire::raw_enum_number(msg, "no_such_field"), std::nullopt);
  EXPECT_EQ(qrv::wire::raw_enum_number(msg, "sensor_current_config"), std::nullopt);
  EXPECT_EQ(qrv::wire::raw_enum_number(msg, nullptr), std::nullopt);
  // A field of another message type.
  const pb::FieldDescriptor *other = sensor_ws_proto::collector_addr::descriptor()->FindFieldByName("proto");
  EXPECT_EQ(qrv::wire::raw_enum_number(msg, other), std::nullopt);
}

TEST(WireEnum, NamesOrDecimalNumbers) {
  EXPECT_EQ(qrv::wire::enum_value_name(SensorProto::KELVARO), "KELVARO");
  EXPECT_EQ(qrv::wire::enum_value_name(SensorProto::ProcessInfo::PROCESS_CREATION), "PROCESS_CREATION");
  EXPECT_EQ(qrv::wire::enum_value_name(sensor_ws_proto::sensor_ws_msg::RUN_DEBUG_CMD), "RUN_DEBUG_CMD");
  EXPECT_EQ(qrv::wire::enum_value_name(SensorProto::SensorType_descriptor(), 8), "8");
  EXPECT_EQ(qrv::wire::enum_value_name(SensorProto::LinuxAudit::RecordType_descriptor(), 1309), "EXECVE");
  EXPECT_EQ(qrv::wire::enum_value_name(SensorProto::LinuxAudit::RecordType_descriptor(), 1310), "1310");
  // Negative numbers keep their sign, and a null enumeration type also falls back to the decimal
  // form.
  EXPECT_EQ(qrv::wire::enum_value_name(SensorProto::FlowDisposition_descriptor(), -7), "-7");
  EXPECT_EQ(qrv::wire::enum_value_name(nullptr, 4), "4");
}

}  // namespace
