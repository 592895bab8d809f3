// Cache files for the tests: read, written and taken apart byte by byte.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "util/sha3.h"

using Bytes = std::vector<unsigned char>;

// mkdtemp replaces the six X characters in place, so it needs a writable string. The result is
// empty if no directory could be made.
inline std::string makeTempDir(const char* tag) {
  std::string pattern = std::string("/tmp/kezo_") + tag + "_XXXXXX";
  char* made = mkdtemp(pattern.data());
  return made != nullptr ? std::string(made) : std::string();
}

inline std::string makeSubDir(const std::string& parent, const std::string& name) {
  const std::string path = parent + "/" + name;
  mkdir(path.c_str(), 0755);
  return path;
}

inline bool fileExists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

// A file that cannot be opened reads as empty, so use fileExists to tell the two apart.
inline Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Little-endian: byte i takes bits 8i to 8i + 7, so 0x0102 is stored as 02 01 and six zeros. The
// vector must already reach to at + 8.
inline void putU64(Bytes& bytes, size_t at, uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

// Starts at the highest byte, at + 7, and shifts the others in below it.
inline uint64_t getU64(const Bytes& bytes, size_t at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[at + i];
  return value;
}

inline void appendU64(Bytes& bytes, uint64_t value) {
  bytes.resize(bytes.size() + 8);
  putU64(bytes, bytes.size() - 8, value);
}

// A file built field by field: header with the given keys and count, then the
// entries as given (name, binary).
inline Bytes buildCacheFile(const std::string& sourceKey, uint64_t deviceKey, uint64_t count,
                            const std::vector<std::pair<std::string, Bytes>>& entries) {
  // Room for the digest, which sign fills in later.
  Bytes file(64, '0');
  file.insert(file.end(), sourceKey.begin(), sourceKey.end());
  appendU64(file, deviceKey);
  // Written as given and not compared with the entries, so a test can claim a wrong number.
  appendU64(file, count);
  for (const auto& entry : entries) {
    appendU64(file, entry.second.size());
    // A longer name is cut at 64 characters, and the resize below fills a shorter one with zeros.
    const size_t nameLength = entry.first.size() < 64 ? entry.first.size() : 64;
    file.insert(file.end(), entry.first.begin(), entry.first.begin() + static_cast<std::ptrdiff_t>(nameLength));
    file.resize(file.size() + 64 - nameLength, 0);
    file.insert(file.end(), entry.second.begin(), entry.second.end());
  }
  return file;
}

// Writes the digest of bytes 64 on into bytes 0 to 63.
inline Bytes sign(Bytes file) {
  // Has to follow the last change to the file, and the file needs at least 64 bytes.
  const std::string digest = prism::sha3Hex(file.data() + 64, file.size() - 64);
  std::copy(digest.begin(), digest.end(), file.begin());
  return file;
}
