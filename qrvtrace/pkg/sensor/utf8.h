// Texts from the kernel and /proc go into proto3 string fields, which must be valid UTF-8: a
// parser refuses the whole event otherwise.
#pragma once

#include <string>
#include <string_view>

namespace qrvtrace::sensor {

// `s` with every byte that does not start or belong to a well-formed UTF-8 sequence replaced
// by U+FFFD (one per bad byte); valid text comes back unchanged.
std::string ValidUTF8(std::string_view s);

}  // namespace qrvtrace::sensor
