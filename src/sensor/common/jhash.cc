/*
 * Computes eight jhash2 hashes in one call from a column-major array, in which words[i][lane] is
 * word i of that lane's key. jhash2_x8 takes the AVX2 form when the CPU reports AVX2 and the
 * length is at most 64. Otherwise the portable form gathers each lane's column and calls the
 * scalar jhash2. The AVX2 form repeats jhash2's steps lane-wise in 256-bit registers, so both
 * forms give jhash2's result for each column.
 */
#include "sensor/common/jhash.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

void jhash2_x8_portable(const uint32_t (*words)[8], uint32_t length, uint32_t initval, uint32_t out[8]) {
  uint32_t column[64];
  // This clamp keeps the gather within the 64-word column buffer.
  if (length > 64) length = 64;
  for (int lane = 0; lane < 8; lane++) {
    for (uint32_t i = 0; i < length; i++) column[i] = words[i][lane];
    out[lane] = jhash2(column, length, initval);
  }
}

#if defined(__x86_64__)
namespace {

template <int N>
__attribute__((target("avx2"))) inline __m256i rol_x8(__m256i x) {
  return _mm256_or_si256(_mm256_slli_epi32(x, N), _mm256_srli_epi32(x, 32 - N));
}

// One step of jhash_mix: x -= z, x ^= rol(z, R), z += y.
template <int R>
__attribute__((target("avx2"))) inline void mix_step_x8(__m256i &x, __m256i &z, const __m256i &y) {
  x = _mm256_xor_si256(_mm256_sub_epi32(x, z), rol_x8<R>(z));
  z = _mm256_add_epi32(z, y);
}

// One step of jhash_final: x ^= y, x -= rol(y, R).
template <int R>
__attribute__((target("avx2"))) inline void final_step_x8(__m256i &x, const __m256i &y) {
  x = _mm256_sub_epi32(_mm256_xor_si256(x, y), rol_x8<R>(y));
}

// jhash_mix and jhash_final, lane-wise.
__attribute__((target("avx2"))) inline void mix_x8(__m256i &a, __m256i &b, __m256i &c) {
  // The step order and rotation amounts follow jhash_mix line by line, for example a -= c, a ^=
  // rol(c, 4), c += b.
  mix_step_x8<4>(a, c, b);
  mix_step_x8<6>(b, a, c);
  mix_step_x8<8>(c, b, a);
  mix_step_x8<16>(a, c, b);
  mix_step_x8<19>(b, a, c);
  mix_step_x8<4>(c, b, a);
}

__attribute__((target("avx2"))) inline void final_x8(__m256i &a, __m256i &b, __m256i &c) {
  final_step_x8<14>(c, b);
  final_step_x8<11>(a, c);
  final_step_x8<25>(b, a);
  final_step_x8<16>(c, b);
  final_step_x8<4>(a, c);
  final_step_x8<14>(b, a);
  final_step_x8<24>(c, b);
}

__attribute__((target("avx2"))) inline __m256i load_x8(const uint32_t *row) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row));
}

__attribute__((target("avx2"))) void jhash2_x8_avx2(const uint32_t (*words)[8], uint32_t length, uint32_t initval,
                                                     uint32_t out[8]) {
  // All lanes share one length, so they also share one start value. For an 18-word key, the start
  // value is JHASH_INITVAL + 72 + initval, modulo 2^32.
  __m256i a = _mm256_set1_epi32(static_cast<int>(JHASH_INITVAL + (length << 2) + initval));
  __m256i b = a;
  __m256i c = a;
  // For 18 words, this loop mixes five blocks (18, 15, 12, 9, 6 words left) and leaves 3 words for
  // the tail.
  while (length > 3) {
    a = _mm256_add_epi32(a, load_x8(words[0]));
    b = _mm256_add_epi32(b, load_x8(words[1]));
    c = _mm256_add_epi32(c, load_x8(words[2]));
    mix_x8(a, b, c);
    length -= 3;
    words += 3;
  }
  // A zero length skips the final step and returns the start value, as the scalar case 0 does.
  if (length != 0) {
    if (length == 3) c = _mm256_add_epi32(c, load_x8(words[2]));
    if (length >= 2) b = _mm256_add_epi32(b, load_x8(words[1]));
    a = _mm256_add_epi32(a, load_x8(words[0]));
    final_x8(a, b, c);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), c);
}

}  // namespace
#endif

void jhash2_x8(const uint32_t (*words)[8], uint32_t length, uint32_t initval, uint32_t out[8]) {
#if defined(__x86_64__)
  // Being static, the CPU check runs only on the first call.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && length <= 64) {
    jhash2_x8_avx2(words, length, initval, out);
    return;
  }
#endif
  jhash2_x8_portable(words, length, initval, out);
}
