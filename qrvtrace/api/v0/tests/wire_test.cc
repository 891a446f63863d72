// Wire and text forms of the telemetry messages: exact bytes for addresses,
// oneofs, wrappers and wide tags, and the open-enum and map behaviour.
#include "vespid77/api/v0/expression.pb.h"
#include "vespid77/api/v0/subscription.pb.h"
#include "vespid77/api/v0/telemetry_event.pb.h"
#include "vespid77/api/v0/telemetry_service.pb.h"
#include "vespid77/api/v0/types.pb.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>

#include "wire_bytes.h"

namespace v0 = vespid77::api::v0;
using qrv_test::Bytes;
using qrv_test::Hex;
using qrv_test::Wire;

namespace {

// Pins the exact binary and text encodings of the telemetry messages: tags for wide field numbers,
// zigzag and fixed-width numbers, oneof and wrapper presence, map entries, open enumerations and
// UTF-8 checking. Tests build messages through the generated setters and compare Wire(m) with
// space-separated hex bytes. In the other direction they feed bytes made by Bytes to Parsed, and
// compare ShortText output after text-format round trips. Parsed uses EXPECT, not ASSERT, so a
// failed parse is recorded while the test goes on with whatever part of the message was read.
template <typename M>
M Parsed(const std::string& data) {
  M m;
  EXPECT_TRUE(m.ParseFromString(data)) << Hex(data);
  return m;
}

// Gives the one-line text form used both to compare with literals and as input to TextFormat
// parsing.
std::string ShortText(const google::protobuf::Message& m) { return m.ShortDebugString(); }

// --- Types --------------------------------------------------------------------

TEST(TypesWire, Ipv4AddressBytesAreNetworkOrder) {
  v0::IPv4Address a;
  // fixed32 is written little-endian, so the low byte 0x0A comes first and the bytes read 0A 01 02
  // 03, the dotted order; 0x0D is the tag for field 1 with the 32-bit wire type.
  a.set_address(0x0302010Au);  // 10.1.2.3
  EXPECT_EQ(Wire(a), "0D 0A 01 02 03");
  EXPECT_EQ(Parsed<v0::IPv4Address>(Bytes({0x0D, 10, 1, 2, 3})).address(), 0x0302010Au);

  v0::IPv4AddressAndPort ap;
  ap.mutable_address()->set_address(0x0302010Au);
  // 20480 is 0x5000, whose two bytes in memory read 0x00 0x50, i.e. 80 in network order; as a
  // varint it encodes as 80 A0 01 after the field 2 tag 0x10.
  ap.set_port(20480);  // port 80 as stored in the socket address
  EXPECT_EQ(Wire(ap), "0A 05 0D 0A 01 02 03 10 80 A0 01");
}

TEST(TypesWire, Ipv6Loopback) {
  v0::IPv6Address a;
  a.set_high(0);
  // high is zero and so is not written in proto3. low is written as 8 little-endian bytes, 00 ...
  // 01, after tag 0x11 (field 2, 64-bit wire type).
  a.set_low(0x0100000000000000ull);  // ::1
  EXPECT_EQ(Wire(a), "11 00 00 00 00 00 00 00 01");
}

TEST(TypesWire, SetOneofMemberIsAlwaysWritten) {
  v0::NetworkAddress n;
  // Creating an empty member still sets the oneof case, so it is written as field 10 with length 0
  // ("52 00").
  n.mutable_ipv4_address();
  EXPECT_EQ(Wire(n), "52 00");
  // Setting another member clears ipv4_address; even an empty string is written, as field 30 (tag
  // F2 01, from 30*8+2 = 242) with length 0.
  n.set_local_address("");
  EXPECT_EQ(n.address_case(), v0::NetworkAddress::kLocalAddress);
  EXPECT_FALSE(n.has_ipv4_address());
  EXPECT_EQ(Wire(n), "F2 01 00");
  n.clear_address();
  EXPECT_EQ(n.ByteSizeLong(), 0u);
}

TEST(TypesWire, LastOneofMemberOnTheWireWins) {
  // ipv4 (port 1), then ipv6 (port 2).
  const std::string both = Bytes({0x52, 0x02, 0x10, 0x01, 0xA2, 0x01, 0x02, 0x10, 0x02});
  // When a message has both members, the parser keeps only the last one it reads: field 20 (tag A2
  // 01) follows field 10 here, so ipv6 wins and ipv4 reads as its default.
  auto n = Parsed<v0::NetworkAddress>(both);
  EXPECT_EQ(n.address_case(), v0::NetworkAddress::kIpv6Address);
  EXPECT_EQ(n.ipv6_address().port(), 2u);
  EXPECT_EQ(n.ipv4_address().port(), 0u);
  const std::string reversed = Bytes({0xA2, 0x01, 0x02, 0x10, 0x02, 0x52, 0x02, 0x10, 0x01});
  EXPECT_EQ(Parsed<v0::NetworkAddress>(reversed).address_case(), v0::NetworkAddress::kIpv4Address);
}

TEST(TypesWire, RootCredentialsAreEmpty) {
  v0::Credentials c;
  // All eight ids are zero, and proto3 writes no zero scalars, so the encoding is empty.
  EXPECT_EQ(c.ByteSizeLong(), 0u);
  auto back = Parsed<v0::Credentials>("");
  EXPECT_EQ(back.uid() + back.gid() + back.euid() + back.egid() + back.suid() + back.sgid() + back.fsuid() +
                back.fsgid(),
            0u);
}

TEST(TypesWire, UnnamedFamilyPrintsAsNumber) {
  v0::NetworkAddress n;
  // Proto3 enumerations are open, so 9 is stored as is, and the text form prints the number
  // because there is no name for it.
  n.set_family(static_cast<v0::NetworkAddressFamily>(9));
  EXPECT_EQ(ShortText(n), "family: 9");
  n.set_family(v0::NETWORK_ADDRESS_FAMILY_INET6);
  EXPECT_EQ(ShortText(n), "family: NETWORK_ADDRESS_FAMILY_INET6");
}

// --- Expressions ------------------------------------------------------------------

TEST(ExpressionWire, ValueMembers) {
  v0::Value v;
  v.set_type(v0::SINT32);
  // signed_value uses zigzag, so 0, -1 and 1 encode as 00, 01 and 02 after tag 0x50 (field 10). A
  // zero member is still written because it is set in a oneof.
  v.set_signed_value(0);
  EXPECT_EQ(Wire(v), "08 04 50 00");
  v.set_signed_value(-1);
  EXPECT_EQ(Wire(v), "08 04 50 01");
  v.set_signed_value(1);
  EXPECT_EQ(Wire(v), "08 04 50 02");

  // Type and member are independent on the wire.
  v0::Value odd;
  // Nothing ties the type field to the oneof member, so a STRING type with a signed member
  // survives a round trip unchanged.
  odd.set_type(v0::STRING);
  odd.set_signed_value(5);
  auto back = Parsed<v0::Value>(odd.SerializeAsString());
  EXPECT_EQ(back.type(), v0::STRING);
  EXPECT_EQ(back.value_case(), v0::Value::kSignedValue);

  v0::Value ts;
  ts.set_type(v0::TIMESTAMP);
  ts.mutable_timestamp_value()->set_seconds(1);
  // timestamp_value is field 15 (tag 0x7A); it holds a Timestamp message whose seconds field gives
  // 08 01.
  EXPECT_EQ(Wire(ts), "08 0C 7A 02 08 01");
}

TEST(ExpressionWire, UnaryOperandIsAWholeExpression) {
  v0::Expression e;
  // IS_NULL is 27 (0x1B). The operand is a whole nested Expression in field 13 (tag 0x6A), with
  // its own type and identifier.
  e.set_type(v0::Expression::IS_NULL);
  auto* operand = e.mutable_unary_op();
  operand->set_type(v0::Expression::IDENTIFIER);
  operand->set_identifier("a");
  EXPECT_EQ(Wire(e), "08 1B 6A 05 08 01 52 01 61");
}

TEST(ExpressionWire, ComparisonTree) {
  v0::Expression eq;
  eq.set_type(v0::Expression::EQ);
  auto* lhs = eq.mutable_binary_op()->mutable_lhs();
  lhs->set_type(v0::Expression::IDENTIFIER);
  lhs->set_identifier("id");
  auto* rhs = eq.mutable_binary_op()->mutable_rhs();
  rhs->set_type(v0::Expression::VALUE);
  rhs->mutable_value()->set_type(v0::SINT64);
  rhs->mutable_value()->set_signed_value(59);
  const std::string text = ShortText(eq);
  EXPECT_EQ(text,
            "type: EQ binary_op { lhs { type: IDENTIFIER identifier: \"id\" } "
            "rhs { type: VALUE value { type: SINT64 signed_value: 59 } } }");
  v0::Expression back;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &back));
  // The text form must carry everything the bytes carry: parsing it back gives byte-identical
  // serialization.
  EXPECT_EQ(back.SerializeAsString(), eq.SerializeAsString());
}

TEST(ExpressionWire, UnassignedTypeIsKept) {
  // 29 is not a declared ExpressionType; it is kept as the field value, printed as a number, and
  // written back as the same bytes.
  auto e = Parsed<v0::Expression>(Bytes({0x08, 29}));
  EXPECT_EQ(static_cast<int>(e.type()), 29);
  EXPECT_FALSE(v0::Expression_ExpressionType_IsValid(29));
  EXPECT_EQ(ShortText(e), "type: 29");
  EXPECT_EQ(Hex(e.SerializeAsString()), "08 1D");
}

// --- Subscriptions ------------------------------------------------------------------

TEST(SubscriptionWire, PresentZeroWrapperIsACondition) {
  v0::ProcessEventFilter f;
  // A wrapper holding 0 still marks the field present and encodes as an empty submessage (field
  // 14, tag 0x72). That is how "exit code is 0" differs from no exit-code condition, which has no
  // bytes at all.
  f.mutable_exit_code()->set_value(0);
  EXPECT_EQ(Wire(f), "72 00");
  auto back = Parsed<v0::ProcessEventFilter>(Bytes({0x72, 0x00}));
  EXPECT_TRUE(back.has_exit_code());
  EXPECT_EQ(back.exit_code().value(), 0);
  EXPECT_FALSE(Parsed<v0::ProcessEventFilter>("").has_exit_code());
}

TEST(SubscriptionWire, DefaultsAndWideTags) {
  v0::Subscription s;
  EXPECT_EQ(s.ByteSizeLong(), 0u);
  EXPECT_FALSE(Parsed<v0::Subscription>("").has_event_filter());

  v0::ThrottleModifier t;
  // The zero value MILLISECOND is the default, so a throttle with no interval_type set means
  // milliseconds.
  EXPECT_EQ(t.interval_type(), v0::ThrottleModifier::MILLISECOND);

  v0::EventFilter ef;
  ef.add_chargen_events();
  // Field 100 needs a two-byte tag: 100*8+2 = 802 encodes as A2 06; field 101 gives 810, i.e. AA
  // 06.
  EXPECT_EQ(Wire(ef), "A2 06 00");
  ef.Clear();
  ef.add_ticker_events();
  EXPECT_EQ(Wire(ef), "AA 06 00");
}

TEST(SubscriptionWire, RepeatedMapKeyKeepsTheLaterValue) {
  // Two ArgumentsEntry records for key "a": "1" then "2".
  const std::string in = Bytes({0x5A, 0x06, 0x0A, 0x01, 'a', 0x12, 0x01, '1',
                                0x5A, 0x06, 0x0A, 0x01, 'a', 0x12, 0x01, '2'});
  // Each map entry arrives as its own field 11 record (tag 0x5A); a repeated key replaces the
  // earlier value, leaving one entry.
  auto f = Parsed<v0::KernelFunctionCallFilter>(in);
  ASSERT_EQ(f.arguments_size(), 1);
  EXPECT_EQ(f.arguments().at("a"), "2");
}

TEST(SubscriptionWire, TextFormRoundTrip) {
  v0::Subscription s;
  auto* sc = s.mutable_event_filter()->add_syscall_events();
  sc->set_type(v0::SYSCALL_EVENT_TYPE_ENTER);
  sc->mutable_id()->set_value(59);
  s.mutable_container_filter()->add_image_names("docker.io/*");
  s.mutable_modifier()->mutable_throttle()->set_interval(5);
  s.mutable_modifier()->mutable_throttle()->set_interval_type(v0::ThrottleModifier::SECOND);
  s.mutable_modifier()->mutable_limit()->set_limit(10);
  (*s.mutable_event_filter()->add_kernel_events()->mutable_arguments())["fd"] = "%di";
  const std::string text = ShortText(s);
  v0::Subscription back;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &back)) << text;
  EXPECT_EQ(back.SerializeAsString(), s.SerializeAsString());
  // Enumerations print by name in text form, which the parse relies on to restore SECOND.
  EXPECT_NE(text.find("interval_type: SECOND"), std::string::npos) << text;
}

// --- Events -------------------------------------------------------------------------

TEST(EventWire, WideTagsAndCpu) {
  v0::TelemetryEvent e;
  e.set_cpu(3);
  // cpu is field 201: 201*8 = 1608 encodes as C8 0C. Setting it back to 0 removes it from the
  // encoding entirely.
  EXPECT_EQ(Wire(e), "C8 0C 03");
  e.set_cpu(0);
  EXPECT_EQ(e.ByteSizeLong(), 0u);

  e.mutable_chargen();
  EXPECT_EQ(Wire(e), "A2 06 00");
  // Setting ticker switches the event oneof away from chargen. 1500000000 nanoseconds is stored as
  // given, not folded into seconds.
  e.mutable_ticker()->set_seconds(1);
  e.mutable_ticker()->set_nanoseconds(1500000000);
  EXPECT_EQ(e.event_case(), v0::TelemetryEvent::kTicker);
  EXPECT_FALSE(e.has_chargen());
  EXPECT_EQ(Wire(e), "AA 06 08 08 01 10 80 DE A0 CB 05");
}

TEST(EventWire, ReservedFieldIsUnknown) {
  // Field 200 (varint 7), then cpu 1.
  auto e = Parsed<v0::TelemetryEvent>(Bytes({0xC0, 0x0C, 0x07, 0xC8, 0x0C, 0x01}));
  EXPECT_EQ(e.cpu(), 1);
  EXPECT_EQ(e.GetReflection()->GetUnknownFields(e).field_count(), 1);
  EXPECT_EQ(e.GetReflection()->GetUnknownFields(e).field(0).number(), 200);
}

TEST(EventWire, ExitCodeFieldsAreZigzag) {
  v0::ProcessEvent p;
  p.set_type(v0::PROCESS_EVENT_TYPE_EXIT);
  // exit_code is zigzag, so 139 becomes 278 and encodes as 96 02 after tag F0 01 (field 30);
  // exit_signal 11 is written as plain 0B.
  p.set_exit_code(139);
  p.set_exit_signal(11);
  p.set_exit_core_dumped(true);
  EXPECT_EQ(Wire(p), "08 03 F0 01 96 02 80 02 0B 88 02 01");
  p.Clear();
  // fork_child_pid is zigzag as well, so -1 encodes as a single byte 01 after tag 0x50.
  p.set_fork_child_pid(-1);
  EXPECT_EQ(Wire(p), "50 01");
}

TEST(EventWire, KernelCallEntryWithoutMember) {
  v0::KernelFunctionCallEvent k;
  (*k.mutable_arguments())["x"];  // field type UNKNOWN, no member
  EXPECT_EQ(Wire(k), "0A 05 0A 01 78 12 00");
  auto back = Parsed<v0::KernelFunctionCallEvent>(k.SerializeAsString());
  ASSERT_EQ(back.arguments().count("x"), 1u);
  EXPECT_EQ(back.arguments().at("x").field_type(), v0::KernelFunctionCallEvent::UNKNOWN);
  EXPECT_EQ(back.arguments().at("x").value_case(), v0::KernelFunctionCallEvent_FieldValue::VALUE_NOT_SET);

  v0::KernelFunctionCallEvent_FieldValue fv;
  fv.set_field_type(v0::KernelFunctionCallEvent::BYTES);
  fv.set_bytes_value(Bytes({0xFF, 0x00}));
  EXPECT_EQ(Parsed<v0::KernelFunctionCallEvent_FieldValue>(fv.SerializeAsString()).bytes_value(),
            Bytes({0xFF, 0x00}));
}

TEST(EventWire, InvalidUtf8StringFailsParse) {
  v0::TelemetryEvent e;
  // The setter does not check UTF-8 and serialization still emits the bytes, but parsing rejects a
  // proto3 string holding invalid UTF-8.
  e.mutable_file()->set_filename(Bytes({0xC3, 0x28}));
  v0::TelemetryEvent back;
  EXPECT_FALSE(back.ParseFromString(e.SerializeAsString()));
}

// --- Service messages ------------------------------------------------------------------

TEST(ServiceWire, ResponsesAndReceivedEvents) {
  v0::GetEventsResponse r;
  EXPECT_EQ(r.ByteSizeLong(), 0u);

  v0::ReceivedTelemetryEvent ev;
  ev.mutable_event()->set_cpu(1);
  // The event is field 2 (tag 0x12), and inside it cpu is the three-byte field 201 encoding.
  EXPECT_EQ(Wire(ev), "12 03 C8 0C 01");
  *r.add_events() = ev;
  EXPECT_EQ(Wire(r), "0A 05 12 03 C8 0C 01");

  v0::GetEventsRequest req;
  // An empty but set subscription is still written as field 1 with length 0.
  req.mutable_subscription();
  EXPECT_EQ(Wire(req), "0A 00");
}

}  // namespace
