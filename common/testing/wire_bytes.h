// Byte-string helpers shared by the schema tests of every tree.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>

namespace qrv_test {

inline std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(static_cast<uint8_t>(b)));
  return out;
}

// "0A 03 61" form, so a failed comparison shows readable bytes.
inline std::string Hex(const std::string& data) {
  std::string out;
  char buf[4];
  for (unsigned char c : data) {
    std::snprintf(buf, sizeof buf, "%02X", c);
    if (!out.empty()) out.push_back(' ');
    out += buf;
  }
  return out;
}

template <typename M>
std::string Wire(const M& m) {
  std::string out;
  if (!m.SerializeToString(&out)) return "<serialize failed>";
  return Hex(out);
}

}  // namespace qrv_test
