/*
 * Reads the number an enumeration field carried on the wire, even when closed-enum parsing moved
 * it into the unknown fields, and names enum values with a decimal fallback. The overload that
 * takes a name resolves the field and defers to the descriptor overload.
 */
#include "wire_enum.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

namespace qrv::wire {

namespace pb = google::protobuf;

std::optional<int32_t> raw_enum_number(const pb::Message &msg, const pb::FieldDescriptor *field) {
  if (field == nullptr || field->containing_type() != msg.GetDescriptor() ||
      field->cpp_type() != pb::FieldDescriptor::CPPTYPE_ENUM || field->is_repeated()) {
    return std::nullopt;
  }
  const pb::Reflection *refl = msg.GetReflection();
  // Without presence, GetEnumValue already gives the stored number, so unknown fields are never
  // consulted.
  if (!field->has_presence() || refl->HasField(msg, field)) {
    return refl->GetEnumValue(msg, field);
  }
  std::optional<int32_t> last;
  const pb::UnknownFieldSet &unknown = refl->GetUnknownFields(msg);
  // Keeps scanning rather than stopping at the first match, so records 7 then 9 yield 9.
  for (int i = 0; i < unknown.field_count(); ++i) {
    const pb::UnknownField &uf = unknown.field(i);
    if (uf.number() == field->number() && uf.type() == pb::UnknownField::TYPE_VARINT) {
      // Enumerations are int32 on the wire (negative ones sign-extended to 64 bits).
      last = static_cast<int32_t>(static_cast<uint32_t>(uf.varint()));
    }
  }
  return last;
}

std::optional<int32_t> raw_enum_number(const pb::Message &msg, std::string_view field_name) {
  // FindFieldByName gives null for a name the message lacks, which the descriptor overload turns
  // into nullopt.
  return raw_enum_number(msg, msg.GetDescriptor()->FindFieldByName(std::string(field_name)));
}

std::string enum_value_name(const pb::EnumDescriptor *type, int number) {
  if (type != nullptr) {
    if (const pb::EnumValueDescriptor *v = type->FindValueByNumber(number)) return v->name();
  }
  return std::to_string(number);
}

}  // namespace qrv::wire
