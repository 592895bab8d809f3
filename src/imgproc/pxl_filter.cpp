/*
 * Rotates 8-bit luma planes and interleaved chroma pairs by quarter and half turns. The
 * whole-image entry checks both images, views their chroma as two-byte elements, and runs the work
 * on the calling thread or as row bands on a pool made for that call. Both routes pass through the
 * row functions, which check formats, to kernels that check sizes and copy NEON tiles, with scalar
 * code for the remainder. Work is divided by destination rows and a kernel writes only its own
 * rows, so disjoint bands share no output. Source and destination must not overlap, as rows are
 * written while the source is still read.
 */
#include "imgproc/pxl_filter.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <future>

#include "pxlBase/pxl_log.h"
#include "pxlBase/pxl_neon.h"
#include "pxlBase/pxl_thread_pool.h"

namespace {

// Angles after mapping.
constexpr int32_t kTurnCw = 90;
// None of the turns may be 0, which mapAngle keeps for a refused angle.
constexpr int32_t kTurnHalf = 180;
constexpr int32_t kTurnCcw = -90;

// 90 and -270 clockwise, 180 and -180 half, 270 and -90 counter-clockwise; 0 refuses.
int32_t mapAngle(int32_t angle) {
  // Each mapped value is itself an accepted input with the same meaning, so mapping twice is
  // harmless: 270 gives -90, and -90 gives -90 again. pxlRotatePlaneRows passes its mapped angle
  // to kernels that map it once more.
  switch (angle) {
    case 90:
    case -270:
      return kTurnCw;
    case 180:
    case -180:
      return kTurnHalf;
    case 270:
    case -90:
      return kTurnCcw;
    default:
      return 0;
  }
}

// Sizes count elements (bytes for luma, pairs for chroma) but strides count bytes, so column
// offsets need a factor of kBytes and row offsets do not.
struct Plane {
  const uint8_t* src;
  uint8_t* dst;
  int64_t srcStride;  // bytes
  int64_t dstStride;
  // For quarter turns wd equals hs and hd equals ws; checkKernel has established this before
  // planeOf fills the struct.
  int32_t ws, hs, wd, hd;
};

template <int kBytes>
inline void copyElement(uint8_t* to, const uint8_t* from) {
  std::memcpy(to, from, kBytes);
}

// Source element of destination element (x, y).
template <int kBytes>
inline const uint8_t* sourceOf(const Plane& p, int32_t angle, int32_t x, int32_t y) {
  // With a source 4 wide and 3 high, wd is 3: a clockwise turn fills destination (0, 0) from
  // column 0, row 2, the bottom left corner, and a counter-clockwise turn from column 3, row 0,
  // the top right.
  int64_t sx, sy;
  if (angle == kTurnCw) {
    sx = y;
    sy = p.wd - 1 - x;
  } else if (angle == kTurnCcw) {
    sx = p.ws - 1 - y;
    sy = x;
  } else {
    sx = p.ws - 1 - x;
    sy = p.hs - 1 - y;
  }
  return p.src + sy * p.srcStride + sx * kBytes;
}

// Quarter turn of the destination rectangle [x0, x1) by [y0, y1), one element at a time. It fills
// what the tiles leave over, or the whole band when vector is false; an empty range copies
// nothing.
template <int kBytes>
void rotateScalarRect(const Plane& p, int32_t angle, int32_t x0, int32_t x1, int32_t y0, int32_t y1) {
  for (int32_t y = y0; y < y1; ++y) {
    uint8_t* row = p.dst + y * p.dstStride;
    for (int32_t x = x0; x < x1; ++x) copyElement<kBytes>(row + x * kBytes, sourceOf<kBytes>(p, angle, x, y));
  }
}

// The 8 source row pieces of a tile, from the first piece and the signed
// distance between pieces.
PXL_NEON_INLINE void loadPieces(const uint8_t* src, int64_t step, uint8x16_t r[8]) {
  // A clockwise turn has a negative step, so r[0] is then the lowest source row and r[7] lies
  // seven rows above it.
  r[0] = vld1q_u8(src);
  r[1] = vld1q_u8(src + step);
  r[2] = vld1q_u8(src + 2 * step);
  r[3] = vld1q_u8(src + 3 * step);
  r[4] = vld1q_u8(src + 4 * step);
  r[5] = vld1q_u8(src + 5 * step);
  r[6] = vld1q_u8(src + 6 * step);
  r[7] = vld1q_u8(src + 7 * step);
}

// Reads just 8 bytes, so an 8-row tile at the edge of a plane does not touch bytes beyond the
// columns it needs.
PXL_NEON_INLINE uint8x16_t loadHalf(const uint8_t* src) { return vcombine_u8(vld1_u8(src), vdup_n_u8(0)); }

// The two 8-byte halves of v to two destination rows.
PXL_NEON_INLINE void storeHalves(uint8_t* first, uint8_t* second, uint64x2_t v) {
  const uint8x16_t bytes = vreinterpretq_u8_u64(v);
  vst1_u8(first, vget_low_u8(bytes));
  vst1_u8(second, vget_high_u8(bytes));
}

PXL_NEON_INLINE void loadHalfPieces(const uint8_t* src, int64_t step, uint8x16_t r[8]) {
  r[0] = loadHalf(src);
  r[1] = loadHalf(src + step);
  r[2] = loadHalf(src + 2 * step);
  r[3] = loadHalf(src + 3 * step);
  r[4] = loadHalf(src + 4 * step);
  r[5] = loadHalf(src + 5 * step);
  r[6] = loadHalf(src + 6 * step);
  r[7] = loadHalf(src + 7 * step);
}

// Transposes 8 source row pieces of 16 bytes (two 8 x 8 byte tiles side by
// side) by byte, halfword and word interleaves: lo[k] holds columns 2k and
// 2k + 1 of the left tile (8 bytes each), hi[k] those of the right tile.
PXL_NEON_INLINE void transposeBytes8x16(const uint8x16_t r[8], uint64x2_t lo[4], uint64x2_t hi[4]) {
  // Byte step: t0 holds r0[0], r1[0], r0[1], r1[1] and so on for columns 0 to 7; the h values do
  // the same for columns 8 to 15.
  const uint16x8_t t0 = vreinterpretq_u16_u8(vzip1q_u8(r[0], r[1]));
  const uint16x8_t t1 = vreinterpretq_u16_u8(vzip1q_u8(r[2], r[3]));
  const uint16x8_t t2 = vreinterpretq_u16_u8(vzip1q_u8(r[4], r[5]));
  const uint16x8_t t3 = vreinterpretq_u16_u8(vzip1q_u8(r[6], r[7]));
  const uint16x8_t h0 = vreinterpretq_u16_u8(vzip2q_u8(r[0], r[1]));
  const uint16x8_t h1 = vreinterpretq_u16_u8(vzip2q_u8(r[2], r[3]));
  const uint16x8_t h2 = vreinterpretq_u16_u8(vzip2q_u8(r[4], r[5]));
  const uint16x8_t h3 = vreinterpretq_u16_u8(vzip2q_u8(r[6], r[7]));
  // Halfword step: u0 holds columns 0 and 1 of rows 0 to 3 and, after them, columns 2 and 3; u2
  // holds the same columns of rows 4 to 7.
  const uint32x4_t u0 = vreinterpretq_u32_u16(vzip1q_u16(t0, t1)), u1 = vreinterpretq_u32_u16(vzip2q_u16(t0, t1));
  const uint32x4_t u2 = vreinterpretq_u32_u16(vzip1q_u16(t2, t3)), u3 = vreinterpretq_u32_u16(vzip2q_u16(t2, t3));
  const uint32x4_t v0 = vreinterpretq_u32_u16(vzip1q_u16(h0, h1)), v1 = vreinterpretq_u32_u16(vzip2q_u16(h0, h1));
  const uint32x4_t v2 = vreinterpretq_u32_u16(vzip1q_u16(h2, h3)), v3 = vreinterpretq_u32_u16(vzip2q_u16(h2, h3));
  // The word step joins the half columns: the low 8 bytes of lo[0] become column 0 of rows 0 to 7,
  // the high 8 bytes column 1.
  lo[0] = vreinterpretq_u64_u32(vzip1q_u32(u0, u2));
  lo[1] = vreinterpretq_u64_u32(vzip2q_u32(u0, u2));
  lo[2] = vreinterpretq_u64_u32(vzip1q_u32(u1, u3));
  lo[3] = vreinterpretq_u64_u32(vzip2q_u32(u1, u3));
  hi[0] = vreinterpretq_u64_u32(vzip1q_u32(v0, v2));
  hi[1] = vreinterpretq_u64_u32(vzip2q_u32(v0, v2));
  hi[2] = vreinterpretq_u64_u32(vzip1q_u32(v1, v3));
  hi[3] = vreinterpretq_u64_u32(vzip2q_u32(v1, v3));
}

// Transposes 8 source row pieces of eight 2-byte elements by halfword, word and
// doubleword interleaves: out[c] is column c.
PXL_NEON_INLINE void transposePairs8x8(const uint8x16_t r[8], uint8x16_t out[8]) {
  // Elements are halfwords throughout, so the two bytes of a chroma pair are never separated.
  const uint16x8_t r0 = vreinterpretq_u16_u8(r[0]), r1 = vreinterpretq_u16_u8(r[1]);
  const uint16x8_t r2 = vreinterpretq_u16_u8(r[2]), r3 = vreinterpretq_u16_u8(r[3]);
  const uint16x8_t r4 = vreinterpretq_u16_u8(r[4]), r5 = vreinterpretq_u16_u8(r[5]);
  const uint16x8_t r6 = vreinterpretq_u16_u8(r[6]), r7 = vreinterpretq_u16_u8(r[7]);
  const uint32x4_t t0 = vreinterpretq_u32_u16(vzip1q_u16(r0, r1)), h0 = vreinterpretq_u32_u16(vzip2q_u16(r0, r1));
  const uint32x4_t t1 = vreinterpretq_u32_u16(vzip1q_u16(r2, r3)), h1 = vreinterpretq_u32_u16(vzip2q_u16(r2, r3));
  const uint32x4_t t2 = vreinterpretq_u32_u16(vzip1q_u16(r4, r5)), h2 = vreinterpretq_u32_u16(vzip2q_u16(r4, r5));
  const uint32x4_t t3 = vreinterpretq_u32_u16(vzip1q_u16(r6, r7)), h3 = vreinterpretq_u32_u16(vzip2q_u16(r6, r7));
  // u0 holds columns 0 and 1 of rows 0 to 3, u2 the same columns of rows 4 to 7; the doubleword
  // step then joins them into whole columns.
  const uint64x2_t u0 = vreinterpretq_u64_u32(vzip1q_u32(t0, t1)), u1 = vreinterpretq_u64_u32(vzip2q_u32(t0, t1));
  const uint64x2_t u2 = vreinterpretq_u64_u32(vzip1q_u32(t2, t3)), u3 = vreinterpretq_u64_u32(vzip2q_u32(t2, t3));
  const uint64x2_t v0 = vreinterpretq_u64_u32(vzip1q_u32(h0, h1)), v1 = vreinterpretq_u64_u32(vzip2q_u32(h0, h1));
  const uint64x2_t v2 = vreinterpretq_u64_u32(vzip1q_u32(h2, h3)), v3 = vreinterpretq_u64_u32(vzip2q_u32(h2, h3));
  out[0] = vreinterpretq_u8_u64(vzip1q_u64(u0, u2));
  out[1] = vreinterpretq_u8_u64(vzip2q_u64(u0, u2));
  out[2] = vreinterpretq_u8_u64(vzip1q_u64(u1, u3));
  out[3] = vreinterpretq_u8_u64(vzip2q_u64(u1, u3));
  out[4] = vreinterpretq_u8_u64(vzip1q_u64(v0, v2));
  out[5] = vreinterpretq_u8_u64(vzip2q_u64(v0, v2));
  out[6] = vreinterpretq_u8_u64(vzip1q_u64(v1, v3));
  out[7] = vreinterpretq_u8_u64(vzip2q_u64(v1, v3));
}

// Where a tile's pieces and rows lie. For 90 the source pieces run upwards from
// row Wd - 1 - x0 and start at column y0; for -90 they run downwards from row x0
// and end at column Ws - 1 - y0, and the destination rows run backwards.
struct TileGeometry {
  int64_t srcStep;  // from one source piece to the next
  int64_t dstStep;  // from the destination row of one tile column to the next
};

// Exactly one step runs backwards for each turn, and that is what makes a plain transpose a
// rotation: clockwise reverses the source rows, counter-clockwise the destination rows.
PXL_NEON_INLINE TileGeometry tileGeometry(const Plane& p, int32_t angle) {
  return angle == kTurnCw ? TileGeometry{-p.srcStride, p.dstStride} : TileGeometry{p.srcStride, -p.dstStride};
}

// Counter-clockwise, columns are counted from the right edge: with ws 1920, rows 16 and y0 0 the
// piece starts at column 1904, so that the last column, 1919, ends up in destination row 0.
template <int kBytes>
PXL_NEON_INLINE const uint8_t* tileSource(const Plane& p, int32_t angle, int32_t x0, int32_t y0, int32_t rows) {
  return angle == kTurnCw ? p.src + static_cast<int64_t>(p.wd - 1 - x0) * p.srcStride + int64_t{y0} * kBytes
                          : p.src + static_cast<int64_t>(x0) * p.srcStride +
                                static_cast<int64_t>(p.ws - rows - y0) * kBytes;
}

// Gives the row that receives the first column of the pieces: the tile's top row clockwise, its
// bottom row counter-clockwise (row 15 for y0 0 and 16 rows), from which the negative dstStep
// climbs.
template <int kBytes>
PXL_NEON_INLINE uint8_t* tileFirstRow(const Plane& p, int32_t angle, int32_t x0, int32_t y0, int32_t rows) {
  const int32_t row = angle == kTurnCw ? y0 : y0 + rows - 1;
  return p.dst + row * p.dstStride + int64_t{x0} * kBytes;
}

// 8 destination columns by kRows (16 or 8) destination rows of one-byte samples.
template <int kRows>
PXL_NEON_INLINE void rotateTileBytes(const Plane& p, const TileGeometry& g, int32_t angle, int32_t x0,
                                     int32_t y0) {
  uint8x16_t r[8];
  const uint8_t* src = tileSource<1>(p, angle, x0, y0, kRows);
  if constexpr (kRows == 16) {
    loadPieces(src, g.srcStep, r);
  } else {
    loadHalfPieces(src, g.srcStep, r);
  }
  uint64x2_t lo[4], hi[4];
  transposeBytes8x16(r, lo, hi);
  uint8_t* row = tileFirstRow<1>(p, angle, x0, y0, kRows);
  // Written out: a loop over the arrays would keep them on the stack.
  const int64_t d = g.dstStep;
  // Column k of the pieces goes to row + k * d. lo carries columns 0 to 7; hi carries 8 to 15 and
  // is stored only for 16-row tiles, as the half loads leave it zero.
  storeHalves(row, row + d, lo[0]);
  storeHalves(row + 2 * d, row + 3 * d, lo[1]);
  storeHalves(row + 4 * d, row + 5 * d, lo[2]);
  storeHalves(row + 6 * d, row + 7 * d, lo[3]);
  if constexpr (kRows == 16) {
    storeHalves(row + 8 * d, row + 9 * d, hi[0]);
    storeHalves(row + 10 * d, row + 11 * d, hi[1]);
    storeHalves(row + 12 * d, row + 13 * d, hi[2]);
    storeHalves(row + 14 * d, row + 15 * d, hi[3]);
  }
}

// 8 x 8 chroma pairs.
PXL_NEON_INLINE void rotateTilePairs(const Plane& p, const TileGeometry& g, int32_t angle, int32_t x0,
                                     int32_t y0) {
  // Eight pairs make 16 bytes, so one load covers exactly the tile's 8 source columns and one
  // store exactly its 8 destination columns.
  uint8x16_t r[8], t[8];
  loadPieces(tileSource<2>(p, angle, x0, y0, 8), g.srcStep, r);
  transposePairs8x8(r, t);
  uint8_t* row = tileFirstRow<2>(p, angle, x0, y0, 8);
  const int64_t d = g.dstStep;
  vst1q_u8(row, t[0]);
  vst1q_u8(row + d, t[1]);
  vst1q_u8(row + 2 * d, t[2]);
  vst1q_u8(row + 3 * d, t[3]);
  vst1q_u8(row + 4 * d, t[4]);
  vst1q_u8(row + 5 * d, t[5]);
  vst1q_u8(row + 6 * d, t[6]);
  vst1q_u8(row + 7 * d, t[7]);
}

// Tiles run in blocks of up to four strips by 256 destination bytes, so that
// every source and destination cache line a block touches is used whole while
// it is cached (a block reads and writes 16 KB each), and each destination row
// is written in runs long enough for the store streams to flow.
template <int kBytes>
void rotateQuarter(const Plane& p, int32_t angle, int32_t rowStart, int32_t rowEnd, bool vector) {
  // The next destination row to fill. The lambda below advances it by reference, so each pass
  // takes up where the one before stopped.
  int32_t y = rowStart;
  if (vector) {
    // A width of 1083 gives 1080 here and leaves 3 columns to the scalar copy.
    const int32_t fullX = p.wd & ~7;
    constexpr int32_t kBlockX = 256 / kBytes;
    const auto blocks = [&](int32_t stripRows, auto tile) {
      while (y + stripRows <= rowEnd) {
        // The loop condition makes this at least 1, so y moves on in every round.
        const int32_t strips = std::min<int32_t>((rowEnd - y) / stripRows, 4);
        for (int32_t x0 = 0; x0 < fullX; x0 += kBlockX) {
          const int32_t x1 = std::min(x0 + kBlockX, fullX);
          for (int32_t s = 0; s < strips; ++s) {
            // kBlockX (256 or 128) and fullX are multiples of 8, so the last tile ends exactly at
            // x1 and does not write past it.
            for (int32_t x = x0; x < x1; x += 8) tile(x, y + s * stripRows);
          }
        }
        // The right-hand columns must be filled before y moves on, since the final scalar call
        // starts at the new y.
        rotateScalarRect<kBytes>(p, angle, fullX, p.wd, y, y + strips * stripRows);
        y += strips * stripRows;
      }
    };
    const TileGeometry g = tileGeometry(p, angle);
    if constexpr (kBytes == 1) {
      // The wide pass has to come first, or the 8-row pass would leave it nothing. Of 100 rows it
      // takes 64 and then 32; the 8-row pass finds 4 left and does nothing, and the scalar call
      // copies those 4.
      blocks(16, [&](int32_t x, int32_t row) { rotateTileBytes<16>(p, g, angle, x, row); });
      blocks(8, [&](int32_t x, int32_t row) { rotateTileBytes<8>(p, g, angle, x, row); });
    } else {
      blocks(8, [&](int32_t x, int32_t row) { rotateTilePairs(p, g, angle, x, row); });
    }
  }
  // Without vector, y is still rowStart and this does the whole band; otherwise at most 7 rows
  // remain.
  rotateScalarRect<kBytes>(p, angle, 0, p.wd, y, rowEnd);
}

// Chroma needs a reversal that keeps the two bytes of each pair in order, or the two chroma
// channels would trade places.
template <int kBytes>
PXL_NEON_INLINE uint8x16_t reverse16(uint8x16_t v) {
  if constexpr (kBytes == 1) {
    return pxlNeonReverse8(v);
  } else {
    return pxlNeonReverse16(v);
  }
}

// Destination row y comes from source row hs - 1 - y, read from its right end. For bytes and a
// width of 20, one vector moves columns 4 to 19 to destination 0 to 15, and the scalar loop moves
// columns 3 to 0 to destination 16 to 19.
template <int kBytes>
void rotateHalf(const Plane& p, int32_t rowStart, int32_t rowEnd, bool vector) {
  constexpr int32_t kStep = 16 / kBytes;
  for (int32_t y = rowStart; y < rowEnd; ++y) {
    const uint8_t* src = p.src + static_cast<int64_t>(p.hs - 1 - y) * p.srcStride;
    uint8_t* dst = p.dst + y * p.dstStride;
    int32_t x = 0;
    if (vector) {
      // wd equals ws for a half turn, so this bound also keeps the load at or after the start of
      // the source row.
      for (; x + kStep <= p.wd; x += kStep) {
        vst1q_u8(dst + int64_t{x} * kBytes,
                 reverse16<kBytes>(vld1q_u8(src + static_cast<int64_t>(p.ws - kStep - x) * kBytes)));
      }
    }
    for (; x < p.wd; ++x) copyElement<kBytes>(dst + int64_t{x} * kBytes, src + int64_t{p.ws - 1 - x} * kBytes);
  }
}

// Checks shared by both kernels; 0 when the plane may be rotated.
int32_t checkKernel(const pxlImage* dst, const pxlImage* src, int32_t angle, int32_t rowStart, int32_t rowEnd,
                    int32_t elementBytes) {
  // Fields of both images are read below without a null test, so callers must have made it
  // already.
  if (mapAngle(angle) == 0) return kPxlErrArgument;
  if (rowStart < 0 || rowStart > rowEnd || rowEnd > dst->height) return kPxlErrArgument;
  // A quarter turn compares sizes crosswise: a 1920 by 1080 source needs a 1080 by 1920
  // destination.
  const bool quarter = mapAngle(angle) != kTurnHalf;
  if (quarter ? (dst->width != src->height || dst->height != src->width)
              : (dst->width != src->width || dst->height != src->height)) {
    return kPxlErrArgument;
  }
  // Callers check their images; the kernels only refuse what would leave the planes.
  if (src->data[0] == nullptr || dst->data[0] == nullptr || src->width < 0 || src->height < 0 ||
      int64_t{src->stride[0]} < int64_t{src->width} * elementBytes ||
      int64_t{dst->stride[0]} < int64_t{dst->width} * elementBytes) {
    // A row must hold its elements: 960 pairs need a stride of at least 1920 bytes. The products
    // are 64-bit, so a huge width cannot wrap and pass.
    return kPxlErrArgument;
  }
  return kPxlOk;
}

Plane planeOf(pxlImage* dst, const pxlImage* src) {
  return {static_cast<const uint8_t*>(src->data[0]),
          static_cast<uint8_t*>(dst->data[0]),
          src->stride[0],
          dst->stride[0],
          src->width,
          src->height,
          dst->width,
          dst->height};
}

// Body of the one-byte entries. Differing formats give -2 before angle, band or size is looked at;
// quarterOnly turns an otherwise valid half turn into kPxlErrArgument.
int32_t rotateU8(pxlImage* dst, const pxlImage* src, int32_t angle, int32_t rowStart, int32_t rowEnd, bool vector,
                 bool quarterOnly) {
  if (dst == nullptr || src == nullptr) return kPxlErrArgument;
  if (dst->format != src->format) return -2;
  const int32_t ret = checkKernel(dst, src, angle, rowStart, rowEnd, 1);
  if (ret != kPxlOk) return ret;
  const int32_t turn = mapAngle(angle);
  if (turn == kTurnHalf) {
    if (quarterOnly) return kPxlErrArgument;
    rotateHalf<1>(planeOf(dst, src), rowStart, rowEnd, vector);
  } else {
    rotateQuarter<1>(planeOf(dst, src), turn, rowStart, rowEnd, vector);
  }
  return kPxlOk;
}

// Formats are not compared here; pxlRotateUVRows tests both views before it calls down.
int32_t rotateUV(pxlImage* dstView, const pxlImage* srcView, int32_t angle, int32_t rowStart, int32_t rowEnd,
                 bool vector) {
  if (dstView == nullptr || srcView == nullptr) return kPxlErrArgument;
  const int32_t ret = checkKernel(dstView, srcView, angle, rowStart, rowEnd, 2);
  if (ret != kPxlOk) return ret;
  const int32_t turn = mapAngle(angle);
  // Strides stay in bytes, so odd chroma strides address the right rows.
  if (turn == kTurnHalf) {
    rotateHalf<2>(planeOf(dstView, srcView), rowStart, rowEnd, vector);
  } else {
    rotateQuarter<2>(planeOf(dstView, srcView), turn, rowStart, rowEnd, vector);
  }
  return kPxlOk;
}

// Looks at one image at a time, so two different accepted formats pass and get -2 later from
// rotateU8.
bool isRotatablePlaneFormat(int32_t format) {
  return format == 8 || format == kPxlFormatGray8 || format == kPxlFormatNV12 || format == kPxlFormatNV21 ||
         format == 19;
}

int32_t rotatePooled(const pxlImage* src, pxlImage* dst, int32_t angle, const unsigned char* coreMask,
                     int32_t maskLength, const pxlImage& srcView, const pxlImage& dstView) {
  int32_t threads = 0;
  // Any non-zero byte counts as one worker: a mask of 1, 0, 255 gives 2. A negative maskLength
  // skips the loop and is refused below with 0 threads.
  for (int32_t i = 0; i < maskLength; ++i) threads += coreMask[i] != 0 ? 1 : 0;
  // The pool refuses such counts by throwing; report them as a bad mask.
  if (threads < 1 || threads > kezoCV_3_1_38_KezoThreadPool::kMaxThreads) return kPxlErrArgument;

  int32_t result = 0;
  try {
    kezoCV_3_1_38_KezoThreadPool pool(threads, coreMask, maskLength, "MultiThreadPool", 0, 0, 2000);
    // Several bands per worker let uneven progress even out through the queue; 3 workers share 12
    // bands.
    const int32_t bands = 4 * threads;
    try {
      // With the room reserved, push_back below does not reallocate while bands are already
      // running.
      pool.futures.reserve(static_cast<size_t>(bands));
    } catch (const std::exception&) {
      return kPxlErrAlloc;
    }
    for (int32_t i = 0; i < bands; ++i) {
      const RotateBandTask task{i, bands, src, dst, angle, srcView, dstView};
      pool.futures.push_back(pool.pxlAddTask(&pxlRotateBand, task));
    }
    // get waits for its band and rethrows what the band threw, which the catch below reports as
    // kPxlErrAlloc. The OR is 0 only if every band returned 0.
    for (auto& future : pool.futures) result |= future.get();
  } catch (const std::exception&) {
    // Workers that cannot be started, or a queue that cannot grow.
    return kPxlErrAlloc;
  }
  return pxlLogged(kPxlUnitFilter, 3660, result);
}

}  // namespace

// Any form other than kPxlKernelVector runs the scalar code.
int32_t pxlRotatePlaneU8Form(pxlImage* dst, const pxlImage* src, int32_t angle, int32_t rowStart, int32_t rowEnd,
                             int32_t form) {
  return rotateU8(dst, src, angle, rowStart, rowEnd, form == kPxlKernelVector, false);
}

int32_t pxlRotatePlaneUVForm(pxlImage* dstView, const pxlImage* srcView, int32_t angle, int32_t rowStart,
                             int32_t rowEnd, int32_t form) {
  return rotateUV(dstView, srcView, angle, rowStart, rowEnd, form == kPxlKernelVector);
}

int32_t pxlRotatePlaneU8(pxlImage* dst, const pxlImage* src, int32_t angle, int32_t rowStart, int32_t rowEnd) {
  return rotateU8(dst, src, angle, rowStart, rowEnd, true, false);
}

// Refuses 180 and -180, which pxlRotatePlaneU8 accepts.
int32_t pxlRotatePlaneU8Quarter(pxlImage* dst, const pxlImage* src, int32_t angle, int32_t rowStart,
                                int32_t rowEnd) {
  return rotateU8(dst, src, angle, rowStart, rowEnd, true, true);
}

int32_t pxlRotatePlaneUV(pxlImage* dstView, const pxlImage* srcView, int32_t angle, int32_t rowStart,
                         int32_t rowEnd) {
  return rotateUV(dstView, srcView, angle, rowStart, rowEnd, true);
}

// Checks run in the order source, destination, formats, angle, and the first failure decides the
// code.
int32_t pxlRotatePlaneRows(const pxlImage* src, pxlImage* dst, int32_t angle, int32_t rowStart, int32_t rowEnd) {
  int32_t ret = pxlLogged(kPxlUnitFilter, 1311, pxlImageCheck(src));
  if (ret != kPxlOk) return ret;
  ret = pxlLogged(kPxlUnitFilter, 1312, pxlImageCheck(dst));
  if (ret != kPxlOk) return ret;
  if (!isRotatablePlaneFormat(src->format) || !isRotatablePlaneFormat(dst->format)) return kPxlErrFormat;
  const int32_t turn = mapAngle(angle);
  if (turn == 0) return kPxlErrArgument;
  return pxlRotatePlaneU8(dst, src, turn, rowStart, rowEnd);
}

int32_t pxlRotateUVRows(const pxlImage* srcView, pxlImage* dstView, int32_t angle, int32_t rowStart,
                        int32_t rowEnd) {
  int32_t ret = pxlLogged(kPxlUnitFilter, 1495, pxlImageCheck(srcView));
  if (ret != kPxlOk) return ret;
  ret = pxlLogged(kPxlUnitFilter, 1496, pxlImageCheck(dstView));
  if (ret != kPxlOk) return ret;
  if (srcView->format != kPxlFormatUV8 || dstView->format != kPxlFormatUV8) return kPxlErrFormat;
  const int32_t turn = mapAngle(angle);
  if (turn == 0) return kPxlErrArgument;
  return pxlRotatePlaneUV(dstView, srcView, turn, rowStart, rowEnd);
}

// A band ends where the next begins, by the same formula, so bands leave no gap and do not
// overlap. With hd 6 and count 4, the 3 chroma rows split into [0, 0), [0, 1), [1, 2) and [2, 3);
// an empty band is accepted and copies nothing.
int32_t pxlRotateBand(RotateBandTask task) {
  const int32_t hd = task.dst->height;
  const int32_t hc = hd / 2;
  const int32_t luma = pxlRotatePlaneRows(task.src, task.dst, task.angle, task.index * hd / task.count,
                                          (task.index + 1) * hd / task.count);
  const int32_t chroma = pxlRotateUVRows(&task.srcView, &task.dstView, task.angle, task.index * hc / task.count,
                                         (task.index + 1) * hc / task.count);
  // Chroma is rotated even when luma fails. The OR can merge two codes: 3 and 4 read as 7.
  return luma | chroma;
}

int32_t pxlRotateNV21(const pxlImage* src, pxlImage* dst, int32_t angle, const unsigned char* coreMask,
                      int32_t maskLength) {
  // A null image gives kPxlErrAlloc here, while the kernels answer null with kPxlErrArgument.
  if (src == nullptr) {
    pxlLogPtr(kPxlUnitFilter, 3623, src);
    return kPxlErrAlloc;
  }
  if (dst == nullptr) {
    pxlLogPtr(kPxlUnitFilter, 3624, dst);
    return kPxlErrAlloc;
  }
  // Applies even when coreMask is null. A negative length passes; with a mask, rotatePooled then
  // refuses it.
  if (maskLength > 128) return kPxlErrArgument;
  int32_t ret = pxlLogged(kPxlUnitFilter, 3626, pxlImageCheck(src));
  if (ret != kPxlOk) return ret;
  ret = pxlLogged(kPxlUnitFilter, 3627, pxlImageCheck(dst));
  if (ret != kPxlOk) return ret;
  // The chroma plane as pairs, whatever the format says.
  const pxlImage srcView = pxlImagePairView(src, kPxlFormatUV8);
  pxlImage dstView = pxlImagePairView(dst, kPxlFormatUV8);
  // An empty mask means the calling thread does the work, but a mask of nothing but zero bytes is
  // an error, since it selects no worker.
  if (coreMask == nullptr || maskLength == 0) {
    const int32_t luma = pxlRotatePlaneRows(src, dst, angle, 0, dst->height);
    const int32_t chroma = pxlRotateUVRows(&srcView, &dstView, angle, 0, dst->height / 2);
    return luma | chroma;
  }
  return rotatePooled(src, dst, angle, coreMask, maskLength, srcView, dstView);
}
