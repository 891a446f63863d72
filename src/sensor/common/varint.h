// Protobuf base-128 varints, for records packed by hand around generated messages.
#pragma once
#include <cstddef>
#include <cstdint>

// Writes value as a varint (1 to 10 bytes); the count written.
inline size_t uint64_pack(uint64_t value, uint8_t *out) {
  size_t n = 0;
  while (value >= 0x80) {
    out[n++] = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  out[n++] = static_cast<uint8_t>(value);
  return n;
}

// Writes value as a varint (1 to 5 bytes); the count written.
inline size_t uint32_pack(uint32_t value, uint8_t *out) { return uint64_pack(value, out); }
