// The engine's OpenCL program: the embedded kernel source, its source key, and the
// process-wide registry of device binaries that every context builds its programs
// from. The binaries are cached in "talaPrismKernel.bin" of a cache directory.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace prism {
namespace opencl {

constexpr const char* kPrismProgramName = "TalaPrism";
constexpr const char* kProgramCacheFileName = "talaPrismKernel.bin";
constexpr size_t kCacheHeaderSize = 144;
constexpr size_t kCacheNameSize = 64;
constexpr size_t kCacheEntryHeaderSize = 8 + kCacheNameSize;

// Program name -> OpenCL C source; one entry, "TalaPrism".
const std::map<std::string, std::string>& kernelSourceRegistry();
// 64 lowercase hexadecimal characters fixed at build time for the embedded source
// (its SHA3-256).
const std::string& kernelSourceKey();

struct ProgramBinaryRegistry {
  std::atomic<bool> ready{false};
  std::mutex mutex;
  std::map<std::string, std::vector<unsigned char>> binaries;

  // False when the name is already present.
  bool insert(const std::string& name, std::vector<unsigned char> binary);
  // Not ready, no entries.
  void clear();
};

ProgramBinaryRegistry& getProgramBinaryRegistry();

// The cache file of a directory.
std::string programCachePath(const std::string& cacheDir);
// The whole cache file for these binaries, digest included.
std::vector<unsigned char> serializeProgramCache(const std::map<std::string, std::vector<unsigned char>>& binaries,
                                                 const std::string& sourceKey, uint64_t deviceKey);

}  // namespace opencl
}  // namespace prism
