#include "ostrel/checksum.hpp"

#include <cstring>

namespace ostrel {

namespace {

// CRC-32C (Castagnoli) tables for eight bytes at a time.
const uint32_t (&crc32c_tables())[8][256] {
  static const auto* tables = [] {
    auto* t = new uint32_t[8][256];
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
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

// The CRC-32C register after eight more bytes, and after one, by table.
struct TableSteps {
  const uint32_t (&t)[8][256] = crc32c_tables();

  uint32_t eight(uint32_t crc, const unsigned char* p) const {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= crc;
    return t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
           t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
  }
  uint32_t one(uint32_t crc, unsigned char b) const { return (crc >> 8) ^ t[0][(crc ^ b) & 0xFF]; }
};

#if defined(__x86_64__) && !defined(OSTREL_CRC32C_BY_TABLE)
// The same steps with the processor's CRC-32C instruction (SSE 4.2), for
// processors that have it. Written as assembly, so that nothing else of the
// code that uses them is compiled for that instruction set.
struct InstructionSteps {
  uint32_t eight(uint32_t crc, const unsigned char* p) const {
    uint64_t c = crc, v;
    std::memcpy(&v, p, 8);
    __asm__("crc32q %1, %0" : "+r"(c) : "rm"(v));
    return static_cast<uint32_t>(c);
  }
  uint32_t one(uint32_t crc, unsigned char b) const {
    __asm__("crc32b %1, %0" : "+r"(crc) : "rm"(b));
    return crc;
  }
};
#endif

// Long runs are summed as three interleaved streams of kStripe bytes each,
// which the processor works on at once (about three times one stream's
// speed, with either kind of step); the three sums are then joined. Moving a
// sum past `len` zero bytes is linear in the sum: tables give it for the
// stripe and for two stripes.
constexpr size_t kStripe = 4096;

template <typename Steps>
uint32_t crc32c_run(const Steps& steps, uint32_t crc, const unsigned char* p, size_t n);

const uint32_t (&crc32c_shift_tables())[2][4][256] {
  static const auto* tables = [] {
    auto* t = new uint32_t[2][4][256];
    static const unsigned char zeros[2 * kStripe] = {};
    for (int k = 0; k < 2; ++k) {
      uint32_t bit_image[32];
      // Shorter than three stripes: summed as one stream.
      for (int b = 0; b < 32; ++b) bit_image[b] = crc32c_run(TableSteps(), 1u << b, zeros, kStripe * (k + 1));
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

// The CRC-32C register after `n` more bytes, summed with `steps`.
template <typename Steps>
uint32_t crc32c_run(const Steps& steps, uint32_t crc, const unsigned char* p, size_t n) {
  if (n >= 3 * kStripe) {
    const auto& shift = crc32c_shift_tables();
    auto moved = [&](int k, uint32_t v) {
      return shift[k][0][v & 0xFF] ^ shift[k][1][(v >> 8) & 0xFF] ^ shift[k][2][(v >> 16) & 0xFF] ^
             shift[k][3][v >> 24];
    };
    for (; n >= 3 * kStripe; p += 3 * kStripe, n -= 3 * kStripe) {
      uint32_t a = crc, b = 0, c = 0;
      for (size_t i = 0; i < kStripe; i += 8) {
        a = steps.eight(a, p + i);
        b = steps.eight(b, p + kStripe + i);
        c = steps.eight(c, p + 2 * kStripe + i);
      }
      crc = moved(1, a) ^ moved(0, b) ^ c;
    }
  }
  for (; n >= 8; p += 8, n -= 8) crc = steps.eight(crc, p);
  for (; n > 0; ++p, --n) crc = steps.one(crc, *p);
  return crc;
}

}  // namespace

uint32_t crc32c_extend(uint32_t state, const unsigned char* p, size_t n) {
#if defined(__x86_64__) && !defined(OSTREL_CRC32C_BY_TABLE)
  static const bool sse42 = __builtin_cpu_supports("sse4.2");
  if (sse42) return crc32c_run(InstructionSteps(), state, p, n);
#endif
  return crc32c_run(TableSteps(), state, p, n);
}

uint32_t crc32c(const unsigned char* p, size_t n) { return ~crc32c_extend(0xFFFFFFFFu, p, n); }

}  // namespace ostrel
