// The schema registry: every file under its path with its package, syntax and imports, every
// message and enumeration under its full name, and the field layout collectors depend on.

// Generated headers first: some system headers define macros named like enum values.
#include "flow_info.pb.h"
#include "inventory/configured_listen_ports.pb.h"
#include "inventory/ingestion_sensor_info.pb.h"
#include "inventory/inventory.pb.h"
#include "sensor_info.pb.h"
#include "sensoripccfg/sensor_ipc_cfg.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace pb = google::protobuf;

// Every lookup in this file goes through here, so the references below run before the first
// FindFileByName. A file is in the generated pool only once its generated code has registered it,
// and the descriptor() calls tie the test to that code so it is linked and loaded.
const pb::DescriptorPool &pool() {
  // Reference generated code so that the schema library is loaded and has registered its files.
  static_cast<void>(SensorProto::FlowInfoFromSensor::descriptor());
  static_cast<void>(SensorProto::SensorIpcConfig::descriptor());
  static_cast<void>(InventoryProto::SensorInfoList::descriptor());
  static_cast<void>(InventoryProto::HostListenPortConfig::descriptor());
  static_cast<void>(SensorProto::SensorInfoFromCollector::descriptor());
  // The process-wide pool of generated files; a path that never registered makes FindFileByName
  // return null, and the tests then stop on their ASSERT_NE.
  return *pb::DescriptorPool::generated_pool();
}

// One expected schema file, found by path as registered, which is the same form its importers use
// in the imports lists.
struct FileCase {
  const char *path;
  const char *package;
  // true requires SYNTAX_PROTO3; false requires SYNTAX_PROTO2, and no other syntax passes.
  bool proto3;
  std::vector<std::string> imports;   // in declared order
  std::vector<std::string> messages;  // top-level messages in file order
};

const std::vector<FileCase> kFiles = {
    {"sensor_type.proto", "SensorProto", false, {}, {}},
    {"disposition.proto", "SensorProto", false, {}, {"PacketDisposition"}},
    {"flowlet.proto", "SensorProto", false, {}, {"DataFlowletInfo"}},
    {"flow_info.proto",
     "SensorProto",
     false,
     {"disposition.proto", "flowlet.proto", "inventory/discovered_attributes.proto", "intent/tags.proto",
      "machine_info.proto", "sensor_type.proto", "sensor-ws/sensor-ws.proto", "af_features/state.proto",
      "af_features/app_perf_stats.proto"},
     {"DHCPInfo",
      "FlowKey",
      "AccumulatedTCPFlags",
      "SixteenBins",
      "TCPHeaderOptionLengthBins",
      "ReceiveWindowBins",
      "TCPInfo",
      "LatencyInfo",
      "IPInfo",
      "PacketLengthBins",
      "SocketStats",
      "FlowFeatures",
      "ICMPInfo",
      "OverlayInfo",
      "HashInfo",
      "FlowDebugInfo",
      "FlowInfo",
      "EventFeatures",
      "EventInfo",
      "EventDescriptor",
      "PcapMessage",
      "HostInterfaceInfo",
      "FlowInfoFromSensor",
      "IPAddressTags",
      "FlowInfoFromSensorList",
      "BiDirFlowInfo",
      "AggBatchInfo",
      "SpoofInfo",
      "BiDirSpoofInfo",
      "SensorProcessInfo",
      "BiDirProcessInfo",
      "AFSnapState",
      "AgeoutInfo",
      "LtwtInfo",
      "EndpointInfo",
      "ReportingSensors",
      "AggInfo",
      "ClientServerInfo",
      "FlowInfoFromCollector",
      "MachineInfoFromCollector",
      "InterfaceInfoFromCollector"}},
    {"machine_info.proto",
     "SensorProto",
     false,
     {"linux_audit.proto", "sensor_type.proto"},
     {"NetworkCommunicationInfo",
      "UnixSocketInfo",
      "CommunicationInfo",
      "LinuxProcessAttr",
      "LinuxSecurityModule",
      "FileAttr",
      "RawSocketCreation",
      "CmdNotSeen",
      "AcctManagement",
      "FileAccess",
      "UserLogin",
      "PrivEscalation",
      "Shellcode",
      "SideChannel",
      "ProcessKey",
      "ProcessInfo",
      "StdInOutErr",
      "ForensicEvent",
      "LogStream",
      "InterfaceInfo",
      "PackageInfo",
      "TCPStatistics",
      "UDPStatistics",
      "NetworkStatistics",
      "MachineInfo"}},
    {"linux_audit.proto",
     "SensorProto",
     false,
     {},
     {"SyscallEvent", "SockaddrEvent", "AVCEvent", "ExecveEvent", "CWDEvent", "PathEvent", "ProctitleEvent",
      "LinuxAudit"}},
    {"sensor-ws/sensor-ws.proto",
     "sensor_ws_proto",
     false,
     {},
     {"collector_addr", "net_interface", "host_info", "sensor_stats", "agg_sensor_stats", "scope_config",
      "per_interface_config", "pcap_stream_config", "sensor_log", "sensor_debug_cmd", "sensor_ws_msg"}},
    {"sensor_info.proto",
     "SensorProto",
     false,
     {},
     {"SensorTrafficStats", "SensorStats", "SensorInfo", "SensorInfoFromCollector"}},
    {"sensoripccfg/sensor_ipc_cfg.proto", "SensorProto", false, {}, {"SensorIpcConfig"}},
    {"af_features/app_perf_stats.proto",
     "SensorProto",
     false,
     {"flowlet.proto", "sensor_type.proto"},
     {"DataFlowletFromSensor", "AppPerfStatsAggregated", "AppPerfStats", "SrttStats",
      "FlowletIdWithTimeDelta", "FlowletIdWithTimeDeltaList", "FlowletList", "TCPConnectionStats",
      "UnidirDataAppPerfGroup", "UnidirDataAppPerfForSnap", "BidirDataAppPerfGroup", "BiDirAppPerfInfo",
      "FlowPathNodeInfo", "BurstFeature", "FabricNodeInfo"}},
    {"af_features/flow_stitching.proto",
     "SensorProto",
     false,
     {},
     {"RelatedFlowKeyFeature", "NatAttributes"}},
    {"af_features/packet_disposition.proto",
     "SensorProto",
     false,
     {"disposition.proto"},
     {"BiDirPacketDisposition"}},
    {"af_features/state.proto",
     "SensorProto",
     false,
     {"af_features/packet_disposition.proto", "af_features/app_perf_stats.proto",
      "af_features/flow_stitching.proto"},
     {"AggFeatureState", "SnapType", "AggFeatureStateDiff", "DummyState"}},
    {"inventory/inventory.proto",
     "InventoryProto",
     true,
     {"inventory/discovered_attributes.proto", "intent/tags.proto", "pva/pva_ingestion.proto"},
     {"ItemRecords",
      "ItemRecord",
      "Item",
      "Attrs",
      "InternalData",
      "ItemKey",
      "Counters",
      "MachineAggregate",
      "ClientServerStateTrack",
      "TcpPortTrack",
      "PeerAndPort",
      "UdpPortPeerTrack",
      "PeerAndPortList",
      "ClientServerStateTrackResult",
      "UdpPortScore",
      "ListenPortConfig",
      "ServiceKey",
      "ServiceMetrics",
      "PidInfo",
      "ServiceInfo"}},
    {"inventory/ingestion_sensor_info.proto",
     "InventoryProto",
     false,
     {"inventory/discovered_attributes.proto", "inventory/inventory.proto"},
     {"InterfaceInfo", "SensorInfo", "SensorInfoList"}},
    {"inventory/discovered_attributes.proto",
     "InventoryProto",
     false,
     {"sensor_type.proto"},
     {"DiscoveredAttributes", "HostAttributes", "IPAttributes", "InterfaceAttributes", "DebugInfo",
      "MachineAggregateKey"}},
    {"inventory/configured_listen_ports.proto",
     "InventoryProto",
     false,
     {},
     {"HostConfig", "HostListenPortConfig"}},
    {"intent/tags.proto",
     "Intent",
     false,
     {},
     {"KeyValue", "KeyMultiValue", "IdNamePair", "ConfiguredAttributes", "Tags", "FilterMap"}},
    {"pva/pva_ingestion.proto",
     "PvaIngestionProto",
     true,
     {},
     {"PvaIngestionList", "PvaIngestion", "PsInfo", "PortInfo", "InterfaceInfo"}},
};

// One entry per kFiles row, in table order; a path that is not registered stays in the output as
// null, which all_messages skips and the enumeration test asserts against.
std::vector<const pb::FileDescriptor *> all_files() {
  std::vector<const pb::FileDescriptor *> out;
  for (const FileCase &c : kFiles) out.push_back(pool().FindFileByName(c.path));
  return out;
}

// Depth-first, parent before its nested types: SensorProto.SensorStats is pushed, then
// SensorProto.SensorStats.BiDirFlowCountForProtocol. Synthetic map-entry types are skipped with
// everything under them, so the fields of TcpPortTrack stay in its layout while its entry types
// get no layout of their own.
void collect_messages(const pb::Descriptor *d, std::vector<const pb::Descriptor *> &out) {
  if (d->options().map_entry()) return;
  out.push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) collect_messages(d->nested_type(i), out);
}

// All messages of the listed files, in kFiles order and then declaration order; this is the set
// that kLayouts must match one to one and that the tree-wide tests walk.
std::vector<const pb::Descriptor *> all_messages() {
  std::vector<const pb::Descriptor *> out;
  for (const pb::FileDescriptor *f : all_files()) {
    if (f == nullptr) continue;
    for (int i = 0; i < f->message_type_count(); ++i) collect_messages(f->message_type(i), out);
  }
  return out;
}

// The order of the checks matters: a map field is also repeated, so is_map comes first. A
// non-repeated field reads "singular" in a proto3 file and "optional" in a proto2 file; for
// example Item.discovered_attrs in inventory.proto gives "singular", FlowInfo.start_time gives
// "optional".
std::string label_of(const pb::FieldDescriptor *f) {
  if (f->is_map()) return "map";
  if (f->is_repeated()) return "repeated";
  if (f->is_required()) return "required";
  return f->file()->syntax() == pb::FileDescriptor::SYNTAX_PROTO3 ? "singular" : "optional";
}

// The full name for messages and enumerations, else the scalar name such as "uint64". For a map
// field the message type is the synthetic entry, so TcpPortTrack.provided_port_map gives
// "InventoryProto.TcpPortTrack.ProvidedPortMapEntry".
std::string type_of(const pb::FieldDescriptor *f) {
  if (f->message_type() != nullptr) return f->message_type()->full_name();
  if (f->enum_type() != nullptr) return f->enum_type()->full_name();
  return f->type_name();
}

// "" when no default is declared. Only enumeration, bool, int64 and uint64 defaults are rendered;
// any other type gives "?", so a declared default of another type would fail both default tests.
// For example AFSnapState.snap_id, an int64 declared -1, gives "-1".
std::string default_of(const pb::FieldDescriptor *f) {
  if (!f->has_default_value()) return "";
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_ENUM: return f->default_value_enum()->name();
    case pb::FieldDescriptor::CPPTYPE_BOOL: return f->default_value_bool() ? "true" : "false";
    case pb::FieldDescriptor::CPPTYPE_INT64: return std::to_string(f->default_value_int64());
    case pb::FieldDescriptor::CPPTYPE_UINT64: return std::to_string(f->default_value_uint64());
    default: return "?";
  }
}

// The table size is pinned so that a row added or dropped without the count changing is noticed.
// Imports compare in declared order, and file-level extensions must be absent.
TEST(SchemaRegistry, FilesRegisterUnderTheirPathsWithPackageSyntaxAndImports) {
  ASSERT_EQ(kFiles.size(), 19u);
  for (const FileCase &c : kFiles) {
    SCOPED_TRACE(c.path);
    const pb::FileDescriptor *f = pool().FindFileByName(c.path);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), c.package);
    EXPECT_EQ(f->syntax(), c.proto3 ? pb::FileDescriptor::SYNTAX_PROTO3 : pb::FileDescriptor::SYNTAX_PROTO2);
    std::vector<std::string> imports;
    for (int i = 0; i < f->dependency_count(); ++i) imports.push_back(f->dependency(i)->name());
    EXPECT_EQ(imports, c.imports);
    EXPECT_EQ(f->extension_count(), 0) << "no extension is defined anywhere";
  }
}

// The count is asserted first so a message missing from the table cannot pass. Each listed name
// must resolve, belong to this file and sit at index i, which checks file placement and order in
// one pass.
TEST(SchemaRegistry, EveryMessageRegistersUnderItsFullNameInFileOrder) {
  for (const FileCase &c : kFiles) {
    SCOPED_TRACE(c.path);
    const pb::FileDescriptor *f = pool().FindFileByName(c.path);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->message_type_count(), static_cast<int>(c.messages.size()));
    for (size_t i = 0; i < c.messages.size(); ++i) {
      // Package plus name, e.g. "sensor_ws_proto" and "host_info" give
      // "sensor_ws_proto.host_info".
      const std::string full = std::string(c.package) + "." + c.messages[i];
      const pb::Descriptor *d = pool().FindMessageTypeByName(full);
      ASSERT_NE(d, nullptr) << full;
      EXPECT_EQ(d->file(), f) << full;
      EXPECT_EQ(d->index(), static_cast<int>(i)) << full;
    }
  }
  // The one nested message checked by name here; nested types in general are covered through
  // all_messages and kLayouts.
  const pb::Descriptor *nested =
      pool().FindMessageTypeByName("SensorProto.SensorStats.BiDirFlowCountForProtocol");
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(nested->file()->name(), "sensor_info.proto");
}

// Every enumeration of the tree: full name, number of values, first declared value (the reading of
// an absent field without a declared default).
struct EnumCase {
  const char *name;
  // Total declared values; with aliases rejected below, this is also the count of distinct
  // numbers.
  int values;
  const char *first;
  int first_number;
};

// Nested enumerations go by their full name, with the message path inside it. First values need
// not be 0 in proto2: FlowDisposition starts at 1, WindowsEventType at 4688 and RecordType at
// 1000. Completeness is checked both ways: a name not in the pool fails its ASSERT_NE, and an
// enumeration of the files missing from this table fails the loops at the end of the test.
const std::vector<EnumCase> kEnums = {
    {"SensorProto.SensorType", 12, "UNKNOWN_TYPE", 0},
    {"SensorProto.FlowDisposition", 4, "UNKNOWN", 1},
    {"SensorProto.BogonAttack", 7, "BA_NONE", 1},
    {"SensorProto.FlowKey.KeyType", 5, "IPV4", 1},
    {"SensorProto.OverlayInfo.EncapType", 6, "NATIVE", 0},
    {"SensorProto.FlowInfo.NATDirection", 5, "NOT_A_NAT", 0},
    {"SensorProto.PcapMessage.PCAP_TYPE", 2, "IP", 1},
    {"SensorProto.BiDirFlowInfo.SourceIsClientReason", 15, "UNKNOWN", 0},
    {"SensorProto.LtwtInfo.LtwtFlowOp", 2, "ADDED", 1},
    {"SensorProto.LtwtInfo.LtwtFlowType", 2, "SUMMARY", 1},
    {"SensorProto.EndpointInfo.ProcessAnnotationSource", 3, "UNKNOWN", 0},
    {"SensorProto.AggInfo.BidirTcpState", 8, "INIT", 1},
    {"SensorProto.AggInfo.BidirStateSeen", 4, "NONE", 1},
    {"SensorProto.AggInfo.AggType", 4, "NOTAGG", 1},
    {"SensorProto.AggInfo.AttackType", 10, "ATTACKTYPE_NONE", 0},
    {"SensorProto.ClientServerInfo.InvNoCsClassificationReason", 13, "UNKNOWN", 0},
    {"SensorProto.ClientServerInfo.CsClassification", 5, "NONE", 0},
    {"SensorProto.SecuritySignal", 11, "UNDEFINED", 0},
    {"SensorProto.NetworkCommunicationInfo.AddressType", 3, "IPV4", 1},
    {"SensorProto.NetworkCommunicationInfo.TCPConnectionState", 12, "UNKNOWN", 0},
    {"SensorProto.UnixSocketInfo.Flags", 3, "SO_ACCEPTON", 1},
    {"SensorProto.UnixSocketInfo.SocketType", 6, "SENSOR_SOCKET_UNKNOWN", 0},
    {"SensorProto.UnixSocketInfo.SocketState", 6, "FREE", 1},
    {"SensorProto.LinuxSecurityModule.LsmStatus", 3, "LSM_DISABLED", 1},
    {"SensorProto.FileAttr.FileType", 6, "UNDEFINE", 0},
    {"SensorProto.AcctManagement.AcctOps", 4, "UNDEFINED", 0},
    {"SensorProto.FileAccess.AccessPerm", 4, "UNDEFINED", 0},
    {"SensorProto.UserLogin.LoginType", 12, "UNDEFINED", 0},
    {"SensorProto.UserLogin.AuthType", 3, "UNDEFINE", 0},
    {"SensorProto.PrivEscalation.EscalationType", 8, "UNDEFINED", 0},
    {"SensorProto.Shellcode.ShellcodeSrc", 10, "UNDEFINED", 0},
    {"SensorProto.SideChannel.SideChannelSrc", 3, "UNDEFINED", 0},
    {"SensorProto.ProcessInfo.ProcEventType", 7, "UNKNOWN", 0},
    {"SensorProto.ProcessInfo.WindowsEventType", 12, "PROCESS_CREATION", 4688},
    {"SensorProto.ProcessInfo.ProcState", 9, "UNDEFINED", 0},
    {"SensorProto.ProcessInfo.PrivilegeLevel", 7, "UNTRUSTED", 0},
    {"SensorProto.MachineInfo.UpdateType", 6, "SNAPSHOT", 1},
    {"SensorProto.SockaddrEvent.FamilyType", 5, "_AF_UNIX", 1},
    {"SensorProto.AVCEvent.State", 2, "GRANTED", 1},
    {"SensorProto.LinuxAudit.RecordType", 172, "GET", 1000},
    {"sensor_ws_proto.collector_addr.protocol", 2, "UDP", 1},
    {"sensor_ws_proto.net_interface.ip_family_types", 2, "IPV4", 1},
    {"sensor_ws_proto.scope_config.scope_types", 5, "SCOPE_TYPE_NODE_LOCAL", 1},
    {"sensor_ws_proto.sensor_log.log_level", 4, "LOG_ERR", 1},
    {"sensor_ws_proto.sensor_debug_cmd.cmds", 12, "IPTABLES_LIST", 1},
    {"sensor_ws_proto.sensor_ws_msg.sensor_cmds", 14, "GET_HOST_INFO", 1},
    {"SensorProto.BoolSetting", 3, "UNSET", 0},
    {"SensorProto.SensorTypeOnFlowPath", 4, "UNKNOWN_SENSOR_TYPE", 0},
    {"SensorProto.TCPConnectionStats.Bottleneck", 4, "BOTTLENECK_NA", 0},
    {"SensorProto.FabricNodeInfo.SwitchRole", 5, "UNKNOWN", 0},
    {"InventoryProto.ItemRecord.RecordType", 4, "UNKNOWN", 0},
    {"InventoryProto.Attrs.SpecialType", 6, "NOTSPECIAL", 0},
    {"InventoryProto.ItemKey.AddressType", 4, "UNKNOWN", 0},
    {"InventoryProto.DiscoveredAttributes.SpecialType", 6, "NOTSPECIAL", 0},
    {"InventoryProto.HostAttributes.UuidSrc", 3, "UNKNOWN", 0},
    {"InventoryProto.HostConfig.AddressType", 3, "UNKNOWN", 0},
    {"Intent.Tags.Visibility", 3, "NONE", 1},
    {"PvaIngestionProto.UpdateType", 3, "DEFAULT", 0},
    {"PvaIngestionProto.EventType", 4, "UNKNOWN", 0},
    {"PvaIngestionProto.InterfaceInfo.AddressType", 3, "UNKNOWN", 0},
};

// For each listed enumeration: its value count, its first value by name and number, no aliasing,
// unique numbers and names, and lookups by number and by name that lead back to the same value.
// The loops at the end check that nothing of the tree is left out.
TEST(SchemaRegistry, EveryEnumerationRegistersWithItsValueTable) {
  std::set<std::string> listed;
  for (const EnumCase &c : kEnums) {
    SCOPED_TRACE(c.name);
    listed.insert(c.name);
    const pb::EnumDescriptor *e = pool().FindEnumTypeByName(c.name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->value_count(), c.values);
    EXPECT_EQ(e->value(0)->name(), c.first);
    EXPECT_EQ(e->value(0)->number(), c.first_number);
    EXPECT_FALSE(e->options().allow_alias());
    std::set<int> numbers;
    std::set<std::string> names;
    for (int i = 0; i < e->value_count(); ++i) {
      // A duplicated number shows here with the number itself in the message.
      EXPECT_TRUE(numbers.insert(e->value(i)->number()).second) << "alias of " << e->value(i)->number();
      EXPECT_TRUE(names.insert(e->value(i)->name()).second);
      // FindValueByNumber returns one value per number, so this holds for every index only when no
      // two values share a number.
      EXPECT_EQ(e->FindValueByNumber(e->value(i)->number()), e->value(i));
      EXPECT_EQ(e->FindValueByName(e->value(i)->name()), e->value(i));
    }
  }
  // No enumeration of the tree is left out of the table.
  for (const pb::FileDescriptor *f : all_files()) {
    ASSERT_NE(f, nullptr);
    // File-level enumerations; sensor_type.proto, with no messages at all, is covered only through
    // this loop.
    for (int i = 0; i < f->enum_type_count(); ++i) EXPECT_TRUE(listed.count(f->enum_type(i)->full_name()));
  }
  // Enumerations nested in messages at any depth, since all_messages already walked the nested
  // types.
  for (const pb::Descriptor *d : all_messages()) {
    for (int i = 0; i < d->enum_type_count(); ++i) EXPECT_TRUE(listed.count(d->enum_type(i)->full_name()));
  }
}

// Pins the audit record type table: its size, strictly ascending declaration order, numbers left
// unnamed between the named ranges, a spot check of names against numbers at the edges of the
// ranges, and case-sensitive parsing.
TEST(SchemaRegistry, AuditRecordTypesCoverExactlyTheKernelNumbers) {
  const pb::EnumDescriptor *e = SensorProto::LinuxAudit::RecordType_descriptor();
  ASSERT_EQ(e->value_count(), 172);
  // Ascending declaration; the gaps inside the ranges have no name.
  for (int i = 1; i < e->value_count(); ++i) EXPECT_LT(e->value(i - 1)->number(), e->value(i)->number());
  // Gaps between named neighbours: 1120 lies between CHGRP_ID at 1119 and TRUSTED_APP at 1121, and
  // 1308 and 1310 lie around EXECVE at 1309.
  for (int unnamed : {0, 1120, 1301, 1308, 1310, 1999, 2508})
    EXPECT_EQ(e->FindValueByNumber(unnamed), nullptr);
  const std::map<std::string, int> spot = {
      {"GET", 1000},
      {"FEATURE_CHANGE", 1020},
      {"USER_AUTH", 1100},
      {"CHGRP_ID", 1119},
      {"TRUSTED_APP", 1121},
      {"SYSTEM_RUNLEVEL", 1129},
      {"DAEMON_START", 1200},
      {"DAEMON_CLOSE", 1208},
      {"SYSCALL", 1300},
      {"PATH", 1302},
      {"SOCKADDR", 1306},
      {"CWD", 1307},
      {"EXECVE", 1309},
      {"IPC_SET_PERM", 1311},
      {"EOE", 1320},
      {"SECCOMP", 1326},
      {"AVC", 1400},
      {"MAC_UNLBL_STCDEL", 1417},
      {"AA", 1500},
      {"APPARMOR_ERROR", 1506},
      {"ANOM_PROMISCUOUS", 1700},
      {"ANOM_LINK", 1702},
      {"INTEGRITY_DATA", 1800},
      {"INTEGRITY_RULE", 1805},
      {"ANOM_LOGIN_FAILURES", 2100},
      {"ANOM_ROOT_TRANS", 2117},
      {"RESP_ANOMALY", 2200},
      {"RESP_HALT", 2212},
      {"USER_ROLE_CHANGE", 2300},
      {"ROLE_MODIFY", 2311},
      {"CRYPTO_TEST_USER", 2400},
      {"CRYPTO_SESSION", 2407},
      {"VIRT_CONTROL", 2500},
      {"PROCTITLE", 2503},
  };
  for (const auto &[name, number] : spot) {
    // Parse writes v only when the name is known; a false return fails the assertion before the
    // number is compared.
    SensorProto::LinuxAudit_RecordType v{};
    ASSERT_TRUE(SensorProto::LinuxAudit::RecordType_Parse(name, &v)) << name;
    EXPECT_EQ(static_cast<int>(v), number) << name;
  }
  SensorProto::LinuxAudit_RecordType v{};
  EXPECT_FALSE(SensorProto::LinuxAudit::RecordType_Parse("syscall", &v)) << "names are upper case";
}

// Layout of every message (map entries aside): the fields in declaration order, each as its number
// and a type code (u uint32, U uint64, i int32, I int64, b bool, s string, y bytes, d double,
// e enumeration, m message; * repeated; map). A missing, renumbered or retyped field shows here.
const std::map<std::string, std::string> kLayouts = {
    {"SensorProto.PacketDisposition", "1u 2u 3u 4u 5u 6u 7u 8u 9u 10u 11u 12u 13U 14u"},
    {"SensorProto.DataFlowletInfo", "1U 2U 3u 4U 5b 6u 7u"},
    {"SensorProto.DHCPInfo", "1y 2u"},
    {"SensorProto.FlowKey", "1y 2y 3u 4u 5u 6u 7U 8e 9u 10m 11U 12u"},
    {"SensorProto.AccumulatedTCPFlags", "1u 2u 3u 4u 5u 6u 7u 8u 9u"},
    {"SensorProto.SixteenBins", "1u 2u 3u 4u 5u 6u 7u 8u 9u 10u 11u 12u 13u 14u 15u 16u"},
    {"SensorProto.TCPHeaderOptionLengthBins", "2m"},
    {"SensorProto.ReceiveWindowBins", "2m"},
    {"SensorProto.TCPInfo", "1m 2I 3I 4u 5u 6u 7u 8u 9u 10u 11u 12u 13u 14m 15u 16u 17m 18u 19u"},
    {"SensorProto.LatencyInfo", "1u 2U"},
    {"SensorProto.IPInfo", "1u 2u 3u 4u 5m 6u 7u 8u 9u 10u 11u 12u 13u 14u 15u 16u"},
    {"SensorProto.PacketLengthBins", "2m"},
    {"SensorProto.SocketStats", "1u 2u 3u 4u 5u 6U 7u 8b"},
    {"SensorProto.FlowFeatures", "1u 2U 3U 4u 5u 6u 7u 8u 9m 10m 11*m 12m 13b 14b 15u 16u 17u 18*m 19u"},
    {"SensorProto.ICMPInfo", "1u 2u 3u"},
    {"SensorProto.OverlayInfo", "2u 3u 4e 5u 6u 7s 8u 9s 10u 11u 12u 13u 14u 15s"},
    {"SensorProto.HashInfo", "1u 2b"},
    {"SensorProto.FlowDebugInfo", "1U"},
    {"SensorProto.FlowInfo",
     "1m 2U 4m 5m 6*m 7U 8m 9b 10s 11*m 12b 13u 14U 15i 16s 17s 18b 19u 20b 21s 22U "
     "23U 24U 25b 26b 27b 28b 29e 30e 31m 32m 33m 34b 35U 36m 37e 38b 39s"},
    {"SensorProto.EventFeatures", "1u 2u"},
    {"SensorProto.EventInfo", "1m 2m 3m 4m 5m 6m"},
    {"SensorProto.EventDescriptor", "1U 2m 3b 4b 5b 6b 7b 8b 9b 10b 11U 12s"},
    {"SensorProto.PcapMessage", "1e 2u 3U 4u 5u 6y 7U 8s 9U 10U"},
    {"SensorProto.HostInterfaceInfo", "1*m 2U 3U 4s 5s"},
    {"SensorProto.FlowInfoFromSensor", "1*m 2u 3m 4*m 5u 6s 7s 8m 9m 10s 11u 12m 13b"},
    {"SensorProto.IPAddressTags", "1b"},
    {"SensorProto.FlowInfoFromSensorList", "1*m"},
    {"SensorProto.BiDirFlowInfo",
     "1m 2*m 3*m 4b 7m 8s 9s 10s 11s 13e 14m 15m 16e 17b 18b 19m 20m 21m 22m 23m 24b "
     "25u 26u"},
    {"SensorProto.AggBatchInfo", "1b 2b 3U 7U 4U 5s 6U"},
    {"SensorProto.SpoofInfo", "1y 2U 3U 4y 5s"},
    {"SensorProto.BiDirSpoofInfo", "1m 2m"},
    {"SensorProto.SensorProcessInfo", "1s 2i"},
    {"SensorProto.BiDirProcessInfo", "1m 2m"},
    {"SensorProto.AFSnapState", "1U 4I 2U 3*m"},
    {"SensorProto.AgeoutInfo", "1u 2U"},
    {"SensorProto.LtwtInfo", "1e 2e 3U"},
    {"SensorProto.EndpointInfo", "1s 2i 3s 4s 5e"},
    {"SensorProto.ReportingSensors", "1s 2e"},
    {"SensorProto.AggInfo",
     "1U 2U 3U 4U 5U 24U 25U 26U 6e 7e 8e 9e 10e 11e 12e 22e 23e 13e 14e 15e 16m 17e "
     "18U 47U 19m 20m 21e 33m 34m 27m 28m 29u 30u 31m 32m 36b 37b 35m 38b 39e 40b 41e "
     "42m 43m 44*m 46m 48e"},
    {"SensorProto.ClientServerInfo", "1e 2e 3e 4u 5u"},
    {"SensorProto.FlowInfoFromCollector", "1*m 2*m 3s 4*m"},
    {"SensorProto.MachineInfoFromCollector", "3*m"},
    {"SensorProto.InterfaceInfoFromCollector", "1*m"},
    {"SensorProto.NetworkCommunicationInfo", "1u 2e 3y 4u 5y 6u 7e"},
    {"SensorProto.UnixSocketInfo", "1u 2e 3e 4e"},
    {"SensorProto.CommunicationInfo", "1*m 2*m"},
    {"SensorProto.LinuxProcessAttr", "1U 4U 5U 2s 3s"},
    {"SensorProto.LinuxSecurityModule", "1s 2e"},
    {"SensorProto.FileAttr", "1U 2U 3U 4y 5s 6u 7e 8m"},
    {"SensorProto.RawSocketCreation", "1s 2u 3s 4s 5s"},
    {"SensorProto.CmdNotSeen", "1U 2U 3s 4s 5s"},
    {"SensorProto.AcctManagement", "1e 2s 3u 4b"},
    {"SensorProto.FileAccess", "1s 2u 4s 5e"},
    {"SensorProto.UserLogin", "1s 2u 3u 4e 5y 6u 7b 8b 9e"},
    {"SensorProto.PrivEscalation", "1U 2s 3m 4s 5U 6s 7s 8s"},
    {"SensorProto.Shellcode", "1U"},
    {"SensorProto.SideChannel", "1U"},
    {"SensorProto.ProcessKey", "1U 2U"},
    {"SensorProto.ProcessInfo",
     "1u 20u 2s 29s 30u 3u 21u 4s 5m 11*m 12*m 6U 7U 22U 23b 24b 25b 26u 27u 28U 8s 9e "
     "10U 13y 14m 15m 16*m 31U 32e 33s 34*m 35U 36U 37e 38m 39b 42m 43m 44u 45b 46u "
     "47u 48e"},
    {"SensorProto.StdInOutErr", "1m 2m 3m"},
    {"SensorProto.ForensicEvent", "1e 2m 3m 4m 5m 6m 7m 8m 9m 10U 11u 12m"},
    {"SensorProto.LogStream", "1s 2s"},
    {"SensorProto.InterfaceInfo", "1*y 2y 3i 4U"},
    {"SensorProto.PackageInfo", "1s 2s 3s 4s 5s 6s 7s 8*s"},
    {"SensorProto.TCPStatistics", "1U 2U 3U 4U 5U 6U 7U 8U"},
    {"SensorProto.UDPStatistics", "1U 2U 3U 4U"},
    {"SensorProto.NetworkStatistics", "1m 2m 3m 4m"},
    {"SensorProto.MachineInfo", "1s 2s 3*m 4*m 5U 6U 7u 8e 9m 10*m 11*m 12*m 13e 14m 15s 16u 17u 18s"},
    {"SensorProto.SyscallEvent",
     "1U 2u 3b 4i 5U 6U 7U 8U 9U 10u 11u 12u 13u 14u 15u 16u 17u 18u 19u 20u 21s 22U "
     "23s 24s 25s 26s"},
    {"SensorProto.SockaddrEvent", "1y 2e 3s 4u 5u 6s 7u 8s"},
    {"SensorProto.AVCEvent", "1e 2s 3u 4s 5s 6s 7U 8s 9s 10s 11s 12u 13u 100s"},
    {"SensorProto.ExecveEvent", "1u 2s 3s 4s 5s 6s 7s"},
    {"SensorProto.CWDEvent", "1s"},
    {"SensorProto.PathEvent", "1u 2s 3U 4s 5s 6U 7U 8s 9s 10s 11s"},
    {"SensorProto.ProctitleEvent", "1s"},
    {"SensorProto.LinuxAudit", "1s 2e 3U 4U 5m 6m 7m 8m 9m 10m 11m 100s"},
    {"sensor_ws_proto.collector_addr", "1s 2u 3e"},
    {"sensor_ws_proto.net_interface", "1s 2e 3s 4s 5s 6u"},
    {"sensor_ws_proto.host_info", "1s 2s 3*s 8*s 4s 5s 6u 7u"},
    {"sensor_ws_proto.sensor_stats",
     "1u 2u 3u 4u 5U 6U 7U 8U 9U 10U 11U 12U 13U 14U 15U 16U 17U 18U 19U 20u 21u 22s "
     "23u 24u 25u 26u 27u 28u 29U 30s 31u 32u 33u 34u 35u 36s 37U 38d 39d 40U 41s"},
    {"sensor_ws_proto.agg_sensor_stats", "1U 2U 3U 4U 5U 6U 7U 8s 9u"},
    {"sensor_ws_proto.scope_config", "1e 2u"},
    {"sensor_ws_proto.per_interface_config", "1s 2s 3u 4u 5*m"},
    {"sensor_ws_proto.pcap_stream_config", "1s 2s 3u 4u 5u"},
    {"sensor_ws_proto.sensor_log", "1s 2e 3s"},
    {"sensor_ws_proto.sensor_debug_cmd", "1e 2s 3s 4i 5i"},
    {"sensor_ws_proto.sensor_ws_msg", "1e 2*m 3m 4m 5*s 6*m 7*m 8m 9m 10m 11s"},
    {"SensorProto.SensorTrafficStats", "1I 2I 3I 4I 5I 6I"},
    {"SensorProto.SensorStats", "1U 2U 3u 4u 5u 6u 7*m"},
    {"SensorProto.SensorStats.BiDirFlowCountForProtocol", "1u 2u"},
    {"SensorProto.SensorInfo", "1s 2s 3I 4m 5m"},
    {"SensorProto.SensorInfoFromCollector", "1*m 2s 3b"},
    {"SensorProto.SensorIpcConfig", "1e 2i 3i 4i"},
    {"SensorProto.DataFlowletFromSensor", "1I 2I 3b 4b 6m"},
    {"SensorProto.AppPerfStatsAggregated", "1I 2I 3I 4I 5I 6I"},
    {"SensorProto.AppPerfStats", "1I 2I 3I 4I 5I 6I 7m"},
    {"SensorProto.SrttStats", "1I 2I 3I"},
    {"SensorProto.FlowletIdWithTimeDelta", "1u 2I"},
    {"SensorProto.FlowletIdWithTimeDeltaList", "1*m"},
    {"SensorProto.FlowletList", "1*m"},
    {"SensorProto.TCPConnectionStats",
     "3U 21U 4u 5b 6U 20U 7u 8e 9b 10U 11U 12d 18d 13u 14d 15U 16b 17u 19U 22U 23U 24U "
     "25U"},
    {"SensorProto.UnidirDataAppPerfGroup", "1*m 2m 3m 6m 7m 8m"},
    {"SensorProto.UnidirDataAppPerfForSnap", "1U 2m"},
    {"SensorProto.BidirDataAppPerfGroup", "1m 2m 12*m 13*m 14*m 15*m 4m 5m 6m 7m 8m 9m 10m 11m"},
    {"SensorProto.BiDirAppPerfInfo", "1m"},
    {"SensorProto.FlowPathNodeInfo", "1s 2s 3e"},
    {"SensorProto.BurstFeature", "1U 2u 3u 4u 5b 6b"},
    {"SensorProto.FabricNodeInfo",
     "1s 2s 3U 4U 5u 6s 7u 8s 9u 10s 11U 12U 13U 14U 15U 16e 17s 18*m 19e 20b 21b 22U"},
    {"SensorProto.RelatedFlowKeyFeature", "1y 2i 3y 4i 5i 6I 7s 8b"},
    {"SensorProto.NatAttributes", "1i 2b"},
    {"SensorProto.BiDirPacketDisposition", "1m 2m 3e 4e"},
    {"SensorProto.AggFeatureState", "100m 1m 2m 3m 4m"},
    {"SensorProto.SnapType", "1b 2b 3b"},
    {"SensorProto.AggFeatureStateDiff", "100m 1m 2m 3m 4m 5m"},
    {"SensorProto.DummyState", "1s 2i"},
    {"InventoryProto.ItemRecords", "1*m"},
    {"InventoryProto.ItemRecord", "1m 2e"},
    {"InventoryProto.Item", "1m 2m 3m 4m 5m 6U 7U 8m 9*m 10m 11b 12m 13*m 14*m 15b 16m 17*m 18*m 19*m"},
    {"InventoryProto.Attrs", "1b 2e"},
    {"InventoryProto.InternalData", "1*u 2m 3b"},
    {"InventoryProto.ItemKey", "1U 2e 3y 4U"},
    {"InventoryProto.Counters", "1U 2U 3U"},
    {"InventoryProto.MachineAggregate", "1m 2s 3s 4s 5m 6m"},
    {"InventoryProto.ClientServerStateTrack", "1m 2m"},
    {"InventoryProto.TcpPortTrack", "1map 2map 3b"},
    {"InventoryProto.PeerAndPort", "1m 2u 3U"},
    {"InventoryProto.UdpPortPeerTrack", "1map"},
    {"InventoryProto.PeerAndPortList", "1*m 2U"},
    {"InventoryProto.ClientServerStateTrackResult", "1*u 2*s 3*m"},
    {"InventoryProto.UdpPortScore", "1u 2u"},
    {"InventoryProto.ListenPortConfig", "1*m 2u"},
    {"InventoryProto.ServiceKey", "1u 2u"},
    {"InventoryProto.ServiceMetrics", "1u 2u 3u 4u 5u"},
    {"InventoryProto.PidInfo", "1u 2U 3y 4b"},
    {"InventoryProto.ServiceInfo", "1m 2b 3b 4m 5b 6*m"},
    {"InventoryProto.InterfaceInfo", "1m 2m 3m 4m 5m"},
    {"InventoryProto.SensorInfo", "1m 2*m 3m 4U"},
    {"InventoryProto.SensorInfoList", "1*m"},
    {"InventoryProto.DiscoveredAttributes", "1m 2m 3m 4m 5b 6e 7b 8m"},
    {"InventoryProto.HostAttributes", "1e 2s 3s 4s 5s 6e 7b"},
    {"InventoryProto.IPAttributes", "1y"},
    {"InventoryProto.InterfaceAttributes", "1s 2u 3y"},
    {"InventoryProto.DebugInfo", "1U 2U 3U"},
    {"InventoryProto.MachineAggregateKey", "1s 2e"},
    {"InventoryProto.HostConfig", "1e 2y 3U 4*u 5*u"},
    {"InventoryProto.HostListenPortConfig", "1*m 2u"},
    {"Intent.KeyValue", "1s 2s"},
    {"Intent.KeyMultiValue", "1s 2*s"},
    {"Intent.IdNamePair", "1s 2s"},
    {"Intent.ConfiguredAttributes", "1*m 2*m"},
    {"Intent.Tags", "1*s 2*s 3*s 4*s 5e 6m 7*m 8*m 9*m 10b 11b 12s 13m"},
    {"Intent.FilterMap", "1U 2*s"},
    {"PvaIngestionProto.PvaIngestionList", "1*m"},
    {"PvaIngestionProto.PvaIngestion", "1s 2*m 3*m 4*m 5e"},
    {"PvaIngestionProto.PsInfo", "1u 2s 3s 4s 5s 6e 7y 8b 9U 10U 11U"},
    {"PvaIngestionProto.PortInfo", "1u 2u 3e 4y 5u 6U 7U"},
    {"PvaIngestionProto.InterfaceInfo", "1e 2y 3U 4e"},
};

// Fields go in declaration order, not by number, so AggBatchInfo reads "1b 2b 3U 7U 4U 5s 6U" with
// 7 declared before 4. A map field is its number plus "map" without the '*' it would otherwise get
// as a repeated field, as in TcpPortTrack's "1map 2map 3b". Any type outside the switch writes
// '?', which appears in no kLayouts entry, so such a field fails the test.
std::string layout_of(const pb::Descriptor *d) {
  std::string out;
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor *f = d->field(i);
    if (!out.empty()) out += ' ';
    out += std::to_string(f->number());
    if (f->is_map()) {
      out += "map";
      continue;
    }
    if (f->is_repeated()) out += '*';
    switch (f->type()) {
      case pb::FieldDescriptor::TYPE_UINT32: out += 'u'; break;
      case pb::FieldDescriptor::TYPE_UINT64: out += 'U'; break;
      case pb::FieldDescriptor::TYPE_INT32: out += 'i'; break;
      case pb::FieldDescriptor::TYPE_INT64: out += 'I'; break;
      case pb::FieldDescriptor::TYPE_BOOL: out += 'b'; break;
      case pb::FieldDescriptor::TYPE_STRING: out += 's'; break;
      case pb::FieldDescriptor::TYPE_BYTES: out += 'y'; break;
      case pb::FieldDescriptor::TYPE_DOUBLE: out += 'd'; break;
      case pb::FieldDescriptor::TYPE_ENUM: out += 'e'; break;
      case pb::FieldDescriptor::TYPE_MESSAGE: out += 'm'; break;
      default: out += '?'; break;  // no other wire type is used anywhere in the tree
    }
  }
  return out;
}

// Full names are unique in a pool, so equal sizes plus every message found in the table means the
// two match one to one: a message added, dropped or renamed fails here, and so does a field
// renumbered, retyped, moved or changed between single and repeated.
TEST(SchemaRegistry, EveryMessageHasItsFieldLayout) {
  std::vector<const pb::Descriptor *> messages = all_messages();
  EXPECT_EQ(messages.size(), kLayouts.size()) << "a message was added or lost";
  for (const pb::Descriptor *d : messages) {
    auto it = kLayouts.find(d->full_name());
    ASSERT_NE(it, kLayouts.end()) << d->full_name();
    EXPECT_EQ(layout_of(d), it->second) << d->full_name();
  }
}

// One sampled field with the values the helper functions must produce for it.
struct FieldCase {
  const char *message;
  const char *field;
  int number;
  const char *type;  // scalar type, or the full name of a message or enumeration
  // One of the four strings label_of produces: "optional", "singular", "repeated" or "map".
  const char *label;
  const char *default_value;  // declared default, "" when none
};

// A sample from every schema file, leaning on what is easy to get wrong: declared defaults,
// signedness, out-of-order numbers, cross-file and cross-package types, names kept as written.
const std::vector<FieldCase> kFields = {
    // flow records
    {"SensorProto.FlowInfoFromSensor", "flow_info", 1, "SensorProto.FlowInfo", "repeated", ""},
    {"SensorProto.FlowInfoFromSensor", "machine_info", 3, "SensorProto.MachineInfo", "optional", ""},
    {"SensorProto.FlowInfoFromSensor", "host_name", 6, "string", "optional", ""},
    {"SensorProto.FlowInfoFromSensor", "sensor_id", 7, "string", "optional", ""},
    {"SensorProto.FlowInfoFromSensor", "stats_from_sensor", 12, "sensor_ws_proto.sensor_stats", "optional",
     ""},
    {"SensorProto.FlowInfoFromSensor", "is_heartbeat", 13, "bool", "optional", ""},
    {"SensorProto.FlowInfo", "start_time", 2, "uint64", "optional", "0"},
    {"SensorProto.FlowInfo", "ip_info", 4, "SensorProto.IPInfo", "optional", ""},
    {"SensorProto.FlowInfo", "process_id", 15, "int32", "optional", ""},
    {"SensorProto.FlowInfo", "flow_disposition", 29, "SensorProto.FlowDisposition", "optional", "UNKNOWN"},
    {"SensorProto.FlowInfo", "sensor_type", 30, "SensorProto.SensorType", "optional", "UNKNOWN_TYPE"},
    {"SensorProto.FlowInfo", "nat_direction", 37, "SensorProto.FlowInfo.NATDirection", "optional", ""},
    {"SensorProto.FlowInfo", "request_uri", 39, "string", "optional", ""},
    {"SensorProto.FlowKey", "key_type", 8, "SensorProto.FlowKey.KeyType", "optional", ""},
    {"SensorProto.FlowKey", "vrf", 11, "uint64", "optional", "1"},
    {"SensorProto.TCPInfo", "sequence_num", 2, "int64", "optional", ""},
    {"SensorProto.TCPInfo", "rcv_window_bins", 17, "SensorProto.ReceiveWindowBins", "optional", ""},
    {"SensorProto.PacketLengthBins", "sixteen_bins", 2, "SensorProto.SixteenBins", "optional", ""},
    {"SensorProto.SixteenBins", "bin16", 16, "uint32", "optional", ""},
    {"SensorProto.FlowFeatures", "data_flowlet_info", 11, "SensorProto.DataFlowletInfo", "repeated", ""},
    {"SensorProto.FlowFeatures", "burst", 18, "SensorProto.BurstFeature", "repeated", ""},
    {"SensorProto.SocketStats", "tcp_handshake_usec", 6, "uint64", "optional", ""},
    {"SensorProto.PcapMessage", "type", 1, "SensorProto.PcapMessage.PCAP_TYPE", "optional", ""},
    {"SensorProto.HostInterfaceInfo", "interface_info", 1, "SensorProto.InterfaceInfo", "repeated", ""},
    // collector-side flow records
    {"SensorProto.BiDirFlowInfo", "ltwtInfo", 23, "SensorProto.LtwtInfo", "optional", ""},
    {"SensorProto.BiDirFlowInfo", "intent_src_tags", 19, "Intent.Tags", "optional", ""},
    {"SensorProto.BiDirFlowInfo", "discovered_dst_tags", 22, "InventoryProto.DiscoveredAttributes",
     "optional", ""},
    {"SensorProto.AggBatchInfo", "batch_num", 7, "uint64", "optional", ""},
    {"SensorProto.AFSnapState", "snap_id", 4, "int64", "optional", "-1"},
    {"SensorProto.AggInfo", "fwd_flow_count", 2, "uint64", "optional", "1"},
    {"SensorProto.AggInfo", "dest_is_client_score", 47, "uint64", "optional", "0"},
    {"SensorProto.AggInfo", "feature_batch_diffs", 28, "SensorProto.AggFeatureStateDiff", "optional", ""},
    {"SensorProto.AggInfo", "revAFSnapState", 32, "SensorProto.AFSnapState", "optional", ""},
    {"SensorProto.AggInfo", "bidir_source_is_client_reason", 41,
     "SensorProto.BiDirFlowInfo.SourceIsClientReason", "optional", "UNKNOWN"},
    {"SensorProto.AggInfo", "attack_type", 48, "SensorProto.AggInfo.AttackType", "optional",
     "ATTACKTYPE_NONE"},
    {"SensorProto.MachineInfoFromCollector", "machine_info", 3, "SensorProto.MachineInfo", "repeated", ""},
    // disposition, flowlet
    {"SensorProto.PacketDisposition", "last_flow_info_timestamp_usec", 13, "uint64", "optional", ""},
    {"SensorProto.PacketDisposition", "other_drop", 14, "uint32", "optional", ""},
    {"SensorProto.DataFlowletInfo", "packet_count", 3, "uint32", "optional", ""},
    {"SensorProto.DataFlowletInfo", "byte_count", 4, "uint64", "optional", ""},
    // machine and process information
    {"SensorProto.MachineInfo", "update_type", 8, "SensorProto.MachineInfo.UpdateType", "optional", ""},
    {"SensorProto.MachineInfo", "linux_audit", 10, "SensorProto.LinuxAudit", "repeated", ""},
    {"SensorProto.MachineInfo", "sensor_type", 13, "SensorProto.SensorType", "optional", "UNKNOWN_TYPE"},
    {"SensorProto.MachineInfo", "package_manager_error", 18, "string", "optional", ""},
    {"SensorProto.ProcessInfo", "thread_group_id", 20, "uint32", "optional", ""},
    {"SensorProto.ProcessInfo", "user_id", 2, "string", "optional", ""},
    {"SensorProto.ProcessInfo", "proc_win_event_id", 32, "SensorProto.ProcessInfo.WindowsEventType",
     "optional", ""},
    {"SensorProto.ProcessInfo", "memory_usage_KB", 36, "uint64", "optional", ""},
    {"SensorProto.ProcessInfo", "privilege_level", 48, "SensorProto.ProcessInfo.PrivilegeLevel", "optional",
     ""},
    {"SensorProto.LinuxProcessAttr", "caps_inh", 4, "uint64", "optional", ""},
    {"SensorProto.LinuxProcessAttr", "linux_attr_prev", 3, "string", "optional", ""},
    {"SensorProto.StdInOutErr", "_stderr", 3, "SensorProto.FileAttr", "optional", ""},
    // forensic events and packages
    {"SensorProto.ForensicEvent", "security_event", 1, "SensorProto.SecuritySignal", "optional", ""},
    {"SensorProto.ForensicEvent", "user_logon_failed_data", 6, "SensorProto.UserLogin", "optional", ""},
    {"SensorProto.ForensicEvent", "event_ts", 10, "uint64", "optional", ""},
    {"SensorProto.ForensicEvent", "side_channel_data", 12, "SensorProto.SideChannel", "optional", ""},
    {"SensorProto.FileAccess", "file", 4, "string", "optional", ""},
    {"SensorProto.UserLogin", "src_ip", 5, "bytes", "optional", ""},
    {"SensorProto.PackageInfo", "cve_ids_fixed", 8, "string", "repeated", ""},
    {"SensorProto.InterfaceInfo", "id", 3, "int32", "optional", ""},
    {"SensorProto.InterfaceInfo", "vrf", 4, "uint64", "optional", "1"},
    // audit records
    {"SensorProto.LinuxAudit", "type", 2, "SensorProto.LinuxAudit.RecordType", "optional", ""},
    {"SensorProto.LinuxAudit", "record_string", 100, "string", "optional", ""},
    {"SensorProto.SyscallEvent", "exit_code", 4, "int32", "optional", ""},
    {"SensorProto.SyscallEvent", "key", 26, "string", "optional", ""},
    {"SensorProto.SockaddrEvent", "dest_IP", 5, "uint32", "optional", ""},
    {"SensorProto.AVCEvent", "raw_avc", 100, "string", "optional", ""},
    {"SensorProto.PathEvent", "ouid", 6, "uint64", "optional", ""},
    // configuration server
    {"sensor_ws_proto.sensor_ws_msg", "cmd", 1, "sensor_ws_proto.sensor_ws_msg.sensor_cmds", "optional", ""},
    {"sensor_ws_proto.sensor_ws_msg", "collector_addr", 2, "sensor_ws_proto.collector_addr", "repeated", ""},
    {"sensor_ws_proto.sensor_ws_msg", "sensor_current_config", 11, "string", "optional", ""},
    {"sensor_ws_proto.collector_addr", "proto", 3, "sensor_ws_proto.collector_addr.protocol", "optional", ""},
    {"sensor_ws_proto.host_info", "if_name", 8, "string", "repeated", ""},
    {"sensor_ws_proto.host_info", "total_mem_KB", 7, "uint32", "optional", ""},
    {"sensor_ws_proto.sensor_stats", "cpu_limit_drop", 29, "uint64", "optional", ""},
    {"sensor_ws_proto.sensor_stats", "cpu_double", 38, "double", "optional", ""},
    {"sensor_ws_proto.sensor_stats", "sensor_type_str", 41, "string", "optional", ""},
    {"sensor_ws_proto.sensor_debug_cmd", "ret_code", 4, "int32", "optional", ""},
    // collector statistics
    {"SensorProto.SensorTrafficStats", "flowinfo_byte_count", 6, "int64", "optional", ""},
    {"SensorProto.SensorStats", "bidir_flow_count_per_protocol", 7,
     "SensorProto.SensorStats.BiDirFlowCountForProtocol", "repeated", ""},
    {"SensorProto.SensorInfo", "last_update_time", 3, "int64", "optional", ""},
    // worker configuration
    {"SensorProto.SensorIpcConfig", "forensic_events_monitor", 1, "SensorProto.BoolSetting", "optional", ""},
    {"SensorProto.SensorIpcConfig", "cpu_quota_us_per_100ms", 2, "int32", "optional", ""},
    {"SensorProto.SensorIpcConfig", "proc_forensics_interval_sec", 4, "int32", "optional", ""},
    // application performance
    {"SensorProto.DataFlowletFromSensor", "flowlet", 6, "SensorProto.DataFlowletInfo", "optional", ""},
    {"SensorProto.TCPConnectionStats", "pkts_retransmitted_bin", 21, "uint64", "optional", ""},
    {"SensorProto.TCPConnectionStats", "srtt_usec_var", 18, "double", "optional", ""},
    {"SensorProto.BidirDataAppPerfGroup", "fwd_path", 12, "SensorProto.FlowPathNodeInfo", "repeated", ""},
    {"SensorProto.FabricNodeInfo", "sensor_type", 19, "SensorProto.SensorType", "optional", ""},
    {"SensorProto.FlowPathNodeInfo", "sensor_type", 3, "SensorProto.SensorTypeOnFlowPath", "optional", ""},
    // stitching, packet disposition, feature state
    {"SensorProto.RelatedFlowKeyFeature", "related_flow_src_port", 2, "int32", "optional", ""},
    {"SensorProto.RelatedFlowKeyFeature", "related_flow_key_type", 5, "int32", "optional", ""},
    {"SensorProto.RelatedFlowKeyFeature", "related_flow_proto", 7, "string", "optional", ""},
    {"SensorProto.BiDirPacketDisposition", "rev_flow_disposition", 4, "SensorProto.FlowDisposition",
     "optional", ""},
    {"SensorProto.AggFeatureState", "dummy", 100, "SensorProto.DummyState", "optional", ""},
    {"SensorProto.AggFeatureState", "related_key", 3, "SensorProto.RelatedFlowKeyFeature", "optional", ""},
    {"SensorProto.AggFeatureStateDiff", "related_key", 4, "SensorProto.RelatedFlowKeyFeature", "optional",
     ""},
    {"SensorProto.AggFeatureStateDiff", "nat_settings", 5, "SensorProto.NatAttributes", "optional", ""},
    // inventory
    {"InventoryProto.Item", "discovered_attrs", 2, "InventoryProto.DiscoveredAttributes", "singular", ""},
    {"InventoryProto.Item", "inventory_only_tags", 10, "Intent.Tags", "singular", ""},
    {"InventoryProto.Item", "processes", 17, "PvaIngestionProto.PsInfo", "repeated", ""},
    {"InventoryProto.Item", "udp_configured_listen_ports", 14, "PvaIngestionProto.PortInfo", "repeated", ""},
    {"InventoryProto.InternalData", "partitionIds", 1, "uint32", "repeated", ""},
    {"InventoryProto.TcpPortTrack", "provided_port_map", 1,
     "InventoryProto.TcpPortTrack.ProvidedPortMapEntry", "map", ""},
    {"InventoryProto.TcpPortTrack", "consumed_peerport_map", 2,
     "InventoryProto.TcpPortTrack.ConsumedPeerportMapEntry", "map", ""},
    {"InventoryProto.TcpPortTrack", "isPruned", 3, "bool", "singular", ""},
    {"InventoryProto.UdpPortPeerTrack", "peer_map", 1, "InventoryProto.UdpPortPeerTrack.PeerMapEntry", "map",
     ""},
    {"InventoryProto.InterfaceInfo", "ip_key", 1, "InventoryProto.ItemKey", "optional", ""},
    {"InventoryProto.SensorInfo", "iface_infos", 2, "InventoryProto.InterfaceInfo", "repeated", ""},
    // host attributes
    {"InventoryProto.DiscoveredAttributes", "special_type", 6,
     "InventoryProto.DiscoveredAttributes.SpecialType", "optional", ""},
    {"InventoryProto.HostAttributes", "agent_type", 6, "SensorProto.SensorType", "optional", ""},
    {"InventoryProto.MachineAggregateKey", "src_authority", 2, "InventoryProto.HostAttributes.UuidSrc",
     "optional", ""},
    {"InventoryProto.HostConfig", "udp_server_ports", 5, "uint32", "repeated", ""},
    // intent tags
    {"Intent.Tags", "scope", 1, "string", "repeated", ""},
    {"Intent.Tags", "visibility", 5, "Intent.Tags.Visibility", "optional", ""},
    {"Intent.Tags", "is_internal", 10, "bool", "optional", "true"},
    {"Intent.Tags", "filter_map", 13, "Intent.FilterMap", "optional", ""},
    // process-analytics ingestion
    {"PvaIngestionProto.PvaIngestion", "interfaces", 4, "PvaIngestionProto.InterfaceInfo", "repeated", ""},
    {"PvaIngestionProto.PsInfo", "user_id", 4, "string", "singular", ""},
    {"PvaIngestionProto.PortInfo", "event", 3, "PvaIngestionProto.EventType", "singular", ""},
    {"PvaIngestionProto.InterfaceInfo", "address_type", 1, "PvaIngestionProto.InterfaceInfo.AddressType",
     "singular", ""},
};

// Each sample is found by field name, so a renamed field fails the ASSERT_NE; number, type, label
// and default are then compared one by one, with the message and field names in the trace.
TEST(SchemaRegistry, SampledFieldsHaveTheirNumberTypeLabelAndDefault) {
  for (const FieldCase &c : kFields) {
    SCOPED_TRACE(std::string(c.message) + "." + c.field);
    const pb::Descriptor *d = pool().FindMessageTypeByName(c.message);
    ASSERT_NE(d, nullptr);
    const pb::FieldDescriptor *f = d->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->number(), c.number);
    EXPECT_EQ(type_of(f), c.type);
    EXPECT_EQ(label_of(f), c.label);
    EXPECT_EQ(default_of(f), c.default_value);
  }
}

// Every declared default of the tree, gathered by walking all messages and compared as a whole
// map, so a default added, dropped or changed anywhere fails here and not just one that kFields
// samples. All come from proto2 files; the tree-wide test forbids them in proto3.
TEST(SchemaRegistry, DeclaredDefaultsAreExactlyThese) {
  const std::map<std::string, std::string> expected = {
      {"SensorProto.FlowKey.vrf", "1"},
      {"SensorProto.FlowInfo.start_time", "0"},
      {"SensorProto.FlowInfo.end_time", "0"},
      {"SensorProto.FlowInfo.flow_disposition", "UNKNOWN"},
      {"SensorProto.FlowInfo.sensor_type", "UNKNOWN_TYPE"},
      {"SensorProto.FlowInfo.is_nat_dsr", "false"},
      {"SensorProto.IPAddressTags.is_bogon", "false"},
      {"SensorProto.BiDirFlowInfo.source_is_client_reason", "UNKNOWN"},
      {"SensorProto.BiDirFlowInfo.bogon_attack", "BA_NONE"},
      {"SensorProto.AggBatchInfo.prev_valid", "false"},
      {"SensorProto.AggBatchInfo.curr_valid", "false"},
      {"SensorProto.AFSnapState.old_snap_id", "0"},
      {"SensorProto.AFSnapState.snap_id", "-1"},
      {"SensorProto.AggInfo.agg_count", "0"},
      {"SensorProto.AggInfo.fwd_flow_count", "1"},
      {"SensorProto.AggInfo.rev_flow_count", "1"},
      {"SensorProto.AggInfo.flow_count", "1"},
      {"SensorProto.AggInfo.pkt_count", "0"},
      {"SensorProto.AggInfo.activity_count_10s", "0"},
      {"SensorProto.AggInfo.last_active_10s", "0"},
      {"SensorProto.AggInfo.fwd_tcp_state", "INIT"},
      {"SensorProto.AggInfo.rev_tcp_state", "INIT"},
      {"SensorProto.AggInfo.tcp_state", "INIT"},
      {"SensorProto.AggInfo.syn_seen", "NONE"},
      {"SensorProto.AggInfo.fin_seen", "NONE"},
      {"SensorProto.AggInfo.data_seen", "NONE"},
      {"SensorProto.AggInfo.reset_seen", "NONE"},
      {"SensorProto.AggInfo.ack_seen", "NONE"},
      {"SensorProto.AggInfo.pkt_seen", "NONE"},
      {"SensorProto.AggInfo.dup_syn_seen", "NONE"},
      {"SensorProto.AggInfo.dup_fin_seen", "NONE"},
      {"SensorProto.AggInfo.data_after_fin_seen", "NONE"},
      {"SensorProto.AggInfo.agg_type", "NOTAGG"},
      {"SensorProto.AggInfo.source_is_client_score", "0"},
      {"SensorProto.AggInfo.dest_is_client_score", "0"},
      {"SensorProto.AggInfo.bogon_attack", "BA_NONE"},
      {"SensorProto.AggInfo.source_is_client_reason", "UNKNOWN"},
      {"SensorProto.AggInfo.bidir_source_is_client_reason", "UNKNOWN"},
      {"SensorProto.AggInfo.attack_type", "ATTACKTYPE_NONE"},
      {"SensorProto.MachineInfo.sensor_type", "UNKNOWN_TYPE"},
      {"SensorProto.InterfaceInfo.vrf", "1"},
      {"Intent.Tags.is_internal", "true"},
  };
  // Keyed by the field's full name, e.g. "SensorProto.FlowKey.vrf" to "1".
  std::map<std::string, std::string> found;
  for (const pb::Descriptor *d : all_messages()) {
    for (int i = 0; i < d->field_count(); ++i) {
      if (d->field(i)->has_default_value()) found[d->field(i)->full_name()] = default_of(d->field(i));
    }
  }
  EXPECT_EQ(found, expected);
}

// The whole set of fields marked deprecated, compared exactly, so marking or unmarking any field
// changes the result.
TEST(SchemaRegistry, DeprecatedFieldsAreExactlyThese) {
  const std::set<std::string> expected = {
      "SensorProto.SocketStats.tcp_rto_usec",
      "SensorProto.OverlayInfo.src_epg_id",
      "SensorProto.OverlayInfo.dst_epg_id",
      "SensorProto.BidirDataAppPerfGroup.fwd_path",
      "SensorProto.BidirDataAppPerfGroup.rev_path",
      "InventoryProto.DiscoveredAttributes.is_special",
      "InventoryProto.DiscoveredAttributes.special_type",
      "InventoryProto.DiscoveredAttributes.bidir_data_seen",
      "Intent.Tags.scope",
      "Intent.Tags.enforcement_epg",
      "Intent.Tags.experimental_epg",
  };
  std::set<std::string> found;
  for (const pb::Descriptor *d : all_messages()) {
    for (int i = 0; i < d->field_count(); ++i) {
      if (d->field(i)->options().deprecated()) found.insert(d->field(i)->full_name());
    }
  }
  EXPECT_EQ(found, expected);
}

// Drops each underscore and upper-cases the character after it; every other character is kept as
// written. "memory_usage_KB" becomes "memoryUsageKB", "_stdin" becomes "Stdin", and "ltwtInfo",
// with no underscore, stays as it is.
std::string lower_camel(const std::string &name) {
  std::string out;
  bool upper_next = false;
  for (char c : name) {
    if (c == '_') {
      upper_next = true;
    } else {
      out += upper_next ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upper_next = false;
    }
  }
  return out;
}

// Properties checked on every message and field: no real oneof (the synthetic ones of proto3
// optional fields are not counted), no extensions declared, exactly one extension range, no
// required field, no explicit packed option or json_name, maps only in inventory.proto, packing
// set by the file's syntax, and no defaults in proto3 files.
TEST(SchemaRegistry, TreeWideProperties) {
  int extension_ranges = 0;
  for (const pb::Descriptor *d : all_messages()) {
    SCOPED_TRACE(d->full_name());
    // real_oneof_decl_count leaves out the synthetic oneofs that proto3 optional fields create, so
    // only declared oneofs are forbidden.
    EXPECT_EQ(d->real_oneof_decl_count(), 0);
    EXPECT_EQ(d->extension_count(), 0);
    for (int i = 0; i < d->extension_range_count(); ++i) {
      ++extension_ranges;
      // Every range found must be FlowInfo's; together with the count checked after the loop, that
      // makes it the only one.
      EXPECT_EQ(d->full_name(), "SensorProto.FlowInfo");
      EXPECT_EQ(d->extension_range(i)->start, 101);
      EXPECT_EQ(d->extension_range(i)->end, 200);  // exclusive
    }
    const bool proto3 = d->file()->syntax() == pb::FileDescriptor::SYNTAX_PROTO3;
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor *f = d->field(i);
      SCOPED_TRACE(f->name());
      EXPECT_FALSE(f->is_required());
      EXPECT_FALSE(f->options().has_packed()) << "no field carries the packed option";
      EXPECT_FALSE(f->has_json_name());
      // The library's JSON name must equal lower_camel of the field name, e.g.
      // "cpu_quota_us_per_100ms" gives "cpuQuotaUsPer100ms".
      EXPECT_EQ(f->json_name(), lower_camel(f->name()));
      if (f->is_map()) {
        EXPECT_EQ(d->file()->name(), "inventory/inventory.proto");
      }
      if (f->is_repeated() && f->is_packable()) {
        // With no packed option anywhere, the syntax default decides: proto3 packs packable
        // repeated fields and proto2 does not. InventoryProto.InternalData.partitionIds, repeated
        // uint32 in a proto3 file, must be packed, while HostConfig.udp_server_ports in the proto2
        // configured_listen_ports.proto must not.
        EXPECT_EQ(f->is_packed(), proto3);
      }
      if (proto3) {
        EXPECT_FALSE(f->has_default_value());
      }
    }
  }
  EXPECT_EQ(extension_ranges, 1);
  const pb::Descriptor *flow = SensorProto::FlowInfo::descriptor();
  // 101 and 199 are inside the range, 200 and 250 are outside, which confirms the end as
  // exclusive.
  EXPECT_TRUE(flow->IsExtensionNumber(101));
  EXPECT_TRUE(flow->IsExtensionNumber(150));
  EXPECT_TRUE(flow->IsExtensionNumber(199));
  EXPECT_FALSE(flow->IsExtensionNumber(200));
  EXPECT_FALSE(flow->IsExtensionNumber(250));
  EXPECT_EQ(flow->FindFieldByNumber(3), nullptr) << "field 3 of FlowInfo is not assigned";
}

// Expected JSON names written out by hand, independent of lower_camel, so a rule shared by
// lower_camel and the library cannot hide a change. The cases cover a leading underscore,
// upper-case runs, digits and names already in camel case.
TEST(SchemaRegistry, JsonNamesAreTheStandardForm) {
  const std::vector<std::array<const char *, 3>> cases = {
      {"SensorProto.FlowKey", "flow_start_time", "flowStartTime"},
      {"SensorProto.ProcessInfo", "memory_usage_KB", "memoryUsageKB"},
      {"SensorProto.StdInOutErr", "_stdin", "Stdin"},
      {"SensorProto.SockaddrEvent", "dest_IP", "destIP"},
      {"SensorProto.SyscallEvent", "path_to_exe", "pathToExe"},
      {"sensor_ws_proto.host_info", "total_mem_KB", "totalMemKB"},
      {"SensorProto.SensorIpcConfig", "cpu_quota_us_per_100ms", "cpuQuotaUsPer100ms"},
      {"SensorProto.SensorIpcConfig", "proc_forensics_interval_sec", "procForensicsIntervalSec"},
      {"SensorProto.BiDirFlowInfo", "ltwtInfo", "ltwtInfo"},
      {"SensorProto.AggInfo", "fwdAFSnapState", "fwdAFSnapState"},
      {"InventoryProto.InternalData", "partitionIds", "partitionIds"},
      {"InventoryProto.TcpPortTrack", "isPruned", "isPruned"},
  };
  for (const auto &[message, field, json] : cases) {
    const pb::Descriptor *d = pool().FindMessageTypeByName(message);
    ASSERT_NE(d, nullptr) << message;
    const pb::FieldDescriptor *f = d->FindFieldByName(field);
    ASSERT_NE(f, nullptr) << field;
    EXPECT_EQ(f->json_name(), json);
  }
}

}  // namespace
