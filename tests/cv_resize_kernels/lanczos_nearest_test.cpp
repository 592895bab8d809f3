// Nearest-neighbour and Lanczos3 plane resizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "imgproc/pxl_resize.h"
#include "lanczos3_golden.h"
#include "pxlBase/pxl_resize_planes.h"
#include "pxlBase/pxl_resize_rows.h"
#include "resize_reference.h"

namespace {

// Runs the nearest-neighbour and Lanczos3 plane resizers on small images and compares their output
// with the per-pixel models in namespace ref, with known tables and with hand-derived values. A
// typical test fills a TestPlane with seeded random samples, wraps source and destination as
// pxlImage views, calls a kernel for a half-open band of destination rows and then reads the
// samples back. Unwritten samples and row padding hold a sentinel, which is how stray writes and
// untouched rows are detected. Further tests split the rows into bands and require the same result
// as one call, and check that refused arguments return 3.
struct Size2 {
  int32_t sw, sh, dw, dh;
};

std::string describe(const Size2& s) {
  return std::to_string(s.sw) + "x" + std::to_string(s.sh) + " -> " + std::to_string(s.dw) + "x" +
         std::to_string(s.dh);
}

std::vector<Size2> tableSizes() {
  std::vector<Size2> out;
  for (int32_t w : {7, 8, 15, 16, 17, 33}) {
    out.push_back({w, 9, w, 9});
    out.push_back({2 * w, 12, w, 6});
    out.push_back({w, 8, 2 * w, 16});
    out.push_back({w, 11, w * 7 / 10 + 1, 8});
    out.push_back({w, 10, w * 13 / 10, 13});
    out.push_back({4 * w, 20, w, 5});
  }
  // Sources this small never hold a full six-sample Lanczos window away from the border, so the
  // reference takes its edge rule for both axes here.
  const int32_t tiny[][2] = {{1, 1}, {2, 3}, {5, 5}};
  const int32_t dsts[][2] = {{1, 1}, {2, 3}, {5, 5}, {3, 2}, {9, 7}, {20, 20}, {8, 1}};
  for (const auto& s : tiny)
    for (const auto& d : dsts) out.push_back({s[0], s[1], d[0], d[1]});
  return out;
}

template <typename T>
using PlaneResize = int32_t (*)(void*, const pxlImage*, pxlImage*, int32_t, int32_t);

// ---- nearest -------------------------------------------------------------------

template <typename T>
void nearestTable(int32_t format) {
  // A fixed seed makes the samples the same on each run, so a reported coordinate can be
  // reproduced.
  std::mt19937 rng(21);
  for (const Size2& s : tableSizes()) {
    SCOPED_TRACE(describe(s) + " elem " + std::to_string(sizeof(T)));
    // Source padding is 2 elements and destination padding 3, so even at equal size the two
    // strides differ and a kernel that mixed them up would read or write the wrong samples.
    TestPlane<T> src(s.sw, s.sh, 1, 2);
    src.fillRandom(rng);
    TestPlane<T> dst(s.dw, s.dh, 1, 3);
    pxlImage si = src.image(format), di = dst.image(format);
    ASSERT_EQ(pxlResizeTypeNearestTp<T>(nullptr, &si, &di, 0, s.dh), 0);
    for (int32_t y = 0; y < s.dh; ++y)
      for (int32_t x = 0; x < s.dw; ++x) ASSERT_EQ(dst.at(x, y), ref::nearest(src, s.dw, s.dh, x, y)) << x << "," << y;
    EXPECT_TRUE(dst.paddingIntact());
    // At equal size each position falls exactly on a source sample, so the output must be a copy;
    // this check does not depend on the reference model.
    if (s.sw == s.dw && s.sh == s.dh) {
      for (int32_t y = 0; y < s.dh; ++y) EXPECT_TRUE(dst.rowEquals(src, y));
    }
  }
}

// The template argument fixes the element width and signedness the kernel is instantiated with,
// while the number is only stored in the image's format field. Both have to be changed together
// when a case is added.
TEST(Nearest, MatchesReferenceForEveryMember) {
  nearestTable<uint8_t>(9);
  nearestTable<uint16_t>(24);
  nearestTable<uint16_t>(41);
  nearestTable<int16_t>(22);
  nearestTable<uint32_t>(43);
}

// At 4 to 2 columns the scale is 2, so output 0 samples position 2 * 0.5 - 0.5 = 0.5 and output 1
// samples 2.5. Both are exact ties, and the rule picks columns 1 and 3, which hold 11 and 13.
TEST(Nearest, HalvesGoToTheRightNeighbour) {
  TestPlane<uint8_t> src(4, 1, 1);
  for (int32_t x = 0; x < 4; ++x) src.at(x, 0) = static_cast<uint8_t>(10 + x);
  TestPlane<uint8_t> dst(2, 1, 1);
  pxlImage si = src.image(9), di = dst.image(9);
  ASSERT_EQ(pxlResizeTypeNearestTp<uint8_t>(nullptr, &si, &di, 0, 1), 0);
  EXPECT_EQ(dst.at(0, 0), 11);
  EXPECT_EQ(dst.at(1, 0), 13);
}

TEST(Nearest, BandsEqualOneCallAndNullPlanesGive3) {
  std::mt19937 rng(22);
  TestPlane<uint16_t> src(23, 17, 1);
  src.fillRandom(rng);
  TestPlane<uint16_t> whole(31, 29, 1), banded(31, 29, 1);
  pxlImage si = src.image(41), wi = whole.image(41), bi = banded.image(41);
  ASSERT_EQ(pxlResizeTypeNearestTp<uint16_t>(nullptr, &si, &wi, 0, 29), 0);
  // The bands are half-open, meet without gaps and include a single-row one (row 5), so a row's
  // source position must be derived from its absolute index and not from its offset within the
  // band.
  for (auto band : {std::make_pair(0, 5), std::make_pair(5, 6), std::make_pair(6, 29)}) {
    ASSERT_EQ(pxlResizeTypeNearestTp<uint16_t>(nullptr, &si, &bi, band.first, band.second), 0);
  }
  for (int32_t y = 0; y < 29; ++y) EXPECT_TRUE(banded.rowEquals(whole, y));
  // The view is copied before its plane pointer is cleared, because si is needed intact for the
  // null destination call below.
  pxlImage none = si;
  none.data[0] = nullptr;
  EXPECT_EQ(pxlResizeTypeNearestTp<uint16_t>(nullptr, &none, &bi, 0, 29), 3);
  EXPECT_EQ(pxlResizeTypeNearestTp<uint16_t>(nullptr, &si, nullptr, 0, 29), 3);
}

// ---- Lanczos3 tables -------------------------------------------------------------

TEST(Lanczos3, KernelSamplesAndTapsMatchTheGoldenTable) {
  float samples[kPxlLanczos3Samples];
  pxlLanczos3KernelSamples(samples);
  for (int i = 0; i < kPxlLanczos3Samples; ++i) {
    uint32_t bits;
    // Comparing bit patterns demands the identical float; a tolerance would let small differences
    // through that could later tip a tap to another integer.
    std::memcpy(&bits, &samples[i], sizeof(bits));
    EXPECT_EQ(bits, kGoldenLanczos3SampleBits[i]) << "S[" << i << "] = " << samples[i];
  }
  int16_t taps[kPxlLanczos3TapEntries];
  pxlLanczos3TapTable(samples, taps);
  // The table is indexed by two distances in tenths, each 0 to 10, hence 11 * 11 = 121 entries of
  // six taps. Entry e belongs to distance e / 11 from the sample left of the position and e % 11
  // from the one to its right.
  for (int e = 0; e < 121; ++e)
    for (int k = 0; k < 6; ++k)
      EXPECT_EQ(taps[e * 6 + k], kGoldenLanczos3Taps[e][k]) << "(" << e / 11 << ", " << e % 11 << ") tap " << k;
  // Entry (0, 10) is a position exactly on a sample: distance 0 to it and 1.0 to the next, so the
  // full weight 8192 lands on tap 2. Entry (5, 5) is the midpoint and is symmetric.
  const int16_t identity[6] = {0, 0, 8192, 0, 0, 0};
  const int16_t half[6] = {200, -1113, 5008, 5008, -1113, 200};
  EXPECT_EQ(0, std::memcmp(taps + (0 * 11 + 10) * 6, identity, sizeof(identity)));
  EXPECT_EQ(0, std::memcmp(taps + (5 * 11 + 5) * 6, half, sizeof(half)));
  // The taps are fixed point with 8192 as one. A sum may fall short by up to 2 from rounding, as
  // in 2 * (200 - 1113 + 5008) = 8190, but must not exceed 8192, so a flat area is never
  // brightened.
  for (int e = 0; e < 121; ++e) {
    int sum = 0;
    for (int k = 0; k < 6; ++k) sum += taps[e * 6 + k];
    EXPECT_GE(sum, 8190);
    EXPECT_LE(sum, 8192);
  }
}

TEST(Lanczos3, ColumnTableOfExactRatios) {
  // The table is three consecutive runs of one entry per destination column: source column,
  // distance index to it, and distance index to the next column. The buffers are therefore three
  // times the destination width.
  std::vector<uint16_t> same(3 * 20), half(3 * 10);
  pxlLanczos3ColumnTable(20, 20, same.data());
  pxlLanczos3ColumnTable(20, 10, half.data());
  for (int32_t j = 0; j < 20; ++j) {
    EXPECT_EQ(same[j], j);
    EXPECT_EQ(same[20 + j], 0);
    EXPECT_EQ(same[40 + j], 10);
  }
  // Halving puts output j at 2 * (j + 0.5) - 0.5 = 2j + 0.5, which truncates to column 2j and lies
  // five tenths from both neighbours.
  for (int32_t j = 0; j < 10; ++j) {
    EXPECT_EQ(half[j], 2 * j);
    EXPECT_EQ(half[10 + j], 5);
    EXPECT_EQ(half[20 + j], 5);
  }
}

// ---- Lanczos3 resize ---------------------------------------------------------------

template <typename T>
std::vector<T> lanczos(TestPlane<T>& src, int32_t format, int32_t dw, int32_t dh, int32_t rowStart = 0,
                       int32_t rowEnd = -1, TestPlane<T>* into = nullptr) {
  // With into set, the result goes to the caller's plane, so successive band calls can build up
  // one image; otherwise a fresh plane is used. A negative rowEnd means the full height. The
  // returned vector covers all dh rows without padding, including rows outside the band that still
  // hold whatever they held before.
  TestPlane<T> local(dw, dh, 1);
  TestPlane<T>& dst = into != nullptr ? *into : local;
  pxlImage si = src.image(format), di = dst.image(format);
  // EXPECT is needed here because the fatal ASSERT macros return void and this function returns a
  // vector.
  EXPECT_EQ(pxlResizeLanczos3Generic<T>(nullptr, &si, &di, rowStart, rowEnd < 0 ? dh : rowEnd), 0);
  EXPECT_TRUE(dst.paddingIntact());
  std::vector<T> out;
  for (int32_t y = 0; y < dh; ++y)
    for (int32_t x = 0; x < dw; ++x) out.push_back(dst.at(x, y));
  return out;
}

template <typename T>
void lanczosTable(int32_t format) {
  std::mt19937 rng(31);
  for (const Size2& s : tableSizes()) {
    SCOPED_TRACE(describe(s) + " elem " + std::to_string(sizeof(T)) + (std::is_signed_v<T> ? " signed" : ""));
    TestPlane<T> src(s.sw, s.sh, 1, 2);
    src.fillRandom(rng);
    const auto got = lanczos(src, format, s.dw, s.dh);
    const auto want = ref::lanczos3(src, s.dw, s.dh);
    int mismatches = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      // The counter advances only on a mismatch, thanks to the short circuit, so the first three
      // are printed in detail while the total keeps counting. The unary plus promotes 8-bit
      // samples to int, so they print as numbers and not as characters.
      if (got[i] != want[i] && mismatches++ < 3) {
        ADD_FAILURE() << "at " << i % s.dw << "," << i / s.dw << ": got " << +got[i] << ", want " << +want[i];
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

TEST(Lanczos3, MatchesReferenceForEveryMember) {
  lanczosTable<uint8_t>(9);
  lanczosTable<uint16_t>(24);
  lanczosTable<int16_t>(22);
}

// Worked out with the plain kernel in double precision, not from the tables:
// halving puts every output half-way between two columns, at distances 0.5,
// 1.5 and 2.5 from its six neighbours, whose weights L(x) = 3 sin(pi x)
// sin(pi x / 3) / (pi x)^2 normalised give the output; the fixed-point taps
// stay within one level of it. Rows are equal, so the vertical pass keeps them.
TEST(Lanczos3, HalvingAgreesWithThePlainKernelSum) {
  const double pi = std::acos(-1.0);
  // The formula divides by x squared and has no case for x = 0. That holds here because the
  // distances used are 0.5, 1.5 and 2.5.
  auto kernel = [pi](double x) { return 3.0 * std::sin(pi * x) * std::sin(pi * x / 3.0) / (pi * pi * x * x); };
  std::mt19937 rng(41);
  TestPlane<uint8_t> src(64, 8, 1);
  src.fillRandom(rng);
  for (int32_t y = 1; y < 8; ++y) std::copy(src.row(0), src.row(0) + 64, src.row(y));
  const auto out = lanczos(src, 9, 32, 8);
  // Outputs whose six neighbours all lie inside the row.
  for (int32_t c = 1; c <= 30; ++c) {
    const double at = 2.0 * c + 0.5;
    double sum = 0.0, weights = 0.0;
    for (int32_t j = 2 * c - 2; j <= 2 * c + 3; ++j) {
      const double w = kernel(std::fabs(at - j));
      sum += w * src.at(j, 0);
      weights += w;
    }
    // The outer lobes are negative, so the weighted sum can leave 0 to 255 and has to be clamped
    // as the kernel's output is.
    const double want = std::min(255.0, std::max(0.0, sum / weights));
    for (int32_t y = 0; y < 8; ++y) {
      EXPECT_LE(std::fabs(out[y * 32 + c] - want), 1.0) << "column " << c << " row " << y << " want " << want;
    }
  }
}

template <typename T>
void identityAtEqualSize(int32_t format) {
  std::mt19937 rng(32);
  // Widths 1 and 3 are handled by the edge rule alone, where clamped neighbours repeat; the wider
  // ones also reach the fixed-point taps, whose entry for a whole position is the identity.
  for (int32_t w : {1, 3, 7, 16, 33}) {
    TestPlane<T> src(w, 12, 1);
    src.fillRandom(rng);
    const auto out = lanczos(src, format, w, 12);
    for (int32_t y = 0; y < 12; ++y)
      for (int32_t x = 0; x < w; ++x) ASSERT_EQ(out[y * w + x], src.at(x, y)) << w << ": " << x << "," << y;
  }
}

TEST(Lanczos3, EqualSizeReproducesThePlane) {
  identityAtEqualSize<uint8_t>(9);
  identityAtEqualSize<uint16_t>(24);
  identityAtEqualSize<int16_t>(22);  // negative samples too: the edge rounding is symmetric
}

TEST(Lanczos3, HalvingUsesTheHalfTapsInBothPasses) {
  std::mt19937 rng(33);
  TestPlane<uint16_t> src(64, 64, 1);
  src.fillRandom(rng, 0, 40000);
  const auto out = lanczos(src, 24, 32, 32);
  const int64_t t[6] = {200, -1113, 5008, 5008, -1113, 200};
  // One pass in integers: 4096 is half of 8192 and rounds to nearest, and the result is clamped to
  // 16 bits. Passing column as the getter nests the passes, so each of the six rows is rounded and
  // clamped horizontally before the vertical sum. Merging them into one 36-term sum would give
  // different low bits.
  auto pass = [&](auto get, int32_t i) {
    int64_t acc = 4096;
    for (int k = 0; k < 6; ++k) acc += t[k] * get(2 * i - 2 + k);
    return std::min<int64_t>(std::max<int64_t>(acc >> 13, 0), 65535);
  };
  // Indices 2 to 29 keep the window 2i - 2 to 2i + 3 inside 2 to 61, where the fixed-point rule
  // applies on both axes.
  for (int32_t y = 2; y < 30; y += 5) {
    for (int32_t x = 2; x < 30; x += 3) {
      auto column = [&](int32_t row) { return pass([&](int32_t col) { return int64_t(src.at(col, row)); }, x); };
      EXPECT_EQ(out[y * 32 + x], pass(column, y)) << x << "," << y;
    }
  }
}

TEST(Lanczos3, ConstantPlanesLoseAtMostTheTapDeficit) {
  TestPlane<uint16_t> white(64, 8, 1);
  for (int32_t y = 0; y < 8; ++y)
    for (int32_t x = 0; x < 64; ++x) white.at(x, y) = 65535;
  const auto out = lanczos(white, 24, 32, 8);  // rows unchanged, columns halved (tap sum 8190)
  for (int32_t y = 0; y < 8; ++y) {
    // A flat 65535 gives (65535 * 8190 + 4096) >> 13. The missing 2 / 8192 costs 131070, the
    // rounding term returns 4096, and the remaining 126974 is about 15.5 units of 8192, which
    // floors to a loss of 16.
    for (int32_t x = 2; x < 30; ++x) EXPECT_EQ(out[y * 32 + x], 65535 - 16) << x;
  }
  TestPlane<uint8_t> grey(50, 40, 1);
  for (int32_t y = 0; y < 40; ++y)
    for (int32_t x = 0; x < 50; ++x) grey.at(x, y) = 255;
  // For 8-bit white the largest deficit is 255 * 2 = 510, less than the rounding term 4096, so
  // each pass rounds back to 255 at these ratios.
  for (auto size : {std::make_pair(25, 20), std::make_pair(37, 29), std::make_pair(100, 80)}) {
    for (uint8_t v : lanczos(grey, 9, size.first, size.second)) ASSERT_EQ(v, 255);
  }
}

TEST(Lanczos3, OvershootSaturatesInsteadOfWrapping) {
  TestPlane<uint16_t> step16(64, 8, 1);
  TestPlane<uint8_t> step8(64, 8, 1);
  for (int32_t y = 0; y < 8; ++y)
    for (int32_t x = 0; x < 64; ++x) {
      step16.at(x, y) = x < 32 ? 0 : 65535;
      step8.at(x, y) = x < 32 ? 0 : 255;
    }
  // 2:1 columns: output 16 reads source columns 30..35 = 0, 0, max, max, max, max.
  const auto out16 = lanczos(step16, 24, 32, 8);
  const auto out8 = lanczos(step8, 9, 32, 8);
  for (int32_t y = 0; y < 8; ++y) {
    // The four taps on the bright side sum to 5008 + 5008 - 1113 + 200 = 9103, about 1.11 times
    // full scale. Without saturation the 16-bit value 72823 would wrap to 7287 and the 8-bit value
    // 283 to 27.
    EXPECT_EQ(out16[y * 32 + 16], 65535);
    EXPECT_EQ(out8[y * 32 + 16], 255);
    EXPECT_EQ(out16[y * 32 + 15], 0);  // 0, 0, 0, 0, max, max: negative sum
    EXPECT_EQ(out8[y * 32 + 15], 0);
  }
}

template <typename T>
void lanczosBands(int32_t format, int32_t sw, int32_t sh, int32_t dw, int32_t dh) {
  SCOPED_TRACE(std::to_string(sw) + "x" + std::to_string(sh) + " -> " + std::to_string(dw) + "x" +
               std::to_string(dh));
  std::mt19937 rng(34);
  TestPlane<T> src(sw, sh, 1);
  src.fillRandom(rng);
  const auto whole = lanczos(src, format, dw, dh);
  for (int trial = 0; trial < 5; ++trial) {
    // Cuts lie strictly inside the plane, so dh must be at least 2. Two cuts may coincide, which
    // yields an empty band; the loop skips it because the helper expects a successful call.
    std::uniform_int_distribution<int32_t> cut(1, dh - 1);
    int32_t a = cut(rng), b = cut(rng), c = cut(rng);
    int32_t cuts[3] = {a, b, c};
    std::sort(cuts, cuts + 3);
    TestPlane<T> banded(dw, dh, 1);
    int32_t start = 0;
    for (int32_t end : {cuts[0], cuts[1], cuts[2], dh}) {
      // The returned vector is ignored: the bands accumulate in banded, and the final end dh
      // guarantees that the last rows are filled before the comparison.
      if (start < end) lanczos(src, format, dw, dh, start, end, &banded);
      start = end;
    }
    std::vector<T> got;
    for (int32_t y = 0; y < dh; ++y)
      for (int32_t x = 0; x < dw; ++x) got.push_back(banded.at(x, y));
    ASSERT_EQ(got, whole) << "cuts " << cuts[0] << " " << cuts[1] << " " << cuts[2];
  }
}

TEST(Lanczos3, ContiguousBandsEqualOneCall) {
  // The four cases cover enlarging, shrinking, a mix of narrower and taller, and equal width with
  // fewer rows.
  lanczosBands<uint16_t>(24, 40, 30, 80, 60);
  lanczosBands<uint16_t>(24, 80, 60, 33, 21);
  lanczosBands<uint8_t>(9, 41, 37, 29, 53);
  lanczosBands<int16_t>(22, 20, 50, 20, 17);
}

TEST(Lanczos3, BandOutsideLeavesOtherRows) {
  std::mt19937 rng(35);
  TestPlane<uint8_t> src(40, 40, 1);
  src.fillRandom(rng);
  TestPlane<uint8_t> dst(30, 30, 1);
  lanczos(src, 9, 30, 30, 10, 20, &dst);
  // Rows 10 to 19 must be written and the rest must still be all sentinel, so the equality checks
  // both directions at once.
  for (int32_t y = 0; y < 30; ++y) EXPECT_EQ(dst.rowUntouched(y), y < 10 || y >= 20) << y;
}

// The 16-bit RGB form against three plane resizes of the split channels, in
// random bands, over sizes whose widths exercise the vector tails.
TEST(Lanczos3, InterleavedRGB16EqualsThePlaneOfEachChannel) {
  std::mt19937 rng(36);
  std::vector<Size2> sizes = tableSizes();
  for (int32_t w : {23, 64, 101}) {
    sizes.push_back({2 * w, 2 * w + 3, w, w + 1});
    sizes.push_back({w, 19, 3 * w - 1, 41});
  }
  for (const Size2& s : sizes) {
    SCOPED_TRACE(describe(s));
    // The same format number serves the split planes and the interleaved image. What differs is
    // the entry point and a stride that holds three samples per pixel; the width stays in pixels.
    TestPlane<uint16_t> src(s.sw, s.sh, 3, 5);
    src.fillRandom(rng);
    std::vector<uint16_t> want[3];
    for (int32_t c = 0; c < 3; ++c) {
      TestPlane<uint16_t> plane(s.sw, s.sh, 1, 2);
      for (int32_t y = 0; y < s.sh; ++y)
        for (int32_t x = 0; x < s.sw; ++x) plane.at(x, y) = src.at(x, y, c);
      want[c] = lanczos(plane, 24, s.dw, s.dh);
    }
    TestPlane<uint16_t> dst(s.dw, s.dh, 3, 4);
    pxlImage si = src.image(24), di = dst.image(24);
    // Here cuts may be 0 or dh, since heights of 1 occur in the table and a range of 1 to dh - 1
    // would then be invalid. Empty bands are skipped because this entry point answers them with 3.
    std::uniform_int_distribution<int32_t> cut(0, s.dh);
    int32_t cuts[2] = {cut(rng), cut(rng)};
    std::sort(cuts, cuts + 2);
    int32_t start = 0;
    for (int32_t end : {cuts[0], cuts[1], s.dh}) {
      if (start < end) {
        ASSERT_EQ(pxlResizeLanczos3RowsRGB16(&si, &di, start, end, nullptr), 0);
      }
      start = end;
    }
    for (int32_t c = 0; c < 3; ++c) {
      for (int32_t y = 0; y < s.dh; ++y) {
        for (int32_t x = 0; x < s.dw; ++x) {
          ASSERT_EQ(dst.at(x, y, c), want[c][y * s.dw + x]) << "channel " << c << " at " << x << "," << y;
        }
      }
    }
    EXPECT_TRUE(dst.paddingIntact());
  }
}

TEST(Lanczos3, InterleavedRGB16RefusesShortRowsOtherFormatsAndEmptyBands) {
  TestPlane<uint16_t> src(8, 8, 3), dst(4, 4, 3);
  pxlImage si = src.image(24), di = dst.image(24);
  pxlImage narrow = si;
  // Eight pixels of three 2-byte samples need 48 bytes, so 46 is the nearest even stride that is
  // too short. The destination case below uses 22 where 24 are needed.
  narrow.stride[0] = 8 * 6 - 2;  // a plane's rows, not three samples per pixel
  EXPECT_EQ(pxlResizeLanczos3RowsRGB16(&narrow, &di, 0, 4, nullptr), 3);
  narrow = di;
  narrow.stride[0] = 4 * 6 - 2;
  EXPECT_EQ(pxlResizeLanczos3RowsRGB16(&si, &narrow, 0, 4, nullptr), 3);
  pxlImage grey8 = si;
  grey8.format = 9;
  EXPECT_EQ(pxlResizeLanczos3RowsRGB16(&grey8, &di, 0, 4, nullptr), 3);
  // An empty band and one ending at row 5 of a 4-row destination are both refused outright; the
  // second is not trimmed to the rows that exist.
  EXPECT_EQ(pxlResizeLanczos3RowsRGB16(&si, &di, 2, 2, nullptr), 3);
  EXPECT_EQ(pxlResizeLanczos3RowsRGB16(&si, &di, 0, 5, nullptr), 3);
  for (int32_t y = 0; y < 4; ++y) EXPECT_TRUE(dst.rowUntouched(y)) << y;
}

// Here the destination plane pointer is null while the image struct itself is valid.
TEST(Lanczos3, NullPlaneGives3) {
  TestPlane<uint8_t> src(8, 8, 1), dst(4, 4, 1);
  pxlImage si = src.image(9), di = dst.image(9);
  di.data[0] = nullptr;
  EXPECT_EQ(pxlResizeLanczos3Generic<uint8_t>(nullptr, &si, &di, 0, 4), 3);
}

}  // namespace
