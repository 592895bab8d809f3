// The separable Lanczos3 plane resize (6 x 6 window) over its row kernels:
// edge columns and rows in float, inner ones in exact fixed point, and the
// window of filtered source rows.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "pxlBase/pxl_log.h"
#include "pxlBase/pxl_mem.h"
#include "pxlBase/pxl_resize_planes.h"
#include "pxlBase/pxl_resize_rows.h"
#include "pxlBase/pxl_row.h"

namespace {

constexpr int32_t kLineLanczosColumns = 1952;
constexpr int32_t kLineLanczosTaps = 1954;
constexpr int32_t kLineLanczosRows = 1956;

struct Lanczos3Tables {
  float samples[kPxlLanczos3Samples];
  const uint16_t* columns;   // left, di, dj
  const int32_t* srcOffset;  // left - 2 per column
  const int32_t* tapEntry;   // tap entry per column
  const int16_t* taps;
  const float* split;        // single-precision forms of each entry
  float sx;
  int32_t srcWidth;
  int32_t dstWidth;
  int32_t innerBegin;
  int32_t innerEnd;
  bool exactColumns;         // every inner column's entry has an exact float form
  bool halfColumns;          // 16-bit 2:1: column c reads 2c - 2 .. 2c + 3, one symmetric entry
};

// Edge columns: six clamped neighbours weighted by the float kernel at their
// distance, normalised and rounded half up. floor rather than truncation, so
// that negative values round like positive ones.
template <typename T>
void edgeCols(const T* s, float* out, int32_t c0, int32_t c1, const Lanczos3Tables& t) {
  const int32_t lastCol = t.srcWidth - 1;
  const float last = static_cast<float>(lastCol);
  for (int32_t c = c0; c < c1; ++c) {
    const float d = std::min(std::max((static_cast<float>(c) + 0.5f) * t.sx - 0.5f, 0.0f), last);
    const int32_t m = static_cast<int32_t>(d);
    float acc = 0.0f, wsum = 0.0f;
    for (int k = 0; k < 6; ++k) {
      const int32_t at = std::min(std::max(m - 2 + k, 0), lastCol);
      const float w = t.samples[30 + static_cast<int32_t>(std::fabs(d - static_cast<float>(at)) * 10.0f)];
      acc += w * static_cast<float>(s[at]);
      wsum += w;
    }
    out[c] = static_cast<float>(pxlSaturate<T>(static_cast<int32_t>(std::floor(acc / wsum + 0.5f))));
  }
}

// The inner columns of every row: [innerBegin, innerEnd).
void innerColumns(Lanczos3Tables& t) {
  const float last = static_cast<float>(t.srcWidth - 1);
  int32_t c = 0;
  for (; c < t.dstWidth; ++c) {
    const float d = std::min(std::max((static_cast<float>(c) + 0.5f) * t.sx - 0.5f, 0.0f), last);
    if (static_cast<int32_t>(d) > 1) break;
  }
  const uint16_t* left = t.columns;
  int32_t c1 = c;
  while (c1 < t.dstWidth && left[c1] < t.srcWidth - 4) ++c1;
  t.innerBegin = c;
  t.innerEnd = c1;
}

// Horizontally filtered source rows, kept as exact floats in a window of
// kSlots rows per channel and filtered eight at a time. Requests come with a
// non-decreasing first row and span at most six rows, so a batch never
// overwrites a row that is still needed. Interleaved sources are taken apart
// eight rows at a time into strips, which stay in cache.
template <typename T>
class FilteredRows {
 public:
  static constexpr int32_t kSlots = 16;

  FilteredRows(const pxlImage* src, int32_t strideBytes, int32_t channels, float* slots, float* scratch,
               float* columns, T* strips, const Lanczos3Tables& t)
      : src_(src),
        stride_(strideBytes),
        channels_(channels),
        slots_(slots),
        scratch_(scratch),
        columns_(columns),
        strips_(strips),
        t_(t) {}

  void require(int32_t lo, int32_t hi) {
    if (lo >= end_) end_ = lo;  // nothing kept is needed: start over here
    while (end_ <= hi) {
      const int32_t n = std::min<int32_t>(8, src_->height - end_);
      filterBatch(end_, n);
      end_ += n;
    }
  }

  const float* row(int32_t r, int32_t channel) const {
    return slots_ + (static_cast<ptrdiff_t>(channel) * kSlots + r % kSlots) * t_.dstWidth;
  }

 private:
  void filterBatch(int32_t first, int32_t n) {
    const T* rows[8];
    for (int i = 0; i < 8; ++i) {
      const int32_t r = std::min(first + i, src_->height - 1);
      rows[i] = pxlRow<T>(src_->data[0], r, stride_);
    }
    if (channels_ == 1) {
      filterChannel(rows, first, n, 0);
      return;
    }
    if constexpr (std::is_same_v<T, uint16_t>) {
      const int32_t w = t_.srcWidth;
      auto strip = [&](int32_t channel, int i) { return strips_ + (static_cast<ptrdiff_t>(channel) * 8 + i) * w; };
      // Rows from n on repeat the last row and only pad the batch.
      for (int i = 0; i < n; ++i) pxlDeinterleave3U16_NEON(rows[i], strip(0, i), strip(1, i), strip(2, i), w);
      for (int32_t channel = 0; channel < 3; ++channel) {
        const T* channelRows[8];
        for (int i = 0; i < 8; ++i) channelRows[i] = strip(channel, std::min(i, n - 1));
        filterChannel(channelRows, first, n, channel);
      }
    }
  }

  void filterChannel(const T* const rows[8], int32_t first, int32_t n, int32_t channel) {
    float* outs[8];
    for (int i = 0; i < 8; ++i) {
      outs[i] = i < n ? const_cast<float*>(row(first + i, channel)) : scratch_;
    }
    for (int i = 0; i < n; ++i) {
      edgeCols<T>(rows[i], outs[i], 0, t_.innerBegin, t_);
      edgeCols<T>(rows[i], outs[i], t_.innerEnd, t_.dstWidth, t_);
    }
    if constexpr (std::is_same_v<T, uint16_t>) {
      if (t_.halfColumns) {
        const int16_t* tap = t_.taps + t_.tapEntry[t_.innerBegin] * 6;
        for (int i = 0; i < n; ++i) pxlLanczos3HalfColsU16_NEON(rows[i], outs[i], t_.innerBegin, t_.innerEnd, tap);
        return;
      }
    }
    if (t_.exactColumns) {
      pxlLanczos3InnerCols8_NEON<T>(rows, outs, t_.innerBegin, t_.innerEnd, t_.srcOffset, t_.tapEntry, t_.split,
                                    columns_);
      return;
    }
    for (int i = 0; i < n; ++i) {
      for (int32_t c = t_.innerBegin; c < t_.innerEnd; ++c) {
        const int16_t* tap = t_.taps + t_.tapEntry[c] * 6;
        const T* p = rows[i] + t_.srcOffset[c];
        int32_t acc = 4096;
        for (int k = 0; k < 6; ++k) acc += tap[k] * static_cast<int32_t>(p[k]);
        outs[i][c] = static_cast<float>(pxlSaturate<T>(acc >> 13));
      }
    }
  }

  const pxlImage* src_;
  int32_t stride_;
  int32_t channels_;
  float* slots_;
  float* scratch_;
  float* columns_;
  T* strips_;
  const Lanczos3Tables& t_;
  int32_t end_ = 0;  // rows below end_ (down to end_ - kSlots) are filtered
};

// channels 1: planes of T; 3: rows of three interleaved channels (16-bit
// only), each channel resized exactly as its own plane.
template <typename T>
int32_t lanczos3Run(void* memCtx, const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd,
                    int32_t channels) {
  if (src == nullptr || dst == nullptr || src->data[0] == nullptr || dst->data[0] == nullptr) {
    return kPxlErrArgument;
  }
  const int32_t sw = src->width, sh = src->height, dw = dst->width, dh = dst->height;
  const int32_t ss = src->stride[0] / static_cast<int32_t>(sizeof(T)) * static_cast<int32_t>(sizeof(T));
  const int32_t ds = dst->stride[0] / static_cast<int32_t>(sizeof(T)) * static_cast<int32_t>(sizeof(T));
  const char* tag = "pxlResizeLanczos3Generic";
  // The column table, then each column's source offset and tap entry.
  const int32_t columnBytes = (3 * dw * static_cast<int32_t>(sizeof(uint16_t)) + 15) / 16 * 16;
  const int32_t columnBlock = columnBytes + 2 * dw * static_cast<int32_t>(sizeof(int32_t));
  auto* columns = static_cast<uint16_t*>(pxlMemAlloc(memCtx, columnBlock, 0, 0, tag, kLineLanczosColumns));
  if (columns == nullptr) {
    pxlLogPtr(kPxlUnitResizeTemplate, kLineLanczosColumns + 1, nullptr);
    return kPxlErrAlloc;
  }
  // The tap table, then its single-precision forms.
  const int32_t tapBytes = (kPxlLanczos3TapEntries * static_cast<int32_t>(sizeof(int16_t)) + 15) / 16 * 16;
  auto* taps = static_cast<int16_t*>(pxlMemAlloc(
      memCtx, tapBytes + 121 * kPxlLanczos3SplitFloats * static_cast<int32_t>(sizeof(float)), 0, 0, tag,
      kLineLanczosTaps));
  if (taps == nullptr) {
    pxlLogPtr(kPxlUnitResizeTemplate, kLineLanczosTaps + 1, nullptr);
    pxlMemFree(memCtx, columns);
    return kPxlErrAlloc;
  }
  // The filtered rows (exact floats), a scratch row, and eight rows of the
  // source columns turned into columns; for interleaved rows also eight
  // source rows and one destination row per channel.
  const int32_t slotFloats = channels * FilteredRows<T>::kSlots * dw;
  const int32_t floatCount = slotFloats + dw + 8 * (sw + 8);
  const int32_t channelElements = channels == 1 ? 0 : channels * (8 * sw + dw);
  const int32_t rowFloats =
      floatCount + (channelElements * static_cast<int32_t>(sizeof(T)) + static_cast<int32_t>(sizeof(float)) - 1) /
                       static_cast<int32_t>(sizeof(float));
  auto* block = static_cast<float*>(
      pxlMemAlloc(memCtx, rowFloats * static_cast<int32_t>(sizeof(float)), 0, 0, tag, kLineLanczosRows));
  if (block == nullptr) {
    pxlLogPtr(kPxlUnitResizeTemplate, kLineLanczosRows + 1, nullptr);
    pxlMemFree(memCtx, taps);
    pxlMemFree(memCtx, columns);
    return kPxlErrAlloc;
  }

  Lanczos3Tables t;
  pxlLanczos3KernelSamples(t.samples);
  pxlLanczos3TapTable(t.samples, taps);
  auto* split = reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(taps) + tapBytes);
  pxlLanczos3SplitTable(taps, split);
  pxlLanczos3ColumnTable(sw, dw, columns);
  auto* srcOffset = reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(columns) + columnBytes);
  int32_t* tapEntry = srcOffset + dw;
  pxlLanczos3ColumnOffsets(columns, dw, srcOffset, tapEntry);
  t.columns = columns;
  t.srcOffset = srcOffset;
  t.tapEntry = tapEntry;
  t.taps = taps;
  t.split = split;
  t.sx = static_cast<float>(sw) / static_cast<float>(dw);
  t.srcWidth = sw;
  t.dstWidth = dw;
  innerColumns(t);
  t.exactColumns = true;
  for (int32_t c = t.innerBegin; c < t.innerEnd && t.exactColumns; ++c) {
    t.exactColumns = pxlLanczos3TapIsExact<T>(taps + tapEntry[c] * 6);
  }
  t.halfColumns = std::is_same_v<T, uint16_t> && t.exactColumns && t.innerBegin < t.innerEnd;
  if (t.halfColumns) {
    const int16_t* tap = taps + tapEntry[t.innerBegin] * 6;
    t.halfColumns = tap[0] == tap[5] && tap[1] == tap[4] && tap[2] == tap[3];
  }
  for (int32_t c = t.innerBegin; c < t.innerEnd && t.halfColumns; ++c) {
    t.halfColumns = srcOffset[c] == 2 * c - 2 && tapEntry[c] == tapEntry[t.innerBegin];
  }
  const float sy = static_cast<float>(sh) / static_cast<float>(dh);
  const float lastRow = static_cast<float>(sh - 1);

  T* strips = reinterpret_cast<T*>(block + floatCount);
  T* channelOut = strips + channels * 8 * sw;  // one destination row per channel
  FilteredRows<T> rows(src, ss, channels, block, block + slotFloats, block + slotFloats + dw, strips, t);
  auto outRow = [&](T* row, int32_t channel) { return channels == 1 ? row : channelOut + channel * dw; };
  auto finishRow = [&](T* row) {
    if constexpr (std::is_same_v<T, uint16_t>) {
      if (channels == 3) pxlInterleave3U16_NEON(channelOut, channelOut + dw, channelOut + 2 * dw, row, dw);
    }
  };

  // Edge rows: six clamped rows, float weights at their distance.
  auto edgeRow = [&](int32_t y, float fyc) {
    const int32_t m = static_cast<int32_t>(fyc);
    int32_t need[6];
    float w[6];
    float wsum = 0.0f;
    for (int k = 0; k < 6; ++k) {
      need[k] = std::min(std::max(m - 2 + k, 0), sh - 1);
      w[k] = t.samples[30 + static_cast<int32_t>(std::fabs(fyc - static_cast<float>(need[k])) * 10.0f)];
      wsum += w[k];
    }
    rows.require(need[0], need[5]);
    T* row = pxlRow<T>(dst->data[0], y, ds);
    for (int32_t channel = 0; channel < channels; ++channel) {
      const float* in[6];
      for (int k = 0; k < 6; ++k) in[k] = rows.row(need[k], channel);
      T* out = outRow(row, channel);
      for (int32_t x = 0; x < dw; ++x) {
        float acc = 0.0f;
        for (int k = 0; k < 6; ++k) acc += w[k] * in[k][x];
        out[x] = pxlSaturate<T>(static_cast<int32_t>(std::floor(acc / wsum + 0.5f)));
      }
    }
    finishRow(row);
  };
  auto clampedY = [&](int32_t y) {
    return std::min(std::max((static_cast<float>(y) + 0.5f) * sy - 0.5f, 0.0f), lastRow);
  };

  int32_t y = rowStart;
  for (; y < rowEnd; ++y) {
    const float fyc = clampedY(y);
    if (static_cast<int32_t>(fyc) > 1) break;
    edgeRow(y, fyc);
  }
  for (; y < rowEnd; ++y) {
    const float fy = (static_cast<float>(y) + 0.5f) * sy - 0.5f;
    const int32_t h = static_cast<int32_t>(fy);
    if (h >= sh - 4) break;
    rows.require(h - 2, h + 3);
    const int32_t a = static_cast<int32_t>(std::fabs(fy - static_cast<float>(h)) * 10.0f);
    const int32_t b = static_cast<int32_t>(std::fabs(fy - static_cast<float>(h + 1)) * 10.0f);
    const int16_t* tap = taps + (std::min(a, 10) * 11 + std::min(b, 10)) * 6;
    T* row = pxlRow<T>(dst->data[0], y, ds);
    for (int32_t channel = 0; channel < channels; ++channel) {
      const float* in[6];
      for (int k = 0; k < 6; ++k) in[k] = rows.row(h - 2 + k, channel);
      pxlLanczos3InnerRowF_NEON<T>(in, tap, outRow(row, channel), dw);
    }
    finishRow(row);
  }
  for (; y < rowEnd; ++y) edgeRow(y, clampedY(y));

  pxlMemFree(memCtx, block);
  pxlMemFree(memCtx, taps);
  pxlMemFree(memCtx, columns);
  return kPxlOk;
}

}  // namespace

template <typename T>
int32_t pxlResizeLanczos3Generic(void* memCtx, const pxlImage* src, pxlImage* dst, int32_t rowStart,
                                 int32_t rowEnd) {
  return lanczos3Run<T>(memCtx, src, dst, rowStart, rowEnd, 1);
}

int32_t pxlResizeLanczos3Interleaved3U16(void* memCtx, const pxlImage* src, pxlImage* dst, int32_t rowStart,
                                         int32_t rowEnd) {
  return lanczos3Run<uint16_t>(memCtx, src, dst, rowStart, rowEnd, 3);
}

template int32_t pxlResizeLanczos3Generic<uint8_t>(void*, const pxlImage*, pxlImage*, int32_t, int32_t);
template int32_t pxlResizeLanczos3Generic<uint16_t>(void*, const pxlImage*, pxlImage*, int32_t, int32_t);
template int32_t pxlResizeLanczos3Generic<int16_t>(void*, const pxlImage*, pxlImage*, int32_t, int32_t);
