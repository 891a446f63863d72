// Unicode classes and quoting come from ICU, so that letters, digits and printable characters
// follow the Unicode tables rather than hand-made ranges.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "pkg/expression/internal.h"
#include "runtime/strings.h"

namespace qrvtrace::expression::internal {
namespace {

bool IsPrint(UChar32 c) {
  if (c == ' ') return true;
  constexpr uint32_t kPrintable = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(c) & kPrintable) != 0;
}

// Decodes one character at i and advances; -1 (and one byte) for a byte that does not begin a
// valid sequence, as a replacement character would stand for it.
UChar32 NextChar(std::string_view s, size_t& i) {
  const size_t start = i;
  UChar32 c;
  int32_t pos = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
  if (c < 0) {
    i = start + 1;
    return -1;
  }
  i = static_cast<size_t>(pos);
  return c;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    const UChar32 c = NextChar(s, i);
    if (c < 0) {
      out += runtime::Sprintf("\\x%02x", static_cast<unsigned char>(s[start]));
      continue;
    }
    switch (c) {
      case '"':
      case '\\':
        out += '\\';
        out += static_cast<char>(c);
        continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\v': out += "\\v"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      default:
        break;
    }
    if (IsPrint(c)) {
      out.append(s.substr(start, i - start));
    } else if (c < 0x20) {
      out += runtime::Sprintf("\\x%02x", static_cast<unsigned>(c));
    } else if (c < 0x10000) {
      out += runtime::Sprintf("\\u%04x", static_cast<unsigned>(c));
    } else {
      out += runtime::Sprintf("\\U%08x", static_cast<unsigned>(c));
    }
  }
  out += '"';
  return out;
}

runtime::Error ValidateIdentifier(std::string_view name) {
  // The first byte is read as a code from 0 to 255, not decoded: C3, the lead byte of "é",
  // is itself the letter "Ã".
  const auto first = static_cast<unsigned char>(name[0]);
  if (first != '_' && !u_isalpha(first)) {
    return runtime::Error::New("Identifiers must begin with letters or an underscore");
  }
  for (size_t i = 0; i < name.size();) {
    const UChar32 c = NextChar(name, i);
    if (c != '_' && (c < 0 || (!u_isalpha(c) && !u_isdigit(c)))) {
      return runtime::Error::New("Identifiers must contain only letters, digits, or underscores");
    }
  }
  return {};
}

}  // namespace qrvtrace::expression::internal
