// Helpers shared by the checks, the text forms and the two evaluators.
#pragma once

#include <string>
#include <string_view>

#include "pkg/expression/expression.h"

namespace qrvtrace::expression::internal {

// A text in double quotes with backslash escapes: \x for bytes outside valid UTF-8 and for
// controls without a letter escape, \u or \U for other non-printable characters.
std::string Quote(std::string_view s);
// "Identifiers must ..." for a name that is not a letter or "_" followed by letters, digits
// and "_"; no error otherwise. `name` is not empty.
runtime::Error ValidateIdentifier(std::string_view name);

inline bool IsSignedType(int32_t type) { return type >= api::SINT8 && type <= api::SINT64; }
inline bool IsUnsignedType(int32_t type) { return type >= api::UINT8 && type <= api::UINT64; }
inline bool IsIntegerType(int32_t type) { return type >= api::SINT8 && type <= api::UINT64; }

// The literal of a VALUE node as an evaluation value.
Scalar Literal(const api::Value& v);

// These set *out and return true, or set *err and return false.
// A field's value: "Undefined identifier", null when absent, "Data type mismatch" when the
// value's kind is not the declared type's.
bool Resolve(std::string_view name, const int32_t* type, const HostValue* value, Scalar* out, runtime::Error* err);
// EQ to LIKE of two values; a null operand gives false.
bool Compare(int kind, const Scalar& lhs, const Scalar& rhs, Scalar* out, runtime::Error* err);
bool BitwiseAnd(const Scalar& lhs, const Scalar& rhs, Scalar* out, runtime::Error* err);

const runtime::Error& Unreachable();
const runtime::Error& EmptyStack();
const runtime::Error& StackLeftOver();

}  // namespace qrvtrace::expression::internal
