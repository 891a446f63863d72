/*
 * Finds the host byte order once and reads 64-bit words in it byte by byte, so the pointer needs
 * no alignment.
 */
#include "unix/lowlevel/arch/arch.h"

namespace deep::arch {

bool bigEndian = false;

void Init() {
  const uint32_t one = 1;
  bigEndian = *reinterpret_cast<const unsigned char*>(&one) == 0;
}

uint64_t Uint64(const std::byte* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    const int at = bigEndian ? i : 7 - i;
    v = (v << 8) | static_cast<uint8_t>(p[at]);
  }
  return v;
}

}  // namespace deep::arch
