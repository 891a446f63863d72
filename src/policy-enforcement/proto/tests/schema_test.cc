// The schemas as compiled: every file, message and enumeration is in the
// generated pool under its registered name, with the field numbers, types,
// labels, oneofs and deprecated marks the agent and its peers rely on.
#include "agent_config.pb.h"
#include "enforcement_control.pb.h"
#include "network_policy.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace pb = google::protobuf;
using FD = google::protobuf::FieldDescriptor;

namespace {

// Every lookup below goes through the generated pool, which holds the descriptors of the generated
// code linked into this test binary; a type whose generated code is not linked in is not found
// there, so its lookup returns null.
const pb::DescriptorPool* Pool() { return pb::DescriptorPool::generated_pool(); }

// Expected facts about one .proto file: top_level_messages counts only file-scope messages, while
// all_messages and all_enums also count nested types at any depth, in the way CountTypes walks
// them.
struct FileFacts {
  const char* name;
  const char* package;
  // Direct imports in declaration order; they are compared as a whole vector, so both the order
  // and the count must match.
  std::vector<std::string> imports;
  int top_level_messages;
  int all_messages;
  // File-level enumerations plus every enumeration declared inside any message of the file.
  int all_enums;
};

// Counts d itself and its directly nested enumerations, then recurses into each nested message, so
// the whole tree under a top-level message is counted. For example, a message with two nested
// messages that have no nested types of their own adds 3 to *messages.
void CountTypes(const pb::Descriptor* d, int* messages, int* enums) {
  ++*messages;
  *enums += d->enum_type_count();
  for (int i = 0; i < d->nested_type_count(); ++i) CountTypes(d->nested_type(i), messages, enums);
}

// Checks each listed file for registration, proto3 syntax, package, imports and type counts, and
// that it declares no services, extensions or file options; the three rows cover the three
// generated headers included above.
TEST(EnforcementSchema, FilesAreRegisteredWithTheirFacts) {
  // The counts agree with the other tables: 3 + 10 + 25 messages are the 38 entries of
  // AllMessages, with all five nested ones in network_policy.proto. The 1 + 1 + 9 enumerations are
  // the ten listed in EnumerationValues plus IpProtocol; nine of them are in network_policy.proto,
  // three at file level and six nested.
  const std::vector<FileFacts> files = {
      {"agent_config.proto", "AgentConfig", {}, 3, 3, 1},
      {"enforcement_control.proto", "PolicyEnforcementProto", {"network_policy.proto"}, 10, 10, 1},
      {"network_policy.proto", "PolicyEnforcementProto", {}, 20, 25, 9},
  };
  for (const FileFacts& f : files) {
    // The name is the path the file was compiled under, so a file compiled with a directory prefix
    // would not be found under its bare name; ASSERT stops this test at the first missing file.
    const pb::FileDescriptor* file = Pool()->FindFileByName(f.name);
    ASSERT_NE(file, nullptr) << f.name;
    // Proto3 matters to later checks: singular fields report LABEL_OPTIONAL, zero values are not
    // serialized, and repeated numeric and enum fields are packed unless an option says otherwise.
    EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3) << f.name;
    EXPECT_EQ(file->package(), f.package);
    std::vector<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    EXPECT_EQ(imports, f.imports) << f.name;
    EXPECT_EQ(file->message_type_count(), f.top_level_messages) << f.name;
    int messages = 0;
    // Starts from the file-level enumerations, because CountTypes only adds the ones nested in
    // messages.
    int enums = file->enum_type_count();
    for (int i = 0; i < file->message_type_count(); ++i) CountTypes(file->message_type(i), &messages, &enums);
    EXPECT_EQ(messages, f.all_messages) << f.name;
    EXPECT_EQ(enums, f.all_enums) << f.name;
    EXPECT_EQ(file->service_count(), 0) << f.name;
    EXPECT_EQ(file->extension_count(), 0) << f.name;
    // The options message serializes to zero bytes only when no file option is set, so any option,
    // such as java_package or optimize_for, fails this check.
    EXPECT_EQ(file->options().ByteSizeLong(), 0u) << f.name << " has file options";
  }
}

// Full name, and the number of fields declared.
struct MessageFacts {
  const char* full_name;
  // Number of declared fields, oneof members included; nested message and enumeration declarations
  // are not counted.
  int fields;
};

// Function-local static, built once on first use and shared by every test that walks all messages.
// Its 38 entries are every message of the three files, in declaration order, with nested types
// right after their parent. TheOnlyOneofsArePodIds depends on this order because it compares an
// ordered list.
const std::vector<MessageFacts>& AllMessages() {
  static const std::vector<MessageFacts> all = {
      {"AgentConfig.AddressAndPort", 2},
      {"AgentConfig.EFEConnection", 2},
      {"AgentConfig.Config", 33},
      {"PolicyEnforcementProto.HostInformation", 6},
      {"PolicyEnforcementProto.AgentConfig", 6},
      {"PolicyEnforcementProto.EFEInfo", 3},
      {"PolicyEnforcementProto.RegistrationRequest", 3},
      {"PolicyEnforcementProto.RegistrationResponse", 8},
      {"PolicyEnforcementProto.ContainerEnforcerInput", 3},
      {"PolicyEnforcementProto.PodIdList", 1},
      {"PolicyEnforcementProto.ContainerEnforcerOutput", 2},
      {"PolicyEnforcementProto.AgentToEFE", 11},
      {"PolicyEnforcementProto.EFEToAgent", 10},
      {"PolicyEnforcementProto.AddressWithPrefix", 3},
      {"PolicyEnforcementProto.AddressWithRange", 3},
      {"PolicyEnforcementProto.NetworkInterfaceInfo", 5},
      {"PolicyEnforcementProto.AddressSet", 6},
      {"PolicyEnforcementProto.Match", 13},
      {"PolicyEnforcementProto.PortRange", 3},
      {"PolicyEnforcementProto.MatchSet", 8},
      {"PolicyEnforcementProto.Action", 1},
      {"PolicyEnforcementProto.NetworkPolicy", 14},
      {"PolicyEnforcementProto.ContainerNetworkPolicy", 4},
      {"PolicyEnforcementProto.NetworkPolicyConfig", 15},
      {"PolicyEnforcementProto.NetworkPolicyConfigStatus", 8},
      {"PolicyEnforcementProto.NetworkPolicyConfigStatus.NetworkPolicyStatus", 2},
      {"PolicyEnforcementProto.NetworkPolicyConfigStatus.ContainerNetworkPolicyStatus", 5},
      {"PolicyEnforcementProto.PlatformSpecificStateDump", 4},
      {"PolicyEnforcementProto.PlatformSpecificStateDump.FirewallTablesContent", 3},
      {"PolicyEnforcementProto.NetworkPolicyStats", 12},
      {"PolicyEnforcementProto.NetworkPolicyStats.FirewallRuleStats", 10},
      {"PolicyEnforcementProto.NetworkPolicyStats.ContainerStats", 6},
      {"PolicyEnforcementProto.NetworkPolicyDeviation", 7},
      {"PolicyEnforcementProto.NetworkPolicyConfigDeviation", 2},
      {"PolicyEnforcementProto.AgentStats", 60},
      {"PolicyEnforcementProto.AgentCriticalStats", 1},
      {"PolicyEnforcementProto.AgentCriticalStatus", 1},
      {"PolicyEnforcementProto.AgentConfigStatus", 4},
  };
  return all;
}

// For each message, the pool must know it by full name with the listed field count. The generated
// factory must also return a prototype whose descriptor is that same object, which shows the
// generated class is compiled in and registered.
TEST(EnforcementSchema, EveryMessageIsInThePoolAndFactory) {
  for (const MessageFacts& m : AllMessages()) {
    const pb::Descriptor* d = Pool()->FindMessageTypeByName(m.full_name);
    ASSERT_NE(d, nullptr) << m.full_name;
    EXPECT_EQ(d->field_count(), m.fields) << m.full_name;
    const pb::Message* proto = pb::MessageFactory::generated_factory()->GetPrototype(d);
    ASSERT_NE(proto, nullptr) << m.full_name;
    EXPECT_EQ(proto->GetDescriptor(), d);
    // New() returns a fresh, empty instance, owned here by the unique_ptr; with nothing set,
    // proto3 writes no bytes, so its size must be 0.
    std::unique_ptr<pb::Message> fresh(proto->New());
    EXPECT_EQ(fresh->ByteSizeLong(), 0u) << m.full_name;
  }
}

// Numbers must run 1, 2, 3, ... in declaration order, with no gap or reordering: field(0) must be
// number 1, and the last of AgentConfig.Config's 33 fields must be number 33. Together with the
// counts checked above, this fixes the highest number of each message.
TEST(EnforcementSchema, FieldsAreNumberedOneUpInDeclarationOrder) {
  for (const MessageFacts& m : AllMessages()) {
    const pb::Descriptor* d = Pool()->FindMessageTypeByName(m.full_name);
    ASSERT_NE(d, nullptr);
    for (int i = 0; i < d->field_count(); ++i) {
      EXPECT_EQ(d->field(i)->number(), i + 1) << d->field(i)->full_name();
    }
  }
}

// Pins the order in which network_policy.proto declares its top-level messages, its enumerations
// and the nested messages of NetworkPolicyConfigStatus, and the top-level message order of
// enforcement_control.proto, as seen through the index-based accessors.
TEST(EnforcementSchema, NetworkPolicyFileDeclarationOrder) {
  const pb::FileDescriptor* f = Pool()->FindFileByName("network_policy.proto");
  ASSERT_NE(f, nullptr);
  const std::vector<std::string> messages = {
      "AddressWithPrefix", "AddressWithRange", "NetworkInterfaceInfo", "AddressSet", "Match",
      "PortRange", "MatchSet", "Action", "NetworkPolicy", "ContainerNetworkPolicy",
      "NetworkPolicyConfig", "NetworkPolicyConfigStatus", "PlatformSpecificStateDump", "NetworkPolicyStats",
      "NetworkPolicyDeviation", "NetworkPolicyConfigDeviation", "AgentStats", "AgentCriticalStats",
      "AgentCriticalStatus", "AgentConfigStatus"};
  // ASSERT so that messages[i] below is never indexed past its end when the file declares more
  // messages than listed.
  ASSERT_EQ(f->message_type_count(), static_cast<int>(messages.size()));
  for (int i = 0; i < f->message_type_count(); ++i) EXPECT_EQ(f->message_type(i)->name(), messages[i]);
  ASSERT_EQ(f->enum_type_count(), 3);
  EXPECT_EQ(f->enum_type(0)->name(), "IpAddressFamily");
  EXPECT_EQ(f->enum_type(1)->name(), "IpProtocol");
  EXPECT_EQ(f->enum_type(2)->name(), "ConnectionState");

  // A FileDescriptor lookup takes the name relative to the package, unlike the pool lookups
  // elsewhere, which take full names.
  const pb::Descriptor* status = f->FindMessageTypeByName("NetworkPolicyConfigStatus");
  ASSERT_EQ(status->nested_type_count(), 2);
  EXPECT_EQ(status->nested_type(0)->name(), "NetworkPolicyStatus");
  EXPECT_EQ(status->nested_type(1)->name(), "ContainerNetworkPolicyStatus");

  const pb::FileDescriptor* ec = Pool()->FindFileByName("enforcement_control.proto");
  const std::vector<std::string> ec_messages = {
      "HostInformation", "AgentConfig", "EFEInfo", "RegistrationRequest", "RegistrationResponse",
      "ContainerEnforcerInput", "PodIdList", "ContainerEnforcerOutput", "AgentToEFE", "EFEToAgent"};
  // Checks names by position only; the count of 10 is already required by
  // FilesAreRegisteredWithTheirFacts.
  for (int i = 0; i < ec->message_type_count(); ++i) EXPECT_EQ(ec->message_type(i)->name(), ec_messages[i]);
}

// One expected field: the message's full name, the field name, its number, type and label, and the
// full name of the message or enumeration it refers to.
struct FieldRow {
  const char* message;
  const char* field;
  int number;
  FD::Type type;
  FD::Label label;
  const char* type_name;  // message or enumeration type, else ""
};

// Checks chosen fields by name, so a renamed, renumbered or retyped field fails even when the
// counts still match. Every message in AllMessages has at least one row except AgentStats, whose
// 60 fields are checked in AgentStatsHasItsSixtyFields.
TEST(EnforcementSchema, SampleFieldsOfEveryMessage) {
  // In proto3 a singular field reports LABEL_OPTIONAL, so kOne stands for one value and kMany for
  // a repeated field.
  constexpr FD::Label kOne = FD::LABEL_OPTIONAL;
  constexpr FD::Label kMany = FD::LABEL_REPEATED;
  const std::vector<FieldRow> rows = {
      {"AgentConfig.AddressAndPort", "port_str", 2, FD::TYPE_STRING, kOne, ""},
      {"AgentConfig.EFEConnection", "protocol", 1, FD::TYPE_ENUM, kOne, "AgentConfig.EFEConnection.TransportProtocol"},
      {"AgentConfig.EFEConnection", "endpoint", 2, FD::TYPE_MESSAGE, kOne, "AgentConfig.AddressAndPort"},
      {"AgentConfig.Config", "efe_connections", 1, FD::TYPE_MESSAGE, kMany, "AgentConfig.EFEConnection"},
      {"AgentConfig.Config", "ssl_allow_self_signed_in_chain", 13, FD::TYPE_BOOL, kOne, ""},
      {"AgentConfig.Config", "config_server_connections", 30, FD::TYPE_MESSAGE, kMany, "AgentConfig.EFEConnection"},
      {"AgentConfig.Config", "ca_kubelet_port", 33, FD::TYPE_UINT32, kOne, ""},
      {"PolicyEnforcementProto.HostInformation", "version", 1, FD::TYPE_UINT64, kOne, ""},
      {"PolicyEnforcementProto.HostInformation", "network_interfaces", 6, FD::TYPE_MESSAGE, kMany,
       "PolicyEnforcementProto.NetworkInterfaceInfo"},
      {"PolicyEnforcementProto.AgentConfig", "fail_mode", 2, FD::TYPE_ENUM, kOne,
       "PolicyEnforcementProto.AgentConfig.FailMode"},
      {"PolicyEnforcementProto.AgentConfig", "kubelet_port", 6, FD::TYPE_UINT32, kOne, ""},
      {"PolicyEnforcementProto.EFEInfo", "port", 2, FD::TYPE_UINT32, kOne, ""},
      {"PolicyEnforcementProto.RegistrationRequest", "host_info", 3, FD::TYPE_MESSAGE, kOne,
       "PolicyEnforcementProto.HostInformation"},
      {"PolicyEnforcementProto.RegistrationResponse", "network_policy_config", 8, FD::TYPE_MESSAGE, kOne,
       "PolicyEnforcementProto.NetworkPolicyConfig"},
      {"PolicyEnforcementProto.ContainerEnforcerInput", "sets", 2, FD::TYPE_MESSAGE, kMany,
       "PolicyEnforcementProto.AddressSet"},
      {"PolicyEnforcementProto.PodIdList", "id_list", 1, FD::TYPE_STRING, kMany, ""},
      {"PolicyEnforcementProto.ContainerEnforcerOutput", "stats", 2, FD::TYPE_MESSAGE, kOne,
       "PolicyEnforcementProto.NetworkPolicyStats"},
      {"PolicyEnforcementProto.AgentToEFE", "last_agent_config_version", 6, FD::TYPE_UINT64, kOne, ""},
      {"PolicyEnforcementProto.AgentToEFE", "policy_deviation", 7, FD::TYPE_MESSAGE, kOne,
       "PolicyEnforcementProto.NetworkPolicyConfigDeviation"},
      {"PolicyEnforcementProto.AgentToEFE", "full_state_dump", 11, FD::TYPE_MESSAGE, kOne,
       "PolicyEnforcementProto.PlatformSpecificStateDump"},
      {"PolicyEnforcementProto.EFEToAgent", "network_policy_config_version", 6, FD::TYPE_UINT64, kOne, ""},
      {"PolicyEnforcementProto.EFEToAgent", "serialized_network_policy_config", 7, FD::TYPE_BYTES, kOne, ""},
      {"PolicyEnforcementProto.EFEToAgent", "agent_config_version", 8, FD::TYPE_UINT64, kOne, ""},
      {"PolicyEnforcementProto.EFEToAgent", "config_signing_cert", 10, FD::TYPE_STRING, kOne, ""},
      {"PolicyEnforcementProto.AddressWithPrefix", "ip_addr", 1, FD::TYPE_BYTES, kOne, ""},
      {"PolicyEnforcementProto.AddressWithRange", "end_ip_addr", 2, FD::TYPE_BYTES, kOne, ""},
      {"PolicyEnforcementProto.NetworkInterfaceInfo", "mac_address", 4, FD::TYPE_BYTES, kOne, ""},
      {"PolicyEnforcementProto.AddressSet", "address_family", 4, FD::TYPE_ENUM, kOne,
       "PolicyEnforcementProto.IpAddressFamily"},
      {"PolicyEnforcementProto.AddressSet", "is_pod_set", 6, FD::TYPE_BOOL, kOne, ""},
      {"PolicyEnforcementProto.Match", "direction", 9, FD::TYPE_ENUM, kOne, "PolicyEnforcementProto.Match.Direction"},
      {"PolicyEnforcementProto.Match", "dst_addr_range", 11, FD::TYPE_MESSAGE, kOne,
       "PolicyEnforcementProto.AddressWithRange"},
      {"PolicyEnforcementProto.PortRange", "port_name", 3, FD::TYPE_STRING, kOne, ""},
      {"PolicyEnforcementProto.MatchSet", "src_ports", 3, FD::TYPE_MESSAGE, kMany, "PolicyEnforcementProto.PortRange"},
      {"PolicyEnforcementProto.MatchSet", "ip_protocol", 5, FD::TYPE_ENUM, kOne, "PolicyEnforcementProto.IpProtocol"},
      {"PolicyEnforcementProto.MatchSet", "direction", 7, FD::TYPE_ENUM, kOne,
       "PolicyEnforcementProto.MatchSet.Direction"},
      {"PolicyEnforcementProto.Action", "type", 1, FD::TYPE_ENUM, kOne, "PolicyEnforcementProto.Action.Type"},
      {"PolicyEnforcementProto.NetworkPolicy", "connection_state", 7, FD::TYPE_ENUM, kMany,
       "PolicyEnforcementProto.ConnectionState"},
      {"PolicyEnforcementProto.NetworkPolicy", "match_set", 13, FD::TYPE_MESSAGE, kOne,
       "PolicyEnforcementProto.MatchSet"},
      {"PolicyEnforcementProto.ContainerNetworkPolicy", "catch_all_egress_policy", 4, FD::TYPE_MESSAGE, kOne,
       "PolicyEnforcementProto.NetworkPolicy"},
      {"PolicyEnforcementProto.NetworkPolicyConfig", "catch_all_ingress_rule", 3, FD::TYPE_MESSAGE, kOne,
       "PolicyEnforcementProto.Action"},
      {"PolicyEnforcementProto.NetworkPolicyConfig", "skipped", 11, FD::TYPE_BOOL, kOne, ""},
      {"PolicyEnforcementProto.NetworkPolicyConfig", "container_network_policy", 14, FD::TYPE_MESSAGE, kMany,
       "PolicyEnforcementProto.ContainerNetworkPolicy"},
      {"PolicyEnforcementProto.NetworkPolicyConfigStatus", "container_error_reason", 8, FD::TYPE_ENUM, kOne,
       "PolicyEnforcementProto.NetworkPolicyConfigStatus.PolicyErrorReason"},
      {"PolicyEnforcementProto.NetworkPolicyConfigStatus.NetworkPolicyStatus", "status", 2, FD::TYPE_BOOL, kOne, ""},
      {"PolicyEnforcementProto.NetworkPolicyConfigStatus.ContainerNetworkPolicyStatus", "policy_status", 2,
       FD::TYPE_MESSAGE, kMany, "PolicyEnforcementProto.NetworkPolicyConfigStatus.NetworkPolicyStatus"},
      {"PolicyEnforcementProto.PlatformSpecificStateDump", "firewall_tables", 4, FD::TYPE_MESSAGE, kMany,
       "PolicyEnforcementProto.PlatformSpecificStateDump.FirewallTablesContent"},
      {"PolicyEnforcementProto.PlatformSpecificStateDump.FirewallTablesContent", "table_content", 3,
       FD::TYPE_STRING, kOne, ""},
      {"PolicyEnforcementProto.NetworkPolicyStats", "efe_received_time_sec", 11, FD::TYPE_UINT64, kOne, ""},
      {"PolicyEnforcementProto.NetworkPolicyStats.FirewallRuleStats", "byte_count", 5, FD::TYPE_UINT64, kOne, ""},
      {"PolicyEnforcementProto.NetworkPolicyStats.ContainerStats", "catch_all_ingress_stats", 3, FD::TYPE_MESSAGE,
       kOne, "PolicyEnforcementProto.NetworkPolicyStats.FirewallRuleStats"},
      {"PolicyEnforcementProto.NetworkPolicyDeviation", "deviation_type", 1, FD::TYPE_ENUM, kOne,
       "PolicyEnforcementProto.NetworkPolicyDeviation.DeviationType"},
      {"PolicyEnforcementProto.NetworkPolicyDeviation", "match", 4, FD::TYPE_MESSAGE, kOne,
       "PolicyEnforcementProto.Match"},
      {"PolicyEnforcementProto.NetworkPolicyConfigDeviation", "network_policy_deviation", 2, FD::TYPE_MESSAGE,
       kMany, "PolicyEnforcementProto.NetworkPolicyDeviation"},
      {"PolicyEnforcementProto.AgentCriticalStats", "ae_num_policy_deviation_detected", 1, FD::TYPE_UINT32, kOne, ""},
      {"PolicyEnforcementProto.AgentCriticalStatus", "firewall_off", 1, FD::TYPE_BOOL, kOne, ""},
      {"PolicyEnforcementProto.AgentConfigStatus", "error_reason", 4, FD::TYPE_ENUM, kOne,
       "PolicyEnforcementProto.AgentConfigStatus.AgentConfigErrorReason"},
  };
  for (const FieldRow& r : rows) {
    const pb::Descriptor* d = Pool()->FindMessageTypeByName(r.message);
    ASSERT_NE(d, nullptr) << r.message;
    // FindFieldByName on a Descriptor takes the bare field name, not the full name.
    const FD* f = d->FindFieldByName(r.field);
    ASSERT_NE(f, nullptr) << r.message << "." << r.field;
    EXPECT_EQ(f->number(), r.number) << f->full_name();
    EXPECT_EQ(f->type(), r.type) << f->full_name();
    EXPECT_EQ(f->label(), r.label) << f->full_name();
    std::string type_name;
    // A field refers to a message or to an enumeration, never both, so type_name ends as that
    // type's full name, e.g. PolicyEnforcementProto.MatchSet for match_set, or stays empty for
    // scalars, strings and bytes.
    if (f->message_type() != nullptr) type_name = f->message_type()->full_name();
    if (f->enum_type() != nullptr) type_name = f->enum_type()->full_name();
    EXPECT_EQ(type_name, r.type_name) << f->full_name();
  }
  // The pool lookup takes the field's full name. connection_state is a repeated enumeration, which
  // proto3 packs by default, so this fails if packed = false is set on it.
  const FD* states = Pool()->FindFieldByName("PolicyEnforcementProto.NetworkPolicy.connection_state");
  ASSERT_NE(states, nullptr);
  EXPECT_TRUE(states->is_packed());
}

// Collects the deprecated mark of every field of every message in AllMessages and requires exactly
// the eighteen listed, so adding or dropping a mark fails. It also requires that no message
// carries options and that no field carries any option besides deprecated.
TEST(EnforcementSchema, ExactlyTheDeprecatedFieldsAreMarked) {
  const std::set<std::string> expected = {
      "PolicyEnforcementProto.AgentConfig.fail_mode",
      "PolicyEnforcementProto.RegistrationResponse.agent_config",
      "PolicyEnforcementProto.RegistrationResponse.need_binary_update",
      "PolicyEnforcementProto.RegistrationResponse.host_info",
      "PolicyEnforcementProto.RegistrationResponse.network_policy_config",
      "PolicyEnforcementProto.AgentToEFE.last_agent_config_version",
      "PolicyEnforcementProto.EFEToAgent.agent_config",
      "PolicyEnforcementProto.EFEToAgent.network_policy_config",
      "PolicyEnforcementProto.NetworkPolicy.policy_comment",
      "PolicyEnforcementProto.NetworkPolicyConfig.catch_all_ingress_rule",
      "PolicyEnforcementProto.NetworkPolicyConfig.catch_all_egress_rule",
      "PolicyEnforcementProto.NetworkPolicyConfig.adm_data_set_id",
      "PolicyEnforcementProto.NetworkPolicyConfig.adm_data_set_version",
      "PolicyEnforcementProto.NetworkPolicyConfig.policy_intent_group_id",
      "PolicyEnforcementProto.NetworkPolicyConfig.cluster_edge_id",
      "PolicyEnforcementProto.NetworkPolicyConfigStatus.error",
      "PolicyEnforcementProto.AgentStats.ssl_num_conn_attempts",
      "PolicyEnforcementProto.AgentStats.ssl_num_conn_success",
  };
  std::set<std::string> deprecated;
  std::set<std::string> other_options;
  for (const MessageFacts& m : AllMessages()) {
    const pb::Descriptor* d = Pool()->FindMessageTypeByName(m.full_name);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->options().ByteSizeLong(), 0u) << m.full_name;
    for (int i = 0; i < d->field_count(); ++i) {
      // A copy, so clear_deprecated does not touch the descriptor's own options; once the
      // deprecated mark is cleared, any bytes left mean some other option, such as packed or
      // ctype, is set.
      pb::FieldOptions opts = d->field(i)->options();
      if (opts.deprecated()) deprecated.insert(d->field(i)->full_name());
      opts.clear_deprecated();
      if (opts.ByteSizeLong() != 0) other_options.insert(d->field(i)->full_name());
    }
  }
  EXPECT_EQ(deprecated, expected);
  // gtest streams the failure message only when the check fails, that is when the set is
  // non-empty, so begin() is dereferenced only then; it names the first offending field in sorted
  // order.
  EXPECT_TRUE(other_options.empty()) << *other_options.begin();
}

// Every oneof in every message must hold exactly one member, pod_id with number 1. The oneofs
// found, in AllMessages order, must be exactly the three named id.
TEST(EnforcementSchema, TheOnlyOneofsArePodIds) {
  std::vector<std::string> oneofs;
  for (const MessageFacts& m : AllMessages()) {
    const pb::Descriptor* d = Pool()->FindMessageTypeByName(m.full_name);
    for (int i = 0; i < d->oneof_decl_count(); ++i) {
      const pb::OneofDescriptor* o = d->oneof_decl(i);
      // ASSERT so that field(0) below exists and a oneof with extra members stops the test here.
      ASSERT_EQ(o->field_count(), 1) << o->full_name();
      EXPECT_EQ(o->field(0)->name(), "pod_id");
      EXPECT_EQ(o->field(0)->number(), 1);
      oneofs.push_back(o->full_name());
    }
  }
  EXPECT_EQ(oneofs, (std::vector<std::string>{
                        "PolicyEnforcementProto.ContainerNetworkPolicy.id",
                        "PolicyEnforcementProto.NetworkPolicyConfigStatus.ContainerNetworkPolicyStatus.id",
                        "PolicyEnforcementProto.NetworkPolicyStats.ContainerStats.id",
                    }));
}

// The assigned protocol numbers; 143 and up follow a rule checked below.
constexpr const char* kAssignedProtocols = R"(
0 IP, 1 ICMP, 2 IGMP, 3 GGP, 4 IPIP, 5 ST, 6 TCP, 7 CBT, 8 EGP, 9 IGP, 10 BBNRCC, 11 NVP, 12 PUP,
13 ARGUS, 14 EMCON, 15 XNET, 16 CHAOS, 17 UDP, 18 MUX, 19 DCNMEAS, 20 HMP, 21 PRM, 22 IDP, 23
TRUNK1, 24 TRUNK2, 25 LEAF1, 26 LEAF2, 27 RDP, 28 IRTP, 29 TP, 30 NETBLT, 31 MFPNSP, 32 MERITINP,
33 SEP, 34 _3PC, 35 IDPR, 36 XTP, 37 DDP, 38 CMTP, 39 TPPP, 40 IL, 41 IP6, 42 SDRP, 43 ROUTING, 44
FRAGMENT, 46 RSVP, 47 GRE, 48 MHRP, 49 ENA, 50 ESP, 51 AH, 52 INLSP, 53 SWIPE, 54 NARP, 55 MOBILE,
56 TLSP, 57 SKIP, 58 ICMP6, 59 NONE, 60 DSTOPTS, 61 ANYHOST, 62 CFTP, 63 ANYNET, 64 EXPAK, 65
KRYPTOLAN, 66 RVD, 67 IPPC, 68 DISTFS, 69 SATMON, 70 VISA, 71 IPCV, 72 CPNX, 73 CPHB, 74 WSN, 75
PVP, 76 BRSATMON, 77 SUNND, 78 WBMON, 79 WBEXPAK, 80 EON, 81 VMTP, 82 SVMTP, 83 VINES, 84 TTP, 85
NSFIGP, 86 DGP, 87 TCF, 88 EIGRP, 89 OSPF, 90 SPRITERPC, 91 LARP, 92 MTP, 93 AX25, 94 IPIPENCAP, 95
MICP, 96 SCCSP, 97 ETHERIP, 98 ENCAP, 99 ANYENC, 100 GMTP, 101 IFMP, 102 PNNI, 103 PIM, 104 ARIS,
105 SCPS, 106 QNX, 107 AN, 108 IPCOMP, 109 SNP, 110 COMPAQPEER, 111 IPXIP, 112 VRRP, 113 PGM, 114
ANY0HOP, 115 L2TP, 116 DDX, 117 IATP, 118 STP, 119 SRP, 120 UTI, 121 SMP, 122 SM, 123 PTP, 124
ISIS, 125 FIRE, 126 CRTP, 127 CRUDP, 128 SSCOPMCE, 129 IPLT, 130 SPS, 131 PIPE, 132 SCTP, 133 FC,
134 RSVPIGN, 135 MOBILITYHEADER, 136 UDPLITE, 137 MPLSINIP, 138 MANET, 139 HIP, 140 SHIM6, 141
WESP, 142 ROHC
)";

// Builds the expected name of each number from 0 to 255, taken from the table for 0 to 142 and
// from a rule above that. It then requires IpProtocol to declare every number except 45 under that
// name, in number order.
TEST(EnforcementSchema, IpProtocolHasAll255Values) {
  // Indexed by protocol number; a slot left empty means no value is expected, and the loop below
  // requires that to be number 45 alone.
  std::vector<std::string> names(256);
  std::istringstream in(kAssignedProtocols);
  std::string token;
  // Splits on commas. Tokens that wrap across lines still parse because >> skips line breaks and
  // spaces: a token made of 23, a line break and TRUNK1 gives number 23 and name TRUNK1.
  while (std::getline(in, token, ',')) {
    std::istringstream item(token);
    // Starts at -1 so that a token without a readable number fails the range check instead of
    // writing slot 0.
    int number = -1;
    std::string name;
    item >> number >> name;
    // Keeps the index inside 0..142, the range the table covers, and rejects a number with no
    // name.
    ASSERT_TRUE(number >= 0 && number <= 142 && !name.empty()) << token;
    names[number] = name;
  }
  // Every number from 143 to 252 gets UNASSIGNED followed by its digits, e.g. 143 becomes
  // UNASSIGNED143; the four ARP names then replace 247 to 250, and 253 to 255 get their own names.
  for (int n = 143; n <= 252; ++n) names[n] = "UNASSIGNED" + std::to_string(n);
  names[247] = "ARP_REVREQUEST";
  names[248] = "ARP_REVREPLY";
  names[249] = "ARP_REQUEST";
  names[250] = "ARP_REPLY";
  names[253] = "EXPERIMENT1";
  names[254] = "EXPERIMENT2";
  names[255] = "RESERVED";

  const pb::EnumDescriptor* e = PolicyEnforcementProto::IpProtocol_descriptor();
  EXPECT_EQ(e->full_name(), "PolicyEnforcementProto.IpProtocol");
  // 255 values for the 256 numbers 0..255, since 45 has none.
  ASSERT_EQ(e->value_count(), 255);
  for (int n = 0; n <= 255; ++n) {
    const pb::EnumValueDescriptor* v = e->FindValueByNumber(n);
    // Number 45 must have no value in the enumeration and no name in the table.
    if (n == 45) {
      EXPECT_EQ(v, nullptr);
      EXPECT_TRUE(names[n].empty());
      continue;
    }
    ASSERT_NE(v, nullptr) << n;
    EXPECT_EQ(v->name(), names[n]) << n;
    // Values are declared in ascending number order with 45 left out, so a value's index equals
    // its number below 45 and is one less above it: 46 sits at index 45 and 255 at index 254.
    EXPECT_EQ(v->index(), n < 45 ? n : n - 1) << "declared in number order";
  }
}

// Checks all 60 AgentStats fields by position: numbers 1 to 60 in order, exact names, singular
// label, and uint32 type except the five marked 64-bit (42, 47, 48, 49 and 51), which must be
// uint64.
TEST(EnforcementSchema, AgentStatsHasItsSixtyFields) {
  struct Row {
    int number;
    const char* name;
    bool is64;
  };
  const std::vector<Row> rows = {
      {1, "ae_num_msg_e_to_c_sent", false},
      {2, "ac_num_msg_e_to_c_rcvd", false},
      {3, "ac_num_msg_c_to_e_sent", false},
      {4, "ae_num_msg_c_to_e_rcvd", false},
      {5, "ssl_efe_num_message_sent_success", false},
      {6, "ssl_efe_num_message_rcvd", false},
      {7, "ssl_efe_num_bad_message_rcvd", false},
      {8, "ac_num_reg_request_sent", false},
      {9, "ac_num_reg_response_rcvd", false},
      {10, "ac_num_agent_config_msg_rcvd", false},
      {11, "ac_num_policy_config_msg_rcvd", false},
      {12, "ae_num_policy_config_status_msg_sent", false},
      {13, "ae_num_policy_stats_msg_sent", false},
      {14, "ae_num_policy_deviation_msg_sent", false},
      {15, "ssl_num_conn_attempts", false},
      {16, "ssl_num_conn_success", false},
      {17, "start_time", false},
      {18, "uptime", false},
      {19, "user_time_us", false},
      {20, "sys_time_us", false},
      {21, "max_rss", false},
      {22, "ae_num_failed_cert_validation", false},
      {23, "ae_num_failed_policy_config_signature", false},
      {24, "ae_num_failed_agent_config_signature", false},
      {25, "ae_num_agent_config_msg_rcvd", false},
      {26, "ae_num_policy_config_msg_rcvd", false},
      {27, "ssl_tcp_num_connection_attempt", false},
      {28, "ssl_tcp_num_connection_success", false},
      {29, "ssl_tcp_num_connection_failed", false},
      {30, "ssl_num_handshake_attempt", false},
      {31, "ssl_num_handshake_success", false},
      {32, "ssl_num_handshake_failed", false},
      {33, "ssl_efe_num_message_send_attempt", false},
      {34, "ssl_efe_num_message_send_failed", false},
      {35, "ssl_num_efe_redirect_rcvd", false},
      {36, "ac_num_msg_rcvd_frm_efe", false},
      {37, "ac_num_msg_sent_to_efe", false},
      {38, "ac_num_msg_error_frm_efe", false},
      {39, "ae_num_reg_response_rcvd", false},
      {40, "ae_num_msg_c_to_e_error", false},
      {41, "ae_num_agent_stats_msg_sent", false},
      {42, "timestamp_sec", true},
      {43, "fw_policy_config_enforce_error", false},
      {44, "fw_policy_config_enforce_success", false},
      {45, "fw_policy_config_parse_error", false},
      {46, "fw_policy_config_parse_success", false},
      {47, "ac_cpu_usage_us", true},
      {48, "ae_cpu_usage_us", true},
      {49, "total_cpu_usage_us", true},
      {50, "num_system_cpus", false},
      {51, "fw_num_full_dump_sent", true},
      {52, "ae_num_agent_config_status_msg_sent", false},
      {53, "ae_num_agent_config_invalid_agent_uuid", false},
      {54, "ae_num_network_policy_config_invalid_agent_uuid", false},
      {55, "ae_num_ca_status_msg_sent", false},
      {56, "ae_num_ca_stats_msg_sent", false},
      {57, "ae_num_ca_status_msg_rcvd", false},
      {58, "ae_num_ca_stats_msg_rcvd", false},
      {59, "ae_num_policy_deviation_detected", false},
      {60, "ae_num_container_policies_received", false},
  };
  const pb::Descriptor* d = PolicyEnforcementProto::AgentStats::descriptor();
  // Both sizes are asserted so the loop stays in bounds for d->field(i) and rows[i] alike.
  ASSERT_EQ(d->field_count(), 60);
  ASSERT_EQ(rows.size(), 60u);
  for (size_t i = 0; i < rows.size(); ++i) {
    // field(i) follows declaration order, so together with the number check this requires the
    // fields to be declared in number order.
    const FD* f = d->field(static_cast<int>(i));
    EXPECT_EQ(f->number(), rows[i].number);
    EXPECT_EQ(f->name(), rows[i].name);
    EXPECT_EQ(f->type(), rows[i].is64 ? FD::TYPE_UINT64 : FD::TYPE_UINT32) << f->name();
    EXPECT_EQ(f->label(), FD::LABEL_OPTIONAL) << f->name();
  }
}

// Each listed enumeration must declare exactly the given names, numbered 0, 1, 2, ... in
// declaration order with no gap; IpProtocol, which skips a number, is checked on its own.
TEST(EnforcementSchema, EnumerationValues) {
  struct EnumFacts {
    const char* full_name;
    std::vector<std::string> names;  // numbered 0, 1, 2, ...
  };
  const std::vector<EnumFacts> enums = {
      {"AgentConfig.EFEConnection.TransportProtocol", {"SSL"}},
      {"PolicyEnforcementProto.AgentConfig.FailMode", {"FAIL_OPEN", "FAIL_SAFE"}},
      {"PolicyEnforcementProto.IpAddressFamily", {"INVALID", "IPv4", "IPv6"}},
      {"PolicyEnforcementProto.ConnectionState", {"ANY", "NEW", "ESTABLISHED"}},
      {"PolicyEnforcementProto.Match.Direction", {"INVALID", "INGRESS", "EGRESS"}},
      {"PolicyEnforcementProto.MatchSet.Direction", {"INVALID", "INGRESS", "EGRESS"}},
      {"PolicyEnforcementProto.Action.Type", {"INVALID", "ALLOW", "DROP", "LOG", "REDIRECT"}},
      {"PolicyEnforcementProto.NetworkPolicyDeviation.DeviationType",
       {"RULE_DEV_UNKNOWN", "RULE_DEV_MISSING", "RULE_DEV_ADDED"}},
      {"PolicyEnforcementProto.AgentConfigStatus.AgentConfigErrorReason",
       {"CONFIG_SUCCESS", "FAILED_TO_VERIFY_CERT", "FAILED_TO_DESERIALIZE", "VERSION_MISMATCHED",
        "INVALID_AGENT_UUID"}},
      {"PolicyEnforcementProto.NetworkPolicyConfigStatus.PolicyErrorReason",
       {"CONFIG_SUCCESS", "PARSE_NON_COMPLIANT_RULE", "PARSE_NO_CATCH_ALL", "PARSE_CONFLICT_GOLDEN",
        "FAILED_TO_ENFORCE", "FAILED_TO_VERIFY_CERT", "FAILED_TO_DESERIALIZE", "VERSION_MISMATCHED",
        "INVALID_AGENT_UUID", "PARSE_BAD_ADDRESS_SET", "FAILED_TO_DELIVER_CONTAINER_POLICY",
        "CA_CHILD_FAILED_TO_EXIT", "CA_CHILD_FORK_FAILED", "CA_PIPE_FAILED", "CA_DUP2_FAILED", "CA_EXECV_FAILED",
        "CE_RESOLVE_POD_FAILED", "CE_IPSET_NEW_SESSION_FAILED", "CE_SESSION_CREATE_SET_FAILED",
        "CE_SESSION_ADD_IPDATA_FAILED", "CE_NPCONVERTER_FAILED", "CE_IPTABLE_RESTORE_FAILED",
        "CE_IPTABLE_SAVE_FAILED", "CE_NEW_EMPTY_TABLE_FAILED", "CE_IPTABLE_FLUSH_FAILED", "CE_IPSET_LIST_FAILED",
        "CE_IPSET_DUMP_FAILED", "CE_POD_HOST_NETWORK", "CA_WAITPID_FAILED", "FIREWALL_DISABLED"}},
  };
  for (const EnumFacts& f : enums) {
    const pb::EnumDescriptor* e = Pool()->FindEnumTypeByName(f.full_name);
    ASSERT_NE(e, nullptr) << f.full_name;
    // ASSERT so that f.names[i] below is never read past its end.
    ASSERT_EQ(e->value_count(), static_cast<int>(f.names.size())) << f.full_name;
    for (int i = 0; i < e->value_count(); ++i) {
      EXPECT_EQ(e->value(i)->number(), i) << f.full_name;
      EXPECT_EQ(e->value(i)->name(), f.names[i]) << f.full_name;
    }
  }
  // Two enumerations declare FAILED_TO_VERIFY_CERT with different numbers, 5 in PolicyErrorReason
  // and 1 in AgentConfigErrorReason; the constants are scoped by their message class, so both
  // compile and keep their own values.
  EXPECT_EQ(PolicyEnforcementProto::NetworkPolicyConfigStatus::FAILED_TO_VERIFY_CERT, 5);
  EXPECT_EQ(PolicyEnforcementProto::AgentConfigStatus::FAILED_TO_VERIFY_CERT, 1);
}

TEST(EnforcementSchema, ConfigFileNamesAndSettingsMessageStayApart) {
  // The file's package and the cluster-settings message share a name.
  EXPECT_EQ(::AgentConfig::Config::descriptor()->full_name(), "AgentConfig.Config");
  // PolicyEnforcementProto::AgentConfig is a message class declared in enforcement_control.proto,
  // distinct from the AgentConfig package checked above.
  EXPECT_EQ(PolicyEnforcementProto::AgentConfig::descriptor()->full_name(), "PolicyEnforcementProto.AgentConfig");
  EXPECT_EQ(PolicyEnforcementProto::AgentConfig::descriptor()->file()->name(), "enforcement_control.proto");
}

}  // namespace
