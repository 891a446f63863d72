// Numbers and truth values from text, with the conversions' own error texts
// ("strconv.ParseInt: parsing \"x\": invalid syntax").
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/error.h"

namespace deep::runtime {

// base 10, or 0: "0x"/"0X" hexadecimal, a leading "0" octal, else decimal. bitSize 8 to 64
// bounds the result. Signed values take an optional "+" or "-".
Error ParseInt(std::string_view s, int base, int bitSize, int64_t& out);
Error ParseUint(std::string_view s, int base, int bitSize, uint64_t& out);
// "1", "t", "T", "TRUE", "true", "True" and their false forms.
Error ParseBool(std::string_view s, bool& out);

}  // namespace deep::runtime
