// Wire encoding of the enforcement messages: exact bytes for the messages the
// agent exchanges, and the generated behaviour (presence, oneofs, open enums,
// packed lists, merging, UTF-8) that the agent relies on.
#include "agent_config.pb.h"
#include "enforcement_control.pb.h"
#include "network_policy.pb.h"

#include <gtest/gtest.h>

#include <string>

#include "wire_bytes.h"

// Deprecated fields are still carried; the tests use their accessors on purpose.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace pep = PolicyEnforcementProto;
using qrv_test::Bytes;
using qrv_test::Hex;
using qrv_test::Wire;

namespace {

// Parses data into a fresh message and returns it even when parsing fails; the failure is reported
// through EXPECT_TRUE with the input in hex, so the test goes on and later checks see whatever was
// parsed.
template <typename M>
M Parsed(const std::string& data) {
  M m;
  EXPECT_TRUE(m.ParseFromString(data)) << Hex(data);
  return m;
}

// --- Registration and settings ----------------------------------------------

TEST(RegistrationWire, RequestAndResponsesEncodeAsSent) {
  pep::RegistrationRequest req;
  req.set_uuid("abc");
  req.set_agent_sw_version("1.0");
  // Field 1 (uuid) is tag 0A and field 2 (agent_sw_version) is tag 12; each is followed by a
  // length byte of 3 and the raw characters. Nothing else is written, and host_info stays absent.
  EXPECT_EQ(Wire(req), "0A 03 61 62 63 12 03 31 2E 30");
  EXPECT_FALSE(req.has_host_info());

  pep::RegistrationResponse accept;
  accept.set_uuid("abc");
  accept.set_status(true);
  // status is field 2 sent as a varint (tag 10), and true is written as 01.
  EXPECT_EQ(Wire(accept), "0A 03 61 62 63 10 01");

  pep::RegistrationResponse redirect;
  redirect.mutable_efe_info()->set_ip_address("192.0.2.10");
  redirect.mutable_efe_info()->set_port(443);
  // efe_info is field 4, a length-delimited sub-message (tag 22) of 15 bytes: 0A 0A and the
  // ten-character address, then port 443 as varint BB 03 (443 & 0x7F = 0x3B with the continuation
  // bit set, and 443 >> 7 = 3).
  EXPECT_EQ(Wire(redirect), "22 0F 0A 0A 31 39 32 2E 30 2E 32 2E 31 30 10 BB 03");
}

TEST(RegistrationWire, EmptyEfeInfoIsStillPresent) {
  // 22 00 is field 4 with length zero. It still sets efe_info's presence, while every field inside
  // it reads as its zero default.
  auto r = Parsed<pep::RegistrationResponse>(Bytes({0x22, 0x00}));
  EXPECT_TRUE(r.has_efe_info());
  EXPECT_FALSE(r.status());
  EXPECT_TRUE(r.efe_info().ip_address().empty());
  EXPECT_EQ(r.efe_info().port(), 0u);
}

// Fields marked deprecated still round-trip with their values, and they still appear under their
// names in the debug text.
TEST(RegistrationWire, DeprecatedFieldsAreKept) {
  pep::RegistrationResponse r;
  r.set_uuid("abc");
  r.mutable_agent_config()->set_version(2);
  r.set_need_binary_update(true);
  r.mutable_host_info()->set_host_name("h1");
  r.mutable_network_policy_config()->set_version(9);
  auto back = Parsed<pep::RegistrationResponse>(r.SerializeAsString());
  EXPECT_EQ(back.agent_config().version(), 2u);
  EXPECT_TRUE(back.need_binary_update());
  EXPECT_EQ(back.host_info().host_name(), "h1");
  EXPECT_EQ(back.network_policy_config().version(), 9u);
  const std::string dump = back.DebugString();
  for (const char* name : {"agent_config", "need_binary_update", "host_info", "network_policy_config"}) {
    EXPECT_NE(dump.find(name), std::string::npos) << name;
  }
}

TEST(SettingsWire, ClusterSettingsEncodeAsSent) {
  pep::AgentConfig c;
  c.set_enforcement_enabled(true);
  c.set_version(7);
  c.set_agent_uuid("abc");
  c.set_control_qrv_rules_only(true);
  c.set_kubelet_port(10255);
  // Fields 1, 3, 4, 5 and 6 are written in field-number order; fail_mode (field 2) is absent
  // because it is unset. kubelet_port 10255 (0x280F) becomes 8F 50: the low seven bits are 0x0F
  // plus the continuation bit, and 10255 >> 7 = 80 = 0x50.
  EXPECT_EQ(Wire(c), "08 01 18 07 22 03 61 62 63 28 01 30 8F 50");
}

TEST(SettingsWire, FailModeKeepsDeclaredAndUndeclaredNumbers) {
  // Both a declared value (1) and an undeclared one (5) must survive parsing and reserialise to
  // the same two bytes, so the enum is open. IsValid still accepts only the declared number.
  for (int mode : {1, 5}) {
    auto c = Parsed<pep::AgentConfig>(Bytes({0x10, mode}));
    EXPECT_EQ(static_cast<int>(c.fail_mode()), mode);
    EXPECT_EQ(Hex(c.SerializeAsString()), Hex(Bytes({0x10, mode})));
  }
  EXPECT_TRUE(pep::AgentConfig_FailMode_IsValid(1));
  EXPECT_FALSE(pep::AgentConfig_FailMode_IsValid(5));
}

// --- Envelopes ---------------------------------------------------------------

TEST(EnvelopeWire, RegistrationMessage) {
  pep::AgentToEFE m;
  m.set_uuid("abc");
  m.mutable_registration_request()->set_uuid("abc");
  m.mutable_registration_request()->set_agent_sw_version("1.0");
  const std::string bytes = m.SerializeAsString();
  // Fields are written by number and not in the order they were set. registration_request (field
  // 1, 10 bytes) comes before uuid (field 2), and the whole message is 17 bytes.
  EXPECT_EQ(Hex(bytes), "0A 0A 0A 03 61 62 63 12 03 31 2E 30 12 03 61 62 63");
  EXPECT_EQ(bytes.size(), 0x11u);
}

TEST(EnvelopeWire, ReportWithPresentStatus) {
  pep::AgentToEFE m;
  m.set_uuid("abc");
  m.set_last_agent_config_version(7);
  m.mutable_agent_config_status()->set_current_version(7);
  m.mutable_agent_config_status()->set_highest_seen_version(7);
  // agent_config_status is field 9 (tag 4A) and holds current_version (field 2) and
  // highest_seen_version (field 3), both set to 7. last_agent_config_version is field 6 (tag 30).
  EXPECT_EQ(Wire(m), "12 03 61 62 63 30 07 4A 04 10 07 18 07");

  // Clearing the sub-message empties its contents but leaves it present, so it is still written as
  // an empty field, 4A 00.
  m.mutable_agent_config_status()->Clear();
  EXPECT_EQ(Wire(m), "12 03 61 62 63 30 07 4A 00");
}

TEST(EnvelopeWire, VersionsOnlyAndEmpty) {
  pep::EFEToAgent m;
  m.set_network_policy_config_version(300);
  m.set_agent_config_version(1);
  // 300 is written as AC 02 (300 & 0x7F = 0x2C with the continuation bit, and 300 >> 7 = 2). A
  // default-constructed envelope serialises to zero bytes.
  EXPECT_EQ(Wire(m), "30 AC 02 40 01");
  EXPECT_EQ(pep::EFEToAgent().ByteSizeLong(), 0u);
}

TEST(EnvelopeWire, DeprecatedPayloadsParse) {
  pep::EFEToAgent m;
  m.mutable_agent_config()->set_version(3);
  m.mutable_network_policy_config()->set_version(4);
  auto back = Parsed<pep::EFEToAgent>(m.SerializeAsString());
  EXPECT_TRUE(back.has_agent_config());
  EXPECT_TRUE(back.has_network_policy_config());
  // Setting the deprecated sub-messages does not fill the serialized_* bytes fields; those two
  // paths are kept separate.
  EXPECT_TRUE(back.serialized_agent_config().empty());
  EXPECT_TRUE(back.serialized_network_policy_config().empty());
}

TEST(EnvelopeWire, BytesFieldsAreNotUtf8CheckedButStringsAre) {
  const std::string bad = Bytes({0xFF, 0xFE});
  pep::EFEToAgent m;
  m.set_agent_config_signature(bad);
  m.set_serialized_agent_config(bad);
  // Only the signature is read back, but both bytes fields carry the invalid sequence, and the
  // parse as a whole must succeed.
  EXPECT_EQ(Parsed<pep::EFEToAgent>(m.SerializeAsString()).agent_config_signature(), bad);

  pep::EFEToAgent cert;
  cert.set_config_signing_cert(bad);  // logged, still written
  pep::EFEToAgent back;
  // config_signing_cert is a string field, so the same bytes that pass in a bytes field make the
  // whole parse fail.
  EXPECT_FALSE(back.ParseFromString(cert.SerializeAsString()));

  pep::EFEToAgent nested;
  nested.mutable_registration_response()->set_error(bad);
  // The string check also applies to a string nested inside registration_response, and back is
  // reused here because ParseFromString starts from an empty message.
  EXPECT_FALSE(back.ParseFromString(nested.SerializeAsString()));
}

TEST(EnvelopeWire, DeviationTravelsUnchanged) {
  pep::AgentToEFE m;
  auto* dev = m.mutable_policy_deviation();
  dev->set_last_policy_config_version(12);
  auto* d = dev->add_network_policy_deviation();
  d->set_deviation_type(pep::NetworkPolicyDeviation::RULE_DEV_ADDED);
  d->set_id(99);
  d->mutable_action()->set_type(pep::Action::DROP);
  d->set_string_rep("-A INPUT -j DROP");
  d->set_addr_family(pep::IPv6);
  const std::string bytes = m.SerializeAsString();
  auto back = Parsed<pep::AgentToEFE>(bytes);
  // A copy made from a parsed message reserialises to exactly the received bytes, with the nested
  // deviation included.
  pep::AgentToEFE copy(back);
  EXPECT_EQ(Hex(copy.SerializeAsString()), Hex(bytes));
}

// --- Container tool -----------------------------------------------------------

TEST(ContainerToolWire, InputKeepsOrderAndEmptyPodIds) {
  pep::ContainerEnforcerInput in;
  in.add_policies()->set_pod_id("pod-a");
  // An empty pod_id still selects the oneof case, so the second policy is kept in the list and in
  // its position.
  in.add_policies()->set_pod_id("");
  for (const char* id : {"s1", "s2", "s3"}) in.add_sets()->set_set_id(id);
  in.set_kubelet_port(10255);
  auto back = Parsed<pep::ContainerEnforcerInput>(in.SerializeAsString());
  ASSERT_EQ(back.policies_size(), 2);
  EXPECT_EQ(back.policies(0).pod_id(), "pod-a");
  EXPECT_EQ(back.policies(1).id_case(), pep::ContainerNetworkPolicy::kPodId);
  ASSERT_EQ(back.sets_size(), 3);
  EXPECT_EQ(back.sets(2).set_id(), "s3");
  EXPECT_EQ(back.kubelet_port(), 10255u);

  pep::ContainerEnforcerInput clear_all;
  clear_all.add_sets()->set_set_id("s");
  clear_all.set_kubelet_port(10255);
  // With no policies, only sets (field 2: one entry 0A 01 with "s") and kubelet_port (field 3, 8F
  // 50) are written.
  EXPECT_EQ(Wire(clear_all), "12 03 0A 01 73 18 8F 50");
}

TEST(ContainerToolWire, EmptyOutputAndPodIdList) {
  pep::ContainerEnforcerOutput out;
  // Zero bytes are a valid message, and an absent status or stats reads as an empty default with
  // no entries.
  ASSERT_TRUE(out.ParseFromArray("", 0));
  EXPECT_FALSE(out.has_status());
  EXPECT_EQ(out.status().container_policy_status_size(), 0);
  EXPECT_EQ(out.stats().container_stats_list_size(), 0);

  pep::PodIdList ids;
  ids.add_id_list("a");
  ids.add_id_list("bc");
  // Repeated strings are never packed; each entry carries its own tag 0A and length.
  EXPECT_EQ(Wire(ids), "0A 01 61 0A 02 62 63");
}

// --- Enumerations, addresses, actions --------------------------------------------

TEST(EnumWire, IpProtocolValidity) {
  struct Case {
    int n;
    bool valid;
  };
  // 45 is a gap in the declared numbers, and 256 and -1 lie outside the range 0 to 255; ARRAYSIZE
  // is MAX + 1.
  for (const Case& c : {Case{0, true}, Case{44, true}, Case{45, false}, Case{46, true}, Case{255, true},
                        Case{256, false}, Case{-1, false}}) {
    EXPECT_EQ(pep::IpProtocol_IsValid(c.n), c.valid) << c.n;
  }
  EXPECT_EQ(pep::IpProtocol_MIN, 0);
  EXPECT_EQ(pep::IpProtocol_MAX, 255);
  EXPECT_EQ(pep::IpProtocol_ARRAYSIZE, 256);
}

TEST(EnumWire, OtherValidityTests) {
  struct Case {
    const char* what;
    bool (*valid)(int);
    int last_valid;
  };
  // The test expects each enum to declare every number from 0 through last_valid with no gaps;
  // TransportProtocol declares only 0.
  for (const Case& c : {Case{"IpAddressFamily", pep::IpAddressFamily_IsValid, 2},
                        Case{"ConnectionState", pep::ConnectionState_IsValid, 2},
                        Case{"Action.Type", pep::Action_Type_IsValid, 4},
                        Case{"Match.Direction", pep::Match_Direction_IsValid, 2},
                        Case{"MatchSet.Direction", pep::MatchSet_Direction_IsValid, 2},
                        Case{"PolicyErrorReason", pep::NetworkPolicyConfigStatus_PolicyErrorReason_IsValid, 29},
                        Case{"AgentConfigErrorReason", pep::AgentConfigStatus_AgentConfigErrorReason_IsValid, 4},
                        Case{"DeviationType", pep::NetworkPolicyDeviation_DeviationType_IsValid, 2},
                        Case{"FailMode", pep::AgentConfig_FailMode_IsValid, 1},
                        Case{"TransportProtocol", AgentConfig::EFEConnection_TransportProtocol_IsValid, 0}}) {
    for (int n = 0; n <= c.last_valid; ++n) EXPECT_TRUE(c.valid(n)) << c.what << " " << n;
    EXPECT_FALSE(c.valid(c.last_valid + 1)) << c.what;
    EXPECT_FALSE(c.valid(-1)) << c.what;
  }
}

TEST(EnumWire, UndeclaredNumbersSurviveParseCopyAndSerialise) {
  pep::MatchSet ms;
  ms.set_ip_protocol(static_cast<pep::IpProtocol>(45));
  const std::string bytes = ms.SerializeAsString();
  // ip_protocol is field 5 (tag 28), and the undeclared 45 is written as its plain varint 2D.
  EXPECT_EQ(Hex(bytes), "28 2D");
  auto back = Parsed<pep::MatchSet>(bytes);
  EXPECT_EQ(static_cast<int>(back.ip_protocol()), 45);
  pep::MatchSet copy;
  copy.CopyFrom(back);
  EXPECT_EQ(Hex(copy.SerializeAsString()), "28 2D");

  pep::NetworkPolicyConfigStatus st;
  // 30 is one past the last declared reason (29), and it must still come back unchanged after a
  // round trip.
  st.set_error_reason(static_cast<pep::NetworkPolicyConfigStatus_PolicyErrorReason>(30));
  EXPECT_EQ(static_cast<int>(Parsed<pep::NetworkPolicyConfigStatus>(st.SerializeAsString()).error_reason()), 30);
}

TEST(EnumWire, NegativeEnumTakesTenBytes) {
  pep::Action a;
  a.set_type(static_cast<pep::Action_Type>(-1));
  // A negative enum is sign-extended to 64 bits, so its varint takes ten bytes: nine FF bytes and
  // a final 01.
  EXPECT_EQ(Wire(a), "08 FF FF FF FF FF FF FF FF FF 01");
  EXPECT_EQ(static_cast<int>(Parsed<pep::Action>(a.SerializeAsString()).type()), -1);
}

TEST(AddressWire, SubnetsRangesAndSets) {
  pep::AddressWithPrefix any;
  // Four zero bytes are a non-empty bytes value and are written. prefix_length 0 is the default
  // and is omitted.
  any.set_ip_addr(std::string(4, '\0'));
  any.set_prefix_length(0);
  EXPECT_EQ(Wire(any), "0A 04 00 00 00 00");

  pep::AddressWithRange range;
  range.set_start_ip_addr(Bytes({10, 0, 0, 1}));
  range.set_end_ip_addr(Bytes({10, 0, 0, 9}));
  EXPECT_EQ(Wire(range), "0A 04 0A 00 00 01 12 04 0A 00 00 09");

  pep::AddressSet set;
  set.set_is_pod_set(false);
  set.set_partition_number(0);
  // Setting scalar fields to their defaults leaves nothing to write.
  EXPECT_EQ(set.ByteSizeLong(), 0u);

  // The schema does not enforce 4 or 16 bytes.
  auto odd = Parsed<pep::AddressWithPrefix>(Bytes({0x0A, 0x03, 1, 2, 3}));
  EXPECT_EQ(odd.ip_addr().size(), 3u);
}

TEST(ActionWire, InvalidActionIsEmptyButPresentInParent) {
  pep::Action a;
  a.set_type(pep::Action::INVALID);
  // INVALID is the zero value, so setting it writes nothing. Inside a parent, the sub-message is
  // still present and is written as 22 00.
  EXPECT_EQ(a.ByteSizeLong(), 0u);
  pep::NetworkPolicy p;
  p.mutable_action()->set_type(pep::Action::INVALID);
  EXPECT_EQ(Wire(p), "22 00");
  EXPECT_TRUE(Parsed<pep::NetworkPolicy>(Bytes({0x22, 0x00})).has_action());
}

// --- Policies -------------------------------------------------------------------

TEST(PolicyWire, ConnectionStatesPackedAndUnpacked) {
  pep::NetworkPolicy p;
  p.add_connection_state(pep::NEW);
  p.add_connection_state(pep::ESTABLISHED);
  // connection_state is field 7. Packed encoding uses tag 58 (7 << 3 | 2), a byte count, and then
  // the values 1 and 2.
  EXPECT_EQ(Hex(p.SerializeAsString()), Hex(Bytes({58, 2, 1, 2})));

  // Tag 56 (7 << 3 | 0) is the unpacked form, one tag per value, and the parser must accept it as
  // well.
  auto unpacked = Parsed<pep::NetworkPolicy>(Bytes({56, 1, 56, 2}));
  ASSERT_EQ(unpacked.connection_state_size(), 2);
  EXPECT_EQ(unpacked.connection_state(0), pep::NEW);
  EXPECT_EQ(unpacked.connection_state(1), pep::ESTABLISHED);

  // Unpacked 2, then a packed run of 0 and 1, then unpacked 7 (an undeclared value) give four
  // entries in wire order. Reserialising turns them into a single packed run of four.
  auto mixed = Parsed<pep::NetworkPolicy>(Bytes({56, 2, 58, 2, 0, 1, 56, 7}));
  ASSERT_EQ(mixed.connection_state_size(), 4);
  EXPECT_EQ(mixed.connection_state(0), 2);
  EXPECT_EQ(mixed.connection_state(1), 0);
  EXPECT_EQ(mixed.connection_state(2), 1);
  EXPECT_EQ(mixed.connection_state(3), 7);
  EXPECT_EQ(Hex(mixed.SerializeAsString()), Hex(Bytes({58, 4, 2, 0, 1, 7})));
}

TEST(PolicyWire, PodIdOneofIsWrittenWhenSetEvenIfEmpty) {
  pep::ContainerNetworkPolicy c;
  EXPECT_EQ(c.ByteSizeLong(), 0u);
  EXPECT_EQ(c.id_case(), pep::ContainerNetworkPolicy::ID_NOT_SET);
  c.set_pod_id("");
  // Setting an empty pod_id still writes field 1 with length 0, because the oneof records which
  // member is set.
  EXPECT_EQ(Hex(c.SerializeAsString()), Hex(Bytes({10, 0})));
  auto back = Parsed<pep::ContainerNetworkPolicy>(Bytes({10, 0}));
  EXPECT_EQ(back.id_case(), pep::ContainerNetworkPolicy::kPodId);
  back.clear_id();
  EXPECT_EQ(back.id_case(), pep::ContainerNetworkPolicy::ID_NOT_SET);
  EXPECT_EQ(back.ByteSizeLong(), 0u);

  pep::NetworkPolicyConfigStatus_ContainerNetworkPolicyStatus st;
  st.set_pod_id("");
  // The status and stats messages give pod_id the same presence: an empty value is written, and it
  // reads back as set.
  EXPECT_EQ(Wire(st), "0A 00");
  EXPECT_TRUE(Parsed<pep::NetworkPolicyConfigStatus_ContainerNetworkPolicyStatus>(Bytes({0x0A, 0x00})).has_pod_id());

  pep::NetworkPolicyStats_ContainerStats cs;
  cs.set_pod_id("");
  EXPECT_EQ(Wire(cs), "0A 00");
  EXPECT_TRUE(Parsed<pep::NetworkPolicyStats_ContainerStats>(Bytes({0x0A, 0x00})).has_pod_id());
}

TEST(PolicyWire, ConfigEmptyAndSkipped) {
  pep::NetworkPolicyConfig c;
  EXPECT_EQ(c.ByteSizeLong(), 0u);
  c.set_skipped(true);
  // skipped is field 11, so its tag is 88 (11 << 3 | 0).
  EXPECT_EQ(Hex(c.SerializeAsString()), Hex(Bytes({88, 1})));
}

TEST(PolicyWire, InvalidUtf8InAnyStringFailsTheWholeParse) {
  const std::string bad = Bytes({0xFF});
  pep::NetworkPolicyConfig c;
  // The invalid byte sits three levels deep in a string field, and the whole parse still fails.
  c.add_network_policy()->mutable_match_set()->set_src_set_id(bad);
  pep::NetworkPolicyConfig back;
  EXPECT_FALSE(back.ParseFromString(c.SerializeAsString()));

  pep::ContainerEnforcerOutput out;
  out.mutable_stats()->add_container_stats_list()->add_policy_stats()->set_workspace_id(bad);
  pep::ContainerEnforcerOutput out_back;
  EXPECT_FALSE(out_back.ParseFromString(out.SerializeAsString()));

  pep::PlatformSpecificStateDump dump;
  dump.add_firewall_tables()->set_table_content(bad);
  const std::string written = dump.SerializeAsString();  // written anyway
  EXPECT_NE(written.find('\xFF'), std::string::npos);
  pep::AgentToEFE report;
  *report.mutable_full_state_dump() = dump;
  pep::AgentToEFE report_back;
  // Once the dump is inside the report, the report as a whole can no longer be parsed.
  EXPECT_FALSE(report_back.ParseFromString(report.SerializeAsString()));
}

// --- Status and statistics -----------------------------------------------------------

TEST(StatusWire, DisabledOnlyIsTwoBytes) {
  pep::NetworkPolicyConfigStatus st;
  st.set_disabled(true);
  EXPECT_EQ(Wire(st), "08 01");
  pep::AgentConfigStatus ac;
  ac.set_disabled(true);
  EXPECT_EQ(Wire(ac), "08 01");

  pep::NetworkPolicyConfigStatus dep;
  dep.set_error(true);
  // The deprecated error flag is field 3 (tag 18). MergeFrom copies it because it is non-default.
  EXPECT_EQ(Wire(dep), "18 01");
  pep::NetworkPolicyConfigStatus target;
  target.MergeFrom(dep);
  EXPECT_TRUE(target.error());
}

TEST(StatsWire, AgentStatsEncoding) {
  pep::AgentStats s;
  EXPECT_EQ(s.ByteSizeLong(), 0u);
  s.set_timestamp_sec(1);
  // timestamp_sec is field 42, so its tag is 42 << 3 = 336, written as the two-byte varint D0 02.
  EXPECT_EQ(Wire(s), "D0 02 01");
  s.Clear();
  s.set_ae_num_msg_e_to_c_sent(300);
  EXPECT_EQ(Wire(s), "08 AC 02");
  s.Clear();
  s.set_fw_num_full_dump_sent(4294967296ull);
  // Field 51 gives tag 408 (98 03). 2^32 needs five varint bytes: four 80 bytes, then 10, which is
  // 2^32 >> 28.
  EXPECT_EQ(Wire(s), "98 03 80 80 80 80 10");
  s.Clear();
  EXPECT_EQ(s.ByteSizeLong(), 0u);
}

// Scalar counters have no presence, so a zero in the source looks unset. MergeFrom then keeps 5, a
// non-zero source value replaces it, and the two values are never summed.
TEST(StatsWire, MergeReplacesNonZeroCountersAndNeverAdds) {
  pep::AgentStats cache;
  cache.set_ac_num_msg_sent_to_efe(5);
  pep::AgentStats three;
  three.set_ac_num_msg_sent_to_efe(3);
  pep::AgentStats zero;
  pep::AgentStats target(cache);
  target.MergeFrom(three);
  EXPECT_EQ(target.ac_num_msg_sent_to_efe(), 3u);
  target.CopyFrom(cache);
  target.MergeFrom(zero);
  EXPECT_EQ(target.ac_num_msg_sent_to_efe(), 5u);
}

TEST(StatsWire, RuleAndContainerStats) {
  pep::NetworkPolicyStats s;
  s.set_enforcement_enabled(true);
  EXPECT_EQ(Wire(s), "18 01");
  s.Clear();
  s.mutable_catch_all_ingress_stats();
  // Only touching the mutable accessor makes catch_all_ingress_stats (field 9) present, and it is
  // written as 4A 00.
  EXPECT_EQ(Wire(s), "4A 00");

  pep::NetworkPolicyStats_FirewallRuleStats r;
  r.set_id(1);
  r.set_pkt_count(2);
  r.set_byte_count(3);
  // id is field 1, pkt_count is field 4 and byte_count is field 5; fields 2 and 3 are unset and
  // left out.
  EXPECT_EQ(Wire(r), "08 01 20 02 28 03");

  pep::AgentCriticalStats cs;
  cs.set_ae_num_policy_deviation_detected(1);
  EXPECT_EQ(Wire(cs), "08 01");
  pep::AgentCriticalStatus cst;
  cst.set_firewall_off(true);
  EXPECT_EQ(Wire(cst), "08 01");
  EXPECT_TRUE(Parsed<pep::AgentCriticalStatus>(Bytes({0x08, 0x01})).firewall_off());
}

TEST(DumpWire, EmptyDumpIsEmpty) {
  pep::PlatformSpecificStateDump d;
  EXPECT_EQ(d.ByteSizeLong(), 0u);
  auto* t = d.add_firewall_tables();
  t->set_address_family(pep::INVALID);
  t->set_fw_namespace("ipset_list");
  // firewall_tables is field 4 with 12 bytes; inside it, fw_namespace is field 2 with 10
  // characters. address_family INVALID is the zero value and is omitted.
  EXPECT_EQ(Wire(d), "22 0C 12 0A 69 70 73 65 74 5F 6C 69 73 74");
}

// --- Common generated behaviour --------------------------------------------------------

TEST(GeneratedBehaviour, ZeroBytesParseToDefaults) {
  pep::NetworkPolicyConfig c;
  // A null pointer with a size of zero is accepted as an empty input.
  ASSERT_TRUE(c.ParseFromArray(nullptr, 0));
  EXPECT_EQ(c.SerializeAsString(), pep::NetworkPolicyConfig::default_instance().SerializeAsString());
  // Absent sub-messages read as defaults all the way down.
  EXPECT_EQ(c.catch_all_ingress_policy().action().type(), pep::Action::INVALID);
  // Reading through the accessor does not create the sub-message, so it stays absent.
  EXPECT_FALSE(c.has_catch_all_ingress_policy());
}

TEST(GeneratedBehaviour, UnknownFieldsParseAndAreDroppedOnDiscard) {
  // version 1, then unknown field 99 (varint 5).
  const std::string in = Bytes({0x08, 0x01, 0x98, 0x06, 0x05});
  pep::NetworkPolicyConfig c;
  // The unknown field (tag 98 06 = 792 = 99 << 3) is accepted, kept, and then removed by
  // DiscardUnknownFields.
  ASSERT_TRUE(c.ParseFromString(in));
  c.DiscardUnknownFields();
  EXPECT_EQ(Wire(c), "08 01");
}

TEST(GeneratedBehaviour, MergeRules) {
  pep::NetworkPolicyConfig target;
  target.set_version(5);
  target.set_skipped(true);
  target.set_agent_uuid("keep");
  target.add_network_policy()->set_id(1);
  target.add_network_policy()->set_id(2);
  pep::NetworkPolicyConfig source;
  for (int i = 0; i < 3; ++i) source.add_network_policy()->set_id(10 + i);
  source.mutable_catch_all_egress_policy()->set_id(77);
  target.MergeFrom(source);
  // MergeFrom leaves the target's scalars alone when the source has only defaults. It appends the
  // repeated entries after the existing two, so index 4 is the source's third entry, and it
  // creates the sub-message that only the source had.
  EXPECT_EQ(target.version(), 5u);
  EXPECT_TRUE(target.skipped());
  EXPECT_EQ(target.agent_uuid(), "keep");
  ASSERT_EQ(target.network_policy_size(), 5);
  EXPECT_EQ(target.network_policy(4).id(), 12u);
  EXPECT_EQ(target.catch_all_egress_policy().id(), 77u);

  pep::ContainerNetworkPolicy with_pod;
  with_pod.set_pod_id("p");
  pep::ContainerNetworkPolicy none;
  none.MergeFrom(with_pod);
  EXPECT_EQ(none.pod_id(), "p");
}

TEST(GeneratedBehaviour, SelfCopyAndSwapLeaveMessageUnchanged) {
  pep::NetworkPolicyConfig c;
  c.set_version(3);
  c.add_address_sets()->set_set_id("x");
  const std::string before = c.SerializeAsString();
  // Copying a message onto itself and swapping it with itself must both leave the bytes unchanged.
  c.CopyFrom(c);
  EXPECT_EQ(c.SerializeAsString(), before);
  c.Swap(&c);
  EXPECT_EQ(c.SerializeAsString(), before);

  pep::NetworkPolicyConfig other;
  other.set_version(8);
  c.Swap(&other);
  EXPECT_EQ(c.version(), 8u);
  EXPECT_EQ(other.SerializeAsString(), before);
}

TEST(GeneratedBehaviour, FileConfigSurvivesWireRoundTrip) {
  AgentConfig::Config c;
  auto* efe = c.add_efe_connections();
  efe->mutable_endpoint()->set_address("192.0.2.1");
  efe->mutable_endpoint()->set_port_str("443");
  c.set_ca_kubelet_port(10255);
  c.set_enable_config_signature_validate(true);
  auto back = Parsed<AgentConfig::Config>(c.SerializeAsString());
  EXPECT_EQ(back.SerializeAsString(), c.SerializeAsString());
  // protocol is never set, yet it reads back as SSL.
  EXPECT_EQ(back.efe_connections(0).protocol(), AgentConfig::EFEConnection::SSL);
}

}  // namespace
