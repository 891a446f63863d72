// Text form of the agent configuration file and of the golden-rule file: what
// the standard printer writes must read back, and malformed files must fail.
#include "agent_config.pb.h"
#include "enforcement_control.pb.h"
#include "network_policy.pb.h"

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire_bytes.h"

namespace pep = PolicyEnforcementProto;
using google::protobuf::TextFormat;
using qrv_test::Bytes;

namespace {

// Collects parser complaints instead of letting them go to the log.
class Errors : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int line, int column, const std::string& message) override {
    messages.push_back(std::to_string(line + 1) + ":" + std::to_string(column + 1) + ": " + message);
  }
  // Every complaint, in arrival order; the tests check only that it is non-empty and print it when
  // a parse fails.
  std::vector<std::string> messages;
};

// A fresh Parser per call, reporting to the given collector. ParseFromString clears out first and,
// with default settings, rejects unknown fields and a singular field given twice, which the
// malformed-file cases rely on; it returns false on any error.
template <typename M>
bool ParseText(const std::string& text, M* out, Errors* errors) {
  TextFormat::Parser parser;
  parser.RecordErrorsTo(errors);
  return parser.ParseFromString(text, out);
}

// EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value; a
// failure marks the test as failed and the text printed so far is returned.
std::string Print(const google::protobuf::Message& m) {
  std::string out;
  EXPECT_TRUE(TextFormat::PrintToString(m, &out));
  return out;
}

// The second connection omits protocol, so it takes SSL, the enumeration's only value, 0. The
// lines stats_interval: 0 and send_firewall_dump_always: false are written out, but once parsed
// they leave the fields at their defaults.
constexpr const char* kConfigFile = R"(
efe_connections {
  protocol: SSL
  endpoint { address: "192.0.2.10" port_str: "443" }
}
efe_connections { endpoint { address: "192.0.2.11" port_str: "8443" } }
stats_interval: 0
ca_cert_file: "certs/ca.pem"
client_cert_file: "certs/agent.pem"
client_key_file: "certs/agent.key"
ssl_cipher: "HIGH:!aNULL"
enable_config_signature_validate: true
send_firewall_dump_always: false
collectors_connections { endpoint { address: "198.51.100.7" port_str: "4739" } }
ca_kubelet_port: 10250
)";

TEST(ConfigText, FileParsesAndPrintsBack) {
  AgentConfig::Config c;
  Errors errors;
  ASSERT_TRUE(ParseText(kConfigFile, &c, &errors)) << testing::PrintToString(errors.messages);
  ASSERT_EQ(c.efe_connections_size(), 2);
  EXPECT_EQ(c.efe_connections(0).protocol(), AgentConfig::EFEConnection::SSL);
  EXPECT_EQ(c.efe_connections(1).endpoint().port_str(), "8443");
  EXPECT_EQ(c.stats_interval(), 0u);
  EXPECT_TRUE(c.enable_config_signature_validate());
  EXPECT_EQ(c.collectors_connections_size(), 1);
  EXPECT_EQ(c.config_server_connections_size(), 0);
  EXPECT_EQ(c.ca_kubelet_port(), 10250u);

  const std::string printed = Print(c);
  EXPECT_NE(printed.find("address: \"192.0.2.10\""), std::string::npos) << printed;
  // Proto3 scalars have no presence, so a field holding zero is not printed even though the input
  // spelled it out.
  EXPECT_EQ(printed.find("stats_interval"), std::string::npos) << "zero fields are not printed";
  AgentConfig::Config again;
  ASSERT_TRUE(ParseText(printed, &again, &errors));
  // Compares serialized bytes rather than text, so the test does not depend on how the printer
  // lays out fields.
  EXPECT_EQ(again.SerializeAsString(), c.SerializeAsString());
}

// Empty text is a valid file: every field stays at its default.
TEST(ConfigText, EmptyFileParsesToEmptyConfig) {
  AgentConfig::Config c;
  Errors errors;
  ASSERT_TRUE(ParseText("", &c, &errors));
  EXPECT_EQ(c.efe_connections_size(), 0);
}

TEST(ConfigText, MalformedFilesFail) {
  // Each case has one defect, e.g. a negative number for an unsigned field, yes where a boolean
  // literal is required, or a block missing its closing brace.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"unknown field", "efe_connections { endpoint { address: \"a\" port_str: \"1\" } }\nlog_level: 3\n"},
      {"singular field twice", "stats_interval: 10\nstats_interval: 20\n"},
      {"unknown enum name", "efe_connections { protocol: TLS }\n"},
      {"string for number", "stats_interval: \"10\"\n"},
      {"negative unsigned", "stats_interval: -1\n"},
      {"bad boolean", "ssl_check_cn: yes\n"},
      {"unterminated block", "efe_connections { endpoint { address: \"a\" }\n"},
      {"unknown field in nested block", "efe_connections { endpoint { host: \"a\" } }\n"},
  };
  // A fresh message and collector per case, so errors from one case cannot make another case look
  // failed.
  for (const auto& [what, text] : cases) {
    AgentConfig::Config c;
    Errors errors;
    EXPECT_FALSE(ParseText(text, &c, &errors)) << what;
    EXPECT_FALSE(errors.messages.empty()) << what;
  }
}

// A golden-rule file as the golden writer would produce it.
pep::NetworkPolicyConfig GoldenConfig() {
  pep::NetworkPolicyConfig c;
  c.set_version(1);
  // The rule below names this set by its set_id through dst_set_id.
  auto* set = c.add_address_sets();
  set->set_set_id("qrv-efe-golden-set");
  set->set_address_family(pep::IPv4);
  auto* subnet = set->add_subnets();
  subnet->set_ip_addr(Bytes({192, 0, 2, 10}));
  subnet->set_prefix_length(32);
  auto* range = set->add_addr_ranges();
  range->set_start_ip_addr(Bytes({10, 0, 0, 0}));
  range->set_end_ip_addr(Bytes({10, 0, 0, 255}));
  auto* set6 = c.add_address_sets();
  set6->set_set_id("v6");
  set6->set_address_family(pep::IPv6);
  // Built as a std::string so the fifteen zero bytes are kept, which a string literal would cut
  // off at the first NUL; the result is 16 bytes, the length of an IPv6 address.
  set6->add_subnets()->set_ip_addr(std::string(15, '\0') + "\x01");

  auto* rule = c.add_network_policy();
  rule->set_id(100);
  rule->mutable_action()->set_type(pep::Action::ALLOW);
  rule->add_connection_state(pep::NEW);
  rule->add_connection_state(pep::ESTABLISHED);
  auto* ms = rule->mutable_match_set();
  ms->set_dst_set_id("qrv-efe-golden-set");
  ms->set_ip_protocol(pep::TCP);
  ms->set_address_family(pep::IPv4);
  ms->set_direction(pep::MatchSet::EGRESS);
  auto* port = ms->add_dst_ports();
  port->set_start_port(443);
  port->set_end_port(443);

  // Only the action is set on each catch-all policy, yet both message fields still count as
  // present and survive the round trip.
  c.mutable_catch_all_ingress_policy()->mutable_action()->set_type(pep::Action::DROP);
  c.mutable_catch_all_egress_policy()->mutable_action()->set_type(pep::Action::ALLOW);
  return c;
}

TEST(PolicyText, GoldenFileRoundTrip) {
  const pep::NetworkPolicyConfig c = GoldenConfig();
  const std::string text = Print(c);
  // Enumerations print by name, and bytes print with escapes: 192, 0, 2, 10 becomes
  // \300\000\002\n, with octal for the first three bytes and \n for byte 10.
  for (const char* expected : {"ip_protocol: TCP", "address_family: IPv4", "address_family: IPv6",
                               "direction: EGRESS", "type: ALLOW", "type: DROP", "connection_state: NEW",
                               "connection_state: ESTABLISHED", "ip_addr: \"\\300\\000\\002\\n\""}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  pep::NetworkPolicyConfig back;
  Errors errors;
  ASSERT_TRUE(ParseText(text, &back, &errors)) << testing::PrintToString(errors.messages);
  EXPECT_EQ(back.SerializeAsString(), c.SerializeAsString());
  EXPECT_EQ(back.address_sets(0).subnets(0).ip_addr(), Bytes({192, 0, 2, 10}));
  // The embedded zero bytes survive printing and parsing, so the length stays 16.
  EXPECT_EQ(back.address_sets(1).subnets(0).ip_addr().size(), 16u);
  EXPECT_TRUE(back.has_catch_all_ingress_policy());
}

// Written by hand rather than printed: connection_state uses the list form, and ip_addr mixes a
// hex escape with octal ones, reading as 10, 1, 2, 3.
TEST(PolicyText, HandWrittenFileWithListSyntaxAndEscapes) {
  const char* text = R"(
    version: 2
    network_policy {
      id: 7
      action { type: DROP }
      connection_state: [NEW, ESTABLISHED]
      match_set { ip_protocol: _3PC address_family: IPv6 direction: INGRESS }
    }
    address_sets { set_id: "s" address_family: IPv4 subnets { ip_addr: "\x0a\001\002\003" prefix_length: 24 } }
    catch_all_ingress_policy { action { type: ALLOW } }
    catch_all_egress_policy { action { type: ALLOW } }
  )";
  pep::NetworkPolicyConfig c;
  Errors errors;
  ASSERT_TRUE(ParseText(text, &c, &errors)) << testing::PrintToString(errors.messages);
  ASSERT_EQ(c.network_policy(0).connection_state_size(), 2);
  EXPECT_EQ(c.network_policy(0).match_set().ip_protocol(), pep::_3PC);
  // _3PC is the name given to number 34 in the assigned-protocol table.
  EXPECT_EQ(static_cast<int>(c.network_policy(0).match_set().ip_protocol()), 34);
  EXPECT_EQ(c.address_sets(0).subnets(0).ip_addr(), Bytes({10, 1, 2, 3}));
}

// Each case must print as exactly one ip_protocol line with its name and parse back to the same
// number, covering names from the table and from the rule for 143 and up.
TEST(PolicyText, IpProtocolNamesAndOpenNumbers) {
  struct Case {
    int number;
    const char* name;
  };
  for (const Case& k : {Case{6, "TCP"}, Case{34, "_3PC"}, Case{247, "ARP_REVREQUEST"}, Case{255, "RESERVED"},
                        Case{143, "UNASSIGNED143"}, Case{253, "EXPERIMENT1"}}) {
    pep::MatchSet ms;
    ms.set_ip_protocol(static_cast<pep::IpProtocol>(k.number));
    EXPECT_EQ(Print(ms), std::string("ip_protocol: ") + k.name + "\n");
    pep::MatchSet back;
    Errors errors;
    ASSERT_TRUE(ParseText(std::string("ip_protocol: ") + k.name, &back, &errors)) << k.name;
    EXPECT_EQ(static_cast<int>(back.ip_protocol()), k.number);
  }
  // An undeclared number prints as digits and reads back as the same number.
  pep::MatchSet ms;
  // Proto3 enumerations are open, so a number with no declared value is kept as it is.
  ms.set_ip_protocol(static_cast<pep::IpProtocol>(45));
  EXPECT_EQ(Print(ms), "ip_protocol: 45\n");
  pep::MatchSet back;
  Errors errors;
  ASSERT_TRUE(ParseText("ip_protocol: 45", &back, &errors));
  EXPECT_EQ(static_cast<int>(back.ip_protocol()), 45);
}

// Golden-file defects: a name from another enumeration, or one in the wrong case, is not accepted,
// since enum names are matched exactly within the field's own enumeration; a second pod_id in the
// same block is also rejected.
TEST(PolicyText, MalformedGoldenFilesFail) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"unknown field", "version: 1\nrules { id: 1 }\n"},
      {"singular field twice", "version: 1\nversion: 2\n"},
      {"singular message twice", "catch_all_ingress_policy { id: 1 }\ncatch_all_ingress_policy { id: 2 }\n"},
      {"unknown enum name", "network_policy { match_set { ip_protocol: TCPX } }\n"},
      {"enum name of another enumeration", "network_policy { match_set { direction: IPv4 } }\n"},
      {"wrong case of enum name", "network_policy { match_set { address_family: ipv4 } }\n"},
      {"bad escape in bytes", "address_sets { subnets { ip_addr: \"\\q\" } }\n"},
      {"oneof member twice", "container_network_policy { pod_id: \"a\" pod_id: \"b\" }\n"},
  };
  for (const auto& [what, text] : cases) {
    pep::NetworkPolicyConfig c;
    Errors errors;
    EXPECT_FALSE(ParseText(text, &c, &errors)) << what;
    EXPECT_FALSE(errors.messages.empty()) << what;
  }
}

// A received envelope holding arbitrary bytes, a multi-line string and a nested message must print
// and read back to the same serialized form.
TEST(EnvelopeText, ReceivedMessageDumpReadsBack) {
  pep::EFEToAgent m;
  m.set_agent_config_version(3);
  // Includes 0xFF, which is not text, so the printer must escape it for the bytes to read back
  // unchanged.
  m.set_serialized_agent_config(Bytes({0x08, 0x01, 0x18, 0x03, 0xFF}));
  // The line breaks in the string are printed as escapes, which keeps the printed field on one
  // line.
  m.set_config_signing_cert("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  m.mutable_registration_response()->set_uuid("abc");
  const std::string text = Print(m);
  pep::EFEToAgent back;
  Errors errors;
  ASSERT_TRUE(ParseText(text, &back, &errors)) << testing::PrintToString(errors.messages);
  EXPECT_EQ(back.SerializeAsString(), m.SerializeAsString());
}

}  // namespace
