// Value types, host kinds, literals and their text.
#include <cinttypes>
#include <cmath>

#include "pkg/expression/internal.h"
#include "runtime/strings.h"

namespace qrvtrace::expression {

// Maps each kind to the name the evaluator compares and prints; kNone reads "<nil>", and the final
// return gives an empty name for a number outside the enumerators.
std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNone: return "<nil>";
    case Kind::kString: return "string";
    case Kind::kInt8: return "int8";
    case Kind::kInt16: return "int16";
    case Kind::kInt32: return "int32";
    case Kind::kInt64: return "int64";
    case Kind::kUint8: return "uint8";
    case Kind::kUint16: return "uint16";
    case Kind::kUint32: return "uint32";
    case Kind::kUint64: return "uint64";
    case Kind::kBool: return "bool";
    case Kind::kFloat64: return "float64";
    case Kind::kFloat32: return "float32";
    case Kind::kBytes: return "bytes";
    case Kind::kTimestamp: return "timestamp";
  }
  return "";
}

// A number that is not a valid ValueType gives an empty name rather than a failing lookup.
std::string TypeName(int32_t type) {
  return api::ValueType_IsValid(type) ? api::ValueType_Name(static_cast<api::ValueType>(type))
                                      : std::string();
}

namespace internal {

// Seconds and nanoseconds as one count of nanoseconds, wrapping like 64-bit arithmetic does.
static uint64_t Nanos(int64_t seconds, int32_t nanos) {
  // Multiplying as uint64 wraps instead of overflowing a signed value, and nanos widens through
  // int64_t first so a negative count subtracts: seconds 2, nanos 500 gives 2000000500, and
  // seconds -1, nanos 0 gives 2^64 - 1000000000.
  return static_cast<uint64_t>(seconds) * 1000000000u + static_cast<uint64_t>(int64_t{nanos});
}

// Only the member that matches the value type is copied; a type outside these branches carries
// just its type number.
Scalar Literal(const api::Value& v) {
  Scalar s;
  s.type = v.type();
  if (IsSignedType(s.type)) {
    s.signed_value = v.signed_value();
  } else if (IsUnsignedType(s.type)) {
    s.unsigned_value = v.unsigned_value();
  } else if (s.type == api::STRING) {
    s.string_value = v.string_value();
  } else if (s.type == api::BOOL) {
    s.bool_value = v.bool_value();
  } else if (s.type == api::DOUBLE) {
    s.double_value = v.double_value();
  } else if (s.type == api::TIMESTAMP) {
    // A timestamp is held as one nanosecond count in unsigned_value, which Text reads back as
    // signed.
    s.unsigned_value = Nanos(v.timestamp_value().seconds(), v.timestamp_value().nanos());
  }
  return s;
}

}  // namespace internal

std::string Scalar::Text() const {
  if (internal::IsSignedType(type)) return runtime::Sprintf("%" PRId64, signed_value);
  if (internal::IsUnsignedType(type)) return runtime::Sprintf("%" PRIu64, unsigned_value);
  switch (type) {
    case api::STRING: return internal::Quote(string_value);
    // Booleans print in upper case, as the readable filter text writes them.
    case api::BOOL: return bool_value ? "TRUE" : "FALSE";
    case api::DOUBLE:
      if (std::isnan(double_value)) return "NaN";
      if (std::isinf(double_value)) return double_value > 0 ? "+Inf" : "-Inf";
      // "%f" always gives six decimals, so 1.5 prints as 1.500000.
      return runtime::Sprintf("%f", double_value);
    case api::TIMESTAMP:
      // The cast back to int64 makes a time before the epoch print negative: the wrapped count for
      // seconds -1 prints as TIMESTAMP(-1000000000).
      return runtime::Sprintf("TIMESTAMP(%" PRId64 ")", static_cast<int64_t>(unsigned_value));
    default: return "";
  }
}

// Each filter kind maps to its value type with the matching payload; kNone, float32 and bytes have
// no value type and give nullptr.
std::unique_ptr<api::Value> NewValue(const HostValue& h) {
  auto v = std::make_unique<api::Value>();
  switch (h.kind()) {
    case Kind::kString: v->set_type(api::STRING); v->set_string_value(std::string(h.text())); break;
    case Kind::kInt8: v->set_type(api::SINT8); v->set_signed_value(h.signed_value()); break;
    case Kind::kInt16: v->set_type(api::SINT16); v->set_signed_value(h.signed_value()); break;
    case Kind::kInt32: v->set_type(api::SINT32); v->set_signed_value(h.signed_value()); break;
    case Kind::kInt64: v->set_type(api::SINT64); v->set_signed_value(h.signed_value()); break;
    case Kind::kUint8: v->set_type(api::UINT8); v->set_unsigned_value(h.unsigned_value()); break;
    case Kind::kUint16: v->set_type(api::UINT16); v->set_unsigned_value(h.unsigned_value()); break;
    case Kind::kUint32: v->set_type(api::UINT32); v->set_unsigned_value(h.unsigned_value()); break;
    case Kind::kUint64: v->set_type(api::UINT64); v->set_unsigned_value(h.unsigned_value()); break;
    case Kind::kBool: v->set_type(api::BOOL); v->set_bool_value(h.bool_value()); break;
    case Kind::kFloat64: v->set_type(api::DOUBLE); v->set_double_value(h.double_value()); break;
    case Kind::kTimestamp:
      v->set_type(api::TIMESTAMP);
      v->mutable_timestamp_value()->set_seconds(h.signed_value());
      v->mutable_timestamp_value()->set_nanos(h.nanos());
      break;
    case Kind::kNone:
    case Kind::kFloat32:
    case Kind::kBytes:
      return nullptr;
  }
  return v;
}

std::unique_ptr<api::Expression> Value(const HostValue& h) {
  auto e = std::make_unique<api::Expression>();
  e->set_type(api::Expression::VALUE);
  // When NewValue gives nullptr, the VALUE node keeps no value; otherwise the node takes ownership
  // of the released value.
  if (auto v = NewValue(h)) e->set_allocated_value(v.release());
  return e;
}

}  // namespace qrvtrace::expression
