// The rules generated messages follow on the wire: presence and defaults, enumerations without
// value 0, merging of concatenated serialisations, unknown fields and the extension range, value-name
// tables and the text form.

// Generated headers first: some system headers define macros named like enum values.
#include "flow_info.pb.h"
#include "inventory/configured_listen_ports.pb.h"
#include "inventory/ingestion_sensor_info.pb.h"
#include "inventory/inventory.pb.h"
#include "sensor_info.pb.h"
#include "sensoripccfg/sensor_ipc_cfg.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/wire_format_lite.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace pb = google::protobuf;

// Renders bytes as lowercase hex pairs separated by single spaces, the form unhex reads back, so
// expected encodings compare as readable text; bytes 0x0a 0x01 give "0a 01" and empty input gives
// "".
std::string hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    // High nibble first: for 0xe8, c >> 4 is 14 and gives "e", then c & 0xf is 8 and gives "8".
    out += digits[c >> 4];
    out += digits[c & 0xf];
  }
  return out;
}

// "0a 01 ff" -> the three bytes.
std::string unhex(const std::string &text) {
  std::string out;
  std::istringstream in(text);
  std::string byte;
  while (in >> byte) out += static_cast<char>(std::stoi(byte, nullptr, 16));
  return out;
}

// Builds a fresh empty message from its full name through the generated pool and factory, and
// returns null for a name the pool does not know, which every caller turns into a failed
// assertion. The caller owns the result.
std::unique_ptr<pb::Message> make(const std::string &full_name) {
  // The pool lookup below finds a type only if its schema file registered, so each schema header's
  // code gets a reference from here.
  static_cast<void>(SensorProto::FlowInfoFromSensor::descriptor());  // keep the schema library linked
  static_cast<void>(SensorProto::SensorIpcConfig::descriptor());
  static_cast<void>(InventoryProto::SensorInfoList::descriptor());
  static_cast<void>(InventoryProto::HostListenPortConfig::descriptor());
  static_cast<void>(SensorProto::SensorInfoFromCollector::descriptor());
  const pb::Descriptor *d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
  if (d == nullptr) return nullptr;
  // New on the shared prototype gives a separate empty instance; the prototype itself is never
  // handed out or changed.
  return std::unique_ptr<pb::Message>(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// What a reader gets for a field, in text: enumeration names, numbers, true/false.
std::string reading(const pb::Message &m, const pb::FieldDescriptor *f) {
  // Gives the value a reader sees: an enumeration through GetEnum, so an unset field shows the
  // name of its default value; a bool as true or false; integers and strings as they are. Any
  // other type, such as double or a message, gives "?", which no case expects.
  const pb::Reflection *r = m.GetReflection();
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_ENUM: return r->GetEnum(m, f)->name();
    case pb::FieldDescriptor::CPPTYPE_BOOL: return r->GetBool(m, f) ? "true" : "false";
    case pb::FieldDescriptor::CPPTYPE_INT32: return std::to_string(r->GetInt32(m, f));
    case pb::FieldDescriptor::CPPTYPE_INT64: return std::to_string(r->GetInt64(m, f));
    case pb::FieldDescriptor::CPPTYPE_UINT32: return std::to_string(r->GetUInt32(m, f));
    case pb::FieldDescriptor::CPPTYPE_UINT64: return std::to_string(r->GetUInt64(m, f));
    case pb::FieldDescriptor::CPPTYPE_STRING: return r->GetString(m, f);
    default: return "?";
  }
}

// An empty message writes nothing and reads the declared default, else the first declared
// enumeration value, else zero.
TEST(WireRules, AbsentFieldsReadDefaultsAndFirstDeclaredValues) {
  struct Case {
    const char *message;
    const char *field;
    const char *reads;
  };
  // A declared default shows directly, as vrf "1". An enumeration field without one reads its
  // first declared value, which need not be number 0: FlowDisposition reads UNKNOWN although it
  // has no value 0.
  const std::vector<Case> cases = {
      {"SensorProto.FlowKey", "vrf", "1"},
      {"SensorProto.FlowKey", "key_type", "IPV4"},
      {"SensorProto.FlowInfo", "flow_disposition", "UNKNOWN"},
      {"SensorProto.FlowInfo", "sensor_type", "UNKNOWN_TYPE"},
      {"SensorProto.FlowInfo", "nat_direction", "NOT_A_NAT"},
      {"SensorProto.FlowInfo", "process_id", "0"},
      {"SensorProto.PcapMessage", "type", "IP"},
      {"SensorProto.AggInfo", "fwd_flow_count", "1"},
      {"SensorProto.AggInfo", "rev_flow_count", "1"},
      {"SensorProto.AggInfo", "flow_count", "1"},
      {"SensorProto.AggInfo", "agg_count", "0"},
      {"SensorProto.AggInfo", "pkt_count", "0"},
      {"SensorProto.AggInfo", "fwd_tcp_state", "INIT"},
      {"SensorProto.AggInfo", "syn_seen", "NONE"},
      {"SensorProto.AggInfo", "agg_type", "NOTAGG"},
      {"SensorProto.AggInfo", "bogon_attack", "BA_NONE"},
      {"SensorProto.AggInfo", "attack_type", "ATTACKTYPE_NONE"},
      {"SensorProto.AFSnapState", "snap_id", "-1"},
      {"SensorProto.LtwtInfo", "ltwt_flow_op", "ADDED"},
      {"SensorProto.LtwtInfo", "ltwt_flow_type", "SUMMARY"},
      {"SensorProto.BiDirFlowInfo", "source_is_client_reason", "UNKNOWN"},
      {"SensorProto.ClientServerInfo", "src_cs_classification", "NONE"},
      {"SensorProto.MachineInfo", "update_type", "SNAPSHOT"},
      {"SensorProto.MachineInfo", "sensor_type", "UNKNOWN_TYPE"},
      {"SensorProto.ProcessInfo", "proc_win_event_id", "PROCESS_CREATION"},
      {"SensorProto.ProcessInfo", "proc_event", "UNKNOWN"},
      {"SensorProto.ProcessInfo", "state", "UNDEFINED"},
      {"SensorProto.ProcessInfo", "privilege_level", "UNTRUSTED"},
      {"SensorProto.LinuxSecurityModule", "status", "LSM_DISABLED"},
      {"SensorProto.NetworkCommunicationInfo", "address_type", "IPV4"},
      {"SensorProto.UnixSocketInfo", "flags", "SO_ACCEPTON"},
      {"SensorProto.UnixSocketInfo", "socket_state", "FREE"},
      {"SensorProto.InterfaceInfo", "vrf", "1"},
      {"SensorProto.ForensicEvent", "security_event", "UNDEFINED"},
      {"SensorProto.LinuxAudit", "type", "GET"},
      {"SensorProto.SockaddrEvent", "type", "_AF_UNIX"},
      {"SensorProto.AVCEvent", "state", "GRANTED"},
      {"sensor_ws_proto.sensor_ws_msg", "cmd", "GET_HOST_INFO"},
      {"sensor_ws_proto.collector_addr", "proto", "UDP"},
      {"sensor_ws_proto.net_interface", "ip_family_type", "IPV4"},
      {"sensor_ws_proto.scope_config", "scope_type", "SCOPE_TYPE_NODE_LOCAL"},
      {"sensor_ws_proto.sensor_log", "level", "LOG_ERR"},
      {"sensor_ws_proto.sensor_debug_cmd", "sensor_cmd", "IPTABLES_LIST"},
      {"SensorProto.SensorIpcConfig", "forensic_events_monitor", "UNSET"},
      {"SensorProto.FabricNodeInfo", "role", "UNKNOWN"},
      {"SensorProto.FabricNodeInfo", "sensor_type", "UNKNOWN_TYPE"},
      {"SensorProto.FlowPathNodeInfo", "sensor_type", "UNKNOWN_SENSOR_TYPE"},
      {"SensorProto.BiDirPacketDisposition", "fwd_flow_disposition", "UNKNOWN"},
      {"SensorProto.BiDirPacketDisposition", "rev_flow_disposition", "UNKNOWN"},
      {"InventoryProto.HostAttributes", "uuid_src", "UNKNOWN"},
      {"InventoryProto.HostAttributes", "agent_type", "UNKNOWN_TYPE"},
      {"Intent.Tags", "visibility", "NONE"},
      {"Intent.Tags", "is_internal", "true"},
      {"PvaIngestionProto.PvaIngestion", "update_type", "DEFAULT"},
      {"InventoryProto.ItemKey", "address_type", "UNKNOWN"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.message) + "." + c.field);
    std::unique_ptr<pb::Message> m = make(c.message);
    ASSERT_NE(m, nullptr);
    const pb::FieldDescriptor *f = m->GetDescriptor()->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(m->ByteSizeLong(), 0u);
    EXPECT_EQ(m->SerializeAsString(), "");
    // HasField is asked only for fields that track presence; for the others, absence shows only in
    // the empty encoding checked above.
    if (f->has_presence()) {
      EXPECT_FALSE(m->GetReflection()->HasField(*m, f));
    }
    EXPECT_EQ(reading(*m, f), c.reads);
    // Parsing zero bytes gives the same reading.
    ASSERT_TRUE(m->ParseFromString(""));
    EXPECT_EQ(reading(*m, f), c.reads);
  }
}

// Messages given in text form serialise to exactly these bytes, and the bytes parse back to an equal
// message: presence (a set field is written even when it equals its default), field-number order,
// varint widths, packed and unpacked lists.
TEST(WireRules, ExactEncodings) {
  struct Case {
    const char *message;
    const char *text;
    const char *bytes;
  };
  // The bytes follow protobuf's wire rules. "e8 01 01" is tag 232, field 29 as a varint, holding
  // 1. A negative int32 or int64 takes ten bytes, and 4294967295 takes five. "e0 5d" is 0x60 +
  // 0x5d*128 = 12000. "20 04 38 07" writes field 4 before field 7 although the text names
  // batch_num first. Proto3 fields set to zero or '' write nothing, while proto2 fields set to
  // their default are written.
  const std::vector<Case> cases = {
      {"SensorProto.FlowKey", "", ""},
      {"SensorProto.FlowInfo", "flow_disposition: UNKNOWN", "e8 01 01"},
      {"SensorProto.FlowInfo", "sensor_type: UNKNOWN_TYPE", "f0 01 00"},
      {"SensorProto.FlowInfo", "icmp_info { type: 3 } icmp_info { type: 0 } icmp_info { }",
       "5a 02 10 03 5a 02 10 00 5a 00"},
      {"SensorProto.FlowInfo", "flow_features { }", "32 00"},
      {"SensorProto.TCPInfo", "sequence_num: 4294967295", "10 ff ff ff ff 0f"},
      {"SensorProto.MachineInfo", "sensor_type: UNKNOWN_TYPE", "68 00"},
      {"SensorProto.ProcessInfo", "net_comm_info_included: false", "e8 02 00"},
      {"SensorProto.ProcessInfo", "proc_event: GID proc_event_time_usec: 5", "48 07 50 05"},
      {"SensorProto.AFSnapState", "snap_id: -1", "20 ff ff ff ff ff ff ff ff ff 01"},
      {"SensorProto.AggBatchInfo", "batch_num: 7 last_active_batch_sec: 4", "20 04 38 07"},
      {"SensorProto.PacketDisposition", "deny_policy: 3 policy_applied: 3", "10 03 28 03"},
      {"SensorProto.BiDirPacketDisposition", "fwd_flow_disposition: UNKNOWN", "18 01"},
      {"SensorProto.AggFeatureState", "dummy { } disposition { }", "0a 00 a2 06 00"},
      {"SensorProto.AggFeatureState", "related_key { } nat_settings { }", "1a 00 22 00"},
      {"SensorProto.AggFeatureStateDiff", "related_key { } nat_settings { }", "22 00 2a 00"},
      {"SensorProto.RelatedFlowKeyFeature", "related_flow_src_port: -1", "10 ff ff ff ff ff ff ff ff ff 01"},
      {"SensorProto.NatAttributes", "nat_direction: -2", "08 fe ff ff ff ff ff ff ff ff 01"},
      {"SensorProto.SensorTrafficStats", "byte_count: -5", "10 fb ff ff ff ff ff ff ff ff 01"},
      {"SensorProto.SensorIpcConfig", "forensic_events_monitor: ENABLE cpu_quota_us_per_100ms: 12000",
       "08 01 10 e0 5d"},
      {"SensorProto.SensorIpcConfig", "forensic_events_monitor: DISABLE cpu_quota_us_per_100ms: 3000",
       "08 02 10 b8 17"},
      {"SensorProto.SensorIpcConfig", "forensic_events_monitor: UNSET", "08 00"},
      {"sensor_ws_proto.sensor_ws_msg", "cmd: GET_HOST_INFO", "08 01"},
      {"Intent.Tags", "is_internal: false", "50 00"},
      {"Intent.Tags", "is_internal: true", "50 01"},
      {"Intent.Tags", "visibility: NONE", "28 01"},
      {"InventoryProto.HostAttributes", "uuid_src: UNKNOWN", "08 00"},
      {"InventoryProto.HostConfig", "tcp_server_ports: 22 tcp_server_ports: 80", "20 16 20 50"},
      {"InventoryProto.InterfaceInfo", "ip_key { }", "0a 00"},
      {"InventoryProto.InternalData", "partitionIds: [1, 2, 3]", "0a 03 01 02 03"},
      {"InventoryProto.ItemKey", "vrf_id: 0 address_type: UNKNOWN ip_address: '' unique_id: 0", ""},
      {"InventoryProto.Item", "intent_tags { }", "1a 00"},
      {"PvaIngestionProto.PvaIngestion", "update_type: DEFAULT", ""},
      {"PvaIngestionProto.PortInfo", "event: UNKNOWN listen_port: 0 ip_address: ''", ""},
      {"PvaIngestionProto.PortInfo", "listen_port: 443", "10 bb 03"},
      {"PvaIngestionProto.PsInfo", "pid: 4294967295", "08 ff ff ff ff 0f"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.message) + " {" + c.text + "}");
    std::unique_ptr<pb::Message> m = make(c.message);
    ASSERT_NE(m, nullptr);
    // The serialised bytes are compared as hex text, so a mismatch prints as a readable byte list.
    ASSERT_TRUE(pb::TextFormat::ParseFromString(c.text, m.get()));
    EXPECT_EQ(hex(m->SerializeAsString()), c.bytes);
    // The reverse direction: the expected bytes, parsed into a second instance, must equal the
    // message built from text.
    std::unique_ptr<pb::Message> back = make(c.message);
    ASSERT_TRUE(back->ParseFromString(unhex(c.bytes)));
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*m, *back)) << back->ShortDebugString();
  }
}

TEST(WireRules, PresenceSurvivesParsingAndClearingRemovesIt) {
  SensorProto::FlowInfo set;
  // Setting a field to its default still marks it present, so it is serialised and the parsed copy
  // reports it as present.
  set.set_flow_disposition(SensorProto::UNKNOWN);
  SensorProto::FlowInfo parsed;
  ASSERT_TRUE(parsed.ParseFromString(set.SerializeAsString()));
  EXPECT_TRUE(parsed.has_flow_disposition());
  // Clearing removes presence: the getter still reads the default, and nothing is written.
  parsed.clear_flow_disposition();
  EXPECT_FALSE(parsed.has_flow_disposition());
  EXPECT_EQ(parsed.flow_disposition(), SensorProto::UNKNOWN);
  EXPECT_EQ(parsed.ByteSizeLong(), 0u);

  Intent::Tags tags;
  tags.set_visibility(Intent::Tags::NONE);
  tags.set_is_internal(false);
  tags.clear_visibility();
  EXPECT_FALSE(tags.has_visibility());
  EXPECT_EQ(tags.visibility(), Intent::Tags::NONE);
  EXPECT_FALSE(tags.is_internal());
  // is_internal was set to false; clearing it brings back the declared default true, not false.
  tags.clear_is_internal();
  EXPECT_TRUE(tags.is_internal());

  // A proto2 message inside a proto3 one keeps its own rules.
  InventoryProto::Item item;
  // "1a 00" is field 3 with length 0, an empty intent_tags record. The sub-message becomes
  // present, while its inner field stays unset and reads its default true.
  ASSERT_TRUE(item.ParseFromString(unhex("1a 00")));
  EXPECT_TRUE(item.has_intent_tags());
  EXPECT_TRUE(item.intent_tags().is_internal());
  EXPECT_FALSE(item.intent_tags().has_is_internal());

  // An absent sub-message reads as an empty instance; asking for it does not make it present.
  SensorProto::FlowInfo empty;
  // key() on an absent sub-message returns a default instance, here with vrf 1. Only mutable_key
  // creates it, and an empty present sub-message still encodes as tag 0a plus length 00.
  EXPECT_EQ(empty.key().vrf(), 1u);
  EXPECT_FALSE(empty.has_key());
  empty.mutable_key();
  EXPECT_TRUE(empty.has_key());
  EXPECT_EQ(hex(empty.SerializeAsString()), "0a 00");
}

// Prefixes a payload with its size as a base-128 varint, the length of a length-delimited record;
// a 300-byte payload gets "ac 02".
std::string with_length(const std::string &payload) {
  std::string out;
  {
    pb::io::StringOutputStream sink(&out);
    pb::io::CodedOutputStream coded(&sink);
    coded.WriteVarint32(static_cast<uint32_t>(payload.size()));
  }
  return out + payload;
}

// The sensor's way of building envelopes: host name and sensor id serialised once, then further
// fields appended as raw records.
TEST(WireRules, ConcatenatedSerialisationsParseAsOneEnvelope) {
  SensorProto::FlowInfoFromSensor prefix;
  prefix.set_host_name("host-a");
  prefix.set_sensor_id("sensor-1");

  SensorProto::FlowInfo first;
  first.mutable_key()->set_src_port(1);
  SensorProto::FlowInfo second;
  second.mutable_key()->set_src_port(2);
  SensorProto::FlowInfo third;
  third.set_process_id(-2);

  SensorProto::FlowInfoFromSensor flows;
  *flows.add_flow_info() = first;
  *flows.add_flow_info() = second;

  SensorProto::FlowInfoFromSensor env;
  // Parsing concatenated encodings merges them: the singular strings come from the prefix, and the
  // repeated flow_info elements are appended in order.
  ASSERT_TRUE(env.ParseFromString(prefix.SerializeAsString() + flows.SerializeAsString()));
  EXPECT_EQ(env.host_name(), "host-a");
  EXPECT_EQ(env.sensor_id(), "sensor-1");
  ASSERT_EQ(env.flow_info_size(), 2);
  EXPECT_EQ(env.flow_info(0).key().src_port(), 1u);
  EXPECT_EQ(env.flow_info(1).key().src_port(), 2u);

  // Raw records of field 1 (tag 0x0a, length, element) appended by hand.
  std::string bytes = prefix.SerializeAsString();
  // third holds process_id -2, so one hand-written element carries a ten-byte negative varint
  // inside its nested record.
  for (const SensorProto::FlowInfo *f : {&first, &second, &third})
    bytes += "\x0a" + with_length(f->SerializeAsString());
  env.Clear();
  ASSERT_TRUE(env.ParseFromString(bytes));
  EXPECT_EQ(env.host_name(), "host-a");
  ASSERT_EQ(env.flow_info_size(), 3);
  EXPECT_EQ(env.flow_info(2).process_id(), -2);
  // The same envelope serialised whole writes the same fields in number order.
  EXPECT_EQ(env.ByteSizeLong(), bytes.size());
}

TEST(WireRules, MergingTakesLastScalarMergesMessagesAndAppendsLists) {
  // Two ProcessInfo encodings: the second adds a socket and merges into the first.
  SensorProto::ProcessInfo a;
  a.set_process_id(42);
  a.add_net_comm_info()->set_src_port(80);
  a.mutable_file_attr()->set_size(10);
  SensorProto::ProcessInfo b;
  b.add_net_comm_info()->set_src_port(443);
  b.mutable_file_attr()->set_mode(0755);
  SensorProto::ProcessInfo merged;
  // Concatenation acts as a merge. process_id, set only in a, stays 42. The two net_comm_info
  // lists append, giving 80 then 443. file_attr appears in both and merges field by field, so size
  // 10 and mode 0755 end up together.
  ASSERT_TRUE(merged.ParseFromString(a.SerializeAsString() + b.SerializeAsString()));
  EXPECT_EQ(merged.process_id(), 42u);
  ASSERT_EQ(merged.net_comm_info_size(), 2);
  EXPECT_EQ(merged.net_comm_info(0).src_port(), 80u);
  EXPECT_EQ(merged.net_comm_info(1).src_port(), 443u);
  EXPECT_EQ(merged.file_attr().size(), 10u);
  EXPECT_EQ(merged.file_attr().mode(), 0755u);

  // Inside one length-delimited process_info record of a MachineInfo, as the sensor's own monitor
  // writes it.
  std::string machine = "\x22" + with_length(a.SerializeAsString() + b.SerializeAsString());
  SensorProto::MachineInfo mi;
  ASSERT_TRUE(mi.ParseFromString(machine));
  ASSERT_EQ(mi.process_info_size(), 1);
  EXPECT_EQ(mi.process_info(0).net_comm_info_size(), 2);

  // A later scalar wins.
  SensorProto::FlowKey k1;
  k1.set_proto(6);
  SensorProto::FlowKey k2;
  k2.set_proto(17);
  SensorProto::FlowKey k;
  // 17 comes after 6 in the stream, and a later value of a singular scalar replaces the earlier
  // one.
  ASSERT_TRUE(k.ParseFromString(k1.SerializeAsString() + k2.SerializeAsString()));
  EXPECT_EQ(k.proto(), 17u);

  // The host-information message: host_info, then one message per address.
  sensor_ws_proto::sensor_ws_msg head;
  head.mutable_host_info()->set_hostname("h");
  sensor_ws_proto::sensor_ws_msg v4;
  v4.add_net_ifs()->set_ip_address("10.0.0.1");
  sensor_ws_proto::sensor_ws_msg v6;
  v6.add_net_ifs()->set_ip_address("fe80::1");
  sensor_ws_proto::sensor_ws_msg host;
  // None of the three parts writes cmd, so the merged message has no cmd; net_ifs collects one
  // address from each later part.
  ASSERT_TRUE(
      host.ParseFromString(head.SerializeAsString() + v4.SerializeAsString() + v6.SerializeAsString()));
  EXPECT_FALSE(host.has_cmd());
  EXPECT_EQ(host.host_info().hostname(), "h");
  ASSERT_EQ(host.net_ifs_size(), 2);
  EXPECT_EQ(host.net_ifs(0).ip_address(), "10.0.0.1");
  EXPECT_EQ(host.net_ifs(1).ip_address(), "fe80::1");

  // Repeated elements with the same key are kept, not merged.
  SensorProto::SensorStats stats;
  // Repeated elements are never matched by content, so two entries with protocol_number 6 stay two
  // after the round trip.
  stats.add_bidir_flow_count_per_protocol()->set_protocol_number(6);
  stats.add_bidir_flow_count_per_protocol()->set_protocol_number(6);
  SensorProto::SensorStats stats_back;
  ASSERT_TRUE(stats_back.ParseFromString(stats.SerializeAsString()));
  EXPECT_EQ(stats_back.bidir_flow_count_per_protocol_size(), 2);

  // A map keeps the last value of a repeated key.
  InventoryProto::TcpPortTrack t1;
  (*t1.mutable_provided_port_map())[80] = 1;
  InventoryProto::TcpPortTrack t2;
  (*t2.mutable_provided_port_map())[80] = 2;
  InventoryProto::TcpPortTrack track;
  // Map entries are keyed, so the later entry for key 80 replaces the earlier one: one entry
  // remains, with value 2.
  ASSERT_TRUE(track.ParseFromString(t1.SerializeAsString() + t2.SerializeAsString()));
  ASSERT_EQ(track.provided_port_map().size(), 1u);
  EXPECT_EQ(track.provided_port_map().at(80), 2u);
}

TEST(WireRules, ListsAcceptPackedAndUnpackedForms) {
  InventoryProto::InternalData unpacked;
  // Three separate records of field 1, the unpacked form, are accepted although this field
  // serialises packed, as "0a 03 01 02 03" in ExactEncodings shows.
  ASSERT_TRUE(unpacked.ParseFromString(unhex("08 01 08 02 08 03")));
  EXPECT_EQ(std::vector<uint32_t>(unpacked.partitionids().begin(), unpacked.partitionids().end()),
            (std::vector<uint32_t>{1, 2, 3}));
  InventoryProto::HostConfig packed;
  // Tag 0x22 is field 4, length-delimited, holding the packed values 22 and 80. The parser accepts
  // it, but reserialising writes separate 0x20 records, the form this field is written in.
  ASSERT_TRUE(packed.ParseFromString(unhex("22 02 16 50")));
  ASSERT_EQ(packed.tcp_server_ports_size(), 2);
  EXPECT_EQ(packed.tcp_server_ports(1), 80u);
  EXPECT_EQ(hex(packed.SerializeAsString()), "20 16 20 50");
}

TEST(WireRules, StatisticsEncodeTheSameInBothEnvelopes) {
  sensor_ws_proto::sensor_stats stats;
  stats.set_uptime(60);
  stats.set_cpu(2);
  stats.set_cpu_double(2.5);
  stats.set_host_load(0);
  SensorProto::FlowInfoFromSensor env;
  *env.mutable_stats_from_sensor() = stats;
  sensor_ws_proto::sensor_ws_msg msg;
  *msg.mutable_sensor_stats() = stats;
  const std::string payload = with_length(stats.SerializeAsString());
  // 0x62 is 12<<3 | 2 and 0x1a is 3<<3 | 2, so the same length-prefixed payload sits under
  // different tags in the two envelopes.
  EXPECT_EQ(env.SerializeAsString(), "\x62" + payload);  // field 12
  EXPECT_EQ(msg.SerializeAsString(), "\x1a" + payload);  // field 3
}

// Field 120 and 150 (inside FlowInfo's extension range) and 250 (outside it) are kept unchanged.
TEST(WireRules, UnknownFieldsAndExtensionRangeSurviveReserialisation) {
  SensorProto::FlowInfo known;
  known.mutable_key()->set_proto(6);
  known.set_end_time(9);
  std::string bytes = known.SerializeAsString();
  // The two-byte tags are varints of number<<3 | wire type: c0 07 is 0x40 + 7*128 = 960 = 120<<3 |
  // 0, and d5 0f is 2005 = 250<<3 | 5.
  bytes += unhex("c0 07 2a");                       // field 120, varint 42
  bytes += unhex("b2 09 03 61 62 63");              // field 150, length-delimited "abc"
  bytes += unhex("d5 0f 01 02 03 04");              // field 250, fixed32
  bytes += unhex("d1 0f 01 02 03 04 05 06 07 08");  // field 250 again, fixed64
  SensorProto::FlowInfo parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  EXPECT_EQ(parsed.key().proto(), 6u);
  // Unknown records are kept in arrival order and written after the known fields, and the known
  // part came from the same serialiser, so the reserialised bytes match exactly.
  EXPECT_EQ(parsed.SerializeAsString(), bytes);
  const pb::UnknownFieldSet &unknown = parsed.GetReflection()->GetUnknownFields(parsed);
  // The two records for field 250 stay separate entries, making four in all.
  ASSERT_EQ(unknown.field_count(), 4);
  EXPECT_EQ(unknown.field(0).number(), 120);
  EXPECT_EQ(unknown.field(1).number(), 150);
  EXPECT_EQ(unknown.field(1).length_delimited(), "abc");
  EXPECT_EQ(unknown.field(2).number(), 250);

  // Kept through copies and inside an envelope.
  SensorProto::FlowInfoFromSensor env;
  *env.add_flow_info() = parsed;
  SensorProto::FlowInfoFromSensor env_back;
  ASSERT_TRUE(env_back.ParseFromString(env.SerializeAsString()));
  // Copying the message into the envelope and parsing the envelope back keeps the unknown records
  // byte for byte.
  EXPECT_EQ(env_back.flow_info(0).SerializeAsString(), bytes);

  // Other proto2 messages keep unknown fields too, also an undeclared enumeration number.
  const std::string ipc = unhex("08 07 10 e0 5d 48 01");  // forensic_events_monitor 7, field 9
  SensorProto::SensorIpcConfig cfg;
  ASSERT_TRUE(cfg.ParseFromString(ipc));
  // 7 is not a declared value of this enumeration, so the parser moves it to the unknown fields.
  // On output it then follows the known field 2, and the bytes come out reordered, not identical
  // to the input.
  EXPECT_FALSE(cfg.has_forensic_events_monitor());
  EXPECT_EQ(cfg.cpu_quota_us_per_100ms(), 12000);
  EXPECT_EQ(hex(cfg.SerializeAsString()), "10 e0 5d 08 07 48 01") << "unknown fields follow the known ones";
}

TEST(WireRules, MalformedInputFailsToParse) {
  // The ten-byte limit comes from 64-bit varints: ten groups of seven bits cover 64 bits, so an
  // eleventh byte is an error.
  const std::vector<std::string> bad = {
      "0a 05 01",                             // length beyond the end
      "10",                                   // truncated varint record
      "10 ff ff ff ff ff ff ff ff ff ff 01",  // varint longer than ten bytes
      "0f 00",                                // wire type 7
      "00 01",                                // field number 0
  };
  for (const std::string &b : bad) {
    // A fresh envelope for each sample, so a partial parse of one sample cannot carry into the
    // next.
    SensorProto::FlowInfoFromSensor env;
    EXPECT_FALSE(env.ParseFromString(unhex(b))) << b;
  }
}

// Each sample uses fields these messages still declare: parsing must leave zero unknown fields,
// and reserialising must give the same bytes.
TEST(WireRules, DeprecatedFieldsParseAndReserialiseUnchanged) {
  struct Case {
    const char *message;
    const char *bytes;
  };
  const std::vector<Case> cases = {
      {"SensorProto.BidirDataAppPerfGroup", "62 03 0a 01 61 6a 02 18 03"},  // fwd_path, rev_path
      {"InventoryProto.DiscoveredAttributes", "28 01 30 04 38 01"},         // fields 5 to 7
      {"Intent.Tags", "0a 01 61 12 01 62 1a 01 63"},                        // fields 1 to 3
      {"SensorProto.SocketStats", "18 05"},                                 // tcp_rto_usec
  };
  for (const Case &c : cases) {
    std::unique_ptr<pb::Message> m = make(c.message);
    ASSERT_NE(m, nullptr) << c.message;
    ASSERT_TRUE(m->ParseFromString(unhex(c.bytes))) << c.message;
    EXPECT_EQ(m->GetReflection()->GetUnknownFields(*m).field_count(), 0) << c.message;
    EXPECT_EQ(hex(m->SerializeAsString()), c.bytes) << c.message;
  }
}

// Set every field of a message through reflection (one element per list, nested messages present).
void fill_all(pb::Message *m) {
  // Each value derives from the field number v, so values are distinct and nonzero. For v = 7:
  // string "s7", signed -7 (a ten-byte varint), unsigned 7, double 7.5. A bool gets true, an
  // enumeration its last declared value, and a message is created empty, which makes it present.
  // Each list gets one element. Repeated types other than message, string and uint32, and singular
  // types not listed, fail the test.
  const pb::Descriptor *d = m->GetDescriptor();
  const pb::Reflection *r = m->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor *f = d->field(i);
    const int v = f->number();
    if (f->is_repeated()) {
      switch (f->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_MESSAGE: r->AddMessage(m, f); break;
        case pb::FieldDescriptor::CPPTYPE_STRING: r->AddString(m, f, "s"); break;
        case pb::FieldDescriptor::CPPTYPE_UINT32: r->AddUInt32(m, f, v); break;
        default: FAIL() << f->full_name();
      }
      // Repeated fields are done once their element is added; the singular setters below do not
      // apply to them.
      continue;
    }
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_MESSAGE: r->MutableMessage(m, f); break;
      case pb::FieldDescriptor::CPPTYPE_STRING: r->SetString(m, f, "s" + std::to_string(v)); break;
      case pb::FieldDescriptor::CPPTYPE_BOOL: r->SetBool(m, f, true); break;
      case pb::FieldDescriptor::CPPTYPE_INT32: r->SetInt32(m, f, -v); break;
      case pb::FieldDescriptor::CPPTYPE_INT64: r->SetInt64(m, f, -v); break;
      case pb::FieldDescriptor::CPPTYPE_UINT32: r->SetUInt32(m, f, v); break;
      case pb::FieldDescriptor::CPPTYPE_UINT64: r->SetUInt64(m, f, v); break;
      case pb::FieldDescriptor::CPPTYPE_DOUBLE: r->SetDouble(m, f, v + 0.5); break;
      case pb::FieldDescriptor::CPPTYPE_ENUM:
        r->SetEnum(m, f, f->enum_type()->value(f->enum_type()->value_count() - 1));
        break;
      default: FAIL() << f->full_name();
    }
  }
}

// Serialisation writes fields in field-number order, whatever the declaration order.
TEST(WireRules, EveryFieldSetSerialisesInNumberOrderAndRoundTrips) {
  for (const char *name : {"SensorProto.ProcessInfo", "SensorProto.TCPConnectionStats", "SensorProto.AggInfo",
                           "SensorProto.AggBatchInfo", "SensorProto.AFSnapState", "SensorProto.FlowInfo",
                           "SensorProto.LinuxProcessAttr", "SensorProto.BidirDataAppPerfGroup",
                           "SensorProto.AggFeatureStateDiff", "sensor_ws_proto.host_info"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<pb::Message> m = make(name);
    ASSERT_NE(m, nullptr);
    fill_all(m.get());
    const std::string bytes = m->SerializeAsString();
    std::vector<int> numbers;
    // Reads the serialised bytes back tag by tag. tag >> 3 is the field number, so tag 0x48 gives
    // 9. SkipField consumes the value of any wire type, and ReadTag returns 0 at the end of input,
    // which ends the loop.
    pb::io::CodedInputStream in(reinterpret_cast<const uint8_t *>(bytes.data()),
                                static_cast<int>(bytes.size()));
    while (uint32_t tag = in.ReadTag()) {
      numbers.push_back(static_cast<int>(tag >> 3));
      ASSERT_TRUE(pb::internal::WireFormatLite::SkipField(&in, tag));
    }
    // Nested payloads are skipped whole and each list holds one element, so there is one top-level
    // tag per field; is_sorted then confirms number order.
    EXPECT_EQ(static_cast<int>(numbers.size()), m->GetDescriptor()->field_count());
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    std::unique_ptr<pb::Message> back = make(name);
    ASSERT_TRUE(back->ParseFromString(bytes));
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*m, *back));
  }
}

TEST(WireRules, EnumerationValueNameTables) {
  struct Case {
    const pb::EnumDescriptor *type;
    int number;
    const char *name;
  };
  const std::vector<Case> cases = {
      {SensorProto::SensorType_descriptor(), 9, "KELVARO"},
      {SensorProto::SensorType_descriptor(), 12, "F5"},
      {SensorProto::FlowDisposition_descriptor(), 1, "UNKNOWN"},
      {SensorProto::AggInfo::BidirStateSeen_descriptor(), 1, "NONE"},
      {SensorProto::ClientServerInfo::CsClassification_descriptor(), 0, "NONE"},
      {SensorProto::BiDirFlowInfo::SourceIsClientReason_descriptor(), 0, "UNKNOWN"},
      {SensorProto::EndpointInfo::ProcessAnnotationSource_descriptor(), 0, "UNKNOWN"},
      {SensorProto::ClientServerInfo::InvNoCsClassificationReason_descriptor(), 0, "UNKNOWN"},
      {SensorProto::ProcessInfo::WindowsEventType_descriptor(), 4624, "USER_LOGON"},
      {SensorProto::SecuritySignal_descriptor(), 5, "USER_LOGON"},
      {SensorProto::ProcessInfo::ProcEventType_descriptor(), 32, "EXIT"},
      {SensorProto::SockaddrEvent::FamilyType_descriptor(), 10, "_AF_INET6"},
      {SensorProto::LinuxAudit::RecordType_descriptor(), 1300, "SYSCALL"},
      {sensor_ws_proto::sensor_ws_msg::sensor_cmds_descriptor(), 14, "RUN_DEBUG_CMD"},
      {sensor_ws_proto::collector_addr::protocol_descriptor(), 2, "SSL"},
      {sensor_ws_proto::sensor_log::log_level_descriptor(), 2, "LOG_WARN"},
      {SensorProto::BoolSetting_descriptor(), 2, "DISABLE"},
      {Intent::Tags::Visibility_descriptor(), 3, "DEEP"},
      {PvaIngestionProto::EventType_descriptor(), 2, "DELETE"},
      {InventoryProto::ItemKey::AddressType_descriptor(), 3, "NONIP"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type->full_name() + " " + c.name);
    // Each entry is checked both ways, number to name and name to number.
    const pb::EnumValueDescriptor *by_number = c.type->FindValueByNumber(c.number);
    ASSERT_NE(by_number, nullptr);
    EXPECT_EQ(by_number->name(), c.name);
    const pb::EnumValueDescriptor *by_name = c.type->FindValueByName(c.name);
    ASSERT_NE(by_name, nullptr);
    EXPECT_EQ(by_name->number(), c.number);
  }
  // Names are scoped by their enclosing message; undeclared names and numbers have no entry.
  EXPECT_EQ(SensorProto::SensorType_descriptor()->FindValueByNumber(8), nullptr);
  EXPECT_EQ(SensorProto::FlowDisposition_descriptor()->FindValueByNumber(0), nullptr);
  EXPECT_EQ(SensorProto::SensorType_descriptor()->FindValueByName("kelvaro"), nullptr);
  SensorProto::SensorType t{};
  // SensorType_Parse maps a declared name to its value and returns false for an undeclared one.
  EXPECT_TRUE(SensorProto::SensorType_Parse("KELVARO", &t));
  EXPECT_EQ(t, SensorProto::KELVARO);
  EXPECT_FALSE(SensorProto::SensorType_Parse("NOT_A_TYPE", &t));
  EXPECT_EQ(SensorProto::SensorType_Name(SensorProto::NETSCALER), "NETSCALER");
}

TEST(WireRules, TextFormRoundTripsAndNamesEnumerations) {
  SensorProto::FlowInfoFromSensor env;
  // The quote, the newline and the raw address bytes with zeros must be escaped in text form and
  // restored exactly by parsing.
  env.set_host_name("host \"a\"\n");
  env.set_sensor_id("id");
  SensorProto::FlowInfo *f = env.add_flow_info();
  f->mutable_key()->set_src_address(std::string("\x0a\x00\x00\x01", 4));
  f->mutable_key()->set_key_type(SensorProto::FlowKey::DHCPV6);
  f->set_sensor_type(SensorProto::KELVARO);
  f->set_process_id(-1);
  // 4294967295 is the largest uint32; the printed text must show it in decimal, not wrapped to -1.
  f->mutable_tcp_info()->set_sequence_num(4294967295LL);
  f->add_flow_features()->set_packet_count(3);
  SensorProto::ProcessInfo *p = env.mutable_machine_info()->add_process_info();
  p->set_proc_win_event_id(SensorProto::ProcessInfo::USER_LOGON);
  p->add_forensic_events()->set_security_event(SensorProto::SIDE_CHANNEL);
  env.mutable_stats_from_sensor()->set_cpu_double(2.5);

  std::string text;
  ASSERT_TRUE(pb::TextFormat::PrintToString(env, &text));
  // Enumerations print by name, including values from nested enumerations and from messages nested
  // two levels deep.
  EXPECT_NE(text.find("sensor_type: KELVARO\n"), std::string::npos) << text;
  EXPECT_NE(text.find("key_type: DHCPV6\n"), std::string::npos) << text;
  EXPECT_NE(text.find("security_event: SIDE_CHANNEL\n"), std::string::npos) << text;
  EXPECT_NE(text.find("sequence_num: 4294967295\n"), std::string::npos) << text;
  SensorProto::FlowInfoFromSensor back;
  ASSERT_TRUE(pb::TextFormat::ParseFromString(text, &back));
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(env, back));

  // Compact variant: one line.
  const std::string line = env.ShortDebugString();
  EXPECT_EQ(line.find('\n'), std::string::npos);
  back.Clear();
  ASSERT_TRUE(pb::TextFormat::ParseFromString(line, &back));
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(env, back));

  // A name that is not declared is refused; so is a number without a name in a closed enumeration.
  SensorProto::FlowInfo bad;
  // The error collector swallows the messages, so the failures expected below print nothing.
  pb::TextFormat::Parser quiet;
  class Silent : public pb::io::ErrorCollector {
   public:
    void AddError(int, int, const std::string &) override {}
  } silent;
  quiet.RecordErrorsTo(&silent);
  EXPECT_FALSE(quiet.ParseFromString("sensor_type: NOT_A_TYPE", &bad));
  // 8 has no name in SensorType, so the number is refused; 9 is KELVARO, so it is accepted and
  // stored.
  EXPECT_FALSE(quiet.ParseFromString("sensor_type: 8", &bad));
  EXPECT_TRUE(quiet.ParseFromString("sensor_type: 9", &bad));
  EXPECT_EQ(bad.sensor_type(), SensorProto::KELVARO);
}

}  // namespace
