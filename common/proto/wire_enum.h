// Raw numbers and names of enumeration fields.
//
// The protobuf C++ runtime treats proto2 enumerations as closed: a number that the schema does not
// declare, read from the wire, goes to the message's unknown fields and the field reads as absent
// (its getter yields the default). Code that must act on such numbers (command codes, collector
// protocols, audit record types) asks for them here instead of digging in unknown fields itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <google/protobuf/generated_enum_reflection.h>

namespace google::protobuf {
class EnumDescriptor;
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

namespace qrv::wire {

// The number that the wire carried for the singular enumeration field `field` of `msg`.
// Present field: its value. Absent field: the last varint record with the field's number among the
// unknown fields (a later record overrides an earlier one, as for any scalar); std::nullopt when
// there is none. When the field is present and undeclared numbers were also seen, the present
// value is returned: the runtime keeps no order between the two. Fields without presence (proto3)
// return their value. std::nullopt also for a field that is not a singular enumeration of `msg`.
std::optional<int32_t> raw_enum_number(const google::protobuf::Message &msg,
                                       const google::protobuf::FieldDescriptor *field);

// The same, with the field named as in the schema (e.g. "cmd").
std::optional<int32_t> raw_enum_number(const google::protobuf::Message &msg, std::string_view field_name);

// The declared name of `number` in `type`, or the number in decimal when it has none.
std::string enum_value_name(const google::protobuf::EnumDescriptor *type, int number);

// The same for a value of a generated enumeration type.
template <typename E>
  requires google::protobuf::is_proto_enum<E>::value
std::string enum_value_name(E value) {
  return enum_value_name(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

}  // namespace qrv::wire
