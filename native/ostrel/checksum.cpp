/*
 * Computes CRC-32C over byte ranges. It picks, on each call, between a table loop that takes eight
 * bytes a round and the SSE 4.2 crc32 instruction, whose presence is checked once at run time.
 * crc32c_extend carries the register without inversion, so a checksum can be built from several
 * pieces; crc32c adds the inversion at both ends. On the instruction path, long runs are summed as
 * three streams whose registers are joined through tables that move a register past one or two
 * stripes of zero bytes.
 */
#include "ostrel/checksum.hpp"

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

#include <cstring>

namespace ostrel {

namespace {

// CRC-32C (Castagnoli) tables for eight bytes at a time.
const uint32_t (&crc32c_tables())[8][256] {
  // Built on first use, only once even with several threads (a function-local static), and kept
  // for the life of the process. Row t[s][i] is the register that byte i leaves when s zero bytes
  // follow it.
  static const auto* tables = [] {
    auto* t = new uint32_t[8][256];
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // One bit per step: shift right, and fold in the polynomial (reflected form) whenever a one
      // drops out.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
    return t;
  }();
  return *reinterpret_cast<const uint32_t(*)[8][256]>(tables);
}

// Each round folds the register into the first four bytes and looks up every byte in the row for
// the number of bytes after it in the round: t[7] for the byte with seven after it, t[0] for the
// last. memcpy avoids unaligned loads; the last n % 8 bytes go one at a time through t[0].
uint32_t crc32c_by_table(uint32_t crc, const unsigned char* p, size_t n) {
  const auto& t = crc32c_tables();
  while (n >= 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= crc;
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
          t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return crc;
}

#if defined(__x86_64__)
// Compiled for SSE 4.2 on its own, so it may run only once crc32c_extend has found the
// instruction.
__attribute__((target("sse4.2"))) uint32_t crc32c_by_instruction(uint32_t crc, const unsigned char* p, size_t n) {
  uint64_t c = crc;
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
    p += 8;
    n -= 8;
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  while (n-- > 0) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}

// Long runs are summed as three interleaved streams of kStripe bytes each,
// which the processor works on at once (about three times one stream's
// speed); the three sums are then joined. Moving a sum past `len` zero bytes
// is linear in the sum: tables give it for the stripe and for two stripes.
constexpr size_t kStripe = 4096;

const uint32_t (&crc32c_shift_tables())[2][4][256] {
  static const auto* tables = [] {
    auto* t = new uint32_t[2][4][256];
    static const unsigned char zeros[2 * kStripe] = {};
    for (int k = 0; k < 2; ++k) {
      uint32_t bit_image[32];
      // Moving the register is linear, so each bit's image (a register with only bit b set, run
      // over (k+1)·kStripe zero bytes) gives the image of any value by XOR. For example,
      // t[k][1][0x03] = bit_image[8] ^ bit_image[9].
      for (int b = 0; b < 32; ++b) bit_image[b] = crc32c_by_instruction(1u << b, zeros, kStripe * (k + 1));
      for (int byte = 0; byte < 4; ++byte) {
        for (uint32_t v = 0; v < 256; ++v) {
          uint32_t image = 0;
          for (int b = 0; b < 8; ++b) {
            if (v & (1u << b)) image ^= bit_image[8 * byte + b];
          }
          t[k][byte][v] = image;
        }
      }
    }
    return t;
  }();
  return *reinterpret_cast<const uint32_t(*)[2][4][256]>(tables);
}

__attribute__((target("sse4.2"))) uint32_t crc32c_three_way(uint32_t crc, const unsigned char* p, size_t n) {
  if (n >= 3 * kStripe) {
    const auto& shift = crc32c_shift_tables();
    auto moved = [&](int k, uint32_t v) {
      return shift[k][0][v & 0xFF] ^ shift[k][1][(v >> 8) & 0xFF] ^ shift[k][2][(v >> 16) & 0xFF] ^
             shift[k][3][v >> 24];
    };
    while (n >= 3 * kStripe) {
      // Only the first stream starts from the running register; the other two start at zero. For
      // 20000 bytes, one round sums 12288 and crc32c_by_instruction takes the other 7712.
      uint64_t a = crc, b = 0, c = 0;
      for (size_t i = 0; i < kStripe; i += 8) {
        uint64_t x, y, z;
        std::memcpy(&x, p + i, 8);
        std::memcpy(&y, p + kStripe + i, 8);
        std::memcpy(&z, p + 2 * kStripe + i, 8);
        a = _mm_crc32_u64(a, x);
        b = _mm_crc32_u64(b, y);
        c = _mm_crc32_u64(c, z);
      }
      // The first register is moved past the two stripes after it and the second past one, while
      // the third needs no move; their XOR is the register after all three stripes.
      crc = moved(1, static_cast<uint32_t>(a)) ^ moved(0, static_cast<uint32_t>(b)) ^ static_cast<uint32_t>(c);
      p += 3 * kStripe;
      n -= 3 * kStripe;
    }
  }
  return crc32c_by_instruction(crc, p, n);
}
#endif

}  // namespace

uint32_t crc32c_extend(uint32_t state, const unsigned char* p, size_t n) {
#if defined(__x86_64__)
  static const bool sse42 = __builtin_cpu_supports("sse4.2");
  if (sse42) return crc32c_three_way(state, p, n);
#endif
  return crc32c_by_table(state, p, n);
}

// An empty range gives 0, since the all-ones start is inverted back.
uint32_t crc32c(const unsigned char* p, size_t n) { return ~crc32c_extend(0xFFFFFFFFu, p, n); }

}  // namespace ostrel
