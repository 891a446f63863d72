/*
 * Parses integers and truth values from text, with error texts worded like Go's strconv. ParseInt
 * and ParseUint both hand the digits to Magnitude. Magnitude picks the base from the prefix and
 * accumulates digits against an upper limit. It reports syntax or range failure as a code, which
 * the callers turn into an Error. ParseInt strips a sign first and allows one more in magnitude
 * for negatives.
 */
#include "runtime/strconv.h"

#include <string>

namespace deep::runtime {
namespace {

Error SyntaxError(const char* fn, std::string_view s) {
  return Error::New(std::string("strconv.") + fn + ": parsing \"" + std::string(s) + "\": invalid syntax");
}
Error RangeError(const char* fn, std::string_view s) {
  return Error::New(std::string("strconv.") + fn + ": parsing \"" + std::string(s) + "\": value out of range");
}

// Digits of `s` (prefix per `base`) up to `limit`; 0 ok, 1 syntax, 2 range.
int Magnitude(std::string_view s, int base, uint64_t limit, uint64_t& out) {
  // Only base 0 looks at prefixes; any other base parses as decimal. "0x" is too short for the hex
  // branch, so it takes the octal one and leaves "x", which is a syntax error.
  unsigned b = 10;
  if (base == 0 && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    b = 16;
    s.remove_prefix(2);
  } else if (base == 0 && s.size() > 1 && s[0] == '0') {
    b = 8;
    s.remove_prefix(1);
  }
  // Empty input, or only a prefix, is a syntax error.
  if (s.empty()) return 1;
  uint64_t v = 0;
  bool over = false;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return 1;
    }
    if (d >= b) return 1;
    // v * b + d stays within limit exactly when v <= (limit - d) / b. With limit 255, v 25 and d
    // 6, (255 - 6) / 10 is 24, so 256 overflows.
    if (over || v > (limit - d) / b) {
      over = true;  // keep checking the syntax of the rest
      continue;
    }
    v = v * b + d;
  }
  if (over) return 2;
  out = v;
  return 0;
}

}  // namespace

Error ParseUint(std::string_view s, int base, int bitSize, uint64_t& out) {
  const uint64_t limit = bitSize >= 64 ? UINT64_MAX : (uint64_t{1} << bitSize) - 1;
  uint64_t v = 0;
  switch (Magnitude(s, base, limit, v)) {
    case 1: return SyntaxError("ParseUint", s);
    case 2: return RangeError("ParseUint", s);
  }
  out = v;
  return Error();
}

Error ParseInt(std::string_view s, int base, int bitSize, int64_t& out) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // max is 2^(bitSize-1) - 1, and a negative may reach max + 1. For 32 bits that is 2147483647 and
  // -2147483648.
  const uint64_t max = (uint64_t{1} << (bitSize >= 64 ? 63 : bitSize - 1)) - 1;
  uint64_t m = 0;
  switch (Magnitude(digits, base, max + (neg ? 1 : 0), m)) {
    // The error quotes the whole input, sign included.
    case 1: return SyntaxError("ParseInt", s);
    case 2: return RangeError("ParseInt", s);
  }
  // Negating in unsigned arithmetic turns m = 2^63 into INT64_MIN without overflowing a signed
  // value.
  out = neg ? static_cast<int64_t>(0 - m) : static_cast<int64_t>(m);
  return Error();
}

Error ParseBool(std::string_view s, bool& out) {
  // Only exact matches count, so "tRUE" is a syntax error.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return out = true, Error();
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return out = false, Error();
  }
  return SyntaxError("ParseBool", s);
}

}  // namespace deep::runtime
