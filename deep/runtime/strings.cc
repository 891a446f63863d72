/*
 * Formats printf-style text into a std::string, prints 32-bit floats the way Go's %v does, and
 * quotes strings with C-style escapes.
 */
#include "runtime/strings.h"

#include <cstdarg>
#include <cstdio>

namespace deep::runtime {

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The first vsnprintf uses up ap, so a copy is kept for the second pass that longer texts need.
  va_copy(ap2, ap);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  std::string out;
  // A format error gives an empty string.
  if (n < 0) {
    va_end(ap2);
    return out;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
  } else {
    // Leaves room for the terminating NUL that vsnprintf writes, then trims it. A 300-character
    // text is written into 301 bytes and cut back to 300.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap2);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

}  // namespace deep::runtime

#include <charconv>
#include <cmath>

namespace deep::runtime {

std::string FormatFloat32(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char sci[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same value.
  // Scientific form exposes the decimal exponent: 0.37f gives "3.7e-01", exponent -1.
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view s(sci, static_cast<size_t>(r.ptr - sci));
  size_t e = s.find('e');
  std::string_view exp_text = s.substr(e + 1);
  if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  // An exponent of -5, as in 1.2e-05, stays in exponent form. Zero always falls through to the
  // fixed form and prints "0".
  if (v != 0 && (exp < -4 || exp >= 6)) return std::string(s);
  char fix[64];
  r = std::to_chars(fix, fix + sizeof fix, v, std::chars_format::fixed);
  return std::string(fix, static_cast<size_t>(r.ptr - fix));
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        // Control bytes without a named escape, DEL and every byte from 0x80 up are written as
        // \xNN. Multibyte UTF-8 is escaped byte by byte.
        if (c < 0x20 || c >= 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace deep::runtime
