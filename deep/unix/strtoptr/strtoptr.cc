/*
 * Converts whole decimal or hexadecimal texts into fixed-width integers through one template over
 * std::from_chars, and strips the double quotes around a text. The four exported number functions
 * differ only in type and base. Each clears `out` first, so a failed call never leaves the
 * caller's old value.
 */
#include "unix/strtoptr/strtoptr.h"

#include <charconv>
#include <limits>

#include "runtime/strings.h"

namespace deep::strtoptr {
namespace {

// Whole text only; a sign only where the type has one.
template <class T>
runtime::Error Parse(std::string_view text, int base, T& out) {
  out = 0;
  std::string_view digits = text;
  if constexpr (std::is_signed_v<T>) {
    // std::from_chars accepts a leading minus but not a plus, so one plus is dropped. "+-1" keeps
    // its plus and fails as bad syntax, and unsigned types keep any sign and fail.
    if (digits.starts_with('+') && !digits.starts_with("+-")) digits.remove_prefix(1);
  }
  T v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // An out-of-range number followed by other text, such as "99999999999x", counts as bad syntax
  // and leaves 0.
  const bool whole = r.ptr == digits.data() + digits.size() && !digits.empty();
  if (r.ec == std::errc::result_out_of_range && whole) {
    // The value is clamped toward its sign, so "-2147483649" as int32 gives the minimum.
    out = digits.starts_with('-') ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    return runtime::Error::New(runtime::Sprintf("parsing \"%.*s\": value out of range",
                                                static_cast<int>(text.size()), text.data()));
  }
  if (r.ec != std::errc() || !whole) {
    return runtime::Error::New(runtime::Sprintf("parsing \"%.*s\": invalid syntax",
                                                static_cast<int>(text.size()), text.data()));
  }
  out = v;
  return runtime::Error();
}

}  // namespace

runtime::Error PbUint32(std::string_view text, uint32_t& out) { return Parse(text, 10, out); }
runtime::Error PbInt32(std::string_view text, int32_t& out) { return Parse(text, 10, out); }
runtime::Error PbUint64(std::string_view text, uint64_t& out) { return Parse(text, 10, out); }
runtime::Error HexPbUint64(std::string_view text, uint64_t& out) { return Parse(text, 16, out); }

std::string PbStr(std::string_view text) {
  if (!text.starts_with('"')) return std::string(text);
  const size_t b = text.find_first_not_of('"');
  // A text made only of quotes yields an empty string.
  if (b == std::string_view::npos) return {};
  const size_t e = text.find_last_not_of('"');
  return std::string(text.substr(b, e - b + 1));
}

}  // namespace deep::strtoptr
