// Text to the numbers and texts of protocol records, as read from /proc and logs. Each number
// conversion sets `out` even on failure: 0 for text that is not a number, the nearest limit of
// the type for a number out of range; the error says which.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/error.h"

namespace deep::strtoptr {

runtime::Error PbUint32(std::string_view text, uint32_t& out);
runtime::Error PbInt32(std::string_view text, int32_t& out);
runtime::Error PbUint64(std::string_view text, uint64_t& out);
// Hexadecimal without a prefix.
runtime::Error HexPbUint64(std::string_view text, uint64_t& out);
// A text that starts with a double quote loses every leading and trailing double quote.
std::string PbStr(std::string_view text);

}  // namespace deep::strtoptr
