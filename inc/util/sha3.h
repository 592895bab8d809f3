// SHA3 (FIPS 202): Keccak-f[1600] in the sponge with rate 200 - 2 x digest bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace prism {

class Sha3Hasher {
 public:
  Sha3Hasher() { reset(256); }
  // Starts a new message; `bits` is the digest size (224, 256, 384 or 512).
  void reset(int bits);
  void update(const void* data, size_t length);
  // Finishes the message and writes the digest bytes (bits / 8 of them).
  void digest(uint8_t* out);
  // Finishes the message: the digest as lowercase hexadecimal, high nibble first.
  std::string hexDigest();

 private:
  void absorbBlock();

  uint64_t state_[25] = {};
  uint8_t block_[200] = {};
  size_t rate_ = 136;
  size_t used_ = 0;
  size_t digestBytes_ = 32;
};

// SHA3-256 of the bytes as 64 lowercase hexadecimal characters.
std::string sha3Hex(const void* data, size_t length);

}  // namespace prism
