// The 64-bit string hash of the device key: CityHash64 as in CityHash release 1.0,
// the form that LLVM's C++ library uses for std::hash<std::string> on 64-bit targets.
// The engine computes it itself so that the key does not depend on the host's
// standard library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace prism {

uint64_t cityHash64(const void* data, size_t length);

inline uint64_t stringHash64(const std::string& text) { return cityHash64(text.data(), text.size()); }

}  // namespace prism
