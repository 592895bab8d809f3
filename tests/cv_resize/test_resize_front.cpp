// The resize front: entry checks and their lines, the dispatch table, and the
// kernels only the dispatcher reaches (RGBA to BGR, corner-aligned, bicubic).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "imgproc/pxl_resize.h"
#include "pxlBase/pxl_mem.h"
#include "pxlBase/pxl_resize_planes.h"
#include "pxlBase/pxl_resize_nv.h"
#include "resize_test_util.h"

namespace {

using rt::Image;
using rt::Plane;

// Compares the resize entries, the dispatcher and the row kernels with plain per-pixel references.
// refTable supplies columns to the RGBA and corner-aligned references, while refTaps supplies both
// axes of the bicubic one. Routing is tested apart from arithmetic: a request goes through
// pxlResizeRows and again straight to the expected kernel, and the two destinations must match.
// Beside the pixels, the tests look at padding, at rows outside the requested band and at planes
// that must stay as they were.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---------------------------------------------------------------------------
// References.

struct Column {
  // The weight belongs to the right sample and runs from 0 to 255; the left one gets 256 minus it.
  // At the image edge left and right may be the same sample.
  int weight, left, right;
};

// The horizontal table, from its definition.
std::vector<Column> refTable(int srcW, int dstW) {
  std::vector<Column> t(dstW);
  const float scale = static_cast<float>(srcW) / static_cast<float>(dstW);
  for (int i = 0; i < dstW; ++i) {
    // Pixel centres are mapped, not corners. For 10 -> 4 the scale is 2.5, so column 1 has cx =
    // 3.75 and fx = 3.25: left 3, right 4, weight 64.
    const float cx = (static_cast<float>(i) + 0.5f) * scale;
    const float fx = cx - 0.5f;
    const int left = fx <= 0.0f ? 0 : static_cast<int>(fx);
    // fx can drop to just above -0.5 at the left edge, and fabs then yields a positive weight.
    // That weight has no effect on the result, because right is also 0 there. On the other side
    // right is capped at srcW - 1 before truncation.
    t[i] = {static_cast<int>(std::fabs(fx - static_cast<float>(left)) * 256.0f), left,
            static_cast<int>(std::min(static_cast<float>(srcW - 1), cx + 0.5f))};
  }
  return t;
}

// RGBA (bytes R, G, B, A) to BGR: half-pixel rows, 8-bit weights.
std::vector<uint8_t> refRgbaToBgr(const Image& src, int dstW, int dstH) {
  const pxlImage* s = src.get();
  const auto cols = refTable(s->width, dstW);
  std::vector<uint8_t> out(static_cast<size_t>(dstW) * 3 * dstH);
  const float scale = static_cast<float>(s->height) / static_cast<float>(dstH);
  for (int y = 0; y < dstH; ++y) {
    const float fy = (static_cast<float>(y) + 0.5f) * scale - 0.5f;
    // fy may be slightly negative in the first row; the cast truncates toward zero, so top is
    // still 0.
    const int top = std::min(static_cast<int>(fy), s->height - 1);
    const int bottom = std::min(static_cast<int>(fy + 1.0f), s->height - 1);
    const int wy = static_cast<int>(std::fabs(fy - static_cast<float>(top)) * 256.0f);
    for (int i = 0; i < dstW; ++i) {
      for (int c = 0; c < 3; ++c) {
        auto h = [&](int row) {
          // Index 2 - c reverses the colour order: output byte 0 reads source byte 2. The fourth
          // source byte is never read.
          const uint8_t* r = src.row(0, row);
          return (256 - cols[i].weight) * r[4 * cols[i].left + 2 - c] + cols[i].weight * r[4 * cols[i].right + 2 - c];
        };
        // Each direction has weights adding up to 256, so the total is 65536 and the shift is 16,
        // with 32768 for rounding. White gives (65536 * 255 + 32768) >> 16 = 255.
        const int v = ((256 - wy) * h(top) + wy * h(bottom) + 32768) >> 16;
        out[(static_cast<size_t>(y) * dstW + i) * 3 + c] = static_cast<uint8_t>(std::min(v, 255));
      }
    }
  }
  return out;
}

// Corner-aligned rows (12-bit weights), half-pixel columns (8-bit table weight
// scaled by 16); sums in 64 bits.
Plane refAligned(const Plane& s, int dstW, int dstH) {
  const auto cols = refTable(s.width, dstW);
  Plane o(dstW, dstH);
  for (int y = 0; y < dstH; ++y) {
    // Row 0 lands exactly on source row 0 and the step is (height - 1) / dstH: 8 rows to 4 gives
    // 0, 1.75, 3.5 and 5.25. Multiplying before dividing fixes the float rounding, which the
    // truncated 12-bit weight can expose.
    const float fy = static_cast<float>(y) * static_cast<float>(s.height - 1) / static_cast<float>(dstH);
    const int top = std::min(static_cast<int>(fy), s.height - 1);
    const int bottom = std::min(static_cast<int>(fy + 1.0f), s.height - 1);
    const int64_t wy = static_cast<int64_t>(std::fabs(fy - static_cast<float>(top)) * 4096.0f);
    for (int i = 0; i < dstW; ++i) {
      // Brings the table weight to the scale of the row weight: 192 of 256 becomes 3072 of 4096.
      const int64_t w = cols[i].weight * 16;
      auto h = [&](int row) { return (4096 - w) * s.at(cols[i].left, row) + w * s.at(cols[i].right, row); };
      // Two 12-bit weights make the shift 24. No rounding term is added, so the result is
      // truncated, unlike the RGBA reference.
      o.at(i, y) = static_cast<int>(std::min<int64_t>(((4096 - wy) * h(top) + wy * h(bottom)) >> 24, 255));
    }
  }
  return o;
}

// The cubic convolution kernel with parameter -0.75. It is 1 at 0 and 0 at 1 and 2, so a position
// on a sample returns that sample. Half way it gives 0.59375 for the near pair and -0.09375 for
// the far pair.
float keys(float x) {
  const float a = std::fabs(x);
  if (a <= 1.0f) return 1.25f * a * a * a - 2.25f * a * a + 1.0f;
  if (a < 2.0f) return -0.75f * a * a * a + 3.75f * a * a - 6.0f * a + 3.0f;
  return 0.0f;
}

// Source positions and 11-bit weights along one axis, used for columns and rows alike. Indices may
// repeat after clamping.
struct Taps {
  int index[4];
  int64_t weight[4];
};

Taps refTaps(int d, int srcSize, int dstSize) {
  const float f = (static_cast<float>(d) + 0.5f) * (static_cast<float>(srcSize) / static_cast<float>(dstSize)) - 0.5f;
  const int fl = static_cast<int>(std::floor(f));
  // The window covers c - 1 to c + 2, so c is held between 1 and srcSize - 3. When the source has
  // fewer than four samples the upper limit wins, even if it is zero or negative.
  const int m = std::max(fl, 1);
  const int c = std::min(m, srcSize - 3);
  // A clamped window drops the fraction, leaving the weights 0, 2048, 0, 0. With 8 samples,
  // positions below 1 therefore give sample 1 and positions from 5 upward give sample 5.
  const float t = (fl > 0 && m < srcSize - 3) ? f - static_cast<float>(fl) : 0.0f;
  const float k0 = keys(t + 1.0f), k1 = keys(t), k2 = keys(1.0f - t);
  Taps taps;
  taps.weight[0] = static_cast<int64_t>(2048.0f * k0);
  taps.weight[1] = static_cast<int64_t>(2048.0f * k1);
  taps.weight[2] = static_cast<int64_t>(2048.0f * k2);
  // The last weight is what the others leave of 1, computed before scaling. Each product is
  // truncated toward zero by itself, so the integer sum can miss 2048 slightly. At t = 0.5 the
  // four are -192, 1216, 1216, -192.
  taps.weight[3] = static_cast<int64_t>(2048.0f * (1.0f - k0 - k1 - k2));
  // This clamp matters for tiny sources. With 2 samples c is -1 and the indices become 0, 0, 0, 1;
  // the full weight sits on the second entry, so sample 0 is returned.
  for (int k = 0; k < 4; ++k) taps.index[k] = std::clamp(c - 1 + k, 0, srcSize - 1);
  return taps;
}

// The 4 x 4 sum before the shift.
int64_t bicubicSum(const Plane& s, int x, int y, int dstW, int dstH) {
  // Kept unshifted and unclamped so that the overshoot test can see values outside the sample
  // range. 64 bits are needed: 2048 * 2048 * 65535 is about 2.7e11.
  const Taps cx = refTaps(x, s.width, dstW), cy = refTaps(y, s.height, dstH);
  int64_t sum = 0;
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) sum += cy.weight[j] * cx.weight[i] * s.at(cx.index[i], cy.index[j]);
  return sum;
}

// The shift of 22 removes both 11-bit weights, and clamping comes after it. maxValue is 255 for
// byte samples and 65535 for 16-bit ones.
Plane refBicubic(const Plane& s, int dstW, int dstH, int maxValue) {
  Plane o(dstW, dstH);
  for (int y = 0; y < dstH; ++y)
    for (int x = 0; x < dstW; ++x)
      o.at(x, y) = static_cast<int>(std::clamp<int64_t>(bicubicSum(s, x, y, dstW, dstH) >> 22, 0, maxValue));
  return o;
}

// ---------------------------------------------------------------------------
// Table and row kernels.

TEST(ResizeTable, ColumnsWeightsAndEvenLeftEntries) {
  struct Case {
    int srcW, dstW;
  };
  // Covers shrinking, enlarging, odd widths, a single source column where left and right both stay
  // 0, and an exact 4:1 ratio.
  for (const Case c : {Case{10, 4}, Case{3, 7}, Case{33, 17}, Case{1, 5}, Case{640, 160}}) {
    uint16_t* t = kezoCV_3_1_38_pxlGetResizeLinerTable(nullptr, c.srcW, c.dstW);
    ASSERT_NE(t, nullptr);
    const auto want = refTable(c.srcW, c.dstW);
    for (int i = 0; i < c.dstW; ++i) {
      // The table is laid out in runs of dstW entries: weights start at 3 * dstW, left columns at
      // 4 * dstW and right columns at 5 * dstW.
      EXPECT_EQ(t[3 * c.dstW + i], want[i].weight) << c.srcW << "->" << c.dstW << " column " << i;
      EXPECT_EQ(t[4 * c.dstW + i], want[i].left) << c.srcW << "->" << c.dstW << " column " << i;
      EXPECT_EQ(t[5 * c.dstW + i], want[i].right) << c.srcW << "->" << c.dstW << " column " << i;
      if (i % 2 == 0) {
        // The front of the table holds one entry per even column, with the lowest bit of left
        // cleared: 3 is stored as 2.
        EXPECT_EQ(t[i / 2], want[i].left & ~1);
      }
    }
    // The caller owns the table and has to return it through pxlMemFree.
    pxlMemFree(nullptr, t);
  }
  // 10 -> 4: cx = 1.25, 3.75, ...; column 0 has fx = 0.75, left 0, right 1, weight 192.
  uint16_t* t = kezoCV_3_1_38_pxlGetResizeLinerTable(nullptr, 10, 4);
  // With dstW = 4, entries 12, 16 and 20 are column 0 of the weight, left and right runs.
  EXPECT_EQ(t[12], 192);
  EXPECT_EQ(t[16], 0);
  EXPECT_EQ(t[20], 1);
  pxlMemFree(nullptr, t);
  // 4 -> 8, worked by hand: fx = -0.25, 0.25, 0.75, ..., 3.25 in steps of 0.5.
  t = kezoCV_3_1_38_pxlGetResizeLinerTable(nullptr, 4, 8);
  ASSERT_NE(t, nullptr);
  // Column 0 has fx = -0.25 yet weight 64, since the distance is taken as positive. Column 7 has
  // fx = 3.25, and its right neighbour would be 4 but is capped at 3.
  EXPECT_EQ(std::vector<uint16_t>(t + 24, t + 32), (std::vector<uint16_t>{64, 64, 192, 64, 192, 64, 192, 64}));
  EXPECT_EQ(std::vector<uint16_t>(t + 32, t + 40), (std::vector<uint16_t>{0, 0, 0, 1, 1, 2, 2, 3}));
  EXPECT_EQ(std::vector<uint16_t>(t + 40, t + 48), (std::vector<uint16_t>{0, 1, 1, 2, 2, 3, 3, 3}));
  EXPECT_EQ(std::vector<uint16_t>(t, t + 4), (std::vector<uint16_t>{0, 0, 0, 2}));  // even columns, left made even
  pxlMemFree(nullptr, t);
}

std::vector<uint16_t> random16(size_t n, uint32_t seed, int maxValue) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> v(n);
  // The modulus is maxValue + 1, so maxValue itself can occur. The standard fixes the mt19937
  // sequence, so a failing seed fails again on the next run.
  for (auto& x : v) x = static_cast<uint16_t>(rng() % (maxValue + 1));
  return v;
}

TEST(ResizeRowKernels, VectorFormsMatchScalarTwins) {
  // The lengths lie on both sides of 8 and 16, so runs shorter than a block, whole blocks and
  // leftovers are all tried.
  for (int n : {1, 7, 8, 15, 16, 17, 33, 48}) {
    // 65280 is 255 * 256, the largest value an 8-bit horizontal pass can hand on.
    const auto top = random16(n, 1u + n, 65280), bottom = random16(n, 2u + n, 65280);
    for (int wy : {0, 1, 128, 255}) {
      // The extra element past n keeps the sentinel; if one of the two forms writes beyond the
      // end, the comparison fails.
      std::vector<uint8_t> a(n + 1, rt::kSentinel), b = a;
      pxlResizeBlendRowsU8(a.data(), top.data(), bottom.data(), n, wy);
      pxl_scalar::pxlResizeBlendRowsU8(b.data(), top.data(), bottom.data(), n, wy);
      EXPECT_EQ(a, b) << "blend " << n << " wy " << wy;
    }

    std::vector<uint8_t> row(64);
    for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(i * 37 + n);
    // left stops at 62 because right is left + 1 and the row has 64 bytes. The columns are
    // unsorted, so each one must be fetched by its own index.
    const auto weight = random16(n, 3u + n, 255), left = random16(n, 4u + n, 62);
    std::vector<uint16_t> right(left);
    for (auto& r : right) r = static_cast<uint16_t>(r + 1);
    std::vector<uint32_t> ha(n + 1, 7), hb = ha;
    pxlResizeAlignedHorz(ha.data(), row.data(), weight.data(), left.data(), right.data(), n);
    pxl_scalar::pxlResizeAlignedHorz(hb.data(), row.data(), weight.data(), left.data(), right.data(), n);
    EXPECT_EQ(ha, hb) << "aligned horizontal " << n;

    std::vector<uint32_t> t32(n), b32(n);
    for (int i = 0; i < n; ++i) {
      // Starts at the top of the range a 12-bit horizontal pass can give. At wy = 0 the product is
      // 4096 * 1044480 = 4278190080, which fits unsigned 32 bits but not signed.
      t32[i] = 4096u * 255u - static_cast<uint32_t>(i);
      b32[i] = static_cast<uint32_t>(i) * 9000u;
    }
    for (int wy : {0, 1, 2048, 4095}) {
      std::vector<uint8_t> a(n + 1, rt::kSentinel), b = a;
      pxlResizeAlignedVert(a.data(), t32.data(), b32.data(), n, wy);
      pxl_scalar::pxlResizeAlignedVert(b.data(), t32.data(), b32.data(), n, wy);
      EXPECT_EQ(a, b) << "aligned vertical " << n << " wy " << wy;
    }

    std::vector<int32_t> r[4];
    std::mt19937 rng(n);
    for (auto& v : r) {
      v.resize(n);
      // Values run from -100000 to 599999, so the sums can end below 0 and above 255: four samples
      // of 599999 give 292. Both ends of the saturation are within reach.
      for (auto& x : v) x = static_cast<int32_t>(rng() % 700000) - 100000;
    }
    const int32_t* rows[4] = {r[0].data(), r[1].data(), r[2].data(), r[3].data()};
    // These add up to 2048. The outer weights differ, so swapping the first and last rows would
    // change the result.
    const int32_t weights[4] = {-96, 1216, 1216, -288};
    std::vector<uint8_t> a(n + 1, rt::kSentinel), b = a;
    pxlResizeBicubicVertU8(a.data(), rows, weights, n);
    pxl_scalar::pxlResizeBicubicVertU8(b.data(), rows, weights, n);
    EXPECT_EQ(a, b) << "bicubic vertical " << n;
  }
}

// ---------------------------------------------------------------------------
// Entry checks.

struct CheckCase {
  const char* name;
  // Gives entries with and without a band one signature; those without a band ignore the last two
  // arguments.
  std::function<int(const pxlImage*, pxlImage*, int, int)> call;
  int srcLine, dstLine, bandLine;  // 0: the entry has no such check
};

pxlImage broken(const pxlImage* image) {
  // The copy still points at the planes of the original, which stays valid.
  pxlImage b = *image;
  b.width = 0;
  return b;
}

TEST(ResizeEntries, FailedChecksGiveThreeWithTheirLines) {
  const CheckCase cases[] = {
      {"pxlResizeBilinear", [](const pxlImage* s, pxlImage* d, int, int) { return pxlResizeBilinear(s, d, nullptr); },
       3893, 3894, 0},
      {"pxlResizeBilinearRows",
       [](const pxlImage* s, pxlImage* d, int a, int b) { return pxlResizeBilinearRows(s, d, a, b, nullptr); }, 3801,
       3802, 3803},
      {"pxlResizeRows", [](const pxlImage* s, pxlImage* d, int a, int b) { return pxlResizeRows(s, d, 2, a, b, nullptr); },
       3764, 3765, 3767},
      {"pxlResizeNearest", [](const pxlImage* s, pxlImage* d, int, int) { return pxlResizeNearest(s, d, nullptr); },
       3914, 3915, 0},
      {"pxlResizeNearestRows",
       [](const pxlImage* s, pxlImage* d, int a, int b) { return pxlResizeNearestRows(s, d, a, b, nullptr); }, 3902,
       3903, 3904},
      {"pxlResizeLanczos3", [](const pxlImage* s, pxlImage* d, int, int) { return pxlResizeLanczos3(s, d, nullptr); },
       3885, 3886, 0},
      {"pxlResizeLanczos3Rows",
       [](const pxlImage* s, pxlImage* d, int a, int b) { return pxlResizeLanczos3Rows(s, d, a, b, nullptr); }, 3838,
       3839, 3840},
  };
  Image src(9, 20, 12), dst(9, 10, 6);
  src.fillRandom(1);
  for (const auto& c : cases) {
    const std::string srcLine = "src/imgproc/pxl_resize " + std::to_string(c.srcLine) + " ret=3\n";
    const std::string dstLine = "src/imgproc/pxl_resize " + std::to_string(c.dstLine) + " ret=3\n";
    {
      rt::LogCapture log;
      const pxlImage bad = broken(src.get());
      // The band 0..6 is valid for the six destination rows, so the broken image is the sole
      // reason for refusal.
      EXPECT_EQ(c.call(&bad, dst.get(), 0, 6), 3) << c.name;
      // Searches for the line and does not compare the whole text, so further lines around it are
      // allowed. The band checks below are stricter and demand exactly one line.
      EXPECT_TRUE(contains(log.finish(), srcLine)) << c.name;
      EXPECT_NE(std::find(log.lines().begin(), log.lines().end(), srcLine), log.lines().end()) << c.name;
    }
    {
      rt::LogCapture log;
      pxlImage bad = broken(dst.get());
      EXPECT_EQ(c.call(src.get(), &bad, 0, 6), 3) << c.name;
      EXPECT_TRUE(contains(log.finish(), dstLine)) << c.name;
    }
    if (c.bandLine != 0) {
      const std::string bandLine = "src/imgproc/pxl_resize " + std::to_string(c.bandLine) + " ret=3\n";
      struct Band {
        int start, end;
      };
      // One row too many, empty, reversed, negative and far too long. An empty band is an error at
      // these entries, whereas the bicubic kernel called directly returns 0 for it.
      for (const Band b : {Band{0, 7}, Band{3, 3}, Band{4, 2}, Band{-1, 3}, Band{0, 32761}}) {
        rt::LogCapture log;
        EXPECT_EQ(c.call(src.get(), dst.get(), b.start, b.end), 3) << c.name << " " << b.start << ".." << b.end;
        EXPECT_EQ(log.finish(), bandLine) << c.name;
      }
    }
    // Looked at after all refusals of an entry, so a write by any of those calls would show.
    EXPECT_TRUE(dst.planeUntouched(0)) << c.name;
  }
}

TEST(ResizeEntries, NullPointersOfTheBilinearBandGiveThreeSilently) {
  Image img(9, 8, 8);
  rt::LogCapture log;
  EXPECT_EQ(pxlResizeBilinearRows(nullptr, img.get(), 0, 8, nullptr), 3);
  EXPECT_EQ(pxlResizeBilinearRows(img.get(), nullptr, 0, 8, nullptr), 3);
  EXPECT_EQ(log.finish(), "");
}

TEST(ResizeEntries, NearestAndLanczosRefuseOtherFormats) {
  Image grey(9, 16, 8), grey16(24, 8, 4), bgr(1, 16, 8), bgrDst(1, 8, 4), s32(21, 16, 8), s32Dst(21, 8, 4);
  rt::LogCapture log;
  EXPECT_EQ(pxlResizeNearest(grey.get(), grey16.get(), nullptr), 3);  // formats differ: no line
  EXPECT_EQ(pxlResizeLanczos3(grey.get(), grey16.get(), nullptr), 3);
  // The same unsupported format gets a different status from each entry: 4 from nearest, 3 from
  // Lanczos3.
  EXPECT_EQ(pxlResizeNearest(bgr.get(), bgrDst.get(), nullptr), 4);
  EXPECT_EQ(pxlResizeLanczos3(bgr.get(), bgrDst.get(), nullptr), 3);
  EXPECT_EQ(pxlResizeLanczos3(s32.get(), s32Dst.get(), nullptr), 3);
  EXPECT_EQ(log.finish(), "");
  EXPECT_TRUE(grey16.planeUntouched(0));
  EXPECT_TRUE(bgrDst.planeUntouched(0));
}

TEST(ResizeEntries, DispatcherRefusesBandsBeyondTheDestination) {
  Image src(9, 8, 8), dst(9, 4, 4);
  // Calls the dispatcher directly, past the entries and their logged band checks: row 5 of 4 here,
  // a start of -1 in the next request.
  const pxlResizeRequest beyond{src.get(), dst.get(), 2, 0, 5, nullptr};
  const pxlResizeRequest negative{src.get(), dst.get(), 2, -1, 3, nullptr};
  EXPECT_EQ(pxlResizeDispatch(nullptr), 3);
  EXPECT_EQ(pxlResizeDispatch(&beyond), 3);
  EXPECT_EQ(pxlResizeDispatch(&negative), 3);
  EXPECT_TRUE(dst.planeUntouched(0));
}

// ---------------------------------------------------------------------------
// Routing of the entries.

TEST(ResizeEntries, SemiPlanarNearestAndLanczosSplitLumaAndChroma) {
  for (int format : {17, 18}) {
    Image src(format, 24, 16, 2), got(format, 16, 12, 3), want(format, 16, 12, 3);
    src.fillRandom(format);
    // The chroma view lets the nearest kernel move each interleaved pair as one 16-bit element, so
    // the two components cannot be separated.
    const pxlImage sc = pxlImageChromaView(src.get());
    pxlImage wc = pxlImageChromaView(want.get());

    ASSERT_EQ(pxlResizeNearest(src.get(), got.get(), nullptr), 0);
    ASSERT_EQ(pxlResizeTypeNearestTp<uint8_t>(nullptr, src.get(), want.get(), 0, 12), 0);
    ASSERT_EQ(pxlResizeTypeNearestTp<uint16_t>(nullptr, &sc, &wc, 0, 6), 0);
    EXPECT_TRUE(got.samePlanes(want)) << "nearest " << format;

    // Chroma has half the rows, so band 2..10 becomes 1..5 there. Both images still hold the equal
    // nearest results from above, so the rows outside the band must match too.
    ASSERT_EQ(pxlResizeLanczos3Rows(src.get(), got.get(), 2, 10, nullptr), 0);
    ASSERT_EQ(pxlResizeLanczos3Generic<uint8_t>(nullptr, src.get(), want.get(), 2, 10), 0);
    // Lanczos3 applies to luma alone; chroma still takes the nearest kernel.
    ASSERT_EQ(pxlResizeTypeNearestTp<uint16_t>(nullptr, &sc, &wc, 1, 5), 0);
    EXPECT_TRUE(got.samePlanes(want)) << "lanczos3 " << format;
    EXPECT_TRUE(got.paddingIntact());
  }
}

TEST(ResizeEntries, Lanczos3AtEqualSizeIsTheIdentity) {
  for (int format : {9, 24, 22}) {
    Image src(format, 23, 17, 3), dst(format, 23, 17, 1);
    src.fillRandom(format + 1);
    ASSERT_EQ(pxlResizeLanczos3(src.get(), dst.get(), nullptr), 0) << format;
    const int bytes = rt::bytesPerElement(format);
    // Source and destination have different padding, so the pixels are read out before being
    // compared.
    EXPECT_EQ(rt::readChannel(dst, 0, 23, 17, 1, 0, bytes), rt::readChannel(src, 0, 23, 17, 1, 0, bytes)) << format;
  }
}

// ---------------------------------------------------------------------------
// Dispatch table.

using Kernel = std::function<int(void*, const pxlImage*, pxlImage*, int, int)>;

Kernel bilinear(int element, int channels) {
  // The captures are copies because the returned kernel outlives this call. The element code gives
  // the sample width in bits, negative for signed types; 32 takes the default branch.
  return [=](void* m, const pxlImage* s, pxlImage* d, int a, int b) {
    switch (element) {
      case 8: return pxlResizeBilinearTp<uint8_t>(m, s, d, a, b, channels);
      case 16: return pxlResizeBilinearTp<uint16_t>(m, s, d, a, b, channels);
      case -16: return pxlResizeBilinearTp<int16_t>(m, s, d, a, b, channels);
      case -32: return pxlResizeBilinearTp<int32_t>(m, s, d, a, b, channels);
      default: return pxlResizeBilinearTp<uint32_t>(m, s, d, a, b, channels);
    }
  };
}

const Kernel kNearest8 = [](void* m, const pxlImage* s, pxlImage* d, int a, int b) {
  return pxlResizeTypeNearestTp<uint8_t>(m, s, d, a, b);
};
const Kernel kNearest16 = [](void* m, const pxlImage* s, pxlImage* d, int a, int b) {
  return pxlResizeTypeNearestTp<uint16_t>(m, s, d, a, b);
};
const Kernel kNearestS16 = [](void* m, const pxlImage* s, pxlImage* d, int a, int b) {
  return pxlResizeTypeNearestTp<int16_t>(m, s, d, a, b);
};
const Kernel kLumaNearest8 = [](void* m, const pxlImage* s, pxlImage* d, int a, int b) {
  // Hands the kernel a view of the luma plane alone, as is wanted when a semi-planar source goes
  // into a grey destination.
  const pxlImage luma = pxlImageLumaView(s);
  return pxlResizeTypeNearestTp<uint8_t>(m, &luma, d, a, b);
};
const Kernel kAligned = pxlResizeBilinearAligned;
const Kernel kBicubicGray = pxlResizeBicubicGray;
// The colour bicubic kernels take no memory argument, so the wrapper drops it to fit the common
// signature.
const Kernel kBicubicRGB888 = [](void*, const pxlImage* s, pxlImage* d, int a, int b) {
  return pxlResizeBicubicRGB888(s, d, a, b);
};
const Kernel kBicubicRGB16 = [](void*, const pxlImage* s, pxlImage* d, int a, int b) {
  return pxlResizeBicubicRGB16(s, d, a, b);
};
const Kernel kNV = pxlResizeBilinearNV;
const Kernel kNV16 = pxlResizeBilinearNV16;
const Kernel kRgbaToBgr = pxlResizeBilinearRGBAtoBGR;

struct DispatchCase {
  int srcFormat, dstFormat, type;
  int result;      // expected status
  Kernel kernel;   // the path it must equal (when result is 0)
  bool unsupportedLine;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const DispatchCase& c, std::ostream* os) {
  *os << c.srcFormat << "->" << c.dstFormat << " type " << c.type;
}

class Dispatch : public testing::TestWithParam<DispatchCase> {};

TEST_P(Dispatch, TakesTheTablePath) {
  const DispatchCase& c = GetParam();
  // got and want have the same shape and start out alike, so areas that neither call writes also
  // compare equal.
  Image src(c.srcFormat, 24, 14, 2), got(c.dstFormat, 14, 10, 3), want(c.dstFormat, 14, 10, 3);
  src.fillRandom(c.srcFormat * 10 + c.type);
  rt::LogCapture log;
  const int result = pxlResizeRows(src.get(), got.get(), c.type, 0, 10, nullptr);
  const std::string out = log.finish();
  EXPECT_EQ(result, c.result);
  // Refused format pairs log this text, while refusals within one format return 4 without it. The
  // output is streamed to help when the two disagree.
  EXPECT_EQ(contains(out, "unsupported mode"), c.unsupportedLine) << out;
  if (c.result != 0) {
    for (int p = 0; p < got.planes(); ++p) EXPECT_TRUE(got.planeUntouched(p));
    // Refused cases carry an empty kernel, and calling an empty std::function throws, so the test
    // has to stop here.
    return;
  }
  // Runs the expected kernel on the same source and band; any difference in the planes means that
  // another path was taken.
  ASSERT_EQ(c.kernel(nullptr, src.get(), want.get(), 0, 10), 0);
  EXPECT_TRUE(got.samePlanes(want));
  EXPECT_TRUE(got.paddingIntact());
  // Between grey and the multi-plane formats only plane 0 is written.
  if (c.srcFormat != c.dstFormat) {
    for (int p = 1; p < got.planes(); ++p) EXPECT_TRUE(got.planeUntouched(p)) << "plane " << p;
  }
}

// Every entry needs its own combination of formats and type, because the test name is made from
// those three numbers and duplicate names are rejected.
std::vector<DispatchCase> dispatchCases() {
  std::vector<DispatchCase> v;
  // Refused same-format requests.
  for (int f : {1, 2, 4, 6, 7, 21, 23, 38, 39, 52, 53, 16387, 54, 55, 8193, 8194}) v.push_back({f, f, 3, 4, nullptr, false});
  // Type 0 is refused for the semi-planar formats although grey accepts it further down.
  v.push_back({17, 17, 0, 4, nullptr, false});
  v.push_back({18, 18, 0, 4, nullptr, false});
  v.push_back({5, 5, 2, 4, nullptr, false});
  v.push_back({99, 99, 7, 4, nullptr, false});
  // Refused pairs.
  v.push_back({17, 1, 2, 4, nullptr, true});
  v.push_back({1, 2, 2, 4, nullptr, true});
  v.push_back({9, 24, 3, 4, nullptr, true});
  v.push_back({7, 2, 7, 4, nullptr, true});
  v.push_back({1, 7, 2, 4, nullptr, true});
  v.push_back({19, 20, 2, 4, nullptr, true});
  // Same format.
  for (int t : {2, 4, 0}) v.push_back({1, 1, t, 0, bilinear(8, 3), false});
  // Type 7 has its own kernel for three-channel bytes, and both channel orders share it.
  v.push_back({1, 1, 7, 0, kBicubicRGB888, false});
  v.push_back({2, 2, 7, 0, kBicubicRGB888, false});
  v.push_back({2, 2, 5, 0, bilinear(8, 3), false});
  for (int f : {4, 6, 7}) {
    v.push_back({f, f, 2, 0, bilinear(8, 4), false});
    // With four channels a bicubic request is served by the bilinear kernel and does not fail.
    v.push_back({f, f, 7, 0, bilinear(8, 4), false});
  }
  // Types without a kernel of their own fall back to bilinear for grey; 3, 4 and 7 each have one.
  for (int t : {0, 2, 5, 6, 8}) v.push_back({9, 9, t, 0, bilinear(8, 1), false});
  v.push_back({9, 9, 3, 0, kNearest8, false});
  v.push_back({9, 9, 4, 0, kAligned, false});
  v.push_back({9, 9, 7, 0, kBicubicGray, false});
  // These four types all lead to the same semi-planar kernel, so asking for nearest or bicubic
  // changes nothing.
  for (int t : {2, 3, 4, 7}) {
    v.push_back({17, 17, t, 0, kNV, false});
    v.push_back({18, 18, t, 0, kNV, false});
  }
  v.push_back({21, 21, 7, 0, bilinear(-32, 1), false});
  v.push_back({22, 22, 3, 0, kNearestS16, false});
  for (int t : {2, 4, 7}) v.push_back({22, 22, t, 0, bilinear(-16, 1), false});
  v.push_back({23, 23, 2, 0, bilinear(32, 1), false});
  v.push_back({24, 24, 3, 0, kNearest16, false});
  for (int t : {2, 4, 7}) v.push_back({24, 24, t, 0, bilinear(16, 1), false});
  v.push_back({38, 38, 7, 0, bilinear(-32, 3), false});
  v.push_back({39, 39, 2, 0, bilinear(-32, 4), false});
  for (int f : {52, 53, 16387}) v.push_back({f, f, 7, 0, bilinear(16, 4), false});
  v.push_back({54, 54, 2, 0, bilinear(16, 3), false});
  v.push_back({55, 55, 4, 0, bilinear(16, 3), false});
  // Three 16-bit channels do get a real bicubic path, unlike the 16-bit formats with one or four
  // channels.
  v.push_back({54, 54, 7, 0, kBicubicRGB16, false});
  v.push_back({55, 55, 7, 0, kBicubicRGB16, false});
  // Type 3 is missing here because it is among the refused requests for both formats.
  for (int t : {2, 7, 4}) {
    v.push_back({8193, 8193, t, 0, kNV16, false});
    v.push_back({8194, 8194, t, 0, kNV16, false});
  }
  // Grey and the multi-plane formats: plane 0 only.
  for (int f : {17, 18, 19, 20}) {
    v.push_back({9, f, 2, 0, bilinear(8, 1), false});
    v.push_back({9, f, 3, 0, kNearest8, false});
    v.push_back({9, f, 4, 0, kAligned, false});
    v.push_back({f, 9, 2, 0, bilinear(8, 1), false});
    v.push_back({f, 9, 4, 0, kAligned, false});
  }
  // Nearest into grey depends on the source: 17 and 18 pass through the luma view and 19 is
  // refused. In the opposite direction all four formats are accepted.
  v.push_back({17, 9, 3, 0, kLumaNearest8, false});
  v.push_back({18, 9, 3, 0, kLumaNearest8, false});
  v.push_back({19, 9, 3, 4, nullptr, false});
  // RGBA to BGR whatever the type.
  for (int t : {0, 2, 3, 4, 7}) v.push_back({7, 1, t, 0, kRgbaToBgr, false});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Table, Dispatch, testing::ValuesIn(dispatchCases()),
                         [](const testing::TestParamInfo<DispatchCase>& info) {
                           const auto& c = info.param;
                           // Test names may hold only letters, digits and underscores; the numbers
                           // used here are never negative, so no minus sign can appear.
                           return std::to_string(c.srcFormat) + "_to_" + std::to_string(c.dstFormat) + "_type" +
                                  std::to_string(c.type);
                         });

TEST(DispatchFixes, SemiPlanarNearestIntoGreyLeavesTheChromaPointerAlone) {
  Image src(18, 32, 16), dst(9, 16, 8), want(9, 16, 8);
  src.fillRandom(3);
  // A grey image's data[1] is not a plane; point it at a guard buffer.
  std::vector<uint8_t> guard(4096, rt::kSentinel);
  dst.get()->data[1] = guard.data();
  // Chroma for a 16 x 8 image would take 4 rows of 16 bytes, so a stray chroma pass would land
  // inside the 4096 guard bytes and be counted.
  dst.get()->stride[1] = 16;
  ASSERT_EQ(pxlResizeRows(src.get(), dst.get(), kPxlResizeTypeNearest, 0, 8, nullptr), 0);
  EXPECT_EQ(std::count(guard.begin(), guard.end(), rt::kSentinel), 4096);
  const pxlImage luma = pxlImageLumaView(src.get());
  ASSERT_EQ(pxlResizeTypeNearestTp<uint8_t>(nullptr, &luma, want.get(), 0, 8), 0);
  EXPECT_TRUE(dst.samePlanes(want));
  // An odd band is resized as asked: plane 0 has no chroma rows to pair with.
  Image odd(9, 16, 8), oddWant(9, 16, 8);
  // The band 3..6 has odd edges that cannot be halved; a path that split off chroma would have to
  // round or refuse it.
  ASSERT_EQ(pxlResizeRows(src.get(), odd.get(), kPxlResizeTypeNearest, 3, 6, nullptr), 0);
  ASSERT_EQ(pxlResizeTypeNearestTp<uint8_t>(nullptr, &luma, oddWant.get(), 3, 6), 0);
  EXPECT_TRUE(odd.samePlanes(oddWant));
}

// ---------------------------------------------------------------------------
// RGBA to BGR.

std::vector<uint8_t> packedRows(const Image& im, int rowBytes, int rows) {
  std::vector<uint8_t> out;
  // Drops the row padding, since the reference output is tightly packed.
  for (int r = 0; r < rows; ++r) out.insert(out.end(), im.row(0, r), im.row(0, r) + rowBytes);
  return out;
}

struct SizeCase {
  int srcW, srcH, dstW, dstH;
};

// Mixes enlarging, shrinking, equal size and one axis growing while the other shrinks. The 1 x 1
// source makes both neighbours clamp to the same pixel.
const SizeCase kSizes[] = {{7, 5, 16, 9},  {8, 8, 8, 8},   {15, 9, 7, 4},  {16, 3, 33, 7},
                           {17, 17, 8, 5}, {33, 12, 15, 30}, {40, 30, 17, 11}, {1, 1, 5, 3}};

TEST(RgbaToBgr, MatchesReferenceAtManySizes) {
  for (const SizeCase c : kSizes) {
    Image src(7, c.srcW, c.srcH, 3), dst(1, c.dstW, c.dstH, 5);
    src.fillRandom(c.srcW * 100 + c.dstW);
    ASSERT_EQ(pxlResizeBilinearRGBAtoBGR(nullptr, src.get(), dst.get(), 0, c.dstH), 0);
    EXPECT_EQ(packedRows(dst, 3 * c.dstW, c.dstH), refRgbaToBgr(src, c.dstW, c.dstH))
        << c.srcW << "x" << c.srcH << "->" << c.dstW << "x" << c.dstH;
    EXPECT_TRUE(dst.paddingIntact());
  }
}

TEST(RgbaToBgr, ChannelOrderIsReversed) {
  // A flat source takes interpolation out of the picture: 10, 20, 30, 40 must come out as exactly
  // 30, 20, 10 with the fourth byte gone.
  Image src(7, 4, 4), dst(1, 2, 2);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      uint8_t* p = src.row(0, y) + 4 * x;
      p[0] = 10, p[1] = 20, p[2] = 30, p[3] = 40;
    }
  ASSERT_EQ(pxlResizeBilinear(src.get(), dst.get(), nullptr), 0);
  EXPECT_EQ(dst.row(0, 0)[0], 30);
  EXPECT_EQ(dst.row(0, 0)[1], 20);
  EXPECT_EQ(dst.row(0, 0)[2], 10);
}

// Bands of one row (at row 0 too), odd and even lengths: only the band's rows
// are written, and contiguous bands equal one call.
template <typename Run>
void checkRowBands(Image& src, int dstFormat, int dstW, int dstH, Run run) {
  // The full-height result is the yardstick for all bands. A row has to be computed from its
  // absolute position, so starting elsewhere must not change a byte. ASSERT leaves just this
  // helper, which is why it returns void.
  Image whole(dstFormat, dstW, dstH, 2);
  ASSERT_EQ(run(src, whole, 0, dstH), 0);
  struct Band {
    int start, end;
  };
  // dstH must be at least 7 for the last band to be valid; the callers use 9 and 10.
  for (const Band b : {Band{0, 1}, Band{3, 4}, Band{dstH - 1, dstH}, Band{2, 5}, Band{1, 7}}) {
    Image part(dstFormat, dstW, dstH, 2);
    ASSERT_EQ(run(src, part, b.start, b.end), 0);
    for (int r = 0; r < dstH; ++r) {
      if (r >= b.start && r < b.end) {
        EXPECT_TRUE(std::equal(part.row(0, r), part.row(0, r) + part.rowBytes(0), whole.row(0, r)))
            << "row " << r << " of band " << b.start << ".." << b.end;
      } else {
        EXPECT_TRUE(part.rowUntouched(0, r)) << "row " << r << " outside band " << b.start << ".." << b.end;
      }
    }
    EXPECT_TRUE(part.paddingIntact());
  }
  Image banded(dstFormat, dstW, dstH, 2);
  // The four bands meet without gap or overlap, so together they must rebuild the whole image.
  for (const Band b : {Band{0, 1}, Band{1, 4}, Band{4, 5}, Band{5, dstH}}) ASSERT_EQ(run(src, banded, b.start, b.end), 0);
  EXPECT_TRUE(banded.samePlanes(whole));
}

TEST(RgbaToBgr, RowBandsWriteOnlyTheirRows) {
  Image src(7, 19, 13);
  src.fillRandom(77);
  checkRowBands(src, 1, 11, 9, [](Image& s, Image& d, int a, int b) {
    return pxlResizeBilinearRGBAtoBGR(nullptr, s.get(), d.get(), a, b);
  });
}

// ---------------------------------------------------------------------------
// Corner-aligned bilinear.

TEST(Aligned, MatchesReferenceAtManySizes) {
  for (const SizeCase c : kSizes) {
    Image src(9, c.srcW, c.srcH, 3), dst(9, c.dstW, c.dstH, 5);
    src.fillRandom(c.srcH * 100 + c.dstH);
    ASSERT_EQ(pxlResizeRows(src.get(), dst.get(), kPxlResizeTypeBilinearAligned, 0, c.dstH, nullptr), 0);
    const Plane s = rt::readChannel(src, 0, c.srcW, c.srcH, 1, 0);
    // firstDifference returns an empty string for equal planes and otherwise puts its finding into
    // the failure message.
    EXPECT_EQ(rt::firstDifference(rt::readChannel(dst, 0, c.dstW, c.dstH, 1, 0), refAligned(s, c.dstW, c.dstH)), "")
        << c.srcW << "x" << c.srcH << "->" << c.dstW << "x" << c.dstH;
    EXPECT_TRUE(dst.paddingIntact());
  }
}

TEST(Aligned, FlatWhiteStaysWhite) {
  // 4096 x 4096 x 255 does not fit a signed 32-bit sum.
  for (const SizeCase c : kSizes) {
    Image src(9, c.srcW, c.srcH), dst(9, c.dstW, c.dstH);
    for (int r = 0; r < c.srcH; ++r) std::fill(src.row(0, r), src.row(0, r) + c.srcW, 255);
    ASSERT_EQ(pxlResizeBilinearAligned(nullptr, src.get(), dst.get(), 0, c.dstH), 0);
    const Plane out = rt::readChannel(dst, 0, c.dstW, c.dstH, 1, 0);
    // Counting the whole plane also catches a single edge pixel that came out darker.
    EXPECT_EQ(std::count(out.v.begin(), out.v.end(), 255), static_cast<long>(out.v.size()))
        << c.srcW << "x" << c.srcH << "->" << c.dstW << "x" << c.dstH;
  }
}

TEST(Aligned, RowBandsWriteOnlyTheirRows) {
  Image src(9, 21, 15);
  src.fillRandom(78);
  checkRowBands(src, 9, 13, 10, [](Image& s, Image& d, int a, int b) {
    return pxlResizeBilinearAligned(nullptr, s.get(), d.get(), a, b);
  });
}

TEST(Aligned, NullPlanesGiveThree) {
  Image src(9, 8, 8), dst(9, 4, 4);
  // A copy of the header is enough to present a null plane; both kernels must refuse it before
  // writing to the shared destination.
  pxlImage s = *src.get();
  s.data[0] = nullptr;
  EXPECT_EQ(pxlResizeBilinearAligned(nullptr, &s, dst.get(), 0, 4), 3);
  EXPECT_EQ(pxlResizeBilinearRGBAtoBGR(nullptr, &s, dst.get(), 0, 4), 3);
  EXPECT_TRUE(dst.planeUntouched(0));
}

// ---------------------------------------------------------------------------
// Bicubic.

TEST(Bicubic, GreyAndColourMatchReference) {
  // The smallest side is 5, which still leaves a position with an unclamped window and a real
  // fraction. Smaller sources are left to TinySources.
  const SizeCase sizes[] = {{7, 5, 16, 9}, {8, 8, 8, 8}, {15, 9, 7, 4}, {16, 6, 33, 7}, {17, 17, 8, 5}, {33, 12, 15, 30}};
  for (const SizeCase c : sizes) {
    Image grey(9, c.srcW, c.srcH, 1), greyDst(9, c.dstW, c.dstH, 3);
    grey.fillRandom(c.srcW + c.dstW);
    ASSERT_EQ(pxlResizeRows(grey.get(), greyDst.get(), kPxlResizeTypeBicubic, 0, c.dstH, nullptr), 0);
    EXPECT_EQ(rt::firstDifference(rt::readChannel(greyDst, 0, c.dstW, c.dstH, 1, 0),
                                  refBicubic(rt::readChannel(grey, 0, c.srcW, c.srcH, 1, 0), c.dstW, c.dstH, 255)),
              "")
        << "grey " << c.srcW << "x" << c.srcH << "->" << c.dstW << "x" << c.dstH;
    EXPECT_TRUE(greyDst.paddingIntact());

    for (int format : {1, 2, 54, 55}) {
      const int sampleBytes = format > 50 ? 2 : 1;
      Image src(format, c.srcW, c.srcH, 2), dst(format, c.dstW, c.dstH, 4);
      src.fillRandom(format + c.srcH);
      ASSERT_EQ(pxlResizeRows(src.get(), dst.get(), kPxlResizeTypeBicubic, 0, c.dstH, nullptr), 0);
      for (int ch = 0; ch < 3; ++ch) {
        const Plane s = rt::readChannel(src, 0, c.srcW, c.srcH, 3, ch, sampleBytes);
        // The limit follows the sample size, so 16-bit results are not held to 255.
        EXPECT_EQ(rt::firstDifference(rt::readChannel(dst, 0, c.dstW, c.dstH, 3, ch, sampleBytes),
                                      refBicubic(s, c.dstW, c.dstH, sampleBytes == 1 ? 255 : 65535)),
                  "")
            << "format " << format << " channel " << ch << " " << c.srcW << "x" << c.srcH;
      }
      EXPECT_TRUE(dst.paddingIntact());
    }
  }
}

// Odd byte strides put 16-bit samples at odd addresses: the rows are still
// read and written whole, as the sanitizer build checks.
TEST(Bicubic, SixteenBitRowsAtOddStrides) {
  for (int format : {54, 55}) {
    // A pixel takes 6 bytes, so the strides are 55 and 81, and neighbouring rows start at
    // addresses of opposite parity.
    Image src(format, 9, 7, {9 * 6 + 1}), dst(format, 13, 5, {13 * 6 + 3});
    src.fillRandom(format);
    ASSERT_EQ(pxlResizeRows(src.get(), dst.get(), kPxlResizeTypeBicubic, 0, 5, nullptr), 0);
    for (int ch = 0; ch < 3; ++ch) {
      const Plane s = rt::readChannel(src, 0, 9, 7, 3, ch, 2);
      EXPECT_EQ(rt::firstDifference(rt::readChannel(dst, 0, 13, 5, 3, ch, 2), refBicubic(s, 13, 5, 65535)), "")
          << "format " << format << " channel " << ch;
    }
    EXPECT_TRUE(dst.paddingIntact());
  }
}

TEST(Bicubic, OvershootSaturatesInsteadOfWrapping) {
  // A hard step: the kernel's negative lobes push the samples beside it past
  // both ends of the range.
  Image src(9, 8, 8), dst(9, 24, 8);
  // The step lies between columns 3 and 4. Enlarged threefold, output column 9 sits at 2.667 and
  // reaches about -28, while column 14 sits at 4.333 and reaches about 283.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) src.row(0, y)[x] = x < 4 ? 0 : 255;
  const Plane s = rt::readChannel(src, 0, 8, 8, 1, 0);
  ASSERT_EQ(pxlResizeBicubicGray(nullptr, src.get(), dst.get(), 0, 8), 0);
  int above = 0, below = 0;
  for (int x = 0; x < 24; ++x) {
    // Rows are not scaled, so row 3 takes its full weight from source row 3 and the overshoot
    // comes from the columns alone.
    const int64_t raw = bicubicSum(s, x, 3, 24, 8) >> 22;
    if (raw > 255) {
      ++above;
      EXPECT_EQ(dst.row(0, 3)[x], 255) << "column " << x << " raw " << raw;
    }
    if (raw < 0) {
      ++below;
      EXPECT_EQ(dst.row(0, 3)[x], 0) << "column " << x << " raw " << raw;
    }
  }
  // Without these two checks the test could pass although no column had left the range.
  EXPECT_GT(above, 0);
  EXPECT_GT(below, 0);
}

TEST(Bicubic, RowsAboveOneTakeRowOneWhole) {
  Image src(9, 8, 8), dst(9, 8, 16);
  // Each source row is flat with its own value, so an output value tells which rows contributed:
  // row 1 is 15.
  for (int y = 0; y < 8; ++y) std::fill(src.row(0, y), src.row(0, y) + 8, static_cast<uint8_t>(10 * y + 5));
  ASSERT_EQ(pxlResizeBicubicGray(nullptr, src.get(), dst.get(), 0, 16), 0);
  // fy = -0.25, 0.25, 0.75: window clamped, fraction 0.
  for (int y = 0; y < 3; ++y) EXPECT_EQ(dst.row(0, y)[4], 15) << "row " << y;
  // Row 3 maps to 1.25, the first position with a fraction, and blends source rows 0 to 3 to about
  // 18.
  EXPECT_NE(dst.row(0, 3)[4], 15);
}

TEST(Bicubic, InvalidImagesAndEmptyBands) {
  Image src(9, 8, 8), dst(9, 4, 4);
  pxlImage s = *src.get(), d = *dst.get();
  s.data[0] = nullptr;
  EXPECT_EQ(pxlResizeBicubicGray(nullptr, &s, &d, 0, 4), kPxlBicubicInvalidImage);
  // Each header is restored before the next fault is set, so every call sees one invalid field.
  s = *src.get();
  s.height = 0;
  EXPECT_EQ(pxlResizeBicubicRGB888(&s, &d, 0, 4), kPxlBicubicInvalidImage);
  s = *src.get();
  d.width = -1;
  EXPECT_EQ(pxlResizeBicubicRGB16(&s, &d, 0, 4), kPxlBicubicInvalidImage);
  d = *dst.get();
  d.data[0] = nullptr;
  EXPECT_EQ(pxlResizeBicubicGray(nullptr, &s, &d, 0, 4), kPxlBicubicInvalidImage);
  // An empty band on valid images is a success that writes nothing.
  EXPECT_EQ(pxlResizeBicubicGray(nullptr, src.get(), dst.get(), 3, 3), 0);
  EXPECT_TRUE(dst.planeUntouched(0));
}

// ---------------------------------------------------------------------------
// Tiny sources through every entry and type: no reads or writes outside the
// images (the sanitizer build watches), results where a reference exists.

TEST(TinySources, EveryEntryAndType) {
  // Sizes below four samples leave no room for the bicubic window, and a single row or column
  // leaves no second neighbour for the linear paths.
  const SizeCase sizes[] = {{1, 1, 1, 1}, {1, 1, 4, 3}, {2, 3, 5, 5}, {2, 3, 1, 1}, {5, 5, 2, 2}, {5, 5, 9, 7}};
  for (const SizeCase c : sizes) {
    for (int format : {9, 24, 22, 1, 7}) {
      Image src(format, c.srcW, c.srcH), dst(format, c.dstW, c.dstH, 3);
      src.fillRandom(c.srcW * 7 + c.dstH + format);
      EXPECT_EQ(pxlResizeBilinear(src.get(), dst.get(), nullptr), 0) << format;
      const int nearest = pxlResizeNearest(src.get(), dst.get(), nullptr);
      // The three- and four-channel formats have no nearest or Lanczos3 path, so a refusal with
      // the matching status is the correct outcome.
      EXPECT_EQ(nearest, (format == 1 || format == 7) ? 4 : 0) << format;
      const int lanczos = pxlResizeLanczos3(src.get(), dst.get(), nullptr);
      EXPECT_EQ(lanczos, (format == 1 || format == 7) ? 3 : 0) << format;
      for (int type : {2, 3, 4, 7}) {
        const int r = pxlResizeRows(src.get(), dst.get(), type, 0, c.dstH, nullptr);
        // 4 is allowed because some pairs of format and type are refused, such as format 1 with
        // type 3.
        EXPECT_TRUE(r == 0 || r == 4) << format << " type " << type;
      }
      EXPECT_TRUE(dst.paddingIntact());
    }
    Image grey(9, c.srcW, c.srcH), bicubic(9, c.dstW, c.dstH), aligned(9, c.dstW, c.dstH);
    grey.fillRandom(c.dstW);
    const Plane s = rt::readChannel(grey, 0, c.srcW, c.srcH, 1, 0);
    ASSERT_EQ(pxlResizeRows(grey.get(), bicubic.get(), 7, 0, c.dstH, nullptr), 0);
    // For sources of up to three samples the bicubic result is sample 0 on that axis, with no
    // blending.
    EXPECT_EQ(rt::readChannel(bicubic, 0, c.dstW, c.dstH, 1, 0), refBicubic(s, c.dstW, c.dstH, 255));
    ASSERT_EQ(pxlResizeRows(grey.get(), aligned.get(), 4, 0, c.dstH, nullptr), 0);
    EXPECT_EQ(rt::readChannel(aligned, 0, c.dstW, c.dstH, 1, 0), refAligned(s, c.dstW, c.dstH));
    Image rgba(7, c.srcW, c.srcH), bgr(1, c.dstW, c.dstH);
    rgba.fillRandom(c.srcH);
    ASSERT_EQ(pxlResizeRows(rgba.get(), bgr.get(), 2, 0, c.dstH, nullptr), 0);
    EXPECT_EQ(packedRows(bgr, 3 * c.dstW, c.dstH), refRgbaToBgr(rgba, c.dstW, c.dstH));
  }
}

}  // namespace
