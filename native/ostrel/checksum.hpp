// CRC-32C (Castagnoli) checksums, as the disk cache records them for every
// value it stores. Plain C++: no Python in it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel {

// The CRC-32C register after `n` more bytes (no inversion at either end):
// with the processor's instruction where it has one (x86-64 with SSE 4.2:
// about 20 GB/s on data in the cache), else by table (about 1.5 GB/s).
uint32_t crc32c_extend(uint32_t state, const unsigned char* p, size_t n);

// CRC-32C (Castagnoli) of `n` bytes.
uint32_t crc32c(const unsigned char* p, size_t n);

}  // namespace ostrel
