// Field updates by name from a map of dynamically typed values, shared by the task and
// container records: a value of another type than its field is a caller's bug and ends the
// process.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "pkg/log/log.h"
#include "runtime/strings.h"

namespace qrvtrace::sensor {

// The default text form of a value, for the fatal message.
template <class T>
std::string valueText(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    return std::to_string(v);
  } else {
    return "{...}";
  }
}

// Sets `field` from `v` and says whether it changed; values of types without a meaningful
// equality (`alwaysChanged`) count as a change every time.
template <class T, class Variant>
bool assignField(T& field, const Variant& v, std::string_view name, std::string_view type,
                 bool alwaysChanged = false) {
  const T* p = std::get_if<T>(&v);
  if (p == nullptr) {
    const std::string text = std::visit([](const auto& x) { return valueText(x); }, v);
    log::Fatal(deep::runtime::Sprintf("Cannot assign %s to %.*s %.*s", text.c_str(), static_cast<int>(name.size()),
                                      name.data(), static_cast<int>(type.size()), type.data()));
  }
  if (!alwaysChanged && field == *p) return false;
  field = *p;
  return true;
}

}  // namespace qrvtrace::sensor
