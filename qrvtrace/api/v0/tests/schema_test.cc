// The telemetry schemas as compiled: every file, message and enumeration is in
// the generated pool under its registered name, with the fields, oneofs,
// reserved numbers and the one HTTP rule that the API declares.
#include "vespid77/api/v0/expression.pb.h"
#include "vespid77/api/v0/subscription.pb.h"
#include "vespid77/api/v0/telemetry_event.pb.h"
#include "vespid77/api/v0/telemetry_service.pb.h"
#include "vespid77/api/v0/types.pb.h"

#include <google/api/annotations.pb.h>
#include <google/api/http.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pb = google::protobuf;
using FD = google::protobuf::FieldDescriptor;

namespace {

// Checks, through descriptor reflection on the generated pool, that the compiled telemetry schemas
// match tables written out by hand. The tests cover each file's imports and syntax, the field
// numbers of every message in declaration order, a sample of field types, the oneofs and maps, the
// one reserved range, the enumeration values and the single service method with its HTTP
// annotation. Each table is also checked against a count taken from the pool, so a message, oneof
// or enumeration added to the schemas fails the test until its table row is added. The tests share
// no state apart from the static message table and can run in any order.
const pb::DescriptorPool* Pool() { return pb::DescriptorPool::generated_pool(); }

TEST(TelemetrySchema, FilesAreRegisteredWithTheirImports) {
  // Import lists are compared as whole vectors in declaration order, so reordering imports in a
  // .proto file fails this test even when the set is unchanged.
  const std::vector<std::pair<std::string, std::vector<std::string>>> files = {
      {"vespid77/api/v0/types.proto", {}},
      {"vespid77/api/v0/expression.proto", {"google/protobuf/timestamp.proto"}},
      {"vespid77/api/v0/telemetry_event.proto", {"vespid77/api/v0/types.proto"}},
      {"vespid77/api/v0/subscription.proto",
       {"vespid77/api/v0/telemetry_event.proto", "vespid77/api/v0/expression.proto",
        "google/protobuf/wrappers.proto"}},
      {"vespid77/api/v0/telemetry_service.proto",
       {"vespid77/api/v0/subscription.proto", "vespid77/api/v0/telemetry_event.proto",
        "google/api/annotations.proto"}},
  };
  // ASSERT_NE inside the loop stops the whole test at the first missing file, so later files are
  // not checked until it is found.
  for (const auto& [name, imports] : files) {
    const pb::FileDescriptor* f = Pool()->FindFileByName(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->syntax(), pb::FileDescriptor::SYNTAX_PROTO3) << name;
    EXPECT_EQ(f->package(), "vespid77.api.v0") << name;
    std::vector<std::string> got;
    // dependency(i) walks the imports in the order the .proto file declares them, which matches
    // the order used in the table.
    for (int i = 0; i < f->dependency_count(); ++i) got.push_back(f->dependency(i)->name());
    EXPECT_EQ(got, imports) << name;
    // An empty serialized FileOptions means no option is set, such as a language package or an
    // optimize mode; setting any of them fails this check.
    EXPECT_EQ(f->options().ByteSizeLong(), 0u) << name << " has file options";
    EXPECT_EQ(f->extension_count(), 0) << name;
    // Exactly one of the five files may declare a service; the other four must declare none.
    EXPECT_EQ(f->service_count(), name == "vespid77/api/v0/telemetry_service.proto" ? 1 : 0) << name;
  }
  // No file in the table imports this one directly; it is only reachable through
  // google/api/annotations.proto, so this check shows it was linked in as well.
  EXPECT_NE(Pool()->FindFileByName("google/api/http.proto"), nullptr);
}

// A message's full dotted name paired with its expected field numbers.
struct MessageFacts {
  const char* full_name;
  // Declaration order can differ from numeric order: SyscallEventFilter lists 100 right after 1,
  // before 2, so the numbers must not be sorted before comparing.
  std::vector<int> numbers;  // in declaration order
};

// Builds the table once on first call and returns it by reference. Nested types, including the
// ArgumentsEntry types generated for map fields, appear under their dotted names, because
// CountMessages counts them too.
const std::vector<MessageFacts>& AllMessages() {
  static const std::vector<MessageFacts> all = {
      {"vespid77.api.v0.IPv4Address", {1}},
      {"vespid77.api.v0.IPv4AddressAndPort", {1, 2}},
      {"vespid77.api.v0.IPv6Address", {1, 2}},
      {"vespid77.api.v0.IPv6AddressAndPort", {1, 2}},
      {"vespid77.api.v0.NetworkAddress", {1, 10, 20, 30}},
      {"vespid77.api.v0.Credentials", {1, 2, 3, 4, 5, 6, 7, 8}},
      {"vespid77.api.v0.Value", {1, 10, 11, 12, 13, 14, 15}},
      {"vespid77.api.v0.BinaryOp", {1, 2}},
      {"vespid77.api.v0.Expression", {1, 10, 11, 12, 13}},
      {"vespid77.api.v0.Subscription", {1, 2, 10, 11, 20}},
      {"vespid77.api.v0.ContainerFilter", {1, 2, 3, 4}},
      {"vespid77.api.v0.EventFilter", {1, 2, 3, 4, 5, 10, 100, 101}},
      {"vespid77.api.v0.SyscallEventFilter", {1, 100, 2, 10, 11, 12, 13, 14, 15, 20}},
      {"vespid77.api.v0.ProcessEventFilter", {1, 100, 12, 13, 14}},
      {"vespid77.api.v0.FileEventFilter", {1, 100, 10, 11, 12, 13}},
      {"vespid77.api.v0.KernelFunctionCallFilter", {1, 10, 11, 100}},
      {"vespid77.api.v0.KernelFunctionCallFilter.ArgumentsEntry", {1, 2}},
      {"vespid77.api.v0.NetworkEventFilter", {1, 100}},
      {"vespid77.api.v0.ContainerEventFilter", {1, 2, 100}},
      {"vespid77.api.v0.ChargenEventFilter", {1}},
      {"vespid77.api.v0.TickerEventFilter", {1}},
      {"vespid77.api.v0.Modifier", {1, 2}},
      {"vespid77.api.v0.ThrottleModifier", {1, 2}},
      {"vespid77.api.v0.LimitModifier", {1}},
      {"vespid77.api.v0.TelemetryEvent",
       {1, 2, 3, 4, 5, 6, 7, 8, 30, 31, 32, 10, 11, 12, 13, 14, 20, 100, 101, 201, 202, 203}},
      {"vespid77.api.v0.ChargenEvent", {1, 2}},
      {"vespid77.api.v0.TickerEvent", {1, 2}},
      {"vespid77.api.v0.ContainerEvent", {1, 2, 10, 11, 20, 30, 31, 32, 33, 100, 101}},
      {"vespid77.api.v0.ProcessEvent", {1, 10, 11, 20, 21, 30, 31, 32, 33}},
      {"vespid77.api.v0.SyscallEvent", {1, 2, 10, 11, 12, 13, 14, 15, 20}},
      {"vespid77.api.v0.FileEvent", {1, 10, 11, 12}},
      {"vespid77.api.v0.Process", {1, 2}},
      {"vespid77.api.v0.KernelFunctionCallEvent", {1}},
      {"vespid77.api.v0.KernelFunctionCallEvent.FieldValue", {1, 2, 3, 4, 5}},
      {"vespid77.api.v0.KernelFunctionCallEvent.ArgumentsEntry", {1, 2}},
      {"vespid77.api.v0.NetworkEvent", {1, 10, 11, 12, 13}},
      {"vespid77.api.v0.GetEventsRequest", {1}},
      {"vespid77.api.v0.GetEventsResponse", {1}},
      {"vespid77.api.v0.ReceivedTelemetryEvent", {1, 2, 3}},
  };
  return all;
}

// Turns a snake_case name into lowerCamel by dropping each underscore and upper-casing the
// character after it; "ipv4_address" gives "ipv4Address". A leading underscore upper-cases the
// first kept character, and a trailing one is simply dropped.
std::string LowerCamel(const std::string& name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '_') {
      upper = true;
    } else {
      // The cast to unsigned char keeps std::toupper defined for chars with the high bit set.
      out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
      upper = false;
    }
  }
  return out;
}

// Returns 1 for the message plus, recursively, its nested messages. KernelFunctionCallEvent counts
// 3, itself, FieldValue and ArgumentsEntry, because map fields add a nested entry type.
int CountMessages(const pb::Descriptor* d) {
  int n = 1;
  for (int i = 0; i < d->nested_type_count(); ++i) n += CountMessages(d->nested_type(i));
  return n;
}

TEST(TelemetrySchema, EveryMessageIsInThePoolWithItsFields) {
  // Counts every message declared across the five files, including nested and map entry types, so
  // that it can be compared with the table size.
  int declared = 0;
  for (const char* file : {"vespid77/api/v0/types.proto", "vespid77/api/v0/expression.proto",
                           "vespid77/api/v0/subscription.proto", "vespid77/api/v0/telemetry_event.proto",
                           "vespid77/api/v0/telemetry_service.proto"}) {
    const pb::FileDescriptor* f = Pool()->FindFileByName(file);
    ASSERT_NE(f, nullptr) << file;
    for (int i = 0; i < f->message_type_count(); ++i) declared += CountMessages(f->message_type(i));
  }
  // Only the totals are compared. A table row with a mistyped name still fails later, at the
  // FindMessageTypeByName assert.
  EXPECT_EQ(declared, static_cast<int>(AllMessages().size())) << "a message is missing from the table";
  for (const MessageFacts& m : AllMessages()) {
    const pb::Descriptor* d = Pool()->FindMessageTypeByName(m.full_name);
    ASSERT_NE(d, nullptr) << m.full_name;
    std::vector<int> numbers;
    // field(i) is in declaration order, which is why MessageFacts lists its numbers the same way.
    for (int i = 0; i < d->field_count(); ++i) {
      const FD* f = d->field(i);
      numbers.push_back(f->number());
      // Any field option, such as deprecated or packed, makes the serialized options non-empty and
      // fails here.
      EXPECT_EQ(f->options().ByteSizeLong(), 0u) << f->full_name();
      // A custom json_name lives in the field descriptor, not in its options, so this separate
      // check is what catches one.
      EXPECT_EQ(f->json_name(), LowerCamel(f->name())) << f->full_name();
    }
    EXPECT_EQ(numbers, m.numbers) << m.full_name;
    // Copies the options so that map_entry can be cleared. The compiler sets map_entry on
    // generated ArgumentsEntry types, and it would otherwise count as a set option.
    pb::MessageOptions opts = d->options();
    opts.clear_map_entry();
    EXPECT_EQ(opts.ByteSizeLong(), 0u) << m.full_name;
    // The generated factory gives the default instance of the compiled C++ class, which shows that
    // each descriptor has generated code linked in, not just a pool entry.
    const pb::Message* proto = pb::MessageFactory::generated_factory()->GetPrototype(d);
    ASSERT_NE(proto, nullptr) << m.full_name;
    // Map entries always carry their key and value; every other message starts empty.
    std::unique_ptr<pb::Message> fresh(proto->New());
    if (!d->options().map_entry()) {
      EXPECT_EQ(fresh->ByteSizeLong(), 0u) << m.full_name;
    }
  }
  // A concrete example of the LowerCamel rule on a field whose name mixes digits and an
  // underscore.
  EXPECT_EQ(vespid77::api::v0::NetworkAddress::descriptor()->FindFieldByName("ipv4_address")->json_name(),
            "ipv4Address");
}

// One hand-checked field: its number, wire type, label, referenced type and enclosing oneof.
struct FieldRow {
  const char* message;
  const char* field;
  int number;
  FD::Type type;
  FD::Label label;
  // Compared with the full name taken from message_type() or enum_type(), whichever is set.
  const char* type_name;  // message or enumeration type, else ""
  // Only real oneofs count here; the synthetic oneof behind a proto3 optional field is reported as
  // "".
  const char* oneof;      // containing oneof, else ""
};

// Spot-checks at least one field from each message against the pool. Rows are looked up by name,
// so their order does not matter.
TEST(TelemetrySchema, SampleFieldsOfEveryMessage) {
  // Proto3 singular fields report LABEL_OPTIONAL, so kOne means "not repeated" and not explicit
  // presence.
  constexpr FD::Label kOne = FD::LABEL_OPTIONAL;
  constexpr FD::Label kMany = FD::LABEL_REPEATED;
  // Map fields appear as repeated message fields whose type is the generated ArgumentsEntry, which
  // is how the descriptor models them.
  const std::vector<FieldRow> rows = {
      {"vespid77.api.v0.IPv4Address", "address", 1, FD::TYPE_FIXED32, kOne, "", ""},
      {"vespid77.api.v0.IPv4AddressAndPort", "address", 1, FD::TYPE_MESSAGE, kOne, "vespid77.api.v0.IPv4Address", ""},
      {"vespid77.api.v0.IPv4AddressAndPort", "port", 2, FD::TYPE_UINT32, kOne, "", ""},
      {"vespid77.api.v0.IPv6Address", "high", 1, FD::TYPE_FIXED64, kOne, "", ""},
      {"vespid77.api.v0.IPv6Address", "low", 2, FD::TYPE_FIXED64, kOne, "", ""},
      {"vespid77.api.v0.IPv6AddressAndPort", "address", 1, FD::TYPE_MESSAGE, kOne, "vespid77.api.v0.IPv6Address", ""},
      {"vespid77.api.v0.NetworkAddress", "family", 1, FD::TYPE_ENUM, kOne, "vespid77.api.v0.NetworkAddressFamily", ""},
      {"vespid77.api.v0.NetworkAddress", "ipv6_address", 20, FD::TYPE_MESSAGE, kOne,
       "vespid77.api.v0.IPv6AddressAndPort", "address"},
      {"vespid77.api.v0.NetworkAddress", "local_address", 30, FD::TYPE_STRING, kOne, "", "address"},
      {"vespid77.api.v0.Credentials", "fsgid", 8, FD::TYPE_UINT32, kOne, "", ""},
      {"vespid77.api.v0.Value", "type", 1, FD::TYPE_ENUM, kOne, "vespid77.api.v0.ValueType", ""},
      {"vespid77.api.v0.Value", "signed_value", 10, FD::TYPE_SINT64, kOne, "", "value"},
      {"vespid77.api.v0.Value", "double_value", 14, FD::TYPE_DOUBLE, kOne, "", "value"},
      {"vespid77.api.v0.Value", "timestamp_value", 15, FD::TYPE_MESSAGE, kOne, "google.protobuf.Timestamp", "value"},
      {"vespid77.api.v0.BinaryOp", "rhs", 2, FD::TYPE_MESSAGE, kOne, "vespid77.api.v0.Expression", ""},
      {"vespid77.api.v0.Expression", "type", 1, FD::TYPE_ENUM, kOne, "vespid77.api.v0.Expression.ExpressionType", ""},
      {"vespid77.api.v0.Expression", "unary_op", 13, FD::TYPE_MESSAGE, kOne, "vespid77.api.v0.Expression", "expr"},
      {"vespid77.api.v0.Subscription", "since_duration", 10, FD::TYPE_MESSAGE, kOne, "google.protobuf.Int64Value", ""},
      {"vespid77.api.v0.Subscription", "modifier", 20, FD::TYPE_MESSAGE, kOne, "vespid77.api.v0.Modifier", ""},
      {"vespid77.api.v0.ContainerFilter", "image_names", 4, FD::TYPE_STRING, kMany, "", ""},
      {"vespid77.api.v0.EventFilter", "kernel_events", 4, FD::TYPE_MESSAGE, kMany,
       "vespid77.api.v0.KernelFunctionCallFilter", ""},
      {"vespid77.api.v0.EventFilter", "ticker_events", 101, FD::TYPE_MESSAGE, kMany,
       "vespid77.api.v0.TickerEventFilter", ""},
      {"vespid77.api.v0.SyscallEventFilter", "arg5", 15, FD::TYPE_MESSAGE, kOne, "google.protobuf.UInt64Value", ""},
      {"vespid77.api.v0.SyscallEventFilter", "ret", 20, FD::TYPE_MESSAGE, kOne, "google.protobuf.Int64Value", ""},
      {"vespid77.api.v0.ProcessEventFilter", "exec_filename_pattern", 13, FD::TYPE_MESSAGE, kOne,
       "google.protobuf.StringValue", ""},
      {"vespid77.api.v0.ProcessEventFilter", "exit_code", 14, FD::TYPE_MESSAGE, kOne, "google.protobuf.Int32Value", ""},
      {"vespid77.api.v0.FileEventFilter", "create_mode_mask", 13, FD::TYPE_MESSAGE, kOne,
       "google.protobuf.Int32Value", ""},
      {"vespid77.api.v0.KernelFunctionCallFilter", "type", 1, FD::TYPE_ENUM, kOne,
       "vespid77.api.v0.KernelFunctionCallEventType", ""},
      {"vespid77.api.v0.KernelFunctionCallFilter", "arguments", 11, FD::TYPE_MESSAGE, kMany,
       "vespid77.api.v0.KernelFunctionCallFilter.ArgumentsEntry", ""},
      {"vespid77.api.v0.NetworkEventFilter", "filter_expression", 100, FD::TYPE_MESSAGE, kOne,
       "vespid77.api.v0.Expression", ""},
      {"vespid77.api.v0.ContainerEventFilter", "view", 2, FD::TYPE_ENUM, kOne, "vespid77.api.v0.ContainerEventView", ""},
      {"vespid77.api.v0.ChargenEventFilter", "length", 1, FD::TYPE_UINT64, kOne, "", ""},
      {"vespid77.api.v0.TickerEventFilter", "interval", 1, FD::TYPE_INT64, kOne, "", ""},
      {"vespid77.api.v0.Modifier", "limit", 2, FD::TYPE_MESSAGE, kOne, "vespid77.api.v0.LimitModifier", ""},
      {"vespid77.api.v0.ThrottleModifier", "interval_type", 2, FD::TYPE_ENUM, kOne,
       "vespid77.api.v0.ThrottleModifier.IntervalType", ""},
      {"vespid77.api.v0.LimitModifier", "limit", 1, FD::TYPE_INT64, kOne, "", ""},
      {"vespid77.api.v0.TelemetryEvent", "process_pid", 3, FD::TYPE_INT32, kOne, "", ""},
      {"vespid77.api.v0.TelemetryEvent", "sensor_sequence_number", 6, FD::TYPE_UINT64, kOne, "", ""},
      {"vespid77.api.v0.TelemetryEvent", "sensor_monotime_nanos", 7, FD::TYPE_INT64, kOne, "", ""},
      {"vespid77.api.v0.TelemetryEvent", "process_lineage", 8, FD::TYPE_MESSAGE, kMany, "vespid77.api.v0.Process", ""},
      {"vespid77.api.v0.TelemetryEvent", "kernel_call", 13, FD::TYPE_MESSAGE, kOne,
       "vespid77.api.v0.KernelFunctionCallEvent", "event"},
      {"vespid77.api.v0.TelemetryEvent", "ticker", 101, FD::TYPE_MESSAGE, kOne, "vespid77.api.v0.TickerEvent", "event"},
      {"vespid77.api.v0.TelemetryEvent", "credentials", 202, FD::TYPE_MESSAGE, kOne, "vespid77.api.v0.Credentials", ""},
      {"vespid77.api.v0.TelemetryEvent", "process_tgid", 203, FD::TYPE_INT32, kOne, "", ""},
      {"vespid77.api.v0.ChargenEvent", "characters", 2, FD::TYPE_STRING, kOne, "", ""},
      {"vespid77.api.v0.TickerEvent", "nanoseconds", 2, FD::TYPE_INT64, kOne, "", ""},
      {"vespid77.api.v0.ContainerEvent", "host_pid", 20, FD::TYPE_SINT32, kOne, "", ""},
      {"vespid77.api.v0.ContainerEvent", "exit_core_dumped", 33, FD::TYPE_BOOL, kOne, "", ""},
      {"vespid77.api.v0.ContainerEvent", "oci_config_json", 101, FD::TYPE_STRING, kOne, "", ""},
      {"vespid77.api.v0.ProcessEvent", "exec_command_line", 21, FD::TYPE_STRING, kMany, "", ""},
      {"vespid77.api.v0.ProcessEvent", "exit_code", 30, FD::TYPE_SINT32, kOne, "", ""},
      {"vespid77.api.v0.SyscallEvent", "id", 2, FD::TYPE_INT64, kOne, "", ""},
      {"vespid77.api.v0.SyscallEvent", "arg0", 10, FD::TYPE_UINT64, kOne, "", ""},
      {"vespid77.api.v0.FileEvent", "open_mode", 12, FD::TYPE_SINT32, kOne, "", ""},
      {"vespid77.api.v0.Process", "pid", 1, FD::TYPE_SINT32, kOne, "", ""},
      {"vespid77.api.v0.KernelFunctionCallEvent", "arguments", 1, FD::TYPE_MESSAGE, kMany,
       "vespid77.api.v0.KernelFunctionCallEvent.ArgumentsEntry", ""},
      {"vespid77.api.v0.KernelFunctionCallEvent.FieldValue", "field_type", 1, FD::TYPE_ENUM, kOne,
       "vespid77.api.v0.KernelFunctionCallEvent.FieldType", ""},
      {"vespid77.api.v0.KernelFunctionCallEvent.FieldValue", "bytes_value", 2, FD::TYPE_BYTES, kOne, "", "value"},
      {"vespid77.api.v0.KernelFunctionCallEvent.FieldValue", "signed_value", 4, FD::TYPE_SINT64, kOne, "", "value"},
      {"vespid77.api.v0.NetworkEvent", "address", 11, FD::TYPE_MESSAGE, kOne, "vespid77.api.v0.NetworkAddress", ""},
      {"vespid77.api.v0.NetworkEvent", "result", 12, FD::TYPE_SINT64, kOne, "", ""},
      {"vespid77.api.v0.GetEventsRequest", "subscription", 1, FD::TYPE_MESSAGE, kOne, "vespid77.api.v0.Subscription",
       ""},
      {"vespid77.api.v0.GetEventsResponse", "events", 1, FD::TYPE_MESSAGE, kMany,
       "vespid77.api.v0.ReceivedTelemetryEvent", ""},
      {"vespid77.api.v0.ReceivedTelemetryEvent", "publish_time_micros", 1, FD::TYPE_INT64, kOne, "", ""},
      {"vespid77.api.v0.ReceivedTelemetryEvent", "event", 2, FD::TYPE_MESSAGE, kOne, "vespid77.api.v0.TelemetryEvent",
       ""},
      {"vespid77.api.v0.ReceivedTelemetryEvent", "ack", 3, FD::TYPE_BYTES, kOne, "", ""},
  };
  for (const FieldRow& r : rows) {
    const pb::Descriptor* d = Pool()->FindMessageTypeByName(r.message);
    ASSERT_NE(d, nullptr) << r.message;
    const FD* f = d->FindFieldByName(r.field);
    ASSERT_NE(f, nullptr) << r.message << "." << r.field;
    EXPECT_EQ(f->number(), r.number) << f->full_name();
    EXPECT_EQ(f->type(), r.type) << f->full_name();
    EXPECT_EQ(f->label(), r.label) << f->full_name();
    std::string type_name;
    // For scalar fields both lookups return null, so type_name stays "" and matches the empty
    // column.
    if (f->message_type() != nullptr) type_name = f->message_type()->full_name();
    if (f->enum_type() != nullptr) type_name = f->enum_type()->full_name();
    EXPECT_EQ(type_name, r.type_name) << f->full_name();
    // real_containing_oneof skips synthetic oneofs, so a field that gained proto3 optional would
    // report "" rather than a oneof name.
    const pb::OneofDescriptor* o = f->real_containing_oneof();
    EXPECT_EQ(o != nullptr ? o->name() : std::string(), r.oneof) << f->full_name();
  }
}

// Checks that the schemas declare exactly five oneofs, each with the expected member count, and
// that the two arguments fields are true maps.
TEST(TelemetrySchema, OneofsAndMaps) {
  const std::vector<std::pair<std::string, int>> oneofs = {
      {"vespid77.api.v0.NetworkAddress.address", 3},
      {"vespid77.api.v0.Value.value", 6},
      {"vespid77.api.v0.Expression.expr", 4},
      {"vespid77.api.v0.TelemetryEvent.event", 8},
      {"vespid77.api.v0.KernelFunctionCallEvent.FieldValue.value", 4},
  };
  int total = 0;
  // oneof_decl_count also counts synthetic oneofs, so adding proto3 optional to any field in the
  // table raises this total and fails the check.
  for (const MessageFacts& m : AllMessages()) total += Pool()->FindMessageTypeByName(m.full_name)->oneof_decl_count();
  EXPECT_EQ(total, static_cast<int>(oneofs.size()));
  // Member counts must match the schemas, e.g. TelemetryEvent.event has 8, while FieldRow only
  // samples a few of those members.
  for (const auto& [name, members] : oneofs) {
    const pb::OneofDescriptor* o = Pool()->FindOneofByName(name);
    ASSERT_NE(o, nullptr) << name;
    EXPECT_EQ(o->field_count(), members) << name;
  }
  // is_map holds only for a repeated field whose entry type has map_entry set, so a hand-written
  // repeated Entry message would fail here.
  EXPECT_TRUE(Pool()->FindFieldByName("vespid77.api.v0.KernelFunctionCallFilter.arguments")->is_map());
  EXPECT_TRUE(Pool()->FindFieldByName("vespid77.api.v0.KernelFunctionCallEvent.arguments")->is_map());
}

// Pins the one reserved range and one reserved name in TelemetryEvent, which keep number 200 and
// the name process_tid out of use.
TEST(TelemetrySchema, TelemetryEventReservations) {
  const pb::Descriptor* d = vespid77::api::v0::TelemetryEvent::descriptor();
  ASSERT_EQ(d->reserved_range_count(), 1);
  EXPECT_EQ(d->reserved_range(0)->start, 200);
  // The descriptor's range end is exclusive, so start 200 and end 201 reserve number 200 alone.
  EXPECT_EQ(d->reserved_range(0)->end, 201);
  ASSERT_EQ(d->reserved_name_count(), 1);
  EXPECT_EQ(d->reserved_name(0), "process_tid");
  // Confirms that no field took number 200, which the compiler would also refuse for a reserved
  // number.
  EXPECT_EQ(d->FindFieldByNumber(200), nullptr);
}

TEST(TelemetrySchema, EnumerationValues) {
  using Values = std::vector<std::pair<std::string, int>>;
  // Values are listed in declaration order with their numbers; the loop below compares them index
  // by index, so reordering a declaration fails even when the numbers are kept.
  const std::vector<std::pair<std::string, Values>> enums = {
      {"vespid77.api.v0.NetworkAddressFamily",
       {{"NETWORK_ADDRESS_FAMILY_UNKNOWN", 0}, {"NETWORK_ADDRESS_FAMILY_INET", 1},
        {"NETWORK_ADDRESS_FAMILY_INET6", 2}, {"NETWORK_ADDRESS_FAMILY_LOCAL", 3}}},
      {"vespid77.api.v0.ValueType",
       {{"VALUETYPE_UNSPECIFIED", 0}, {"STRING", 1}, {"SINT8", 2}, {"SINT16", 3}, {"SINT32", 4}, {"SINT64", 5},
        {"UINT8", 6}, {"UINT16", 7}, {"UINT32", 8}, {"UINT64", 9}, {"BOOL", 10}, {"DOUBLE", 11},
        {"TIMESTAMP", 12}}},
      {"vespid77.api.v0.Expression.ExpressionType",
       {{"EXPRESSIONTYPE_UNSPECIFIED", 0}, {"IDENTIFIER", 1}, {"VALUE", 2}, {"LOGICAL_AND", 10},
        {"LOGICAL_OR", 11}, {"EQ", 20}, {"NE", 21}, {"LT", 22}, {"LE", 23}, {"GT", 24}, {"GE", 25},
        {"LIKE", 26}, {"IS_NULL", 27}, {"IS_NOT_NULL", 28}, {"BITWISE_AND", 30}}},
      {"vespid77.api.v0.ContainerEventView", {{"BASIC", 0}, {"FULL", 1}}},
      {"vespid77.api.v0.ThrottleModifier.IntervalType",
       {{"MILLISECOND", 0}, {"SECOND", 1}, {"MINUTE", 2}, {"HOUR", 3}}},
      {"vespid77.api.v0.ContainerEventType",
       {{"CONTAINER_EVENT_TYPE_UNKNOWN", 0}, {"CONTAINER_EVENT_TYPE_CREATED", 1},
        {"CONTAINER_EVENT_TYPE_RUNNING", 2}, {"CONTAINER_EVENT_TYPE_EXITED", 3},
        {"CONTAINER_EVENT_TYPE_DESTROYED", 4}, {"CONTAINER_EVENT_TYPE_UPDATED", 5}}},
      {"vespid77.api.v0.ProcessEventType",
       {{"PROCESS_EVENT_TYPE_UNKNOWN", 0}, {"PROCESS_EVENT_TYPE_FORK", 1}, {"PROCESS_EVENT_TYPE_EXEC", 2},
        {"PROCESS_EVENT_TYPE_EXIT", 3}}},
      {"vespid77.api.v0.SyscallEventType",
       {{"SYSCALL_EVENT_TYPE_UNKNOWN", 0}, {"SYSCALL_EVENT_TYPE_ENTER", 1}, {"SYSCALL_EVENT_TYPE_EXIT", 2}}},
      {"vespid77.api.v0.FileEventType", {{"FILE_EVENT_TYPE_UNKNOWN", 0}, {"FILE_EVENT_TYPE_OPEN", 1}}},
      {"vespid77.api.v0.KernelFunctionCallEventType",
       {{"KERNEL_FUNCTION_CALL_EVENT_TYPE_UNKNOWN", 0}, {"KERNEL_FUNCTION_CALL_EVENT_TYPE_ENTER", 1},
        {"KERNEL_FUNCTION_CALL_EVENT_TYPE_EXIT", 2}}},
      {"vespid77.api.v0.NetworkEventType",
       {{"NETWORK_EVENT_TYPE_UNKNOWN", 0}, {"NETWORK_EVENT_TYPE_CONNECT_ATTEMPT", 1},
        {"NETWORK_EVENT_TYPE_CONNECT_RESULT", 2}, {"NETWORK_EVENT_TYPE_BIND_ATTEMPT", 3},
        {"NETWORK_EVENT_TYPE_BIND_RESULT", 4}, {"NETWORK_EVENT_TYPE_LISTEN_ATTEMPT", 5},
        {"NETWORK_EVENT_TYPE_LISTEN_RESULT", 6}, {"NETWORK_EVENT_TYPE_ACCEPT_ATTEMPT", 7},
        {"NETWORK_EVENT_TYPE_ACCEPT_RESULT", 8}, {"NETWORK_EVENT_TYPE_SENDTO_ATTEMPT", 9},
        {"NETWORK_EVENT_TYPE_SENDTO_RESULT", 10}, {"NETWORK_EVENT_TYPE_RECVFROM_ATTEMPT", 11},
        {"NETWORK_EVENT_TYPE_RECVFROM_RESULT", 12}}},
      {"vespid77.api.v0.KernelFunctionCallEvent.FieldType",
       {{"UNKNOWN", 0}, {"BYTES", 1}, {"STRING", 2}, {"SINT8", 3}, {"SINT16", 4}, {"SINT32", 5}, {"SINT64", 6},
        {"UINT8", 7}, {"UINT16", 8}, {"UINT32", 9}, {"UINT64", 10}}},
  };
  // Counts enumerations at file scope and those nested directly in top-level messages, which is
  // where every entry in the table lives; one nested deeper would not be counted.
  int declared = 0;
  for (const char* file : {"vespid77/api/v0/types.proto", "vespid77/api/v0/expression.proto",
                           "vespid77/api/v0/subscription.proto", "vespid77/api/v0/telemetry_event.proto",
                           "vespid77/api/v0/telemetry_service.proto"}) {
    // No null check is made here; the earlier tests assert these files exist.
    const pb::FileDescriptor* f = Pool()->FindFileByName(file);
    declared += f->enum_type_count();
    for (int i = 0; i < f->message_type_count(); ++i) declared += f->message_type(i)->enum_type_count();
  }
  EXPECT_EQ(declared, static_cast<int>(enums.size()));
  for (const auto& [name, values] : enums) {
    const pb::EnumDescriptor* e = Pool()->FindEnumTypeByName(name);
    ASSERT_NE(e, nullptr) << name;
    // ASSERT, not EXPECT, so that values[i] below is never read past the end of the expected list.
    ASSERT_EQ(e->value_count(), static_cast<int>(values.size())) << name;
    for (int i = 0; i < e->value_count(); ++i) {
      EXPECT_EQ(e->value(i)->name(), values[i].first) << name;
      EXPECT_EQ(e->value(i)->number(), values[i].second) << name;
    }
  }
}

// Checks that TelemetryService has one method, GetEvents, which streams responses to a single
// request and is bound over HTTP by a POST rule.
TEST(TelemetrySchema, ServiceWithItsHttpRule) {
  const pb::ServiceDescriptor* s = Pool()->FindServiceByName("vespid77.api.v0.TelemetryService");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->options().ByteSizeLong(), 0u);
  ASSERT_EQ(s->method_count(), 1);
  const pb::MethodDescriptor* m = s->method(0);
  EXPECT_EQ(m->name(), "GetEvents");
  EXPECT_EQ(m->input_type()->full_name(), "vespid77.api.v0.GetEventsRequest");
  EXPECT_EQ(m->output_type()->full_name(), "vespid77.api.v0.GetEventsResponse");
  EXPECT_FALSE(m->client_streaming());
  EXPECT_TRUE(m->server_streaming());

  // HasExtension only sees the rule because annotations.pb.h is linked in and registers the
  // google.api.http extension.
  ASSERT_TRUE(m->options().HasExtension(google::api::http));
  const google::api::HttpRule& rule = m->options().GetExtension(google::api::http);
  EXPECT_EQ(rule.pattern_case(), google::api::HttpRule::kPost);
  EXPECT_EQ(rule.post(), "/v0/events");
  // Body "*" maps the whole GetEventsRequest onto the POST body.
  EXPECT_EQ(rule.body(), "*");
  EXPECT_TRUE(rule.response_body().empty());
  EXPECT_TRUE(rule.selector().empty());
  EXPECT_EQ(rule.additional_bindings_size(), 0);

  // Copies the options and removes the HTTP rule, so any other method option, such as deprecated,
  // still shows up as a non-zero size.
  pb::MethodOptions rest = m->options();
  rest.ClearExtension(google::api::http);
  EXPECT_EQ(rest.ByteSizeLong(), 0u) << "the HTTP rule is the only method option";
}

}  // namespace
