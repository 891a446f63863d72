// printf-style formatting into a std::string (the toolchain has no std::format yet), and quoting.
#pragma once

#include <string>
#include <string_view>

namespace deep::runtime {

[[gnu::format(printf, 1, 2)]] std::string Sprintf(const char* fmt, ...);

// `s` in double quotes with Go-style escapes; every byte outside printable ASCII as \xNN.
std::string Quote(std::string_view s);

}  // namespace deep::runtime

namespace deep::runtime {

// A 32-bit float as Go's "%v" prints it: the shortest text that reads back as the same value,
// in exponent form ("1.2e-05") when the exponent is below -4 or at least 6, else plain ("0.37").
std::string FormatFloat32(float v);

}  // namespace deep::runtime
