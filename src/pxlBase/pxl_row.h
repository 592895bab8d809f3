// Row helpers shared by the library's plane kernels: row addresses, saturation,
// the accumulator of a few summed elements and the two-row cache of the
// row-pair passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

// Row `row` of a plane whose rows lie `strideBytes` apart, as a pointer to T.
// Strides are in bytes, so planes of any stride are addressed exactly.
template <typename T = uint8_t>
inline T* pxlRow(void* base, ptrdiff_t row, int32_t strideBytes) {
  return reinterpret_cast<T*>(static_cast<uint8_t*>(base) + row * strideBytes);
}
template <typename T = uint8_t>
inline const T* pxlRow(const void* base, ptrdiff_t row, int32_t strideBytes) {
  return reinterpret_cast<const T*>(static_cast<const uint8_t*>(base) + row * strideBytes);
}

// v clamped to T's range; an A no wider than T is converted unchecked.
template <typename T, typename A>
inline T pxlSaturate(A v) {
  if constexpr (sizeof(T) < sizeof(A)) {
    constexpr A lo = static_cast<A>(std::numeric_limits<T>::min());
    constexpr A hi = static_cast<A>(std::numeric_limits<T>::max());
    if (v < lo) return std::numeric_limits<T>::min();
    if (v > hi) return std::numeric_limits<T>::max();
  }
  return static_cast<T>(v);
}

// Accumulator wide enough for the sum of four or eight elements of T.
template <typename T>
struct pxlSumType {
  using type = int32_t;
};
template <>
struct pxlSumType<int32_t> {
  using type = int64_t;
};
template <>
struct pxlSumType<uint32_t> {
  using type = uint64_t;
};

// The two horizontally filtered source rows of a row-pair pass: makes `top` and
// `bottom` hold source rows newTop and newBottom, calling fill(buffer, row)
// only for rows not held already. Moving on by one source row reuses the old
// bottom row as the new top row. Rows held are numbered from 0; any other
// value (-1, or 65535 in 16-bit fields) marks an empty cache.
template <typename Buf, typename Row, typename Fill>
inline void pxlLoadRowPair(Buf*& top, Buf*& bottom, Row& topRow, Row& bottomRow, int32_t newTop, int32_t newBottom,
                           Fill fill) {
  if (newTop == topRow && newBottom == bottomRow) return;
  if (newTop == bottomRow) {
    std::swap(top, bottom);
    fill(bottom, newBottom);
  } else {
    fill(top, newTop);
    fill(bottom, newBottom);
  }
  topRow = static_cast<Row>(newTop);
  bottomRow = static_cast<Row>(newBottom);
}

// The same cache over two buffers of its own.
template <typename Buf>
struct pxlRowPairCache {
  Buf* top;
  Buf* bottom;
  int32_t topRow = -1;
  int32_t bottomRow = -1;

  template <typename Fill>
  void load(int32_t newTop, int32_t newBottom, Fill fill) {
    pxlLoadRowPair(top, bottom, topRow, bottomRow, newTop, newBottom, fill);
  }
};
