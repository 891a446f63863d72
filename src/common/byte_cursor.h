// A bounds-checked reader over received bytes, for every packet parser. Reads are at an offset from
// the cursor's position and check the length first; a read outside the bytes returns 0 and marks the
// cursor failed, so a parser reads its fields and checks once, and never trusts an offset it read.
#pragma once
#include <cstdint>
#include <cstring>

struct byte_cursor {
  const uint8_t *data;
  uint32_t size;
  uint32_t pos;
  bool failed;
};

inline byte_cursor make_cursor(const uint8_t *data, uint32_t size) { return byte_cursor{data, size, 0, false}; }

// Bytes from the position to the end.
inline uint32_t cursor_left(const byte_cursor &c) { return c.size - c.pos; }

// True when n bytes are there at offset `at` from the position.
inline bool cursor_has(const byte_cursor &c, uint32_t at, uint32_t n) {
  uint32_t left = cursor_left(c);
  return at <= left && n <= left - at;
}

inline const uint8_t *cursor_take(byte_cursor *c, uint32_t at, uint32_t n) {
  if (!cursor_has(*c, at, n)) {
    c->failed = true;
    return nullptr;
  }
  return c->data + c->pos + at;
}

inline uint8_t cursor_u8(byte_cursor *c, uint32_t at) {
  const uint8_t *p = cursor_take(c, at, 1);
  return p != nullptr ? p[0] : 0;
}

// Network byte order.
inline uint16_t cursor_u16(byte_cursor *c, uint32_t at) {
  const uint8_t *p = cursor_take(c, at, 2);
  return p != nullptr ? static_cast<uint16_t>((p[0] << 8) | p[1]) : 0;
}

inline uint32_t cursor_u32(byte_cursor *c, uint32_t at) {
  const uint8_t *p = cursor_take(c, at, 4);
  if (p == nullptr) return 0;
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// n bytes as they are (zeros when they are not there).
inline void cursor_copy(byte_cursor *c, uint32_t at, void *out, uint32_t n) {
  const uint8_t *p = cursor_take(c, at, n);
  if (p != nullptr) {
    memcpy(out, p, n);
  } else {
    memset(out, 0, n);
  }
}

// Moves the position by n; false (and the cursor failed) when fewer bytes are left.
inline bool cursor_skip(byte_cursor *c, uint32_t n) {
  if (!cursor_has(*c, 0, n)) {
    c->failed = true;
    return false;
  }
  c->pos += n;
  return true;
}
