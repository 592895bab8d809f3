/*
 * Computes SHA-3 digests of 224 to 512 bits by collecting input into blocks, XORing each full
 * block into a 25-lane state and permuting that state. A hasher needs reset() first, then any
 * number of update() calls, then one digest(). Producing the digest pads and permutes the state,
 * so another message needs a new reset().
 */
#include "util/sha3.h"

#include "util/error.h"

#include <cstring>

namespace prism {
namespace {

// This unit as the locations of its errors name it.
constexpr const char* kUnit = "src/util/sha3";

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

// Rotation offsets and lane order of the combined rho and pi steps.
constexpr int kRotations[24] = {1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 2, 14, 27, 41, 56, 8, 25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kPiLanes[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4, 15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};

// The shift must be 1 to 63, since 0 would shift right by 64, which is undefined.
inline uint64_t rotl(uint64_t value, int shift) { return (value << shift) | (value >> (64 - shift)); }

// Lane (x, y) sits at index x + 5 * y. Each round mixes column parities into all lanes, rotates
// and moves lanes, combines rows, then adds a round constant.
void keccakF1600(uint64_t* lanes) {
  for (int round = 0; round < 24; ++round) {
    uint64_t column[5];
    for (int x = 0; x < 5; ++x) {
      column[x] = lanes[x] ^ lanes[x + 5] ^ lanes[x + 10] ^ lanes[x + 15] ^ lanes[x + 20];
    }
    for (int x = 0; x < 5; ++x) {
      const uint64_t d = column[(x + 4) % 5] ^ rotl(column[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) lanes[y + x] ^= d;
    }
    // Moves 24 lanes along one cycle in place: lane 1 goes to lane 10 rotated by 1, old lane 10 to
    // lane 7 rotated by 3, and so on back to lane 1. Lane 0 stays.
    uint64_t carry = lanes[1];
    for (int i = 0; i < 24; ++i) {
      const int lane = kPiLanes[i];
      const uint64_t next = lanes[lane];
      lanes[lane] = rotl(carry, kRotations[i]);
      carry = next;
    }
    for (int y = 0; y < 25; y += 5) {
      uint64_t row[5];
      for (int x = 0; x < 5; ++x) row[x] = lanes[y + x];
      for (int x = 0; x < 5; ++x) lanes[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
    }
    lanes[0] ^= kRoundConstants[round];
  }
}

}  // namespace

void Sha3Hasher::reset(int bits) {
  // Only the standard widths exist; anything else would overrun the state.
  PRISM_CHECK(bits == 224 || bits == 256 || bits == 384 || bits == 512);
  digestBytes_ = static_cast<size_t>(bits / 8);
  // For 256 bits this gives 32 digest bytes and a rate of 136.
  rate_ = 200 - 2 * digestBytes_;
  used_ = 0;
  std::memset(state_, 0, sizeof(state_));
  std::memset(block_, 0, sizeof(block_));
}

void Sha3Hasher::absorbBlock() {
  // Lanes are little-endian whatever the host's byte order.
  for (size_t lane = 0; lane < rate_ / 8; ++lane) {
    uint64_t value = 0;
    for (int byte = 7; byte >= 0; --byte) value = (value << 8) | block_[lane * 8 + byte];
    state_[lane] ^= value;
  }
  keccakF1600(state_);
  used_ = 0;
}

void Sha3Hasher::update(const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (length > 0) {
    const size_t take = (rate_ - used_) < length ? (rate_ - used_) : length;
    std::memcpy(block_ + used_, bytes, take);
    used_ += take;
    bytes += take;
    length -= take;
    if (used_ == rate_) absorbBlock();
  }
}

void Sha3Hasher::digest(uint8_t* out) {
  // update() leaves used_ below rate_, so a padding byte fits. Clearing the rest removes bytes of
  // an earlier block.
  std::memset(block_ + used_, 0, rate_ - used_);
  block_[used_] ^= 0x06;
  // With one byte free both marks share it, giving 0x86.
  block_[rate_ - 1] ^= 0x80;
  absorbBlock();
  for (size_t i = 0; i < digestBytes_; ++i) out[i] = static_cast<uint8_t>(state_[i / 8] >> (8 * (i % 8)));
}

std::string Sha3Hasher::hexDigest() {
  static const char kHex[] = "0123456789abcdef";
  uint8_t bytes[64];
  digest(bytes);
  std::string text(digestBytes_ * 2, '0');
  for (size_t i = 0; i < digestBytes_; ++i) {
    text[2 * i] = kHex[bytes[i] >> 4];
    text[2 * i + 1] = kHex[bytes[i] & 0x0f];
  }
  return text;
}

std::string sha3Hex(const void* data, size_t length) {
  Sha3Hasher hasher;
  hasher.reset(256);
  hasher.update(data, length);
  return hasher.hexDigest();
}

}  // namespace prism
