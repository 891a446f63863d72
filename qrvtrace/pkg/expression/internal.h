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

bool IsIntegerType(int32_t type);
bool IsSignedType(int32_t type);
bool IsUnsignedType(int32_t type);

// The literal of a VALUE node as an evaluation value.
Scalar Literal(const api::Value& v);

// Pushes a field: "Undefined identifier", null when absent, "Data type mismatch" when the
// value's kind is not the declared type's.
runtime::Error Resolve(std::string_view name, const int32_t* type, const HostValue* value,
                       Scalar* out);
// EQ to LIKE of two values; a null operand gives false.
runtime::Error Compare(int kind, const Scalar& lhs, const Scalar& rhs, Scalar* out);
runtime::Error BitwiseAnd(const Scalar& lhs, const Scalar& rhs, Scalar* out);

const runtime::Error& Unreachable();
const runtime::Error& EmptyStack();
const runtime::Error& StackLeftOver();

}  // namespace qrvtrace::expression::internal
