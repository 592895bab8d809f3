// The helpers that the units of the flow node share.
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "kezo_prismflow_internal.h"

int FlowEffectiveBits(int bitWidth) { return bitWidth == 0 ? 16 : bitWidth; }

int FlowTruncToInt(float value) {
  // NaN needs its own test because it fails both comparisons below. 2147483647.0f is stored as
  // 2^31, so >= also catches the first value that int cannot hold.
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0f) return INT_MAX;
  if (value <= -2147483648.0f) return INT_MIN;
  return static_cast<int>(value);
}

int64_t FlowCountMask(const KImage& mask, uint8_t value) {
  // With a stride below the width, a row would run into the next and its bytes would be counted
  // twice.
  if (mask.data[0] == nullptr || mask.width <= 0 || mask.height <= 0 || mask.stride[0] < mask.width) return 0;
  int64_t count = 0;
  for (int y = 0; y < mask.height; ++y) {
    const uint8_t* row = static_cast<const uint8_t*>(mask.data[0]) + static_cast<ptrdiff_t>(y) * mask.stride[0];
    for (int x = 0; x < mask.width; ++x) count += row[x] == value ? 1 : 0;
  }
  return count;
}

int FlowClassCount(const SpeClassResult& r, bool needFlags, bool needConfs) {
  // Callers index the arrays up to the count, so a needed array that is null makes the count 0.
  if ((needFlags && r.flags == nullptr) || (needConfs && r.confs == nullptr)) return 0;
  return r.count;
}
