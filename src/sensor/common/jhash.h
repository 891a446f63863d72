// Bob Jenkins' lookup3 hash over 32-bit words, in the form of the Linux kernel's jhash2.
#pragma once
#include <cstdint>

constexpr uint32_t JHASH_INITVAL = 0xdeadbeef;

inline uint32_t jhash_rol32(uint32_t word, unsigned shift) { return (word << shift) | (word >> ((32 - shift) & 31)); }

inline void jhash_mix(uint32_t &a, uint32_t &b, uint32_t &c) {
  a -= c; a ^= jhash_rol32(c, 4);  c += b;
  b -= a; b ^= jhash_rol32(a, 6);  a += c;
  c -= b; c ^= jhash_rol32(b, 8);  b += a;
  a -= c; a ^= jhash_rol32(c, 16); c += b;
  b -= a; b ^= jhash_rol32(a, 19); a += c;
  c -= b; c ^= jhash_rol32(b, 4);  b += a;
}

inline void jhash_final(uint32_t &a, uint32_t &b, uint32_t &c) {
  c ^= b; c -= jhash_rol32(b, 14);
  a ^= c; a -= jhash_rol32(c, 11);
  b ^= a; b -= jhash_rol32(a, 25);
  c ^= b; c -= jhash_rol32(b, 16);
  a ^= c; a -= jhash_rol32(c, 4);
  b ^= a; b -= jhash_rol32(a, 14);
  c ^= b; c -= jhash_rol32(b, 24);
}

// Hash of `length` 32-bit words.
inline uint32_t jhash2(const uint32_t *k, uint32_t length, uint32_t initval) {
  uint32_t a, b, c;
  a = b = c = JHASH_INITVAL + (length << 2) + initval;
  while (length > 3) {
    a += k[0];
    b += k[1];
    c += k[2];
    jhash_mix(a, b, c);
    length -= 3;
    k += 3;
  }
  switch (length) {
    case 3: c += k[2]; [[fallthrough]];
    case 2: b += k[1]; [[fallthrough]];
    case 1:
      a += k[0];
      jhash_final(a, b, c);
      break;
    case 0: break;
  }
  return c;
}

// Eight hashes at once, each equal to jhash2 of one column: words[i][lane] is word i of lane's key
// (length at most 64). With AVX2 where the CPU has it, else lane by lane.
void jhash2_x8(const uint32_t (*words)[8], uint32_t length, uint32_t initval, uint32_t out[8]);
// The lane-by-lane form, whatever the CPU.
void jhash2_x8_portable(const uint32_t (*words)[8], uint32_t length, uint32_t initval, uint32_t out[8]);
