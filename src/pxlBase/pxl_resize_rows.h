// Row kernels behind the plane resize templates, with the scalar twins that the
// tests hold the vector kernels against: the general bilinear path
// (pxl_resize_linear_rows.cpp), exact 1/2 and 1/4 (pxl_resize_exact_down.cpp),
// exact 2x and 4x (pxl_resize_exact_up.cpp) and Lanczos3
// (pxl_resize_lanczos_rows.cpp). Strides are in elements; channels are
// interleaved. Nothing here allocates or logs.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- general bilinear path -------------------------------------------------

// H[x][c] = (256 - w[x]) * s[left[x]][c] + w[x] * s[right[x]][c].
template <typename T, typename W>
void pxlLinearRowHTp(const T* srcRow, W* out, const uint16_t* left, const uint16_t* right, const uint16_t* weight,
                     int32_t dstWidth, int32_t channels);

// One destination row from two buffered rows: v = wy * bottom + (256 - wy) * top,
// rounded per instance (see the .cpp). count = dstWidth x channels.
template <typename T, typename W>
void pxlLinearRowsVTp(const W* top, const W* bottom, int32_t wy, T* out, int32_t count);
template <typename T, typename W>
void pxlLinearRowsVScalar(const W* top, const W* bottom, int32_t wy, T* out, int32_t count);

// The same blend with the vertical weights applied first (used for
// reductions, where consecutive destination rows share no source rows): the
// products are exact integers, so the order does not change the result.
// V = wy * bottom + (256 - wy) * top over source samples, then
// out = round((256 - w) V[left] + w V[right]) with the instance's rounding.
template <typename T, typename W>
void pxlLinearColsVTp(const T* top, const T* bottom, int32_t wy, W* out, int32_t count);
template <typename T, typename W>
void pxlLinearColsVScalar(const T* top, const T* bottom, int32_t wy, W* out, int32_t count);
template <typename T, typename W>
void pxlLinearRowHRoundTp(const W* v, T* out, const uint16_t* left, const uint16_t* right, const uint16_t* weight,
                          int32_t dstWidth, int32_t channels);

// Pair form of the horizontal table: column x blends samples pair[x] and
// pair[x] + 1 with pairWeight[x] in 0..256 (a single clamped column becomes a
// pair with weight 0 or 256). False when some column does not fit the form.
bool pxlLinearPairTable(const uint16_t* left, const uint16_t* right, const uint16_t* weight, int32_t srcWidth,
                        int32_t dstWidth, uint16_t* pair, uint16_t* pairWeight);
// 8-bit horizontal pass of the vertical-first path over the pair table. The
// vector kernel takes one weight per column for one channel and four per
// column (one per lane) for three and four channels, needs at least 8 (one
// channel) or 2 columns, and reads up to one sample past a pixel of v.
void pxlLinearPairRowHU8Scalar(const uint16_t* v, uint8_t* out, const uint16_t* pair, const uint16_t* pairWeight,
                               int32_t dstWidth, int32_t channels);
void pxlLinearPairRowHU8_NEON(const uint16_t* v, uint8_t* out, const uint16_t* pair, const uint16_t* laneWeight,
                              int32_t dstWidth, int32_t channels);
// One channel, both passes at once from the two source rows (at least 8
// columns): the vertical blend of each column's pair, then the pair blend.
void pxlLinearPairRowsU8C1_NEON(const uint8_t* top, const uint8_t* bottom, int32_t wy, uint8_t* out,
                                const uint16_t* pair, const uint16_t* pairWeight, int32_t dstWidth);

// ---- exact 1/2 and 1/4 -----------------------------------------------------

// dst rows [0, rows) from src rows [0, 2 rows) or [0, 4 rows). 0, or 4 when the
// instance refuses this channel count (the general path serves it then).
template <typename T>
int32_t pxlDownScale2Tp(const T* src, ptrdiff_t srcStride, T* dst, ptrdiff_t dstStride, int32_t dstWidth,
                        int32_t rows, int32_t channels);
template <typename T>
int32_t pxlDownScale4Tp(const T* src, ptrdiff_t srcStride, T* dst, ptrdiff_t dstStride, int32_t dstWidth,
                        int32_t rows, int32_t channels);
// Portable loops: (sum + 2) >> 2 at 1/2; at 1/4 the centre 2 x 2 with or
// without the rounding term. Sums are wide enough for four elements.
template <typename T>
void pxlDownScale2Scalar(const T* src, ptrdiff_t srcStride, T* dst, ptrdiff_t dstStride, int32_t dstWidth,
                         int32_t rows, int32_t channels);
template <typename T>
void pxlDownScale4Scalar(const T* src, ptrdiff_t srcStride, T* dst, ptrdiff_t dstStride, int32_t dstWidth,
                         int32_t rows, int32_t channels, bool rounded);

// Vector kernels of the keys 9, 17, 68 and -17.
void pxlDownScale2U8C1_NEON(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride,
                            int32_t dstWidth, int32_t rows);
void pxlDownScale2U16C1_NEON(const uint16_t* src, ptrdiff_t srcStride, uint16_t* dst, ptrdiff_t dstStride,
                             int32_t dstWidth, int32_t rows);
void pxlDownScale2U16C4_NEON(const uint16_t* src, ptrdiff_t srcStride, uint16_t* dst, ptrdiff_t dstStride,
                             int32_t dstWidth, int32_t rows);
void pxlDownScale2S16C1_NEON(const int16_t* src, ptrdiff_t srcStride, int16_t* dst, ptrdiff_t dstStride,
                             int32_t dstWidth, int32_t rows);
void pxlDownScale4U8C1_NEON(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride,
                            int32_t dstWidth, int32_t rows);
void pxlDownScale4U16C1_NEON(const uint16_t* src, ptrdiff_t srcStride, uint16_t* dst, ptrdiff_t dstStride,
                             int32_t dstWidth, int32_t rows);
void pxlDownScale4U16C4_NEON(const uint16_t* src, ptrdiff_t srcStride, uint16_t* dst, ptrdiff_t dstStride,
                             int32_t dstWidth, int32_t rows);
void pxlDownScale4S16C1_NEON(const int16_t* src, ptrdiff_t srcStride, int16_t* dst, ptrdiff_t dstStride,
                             int32_t dstWidth, int32_t rows);

// ---- exact 2x ----------------------------------------------------------------

// The two destination rows between source rows a and b (2W values per channel),
// interior columns rh(hn, rh(hn, hf)) with rh(p, q) = (p + q + 1) >> 1; the
// first and last pixel are left to the caller. Either output may be null.
template <typename T>
void pxlUpScale2PairScalar(const T* a, const T* b, int32_t srcWidth, int32_t channels, T* nearA, T* nearB);
void pxlUpScale2PairU8C1_NEON(const uint8_t* a, const uint8_t* b, int32_t srcWidth, uint8_t* nearA,
                              uint8_t* nearB);
void pxlUpScale2PairU16C1_NEON(const uint16_t* a, const uint16_t* b, int32_t srcWidth, uint16_t* nearA,
                               uint16_t* nearB);
// One destination row of single rounding at 2x (four 16-bit channels): near row
// n, other row o. Interior (9a + 3b + 3c + d + 8) >> 4, ends (3a + a' + 2) >> 2.
void pxlUpScale2RowU16C4Scalar(const uint16_t* n, const uint16_t* o, int32_t srcWidth, uint16_t* out);
void pxlUpScale2RowU16C4_NEON(const uint16_t* n, const uint16_t* o, int32_t srcWidth, uint16_t* out);

// Whole-band kernels; src and dst point at row 0 of their planes.
template <typename T>
void pxlUpScale2Tp(const T* src, ptrdiff_t srcStride, int32_t srcWidth, int32_t srcHeight, T* dst,
                   ptrdiff_t dstStride, int32_t rowStart, int32_t rowEnd, int32_t channels);
void UpScale2U16C1_NEON(const uint16_t* src, ptrdiff_t srcStride, int32_t srcWidth, int32_t srcHeight,
                        uint16_t* dst, ptrdiff_t dstStride, int32_t rowStart, int32_t rowEnd);
void UpScale2U16C4_NEON(const uint16_t* src, ptrdiff_t srcStride, int32_t srcWidth, int32_t srcHeight,
                        uint16_t* dst, ptrdiff_t dstStride, int32_t rowStart, int32_t rowEnd);

// ---- exact 4x ----------------------------------------------------------------

// Horizontal stage of one source row (4W values per channel), each value
// rounded and saturated: columns 4j + 2 .. 4j + 5 lie between source columns j
// and j + 1 with the weights (7, 1), (5, 3), (3, 5), (1, 7) in eighths; the two
// first and two last columns are the row's end pixels.
template <typename T>
void pxlUpScale4RowHScalar(const T* s, int32_t srcWidth, int32_t channels, T* out);
// The four destination rows between source rows a and b, both stages, out[k]
// with the weights of phase k; any out[k] may be null.
template <typename T>
void pxlUpScale4PairScalar(const T* a, const T* b, int32_t srcWidth, int32_t channels, T* const out[4]);
void pxlUpScale4PairU8C1_NEON(const uint8_t* a, const uint8_t* b, int32_t srcWidth, uint8_t* const out[4]);
void pxlUpScale4PairU16C1_NEON(const uint16_t* a, const uint16_t* b, int32_t srcWidth, uint16_t* const out[4]);
void pxlUpScale4PairS16C1_NEON(const int16_t* a, const int16_t* b, int32_t srcWidth, int16_t* const out[4]);

template <typename T>
void pxlUpScale4Tp(const T* src, ptrdiff_t srcStride, int32_t srcWidth, int32_t srcHeight, T* dst,
                   ptrdiff_t dstStride, int32_t rowStart, int32_t rowEnd, int32_t channels);
void UpScale4U16C1_NEON(const uint16_t* src, ptrdiff_t srcStride, int32_t srcWidth, int32_t srcHeight,
                        uint16_t* dst, ptrdiff_t dstStride, int32_t rowStart, int32_t rowEnd);
void UpScale4S16C1_NEON(const int16_t* src, ptrdiff_t srcStride, int32_t srcWidth, int32_t srcHeight,
                        int16_t* dst, ptrdiff_t dstStride, int32_t rowStart, int32_t rowEnd);

// ---- Lanczos3 ----------------------------------------------------------------

constexpr int kPxlLanczos3Samples = 61;
constexpr int kPxlLanczos3TapEntries = 11 * 11 * 6;

// S[30 + n] = S[30 - n] = L(n / 10), L(x) = 3 sin(pi x) sin(pi x / 3) / (pi^2 x^2).
void pxlLanczos3KernelSamples(float samples[kPxlLanczos3Samples]);
// taps[(di * 11 + dj) * 6 + k] = trunc(8192 w_k / sum w) for the six samples
// left - 2 .. left + 3.
void pxlLanczos3TapTable(const float samples[kPxlLanczos3Samples], int16_t taps[kPxlLanczos3TapEntries]);
// Column table of 3 x dstWidth entries: left, di, dj per destination column.
void pxlLanczos3ColumnTable(int32_t srcWidth, int32_t dstWidth, uint16_t* table);

// Inner columns [c0, c1) of one row: (sum tap_k * s[left - 2 + k] + 4096) >> 13,
// saturated to T. The fast form takes each column's source offset (left - 2)
// and tap entry (di x 11 + dj) from pxlLanczos3ColumnOffsets.
template <typename T>
void pxlLanczos3InnerColsScalar(const T* s, T* out, int32_t c0, int32_t c1, const uint16_t* table,
                                int32_t dstWidth, const int16_t* taps);
void pxlLanczos3ColumnOffsets(const uint16_t* table, int32_t dstWidth, int32_t* srcOffset, int32_t* tapEntry);
template <typename T>
void pxlLanczos3InnerColsTp(const T* s, T* out, int32_t c0, int32_t c1, const int32_t* srcOffset,
                            const int32_t* tapEntry, const int16_t* taps);

// The vector forms compute the same integer sums in single precision, where
// every product and partial sum is an exact integer: 8-bit samples with whole
// taps, 16-bit samples with each tap split as 64 high + low (low in -32..31).
// That holds for every entry a position can reach; pxlLanczos3TapIsExact tells.
constexpr int kPxlLanczos3SplitFloats = 18;  // per entry: high[6], low[6], whole[6]
void pxlLanczos3SplitTap(const int16_t* tap, float high[6], float low[6]);
void pxlLanczos3SplitTable(const int16_t* taps, float* split);
template <typename T>
bool pxlLanczos3TapIsExact(const int16_t* tap);

// Inner columns of eight rows at once (the rows turned into columns), results
// as floats holding the saturated values. columns: room for 8 x (width + 8).
template <typename T>
void pxlLanczos3InnerCols8_NEON(const T* const src[8], float* const out[8], int32_t c0, int32_t c1,
                                const int32_t* srcOffset, const int32_t* tapEntry, const float* split,
                                float* columns);

// One inner destination row from six filtered rows and one tap entry; the
// vector form reads the rows as floats.
template <typename T>
void pxlLanczos3InnerRowScalar(const T* const rows[6], const int16_t* tap, T* out, int32_t count);
template <typename T>
void pxlLanczos3RowToFloat(const T* row, float* out, int32_t count);
template <typename T>
void pxlLanczos3InnerRowF_NEON(const float* const rows[6], const int16_t* tap, T* out, int32_t count);

// Inner columns [c0, c1) of one 16-bit row of an exact 2:1 reduction as floats:
// column c reads s[2c - 2 .. 2c + 3] with one symmetric, exact entry
// (t0 = t5, t1 = t4, t2 = t3), so each output weighs three sample sums.
void pxlLanczos3HalfColsU16_NEON(const uint16_t* s, float* out, int32_t c0, int32_t c1, const int16_t* tap);
void pxlLanczos3HalfColsU16Scalar(const uint16_t* s, float* out, int32_t c0, int32_t c1, const int16_t* tap);

// Three interleaved 16-bit channels to three rows and back (count pixels).
void pxlDeinterleave3U16_NEON(const uint16_t* src, uint16_t* c0, uint16_t* c1, uint16_t* c2, int32_t count);
void pxlDeinterleave3U16Scalar(const uint16_t* src, uint16_t* c0, uint16_t* c1, uint16_t* c2, int32_t count);
void pxlInterleave3U16_NEON(const uint16_t* c0, const uint16_t* c1, const uint16_t* c2, uint16_t* dst,
                            int32_t count);
void pxlInterleave3U16Scalar(const uint16_t* c0, const uint16_t* c1, const uint16_t* c2, uint16_t* dst,
                             int32_t count);
