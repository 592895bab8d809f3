// Every vector kernel against its scalar twin, over widths that exercise the
// vector steps, the overlapping last step and the scalar fallbacks. Inputs sit
// in buffers of exactly their size so that an over-read shows under ASan.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "pxlBase/pxl_mem.h"
#include "pxlBase/pxl_resize_planes.h"
#include "pxlBase/pxl_resize_rows.h"

namespace {

// Feeds the same random input to a vector kernel and to its scalar counterpart and demands equal
// output, element for element. Widths mostly run upwards from 1, so that full vector steps,
// leftovers and rows too short for a vector are all met. Output buffers often start with a marker
// value, which exposes writes outside the requested range. The Lanczos tests first build the
// kernel samples, then the integer tap table from them, and then any split taps or column offsets,
// since each stage reads the one before. Some scalar results are also checked against a plainer
// form.
template <typename T>
std::vector<T> randomVector(std::mt19937& rng, size_t n, int64_t lo = std::numeric_limits<T>::min(),
                            int64_t hi = std::numeric_limits<T>::max()) {
  // Drawn as 64-bit integers because the standard distribution does not support 8-bit types; this
  // type also covers the full range of the element types used. Both limits are included.
  std::uniform_int_distribution<int64_t> dist(lo, hi);
  std::vector<T> v(n);
  for (T& x : v) x = static_cast<T>(dist(rng));
  return v;
}

template <typename T, typename W>
void checkVerticalBlend(std::mt19937& rng, int64_t maxRow) {
  for (int32_t count = 1; count <= 40; ++count) {
    const auto top = randomVector<W>(rng, count, 0, maxRow);
    const auto bottom = randomVector<W>(rng, count, 0, maxRow);
    // The weight is in 256ths, so 255 is the largest and a full 256 does not occur; 0 and 128 are
    // the cases of no blend and an even one.
    for (int32_t wy : {0, 1, 77, 128, 200, 255}) {
      std::vector<T> vec(count), scalar(count);
      pxlLinearRowsVTp<T, W>(top.data(), bottom.data(), wy, vec.data(), count);
      pxlLinearRowsVScalar<T, W>(top.data(), bottom.data(), wy, scalar.data(), count);
      ASSERT_EQ(vec, scalar) << "count " << count << " wy " << wy;
    }
  }
}

TEST(KernelTwins, VerticalBlend) {
  std::mt19937 rng(1);
  // The blended rows are samples still scaled by 256. The maximum 256 x 255 = 65280 fits 16 bits,
  // and 256 x 65535 = 16776960 needs the 32-bit row type.
  checkVerticalBlend<uint8_t, uint16_t>(rng, 256 * 255);
  checkVerticalBlend<uint16_t, uint32_t>(rng, 256 * 65535);
}

TEST(KernelTwins, VerticalFirstBlend) {
  std::mt19937 rng(11);
  for (int32_t count = 1; count <= 50; ++count) {
    const auto top = randomVector<uint8_t>(rng, count);
    const auto bottom = randomVector<uint8_t>(rng, count);
    for (int32_t wy : {0, 1, 128, 255}) {
      // Here the vertical pass comes first and keeps its scale: the result is at most 255 x 256 =
      // 65280, so 16 bits hold it without rounding.
      std::vector<uint16_t> vec(count), scalar(count);
      pxlLinearColsVTp<uint8_t, uint16_t>(top.data(), bottom.data(), wy, vec.data(), count);
      pxlLinearColsVScalar<uint8_t, uint16_t>(top.data(), bottom.data(), wy, scalar.data(), count);
      ASSERT_EQ(vec, scalar) << "count " << count << " wy " << wy;
    }
  }
}

TEST(KernelTwins, PairFormOfTheHorizontalPass) {
  std::mt19937 rng(12);
  for (int32_t ch : {1, 3, 4}) {
    for (int32_t sw : {2, 3, 9, 17, 40}) {
      for (int32_t dw : {1, 2, 3, 8, 9, 15, 16, 31, 64}) {
        // Widths outside the pair form's range are skipped: fewer than 8 output columns for one
        // channel, fewer than 2 for three and four.
        if ((ch == 1 && dw < 8) || dw < 2) continue;
        uint16_t* table = pxlGetResizeLinerTableGeneric(nullptr, sw, dw);
        ASSERT_NE(table, nullptr);
        // The pair form replaces the separate left and right columns by one entry per output
        // column and brings its own weights, so both arrays are derived from the plain table
        // first.
        std::vector<uint16_t> pair(dw), weight(4 * dw);
        ASSERT_TRUE(pxlLinearPairTable(table + dw, table + 2 * dw, table, sw, dw, pair.data(), weight.data()));
        // With three or four channels the vector kernel wants the weight of a pixel once per lane,
        // so each is repeated four times. The one-channel kernel and the scalar form take one
        // weight per pixel.
        std::vector<uint16_t> lanes(4 * dw);
        for (int32_t x = 0; x < dw; ++x)
          for (int k = 0; k < 4; ++k) lanes[4 * x + k] = weight[x];
        // Blended rows hold up to 256 x 255; one pixel of slack for the vector reads.
        const auto v = randomVector<uint16_t>(rng, (sw + 1) * ch, 0, 256 * 255);
        // Each output has one extra byte set to 7. Comparing the whole vectors therefore also
        // checks that no store ran past the row.
        std::vector<uint8_t> vec(dw * ch + 1, 7), pairScalar(dw * ch + 1, 7), plain(dw * ch + 1, 7);
        pxlLinearPairRowHU8_NEON(v.data(), vec.data(), pair.data(), ch == 1 ? weight.data() : lanes.data(), dw, ch);
        pxlLinearPairRowHU8Scalar(v.data(), pairScalar.data(), pair.data(), weight.data(), dw, ch);
        // The plain form never uses the slack pixel, because its columns stay below sw. If the
        // random slack leaked into a vector result, this comparison would fail.
        pxlLinearRowHRoundTp<uint8_t, uint16_t>(v.data(), plain.data(), table + dw, table + 2 * dw, table, dw, ch);
        ASSERT_EQ(vec, pairScalar) << ch << " " << sw << " -> " << dw;
        ASSERT_EQ(vec, plain) << ch << " " << sw << " -> " << dw;  // and the last byte untouched
        if (ch == 1) {
          // Both passes at once, straight from two source rows of exactly sw samples.
          const auto top = randomVector<uint8_t>(rng, sw), bottom = randomVector<uint8_t>(rng, sw);
          for (int32_t wy : {0, 77, 255}) {
            std::vector<uint16_t> blended(sw);
            pxlLinearColsVScalar<uint8_t, uint16_t>(top.data(), bottom.data(), wy, blended.data(), sw);
            std::vector<uint8_t> fused(dw + 1, 7), twoPass(dw + 1, 7);
            // No slack is given here, so the fused kernel has to stay within sw samples of both
            // rows. The two-pass result below blends vertically first, in the same order.
            pxlLinearPairRowsU8C1_NEON(top.data(), bottom.data(), wy, fused.data(), pair.data(), weight.data(), dw);
            pxlLinearRowHRoundTp<uint8_t, uint16_t>(blended.data(), twoPass.data(), table + dw, table + 2 * dw, table,
                                                    dw, 1);
            ASSERT_EQ(fused, twoPass) << sw << " -> " << dw << " wy " << wy;
          }
        }
        pxlMemFree(nullptr, table);
      }
    }
  }
}

// Arguments are source, source stride, destination, destination stride, destination width and
// destination rows. Strides count elements, not bytes.
template <typename T>
using Reduce = void (*)(const T*, ptrdiff_t, T*, ptrdiff_t, int32_t, int32_t);

template <typename T>
void checkReduction(Reduce<T> vec, int32_t factor, int32_t channels, bool rounded) {
  std::mt19937 rng(2);
  const int32_t rows = 3;
  for (int32_t dw = 1; dw <= 40; ++dw) {
    // Each source row has one spare element, so a kernel that takes the width for the stride
    // fails. The last row has none: with dw = 1, factor 2 and one channel, the stride is 3 and the
    // buffer 3 x 6 - 1 = 17 elements, ending at the last sample.
    const int32_t ss = factor * dw * channels + 1;
    const auto src = randomVector<T>(rng, static_cast<size_t>(ss) * factor * rows - 1);
    const int32_t ds = dw * channels;
    std::vector<T> a(static_cast<size_t>(ds) * rows), b(a.size());
    vec(src.data(), ss, a.data(), ds, dw, rows);
    if (factor == 2) {
      pxlDownScale2Scalar<T>(src.data(), ss, b.data(), ds, dw, rows, channels);
    } else {
      // Only the quarter form has a rounding switch; for factor 2 the value of rounded is ignored.
      pxlDownScale4Scalar<T>(src.data(), ss, b.data(), ds, dw, rows, channels, rounded);
    }
    ASSERT_EQ(a, b) << "width " << dw;
  }
}

TEST(KernelTwins, ExactReductions) {
  checkReduction<uint8_t>(pxlDownScale2U8C1_NEON, 2, 1, true);
  checkReduction<uint16_t>(pxlDownScale2U16C1_NEON, 2, 1, true);
  checkReduction<uint16_t>(pxlDownScale2U16C4_NEON, 2, 4, true);
  checkReduction<int16_t>(pxlDownScale2S16C1_NEON, 2, 1, true);
  // The 8-bit quarter is compared with the truncating form, the 16-bit ones with the rounding
  // form, as their kernels differ in just that.
  checkReduction<uint8_t>(pxlDownScale4U8C1_NEON, 4, 1, false);
  checkReduction<uint16_t>(pxlDownScale4U16C1_NEON, 4, 1, true);
  checkReduction<uint16_t>(pxlDownScale4U16C4_NEON, 4, 4, true);
  checkReduction<int16_t>(pxlDownScale4S16C1_NEON, 4, 1, true);
}

template <typename T>
void checkUpScale2Pair(void (*vec)(const T*, const T*, int32_t, T*, T*)) {
  std::mt19937 rng(3);
  for (int32_t w = 1; w <= 40; ++w) {
    const auto a = randomVector<T>(rng, w);
    const auto b = randomVector<T>(rng, w);
    // Either output row may be null when it is not wanted. Masks 1 and 2 ask for one row, 3 for
    // both, and the kernels must not touch a null row.
    for (int mask = 1; mask <= 3; ++mask) {
      std::vector<T> va(2 * w, 7), vb(2 * w, 7), sa(2 * w, 7), sb(2 * w, 7);
      vec(a.data(), b.data(), w, (mask & 1) ? va.data() : nullptr, (mask & 2) ? vb.data() : nullptr);
      pxlUpScale2PairScalar<T>(a.data(), b.data(), w, 1, (mask & 1) ? sa.data() : nullptr,
                               (mask & 2) ? sb.data() : nullptr);
      ASSERT_EQ(va, sa) << "width " << w;
      ASSERT_EQ(vb, sb) << "width " << w;
    }
  }
}

TEST(KernelTwins, UpScale2Pairs) {
  checkUpScale2Pair<uint8_t>(pxlUpScale2PairU8C1_NEON);
  checkUpScale2Pair<uint16_t>(pxlUpScale2PairU16C1_NEON);
}

TEST(KernelTwins, UpScale2FourChannelRow) {
  std::mt19937 rng(4);
  for (int32_t w = 1; w <= 20; ++w) {
    const auto n = randomVector<uint16_t>(rng, 4 * w);
    const auto o = randomVector<uint16_t>(rng, 4 * w);
    // w pixels of four samples become 2w pixels, hence 4w samples in and 8w out, with no room
    // beyond the end.
    std::vector<uint16_t> v(8 * w), s(8 * w);
    pxlUpScale2RowU16C4_NEON(n.data(), o.data(), w, v.data());
    pxlUpScale2RowU16C4Scalar(n.data(), o.data(), w, s.data());
    ASSERT_EQ(v, s) << "width " << w;
  }
}

template <typename T>
void checkUpScale4Pair(void (*vec)(const T*, const T*, int32_t, T* const[4])) {
  std::mt19937 rng(5);
  for (int32_t w = 1; w <= 40; ++w) {
    const auto a = randomVector<T>(rng, w);
    const auto b = randomVector<T>(rng, w);
    // The bits select among the four output rows: all of them, the first two, the last two, and
    // rows 0 and 2, so that null rows also come between wanted ones.
    for (int mask : {15, 3, 12, 5}) {
      std::vector<std::vector<T>> vo(4, std::vector<T>(4 * w, 9)), so = vo;
      T* vp[4];
      T* sp[4];
      for (int k = 0; k < 4; ++k) {
        vp[k] = (mask >> k & 1) ? vo[k].data() : nullptr;
        sp[k] = (mask >> k & 1) ? so[k].data() : nullptr;
      }
      vec(a.data(), b.data(), w, vp);
      pxlUpScale4PairScalar<T>(a.data(), b.data(), w, 1, sp);
      ASSERT_EQ(vo, so) << "width " << w << " mask " << mask;
    }
  }
}

TEST(KernelTwins, UpScale4Pairs) {
  checkUpScale4Pair<uint8_t>(pxlUpScale4PairU8C1_NEON);
  checkUpScale4Pair<uint16_t>(pxlUpScale4PairU16C1_NEON);
  checkUpScale4Pair<int16_t>(pxlUpScale4PairS16C1_NEON);
}

template <typename T>
void checkLanczosRows() {
  std::mt19937 rng(6);
  float samples[kPxlLanczos3Samples];
  int16_t taps[kPxlLanczos3TapEntries];
  pxlLanczos3KernelSamples(samples);
  pxlLanczos3TapTable(samples, taps);
  // Steps of 3 from 1 end exactly on 40, which the all-extremes case below depends on; another
  // step or limit could silently drop that case.
  for (int32_t count = 1; count <= 40; count += 3) {
    std::vector<std::vector<T>> rows;
    // All extremes: the largest sums the single-precision form must hold exactly.
    if (count == 40) {
      for (int k = 0; k < 6; ++k) rows.push_back(std::vector<T>(count, std::numeric_limits<T>::max()));
    }
    if (rows.empty()) {
      for (int k = 0; k < 6; ++k) rows.push_back(randomVector<T>(rng, count));
    }
    // Extremes next to each other make the taps overshoot both ways.
    for (int32_t x = 0; x < count; x += 2) {
      rows[2][x] = std::numeric_limits<T>::max();
      rows[1][x] = std::numeric_limits<T>::min();
    }
    const T* p[6];
    std::vector<std::vector<float>> floats(6, std::vector<float>(count));
    const float* f[6];
    for (int k = 0; k < 6; ++k) {
      p[k] = rows[k].data();
      // The vector kernel works on rows converted to float beforehand. Integers of up to 16 bits
      // convert exactly, so nothing is lost before the taps are applied.
      pxlLanczos3RowToFloat<T>(p[k], floats[k].data(), count);
      for (int32_t x = 0; x < count; ++x) ASSERT_EQ(floats[k][x], static_cast<float>(p[k][x]));
      f[k] = floats[k].data();
    }
    // The table has 11 x 11 entries of 6 taps. All of them are compared, not just the ones that
    // real positions reach.
    for (int entry = 0; entry < 121; ++entry) {
      std::vector<T> v(count), s(count);
      pxlLanczos3InnerRowF_NEON<T>(f, taps + entry * 6, v.data(), count);
      pxlLanczos3InnerRowScalar<T>(p, taps + entry * 6, s.data(), count);
      ASSERT_EQ(v, s) << "count " << count << " entry " << entry;
    }
  }
}

TEST(KernelTwins, Lanczos3TapSplitKeepsSumsExact) {
  float samples[kPxlLanczos3Samples];
  int16_t taps[kPxlLanczos3TapEntries];
  pxlLanczos3KernelSamples(samples);
  pxlLanczos3TapTable(samples, taps);
  for (int entry = 0; entry < 121; ++entry) {
    float high[6], low[6];
    pxlLanczos3SplitTap(taps + entry * 6, high, low);
    float sumHigh = 0, sumLow = 0, sumWhole = 0;
    for (int k = 0; k < 6; ++k) {
      // A tap is split as 64 x high + low with low in -32..31, which allows one split only: 100
      // becomes high 2 and low -28, since high 1 would leave 36.
      EXPECT_EQ(64 * high[k] + low[k], taps[entry * 6 + k]);
      EXPECT_GE(low[k], -32);
      EXPECT_LE(low[k], 31);
      sumHigh += std::fabs(high[k]);
      sumLow += std::fabs(low[k]);
      sumWhole += std::fabs(static_cast<float>(taps[entry * 6 + k]));
    }
    // Positions reach only entries with di + dj of 9 or 10; their partial sums
    // stay below 2^24, so the vector form serves all of them.
    const int di = entry / 11, dj = entry % 11;
    if (di + dj != 9 && di + dj != 10) continue;
    // Floats represent all integers up to 2^24 = 16777216 exactly. The sum of absolute taps times
    // the largest sample bounds every partial sum, whatever the signs; 8-bit samples stay below
    // the limit even with whole taps.
    EXPECT_LT(sumHigh * 65535.0f, 16777216.0f);
    EXPECT_LT(sumLow * 65535.0f, 16777216.0f);
    EXPECT_LT(sumWhole * 255.0f, 16777216.0f);
  }
}

TEST(KernelTwins, Lanczos3InnerRows) {
  checkLanczosRows<uint8_t>();
  checkLanczosRows<uint16_t>();
  checkLanczosRows<int16_t>();
}

template <typename T>
void checkLanczosCols() {
  std::mt19937 rng(7);
  float samples[kPxlLanczos3Samples];
  int16_t taps[kPxlLanczos3TapEntries];
  pxlLanczos3KernelSamples(samples);
  pxlLanczos3TapTable(samples, taps);
  std::vector<float> split(121 * kPxlLanczos3SplitFloats);
  pxlLanczos3SplitTable(taps, split.data());
  for (int32_t sw = 6; sw <= 60; sw += 5) {
    // Covers halving, equal width, a little over doubling and a reduction to three quarters.
    for (int32_t dw : {sw / 2, sw, sw * 2 + 1, sw * 3 / 4}) {
      if (dw < 1) continue;
      std::vector<uint16_t> table(3 * dw);
      pxlLanczos3ColumnTable(sw, dw, table.data());
      // The inner columns: window left - 2 .. left + 3 inside the row.
      int32_t c0 = 0;
      while (c0 < dw && table[c0] < 2) ++c0;
      // Left columns rise along the row, so the inner columns form one range. It stops at the
      // first left of sw - 4 or more, so the last sample a window reads is at most sw - 2. With sw
      // = 6 no left qualifies and the range is empty, which the kernels must accept.
      int32_t c1 = c0;
      while (c1 < dw && table[c1] < sw - 4) ++c1;
      std::vector<std::vector<T>> rows;
      for (int i = 0; i < 8; ++i) rows.push_back(randomVector<T>(rng, sw));
      for (int32_t x = 0; x < sw; x += 3) rows[3][x] = std::numeric_limits<T>::max();  // overshoot
      std::fill(rows[5].begin(), rows[5].end(), std::numeric_limits<T>::max());
      std::vector<int32_t> srcOffset(dw), tapEntry(dw);
      // Turns the column table into a source offset and a tap entry for each column. The entry is
      // a number, so it is multiplied by 6 to reach its taps.
      pxlLanczos3ColumnOffsets(table.data(), dw, srcOffset.data(), tapEntry.data());
      std::vector<std::vector<float>> vec(8, std::vector<float>(dw, 3.0f));
      const T* src[8];
      float* out[8];
      for (int i = 0; i < 8; ++i) {
        src[i] = rows[i].data();
        out[i] = vec[i].data();
      }
      // Working space for the kernel that handles eight rows at a time, with eight more columns
      // than the source has.
      std::vector<float> columns(8 * (sw + 8));
      pxlLanczos3InnerCols8_NEON<T>(src, out, c0, c1, srcOffset.data(), tapEntry.data(), split.data(),
                                    columns.data());
      for (int i = 0; i < 8; ++i) {
        std::vector<T> fast(dw, 3), scalar(dw, 3);
        pxlLanczos3InnerColsTp<T>(src[i], fast.data(), c0, c1, srcOffset.data(), tapEntry.data(), taps);
        pxlLanczos3InnerColsScalar<T>(src[i], scalar.data(), c0, c1, table.data(), dw, taps);
        ASSERT_EQ(fast, scalar) << sw << " -> " << dw;
        for (int32_t c = 0; c < dw; ++c) {
          // Columns outside c0..c1 must still hold the initial 3, since the inner kernels may not
          // write there.
          const float want = (c >= c0 && c < c1) ? static_cast<float>(scalar[c]) : 3.0f;
          ASSERT_EQ(vec[i][c], want) << sw << " -> " << dw << " row " << i << " column " << c;
        }
      }
      // The float results can be trusted to equal the integer ones only if the taps in use pass
      // this test, so it is required of every inner column.
      for (int32_t c = c0; c < c1; ++c) ASSERT_TRUE(pxlLanczos3TapIsExact<T>(taps + tapEntry[c] * 6));
    }
  }
}

TEST(KernelTwins, Lanczos3InnerColumns) {
  checkLanczosCols<uint8_t>();
  checkLanczosCols<uint16_t>();
  checkLanczosCols<int16_t>();
}

// The 2:1 column form: every window inside a row of exactly its size, the
// extremes side by side so that the taps overshoot both ways.
TEST(KernelTwins, Lanczos3HalfColumns) {
  std::mt19937 rng(42);
  float samples[kPxlLanczos3Samples];
  int16_t taps[kPxlLanczos3TapEntries];
  pxlLanczos3KernelSamples(samples);
  pxlLanczos3TapTable(samples, taps);
  // At 2:1 a column sits midway between two samples, column 0 at 0.5 x 2 - 0.5 = 0.5, so entry 5 x
  // 11 + 5 = 60 serves all columns. Its taps mirror each other, which the next line confirms.
  const int16_t* half = taps + (5 * 11 + 5) * 6;
  ASSERT_TRUE(half[0] == half[5] && half[1] == half[4] && half[2] == half[3]);
  for (int32_t c1 = 2; c1 <= 40; ++c1) {
    for (int32_t c0 = 1; c0 < c1; c0 += 3) {
      SCOPED_TRACE(testing::Message() << "columns " << c0 << ".." << c1);
      // Column c reads samples 2c - 2 to 2c + 3. The last one, c1 - 1, ends at 2 x c1 + 1, the
      // final element of a row of 2 x c1 + 2; c0 starts at 1 because column 0 would begin at -2.
      auto row = randomVector<uint16_t>(rng, 2 * static_cast<size_t>(c1) + 2);
      for (size_t x = 0; x < row.size(); x += 5) row[x] = 65535;
      for (size_t x = 2; x < row.size(); x += 7) row[x] = 0;
      if (c1 == 40) std::fill(row.begin(), row.end(), uint16_t{65535});
      // One element beyond c1 and those before c0 keep the value 3 in both vectors, so stray
      // writes break the comparison.
      std::vector<float> vec(c1 + 1, 3.0f), scalar(c1 + 1, 3.0f);
      pxlLanczos3HalfColsU16_NEON(row.data(), vec.data(), c0, c1, half);
      pxlLanczos3HalfColsU16Scalar(row.data(), scalar.data(), c0, c1, half);
      ASSERT_EQ(vec, scalar);
      // The scalar twin is the plain integer sum of the inner columns.
      std::vector<uint16_t> plain(c1 + 1, 3);
      // The same windows in the form of the general column kernel: entry 60 throughout and offsets
      // 2c - 2. The negative offset of column 0 is never used, as c0 is at least 1.
      std::vector<int32_t> offset(c1 + 1), entry(c1 + 1, 5 * 11 + 5);
      for (int32_t c = 0; c <= c1; ++c) offset[c] = 2 * c - 2;
      pxlLanczos3InnerColsTp<uint16_t>(row.data(), plain.data(), c0, c1, offset.data(), entry.data(), taps);
      for (int32_t c = c0; c < c1; ++c) ASSERT_EQ(scalar[c], static_cast<float>(plain[c])) << c;
    }
  }
}

TEST(KernelTwins, ThreeChannelSplitAndJoin) {
  std::mt19937 rng(41);
  // Starts at 0, where the kernels get empty buffers and must neither read nor write.
  for (int32_t count = 0; count <= 41; ++count) {
    SCOPED_TRACE(count);
    const auto packed = randomVector<uint16_t>(rng, 3 * static_cast<size_t>(count));
    std::vector<uint16_t> vec[3], scalar[3];
    for (int c = 0; c < 3; ++c) {
      vec[c].assign(count, 0);
      scalar[c].assign(count, 0);
    }
    pxlDeinterleave3U16_NEON(packed.data(), vec[0].data(), vec[1].data(), vec[2].data(), count);
    pxlDeinterleave3U16Scalar(packed.data(), scalar[0].data(), scalar[1].data(), scalar[2].data(), count);
    for (int c = 0; c < 3; ++c) {
      ASSERT_EQ(vec[c], scalar[c]) << "channel " << c;
      // Checks the split against its definition as well, so an error shared by both versions would
      // still be found.
      for (int32_t x = 0; x < count; ++x) ASSERT_EQ(vec[c][x], packed[3 * x + c]) << "channel " << c << " at " << x;
    }
    std::vector<uint16_t> joinedVec(3 * static_cast<size_t>(count)), joinedScalar(3 * static_cast<size_t>(count));
    pxlInterleave3U16_NEON(vec[0].data(), vec[1].data(), vec[2].data(), joinedVec.data(), count);
    pxlInterleave3U16Scalar(vec[0].data(), vec[1].data(), vec[2].data(), joinedScalar.data(), count);
    ASSERT_EQ(joinedVec, joinedScalar);
    // Joining the split channels must restore the input exactly.
    ASSERT_EQ(joinedVec, packed);
  }
}

}  // namespace
