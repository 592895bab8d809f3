/*
 * Hashes a byte range to 64 bits with CityHash64, using separate routines for up to 16, 17 to 32
 * and 33 to 64 bytes and a block loop beyond that. Loads are assembled byte by byte, so neither
 * alignment nor host byte order affects the result. Sums and products wrap modulo 2^64 by design,
 * and changing a constant, a rotation or the order of steps changes the hashes.
 */
#include "util/string_hash.h"

#include <cstring>
#include <utility>

namespace prism {
namespace {

constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t k1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;
constexpr uint64_t k3 = 0xc949d7c7509e6557ULL;

// Little-endian loads, as on the phone.
uint64_t load64(const uint8_t* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

uint32_t load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t rotate(uint64_t value, int shift) { return shift == 0 ? value : ((value >> shift) | (value << (64 - shift))); }

// Only for shifts of 1 to 63.
uint64_t rotateByAtLeast1(uint64_t value, int shift) { return (value >> shift) | (value << (64 - shift)); }

uint64_t shiftMix(uint64_t value) { return value ^ (value >> 47); }

// The arguments are not interchangeable: v enters the second step again, u does not.
uint64_t hashLen16(uint64_t u, uint64_t v) {
  constexpr uint64_t kMul = 0x9ddfea08eb382d69ULL;
  uint64_t a = (u ^ v) * kMul;
  a ^= (a >> 47);
  uint64_t b = (v ^ a) * kMul;
  b ^= (b >> 47);
  b *= kMul;
  return b;
}

uint64_t hashLen0To16(const uint8_t* s, size_t len) {
  if (len > 8) {
    // The two loads overlap below 16 bytes: a length of 9 reads bytes 0 to 7 and 1 to 8, so no
    // byte is skipped or read past the end.
    const uint64_t a = load64(s);
    const uint64_t b = load64(s + len - 8);
    return hashLen16(a, rotateByAtLeast1(b + len, static_cast<int>(len))) ^ b;
  }
  if (len >= 4) {
    // The shift stays in 32 bits: the standard library's form, which the key must match.
    const uint32_t a = load32(s);
    const uint32_t b = load32(s + len - 4);
    return hashLen16(len + static_cast<uint32_t>(a << 3), b);
  }
  if (len > 0) {
    // One byte is read three times at length 1; length 3 reads bytes 0, 1 and 2.
    const uint8_t a = s[0];
    const uint8_t b = s[len >> 1];
    const uint8_t c = s[len - 1];
    const uint32_t y = static_cast<uint32_t>(a) + (static_cast<uint32_t>(b) << 8);
    const uint32_t z = static_cast<uint32_t>(len) + (static_cast<uint32_t>(c) << 2);
    return shiftMix(y * k2 ^ z * k3) * k2;
  }
  // Empty input returns here without touching s, so a null pointer works.
  return k2;
}

// Offsets from the end cover the tail: for 20 bytes the loads start at 0, 8, 12 and 4.
uint64_t hashLen17To32(const uint8_t* s, size_t len) {
  const uint64_t a = load64(s) * k1;
  const uint64_t b = load64(s + 8);
  const uint64_t c = load64(s + len - 8) * k2;
  const uint64_t d = load64(s + len - 16) * k0;
  return hashLen16(rotate(a - b, 43) + rotate(c, 30) + d, a + rotate(b ^ k3, 20) - c + len);
}

std::pair<uint64_t, uint64_t> weakHashLen32WithSeeds(uint64_t w, uint64_t x, uint64_t y, uint64_t z, uint64_t a,
                                                     uint64_t b) {
  a += w;
  b = rotate(b + a + z, 21);
  // Keeps the sum before x and y are added; the second result needs this earlier value.
  const uint64_t c = a;
  a += x;
  a += y;
  b += rotate(a, 44);
  return {a + z, b + c};
}

std::pair<uint64_t, uint64_t> weakHashLen32WithSeeds(const uint8_t* s, uint64_t a, uint64_t b) {
  return weakHashLen32WithSeeds(load64(s), load64(s + 8), load64(s + 16), load64(s + 24), a, b);
}

uint64_t hashLen33To64(const uint8_t* s, size_t len) {
  uint64_t z = load64(s + 24);
  uint64_t a = load64(s) + (len + load64(s + len - 16)) * k0;
  uint64_t b = rotate(a + z, 52);
  uint64_t c = rotate(a, 37);
  a += load64(s + 8);
  c += rotate(a, 7);
  a += load64(s + 16);
  const uint64_t vf = a + z;
  const uint64_t vs = b + rotate(a, 31) + c;
  // The second half works on the last 32 bytes, which overlap the first 32 when the length is
  // below 64.
  a = load64(s + 16) + load64(s + len - 32);
  z += load64(s + len - 8);  // accumulates, as the standard library's form does
  b = rotate(a + z, 52);
  c = rotate(a, 37);
  a += load64(s + len - 24);
  c += rotate(a, 7);
  a += load64(s + len - 16);
  const uint64_t wf = a + z;
  const uint64_t ws = b + rotate(a, 31) + c;
  const uint64_t r = shiftMix((vf + ws) * k2 + (wf + vs) * k0);
  return shiftMix(r * k0 + vs) * k2;
}

}  // namespace

uint64_t cityHash64(const void* data, size_t length) {
  const auto* s = static_cast<const uint8_t*>(data);
  size_t len = length;
  if (len <= 32) return len <= 16 ? hashLen0To16(s, len) : hashLen17To32(s, len);
  if (len <= 64) return hashLen33To64(s, len);

  // Seeds the state from the last 64 bytes, which is how a partial final block gets hashed. It
  // must use the full length, before len is rounded below.
  uint64_t x = load64(s + len - 40);
  uint64_t y = load64(s + len - 16) + load64(s + len - 56);
  uint64_t z = hashLen16(load64(s + len - 48) + len, load64(s + len - 24));
  std::pair<uint64_t, uint64_t> v = weakHashLen32WithSeeds(s + len - 64, len, z);
  std::pair<uint64_t, uint64_t> w = weakHashLen32WithSeeds(s + len - 32, y + k1, x);
  x = x * k1 + load64(s);

  // Rounds down to whole blocks, leaving out a final full one because the seeds cover it: 65 and
  // 128 both give 64, 129 gives 128. The result is at least 64, so the loop ends exactly at zero.
  len = (len - 1) & ~static_cast<size_t>(63);
  do {
    x = rotate(x + y + v.first + load64(s + 8), 37) * k1;
    y = rotate(y + v.second + load64(s + 48), 42) * k1;
    x ^= w.second;
    y += v.first + load64(s + 40);
    z = rotate(z + w.first, 33) * k1;
    // v and w take the x, y and z just updated, so these lines cannot move up.
    v = weakHashLen32WithSeeds(s, v.second * k1, x + w.first);
    w = weakHashLen32WithSeeds(s + 32, z + w.second, y + load64(s + 16));
    std::swap(z, x);
    s += 64;
    len -= 64;
  } while (len != 0);
  return hashLen16(hashLen16(v.first, w.first) + shiftMix(y) * k1 + z, hashLen16(v.second, w.second) + x);
}

}  // namespace prism
