// SHA3-256 against OpenSSL, the device-key string hash against the C++ library's
// own vectors, and the embedded program's source key.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "util/opencl_program.h"
#include "util/sha3.h"
#include "util/string_hash.h"

namespace {

// Checks two hash functions and one stored key against independent answers. SHA3-256 is compared
// with fixed digests and, for generated data, with what OpenSSL computes at run time through the
// helper here, which returns lowercase hex to match sha3Hex. The 64-bit string hash is compared
// with fixed tables, one of which stores only lengths and rebuilds its inputs. The last test ties
// the embedded kernel source to its key by hashing the source again.
std::string opensslSha3(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A failed call is recorded but does not stop the helper, so length starts at 0 to keep the loop
  // below bounded.
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha3_256(), nullptr), 1);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0xa7 gives index 10, 'a', then index 7, '7'.
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 15]);
  }
  return text;
}

// Repeatable pseudo-random data: the same length and seed give the same bytes, with unsigned
// arithmetic wrapping at 32 bits. Seed 0 starts at state 1, steps to 0x41c67ea6 and yields 0x41
// first.
std::string bytes(size_t length, unsigned seed) {
  std::string data(length, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : data) {
    state = state * 1103515245u + 12345u;
    // The top byte is used because the low bits of such a generator repeat after short periods.
    byte = static_cast<char>(state >> 24);
  }
  return data;
}

TEST(Sha3, PublishedDigests) {
  EXPECT_EQ(prism::sha3Hex("", 0), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  EXPECT_EQ(prism::sha3Hex("abc", 3), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
}

// The padding bytes share one byte at 135 bytes and start a new block at 136.
TEST(Sha3, MatchesOpensslAroundTheRate) {
  // SHA3-256 absorbs 136 bytes per block, so 271, 272 and 273 repeat the edge cases one block
  // later, and 37011 is 272 full blocks plus 19 bytes.
  for (size_t length : {0, 1, 3, 64, 134, 135, 136, 137, 143, 144, 271, 272, 273, 1000, 37011}) {
    const std::string data = bytes(length, static_cast<unsigned>(length));
    EXPECT_EQ(prism::sha3Hex(data.data(), data.size()), opensslSha3(data)) << "length " << length;
  }
}

TEST(Sha3, SplitUpdatesGiveTheSameDigest) {
  const std::string data = bytes(700, 7);
  const std::string expected = opensslSha3(data);
  // With 700 bytes, chunk 136 ends updates exactly on block edges, 137 drifts across them, and 300
  // spans several blocks per call before a last piece of 100.
  for (size_t chunk : {1, 7, 135, 136, 137, 300}) {
    prism::Sha3Hasher hasher;
    hasher.reset(256);
    for (size_t offset = 0; offset < data.size(); offset += chunk) {
      hasher.update(data.data() + offset, std::min(chunk, data.size() - offset));
    }
    EXPECT_EQ(hasher.hexDigest(), expected) << "chunk " << chunk;
  }
  // Empty updates change nothing; reset starts over after a digest.
  prism::Sha3Hasher hasher;
  hasher.reset(256);
  hasher.update(data.data(), 0);
  hasher.update(data.data(), 136);
  // This empty update falls exactly on a block edge, where absorbing a block twice would change
  // the digest.
  hasher.update(data.data() + 136, 0);
  hasher.update(data.data() + 136, data.size() - 136);
  EXPECT_EQ(hasher.hexDigest(), expected);
  hasher.reset(256);
  hasher.update("abc", 3);
  EXPECT_EQ(hasher.hexDigest(), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
}

// Vectors printed by tests/opencl/tools/make_hash_vectors.cpp, built and run once with
//   clang++ -std=c++17 -stdlib=libc++ -O1 make_hash_vectors.cpp -o make_hash_vectors && ./make_hash_vectors
// (clang 14, libc++ 14 of Debian 12): std::hash<std::string> of LLVM's C++ library,
// which the device's key is made with.
struct PatternVector {
  // The input itself is not stored; pattern() rebuilds it from the length, so changing pattern()
  // invalidates these hashes.
  size_t length;
  uint64_t hash;
};
struct TextVector {
  const char* text;
  uint64_t hash;
};
// libc++ hashes strings differently up to 16, 32 and 64 bytes and in 64-byte blocks beyond, hence
// the neighbours 16 and 17, 32 and 33, 64 and 65, 128 and 129.
const PatternVector kPatternVectors[] = {
    {0, 0x9ae16a3b2f90404fULL},
    {1, 0x865fd2e9a49772c4ULL},
    {2, 0xc207912c325dbaf3ULL},
    {3, 0xa199cf1615e2231fULL},
    {4, 0xd0d25e349f53431bULL},
    {5, 0x83f506d052b69624ULL},
    {7, 0x5289efce612c5ef3ULL},
    {8, 0xaf7c62624d84d4d7ULL},
    {9, 0x399ed32eab1d7813ULL},
    {12, 0x9ae80ec9e7b48430ULL},
    {15, 0xfe9488bdf296c403ULL},
    {16, 0x4db0452b3596257fULL},
    {17, 0x911e5fab4430d162ULL},
    {24, 0xbd8cb444f84db164ULL},
    {31, 0xa98bbba3a51e24c3ULL},
    {32, 0x74d35c4d7293ee58ULL},
    {33, 0x9327c9ee820a86f5ULL},
    {40, 0x3aec863300e783afULL},
    {48, 0xd9d7b55c5b99e14eULL},
    {63, 0xaccd5186f9906675ULL},
    {64, 0x2e41afa94fdf6ea6ULL},
    {65, 0x09a02031f3563f98ULL},
    {96, 0x0af8944f29d64639ULL},
    {127, 0xf0cc383eb45540aeULL},
    {128, 0x03feb41228251e86ULL},
    {129, 0x34144f4d80f88111ULL},
    {191, 0x874e418b75ef4f59ULL},
    {192, 0x6a8e1419433a4c48ULL},
    {193, 0x36f19d2326e7da7bULL},
    {256, 0xd91a28587044810eULL},
    {1000, 0x8a2552d29a1ac930ULL},
    {4097, 0xf310f9852179415dULL},
};

// The long entries join name, vendor and version without separators, as hostDeviceKey does.
const TextVector kTextVectors[] = {
    {"", 0x9ae16a3b2f90404fULL},
    {"a", 0x2420662cd003acfaULL},
    {"abc", 0x3a912f483a4ece31ULL},
    {"TalaPrism", 0x51bc5e8c4e17e1c7ULL},
    {"pthread-skylake-avx512-AMD EPYCAuthenticAMDOpenCL 3.0 PoCL HSTR: pthread-x86_64-pc-linux-gnu-skylake-avx512", 0xbca5304155d9bef0ULL},
    {"QUALCOMM Adreno(TM) 740QUALCOMMOpenCL 3.0 Adreno(TM) 740", 0x11498a818092ce06ULL},
    {"Mali-G715ARMOpenCL 3.0 v1.r38p1-01eac0.c1a71ccca2acf211eb87c5db5322f569", 0xd3813d7d6970962cULL},
};

// The length shifts the starting byte, so neighbouring lengths differ from their first byte on.
// Length 3 gives 22, 153 and 284 & 0xff = 28.
std::string pattern(size_t length) {
  std::string text;
  for (size_t i = 0; i < length; ++i) text.push_back(static_cast<char>((i * 131 + length * 7 + 1) & 0xff));
  return text;
}

TEST(StringHash, MatchesTheLibraryVectorsForEveryLengthClass) {
  for (const auto& vector : kPatternVectors) {
    EXPECT_EQ(prism::stringHash64(pattern(vector.length)), vector.hash) << "length " << vector.length;
  }
}

TEST(StringHash, MatchesTheLibraryVectorsForDeviceStrings) {
  for (const auto& vector : kTextVectors) {
    EXPECT_EQ(prism::stringHash64(vector.text), vector.hash) << vector.text;
  }
}

TEST(KernelSource, OneProgramWhoseKeyIsTheDigestOfItsSource) {
  const auto& registry = prism::opencl::kernelSourceRegistry();
  // Must stop the test on failure, since begin() of an empty registry cannot be dereferenced.
  ASSERT_EQ(registry.size(), 1u);
  const auto& entry = *registry.begin();
  EXPECT_EQ(entry.first, "TalaPrism");
  // Searching backwards from position 0 can match only there, which makes this a prefix test.
  EXPECT_EQ(entry.second.rfind("// Opening", 0), 0u);
  EXPECT_NE(entry.second.find("#pragma OPENCL EXTENSION cl_khr_fp16:enable"), std::string::npos);
  EXPECT_EQ(entry.second.find('\0'), std::string::npos);

  const std::string& key = prism::opencl::kernelSourceKey();
  // 32 digest bytes at two hex digits each.
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The build computed the key; it must agree with the engine's own digest.
  EXPECT_EQ(key, prism::sha3Hex(entry.second.data(), entry.second.size()));
}

}  // namespace
