// The five colour conversions: value table, vector against scalar, the full
// inverse sweep, checks and bands.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cv_test_image.h"
#include "imgproc/pxl_color.h"
#include "pxlBase/pxl_color_base.h"
#include "support/log_capture.h"

namespace {

// The conversion equations, written from the definition of the fixed-point form.
int q6(int x) { return std::clamp((x + 32) >> 6, 0, 255); }
// The product is shifted down by 15 bits and q6 or its like drops the last 6, so the coefficients
// carry 21 fraction bits: 627040 / 2^21 is about 0.299. Each product is floored on its own before
// the sum, so merging the products under one shift could change a result by one.
int fl(int64_t a, int64_t b) { return static_cast<int>((a * b) >> 15); }

// The order is Y, V, U, which is the NV21 byte order. 8192 is 128 * 64, the chroma midpoint. For
// pure red Y is (4879 + 32) >> 6 = 76, V is (8160 + 8192 + 32) >> 6 = 256 and is clamped to 255,
// and U is (8192 - 2753 + 32) >> 6 = 85. Y needs no lower clamp because its terms are not
// negative.
std::array<int, 3> refYVU(int r, int g, int b) {
  const int y = std::min((fl(r, 627040) + fl(g, 1230976) + fl(b, 239072) + 32) >> 6, 255);
  const int v = q6(32 * r - fl(g, 878048) - fl(b, 170496) + 8192);
  const int u = q6(32 * b - fl(r, 353776) - fl(g, 694784) + 8192);
  return {y, v, u};
}

// The constants take the chroma midpoint of 128 back out: fl(128, 2940160) is 11485 and fl(128,
// 3716096) is 14516, while the two green terms give 2819 + 5850 = 8669. With U = V = 128 the three
// channels therefore equal Y exactly.
std::array<int, 3> refRGB(int y, int u, int v) {
  const int y6 = 64 * y;
  return {q6(y6 + fl(v, 2940160) - 11485), q6(y6 - fl(u, 721696) - fl(v, 1497600) + 8669),
          q6(y6 + fl(u, 3716096) - 14516)};
}

// Width 18: 16 columns in the vector loop and 2 in the scalar tail.
constexpr int kW = 18;
// Four rows make two row pairs, so the step to a second chroma row is covered as well.
constexpr int kH = 4;

struct Rgb {
  uint8_t r, g, b;
};
// U comes before V here, whereas refYVU returns V before U.
struct Yuv {
  uint8_t y, u, v;
};

// The callback speaks in R, G, B whatever the layout, and the flag decides just the byte order.
// Bytes are written through row(), so any row padding keeps its fill value.
void fillPacked(TestImage& img, bool bgr, const std::function<Rgb(int, int)>& at) {
  for (int y = 0; y < img.image.height; ++y) {
    for (int x = 0; x < img.image.width; ++x) {
      const Rgb p = at(x, y);
      uint8_t* q = img.row(0, y) + 3 * x;
      q[0] = bgr ? p.b : p.r;
      q[1] = p.g;
      q[2] = bgr ? p.r : p.b;
    }
  }
}

struct ForwardCase {
  const char* name;
  Rgb rgb;
  Yuv yuv;
};

// The bool picks the source order, true for BGR, so every colour of the table runs through both
// forward entries.
class ForwardValues : public testing::TestWithParam<std::tuple<ForwardCase, bool>> {};

TEST_P(ForwardValues, EveryPixelAndBlock) {
  const ForwardCase c = std::get<0>(GetParam());
  const bool bgr = std::get<1>(GetParam());
  // Format 1 is packed BGR and 2 packed RGB. Format 18 is semi-planar with V first in each chroma
  // pair, and 17 has U first.
  TestImage src(bgr ? 1 : 2, kW, kH);
  TestImage dst(18, kW, kH);
  fillPacked(src, bgr, [&](int, int) { return c.rgb; });
  // TestImage overloads the address operator, so &src is already the pxlImage pointer the entries
  // take.
  ASSERT_EQ(bgr ? kezoColorBGR888toNV21u8V1(&src, &dst) : kezoColorRGB888toNV21u8V1(&src, &dst), 0);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) EXPECT_EQ(dst.row(0, y)[x], c.yuv.y) << x << "," << y;
  }
  for (int y = 0; y < kH / 2; ++y) {
    // A chroma row is as many bytes as the image is wide: V at even offsets and U at odd ones, one
    // pair for two columns.
    for (int x = 0; x < kW; x += 2) {
      EXPECT_EQ(dst.row(1, y)[x], c.yuv.v) << x << "," << y;
      EXPECT_EQ(dst.row(1, y)[x + 1], c.yuv.u) << x << "," << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ForwardValues,
                         testing::Combine(testing::Values(ForwardCase{"White", {255, 255, 255}, {255, 128, 128}},
                                                          ForwardCase{"Black", {0, 0, 0}, {0, 128, 128}},
                                                          ForwardCase{"Grey", {128, 128, 128}, {128, 128, 128}},
                                                          ForwardCase{"Red", {255, 0, 0}, {76, 85, 255}},
                                                          ForwardCase{"Blue", {0, 0, 255}, {29, 255, 107}}),
                                          testing::Bool()),
                         [](const auto& info) {
                           // The suffix keeps the names unique, since each colour occurs twice, as
                           // in RedBgr and RedRgb.
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Bgr" : "Rgb");
                         });

TEST(ForwardBlock, TwoRedAndTwoBlackPixels) {
  // The mean of 255, 255, 128, 128 rounds to (766 + 2) >> 2 = 192.
  for (bool bgr : {false, true}) {
    // Red fills either the upper row or the even columns. A mean that left out one direction would
    // still pass one of the two layouts and fail the other.
    for (bool redRows : {false, true}) {
      SCOPED_TRACE(testing::Message() << bgr << redRows);
      TestImage src(bgr ? 1 : 2, kW, 2);
      TestImage dst(18, kW, 2);
      fillPacked(src, bgr, [&](int x, int y) {
        const bool red = redRows ? y == 0 : (x % 2) == 0;
        return red ? Rgb{255, 0, 0} : Rgb{0, 0, 0};
      });
      ASSERT_EQ(bgr ? kezoColorBGR888toNV21u8V1(&src, &dst) : kezoColorRGB888toNV21u8V1(&src, &dst), 0);
      for (int x = 0; x < kW; x += 2) {
        EXPECT_EQ(dst.row(1, 0)[x], 192) << x;
        // Red has U = 85 and black 128, so the block gives (85 + 85 + 128 + 128 + 2) >> 2 = 107.
        EXPECT_EQ(dst.row(1, 0)[x + 1], 107) << x;
      }
    }
  }
}

struct InverseCase {
  const char* name;
  Yuv yuv;
  Rgb rgb;
};

using InverseEntry = int32_t (*)(const pxlImage*, pxlImage*);
// An entry travels with the formats it accepts, so that one test body can build fitting images for
// all the inverse conversions.
struct InverseVariant {
  const char* name;
  InverseEntry entry;
  int32_t srcFormat;
  int32_t dstFormat;
};

const InverseVariant kInverseVariants[] = {
    {"NV21toRGB", kezoColorNV21toRGB888u8V1, 18, 2},
    {"NV21toBGR", kezoColorNV21toBGR888u8V1, 18, 1},
    {"NV12toRGB", kezoColorNV12toRGB888u8V1, 17, 2},
};

// Chroma is taken from the top left pixel of each 2 x 2 block, and the callback's U and V at the
// other three are dropped. The width must be even, because the pair for column x also writes
// column x + 1.
void fillSemiPlanar(TestImage& img, const std::function<Yuv(int, int)>& at) {
  const bool nv12 = img.image.format == 17;
  for (int y = 0; y < img.image.height; ++y) {
    for (int x = 0; x < img.image.width; ++x) {
      const Yuv p = at(x, y);
      img.row(0, y)[x] = p.y;
      if ((x % 2) == 0 && (y % 2) == 0) {
        img.row(1, y / 2)[x] = nv12 ? p.u : p.v;
        img.row(1, y / 2)[x + 1] = nv12 ? p.v : p.u;
      }
    }
  }
}

class InverseValues : public testing::TestWithParam<std::tuple<InverseCase, InverseVariant>> {};

TEST_P(InverseValues, EveryPixel) {
  const InverseCase c = std::get<0>(GetParam());
  const InverseVariant v = std::get<1>(GetParam());
  TestImage src(v.srcFormat, kW, kH);
  TestImage dst(v.dstFormat, kW, kH);
  fillSemiPlanar(src, [&](int, int) { return c.yuv; });
  ASSERT_EQ(v.entry(&src, &dst), 0);
  // In BGR output red sits at byte 2 and blue at byte 0, so the expected values stay in R, G, B
  // and the index is swapped instead.
  const bool bgr = v.dstFormat == 1;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const uint8_t* p = dst.row(0, y) + 3 * x;
      EXPECT_EQ(p[bgr ? 2 : 0], c.rgb.r) << x << "," << y;
      EXPECT_EQ(p[1], c.rgb.g) << x << "," << y;
      EXPECT_EQ(p[bgr ? 0 : 2], c.rgb.b) << x << "," << y;
    }
  }
}

// With Y, U and V all 255, red and blue clamp to 255 and green is (16320 - 5616 - 11654 + 8669 +
// 32) >> 6 = 121. The red row returns 254 rather than 255, because the forward conversion has
// already rounded its Y and clamped its V: (4864 + 22880 - 11485 + 32) >> 6 = 254.
INSTANTIATE_TEST_SUITE_P(Table, InverseValues,
                         testing::Combine(testing::Values(InverseCase{"White", {255, 128, 128}, {255, 255, 255}},
                                                          InverseCase{"Black", {0, 128, 128}, {0, 0, 0}},
                                                          InverseCase{"Saturated", {255, 255, 255}, {255, 121, 255}},
                                                          InverseCase{"Red", {76, 85, 255}, {254, 0, 0}}),
                                          testing::ValuesIn(kInverseVariants)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

TEST(InverseChromaOrder, NV12PairConvertsLikeTheSwappedNV21Pair) {
  TestImage nv12(17, kW, 2);
  TestImage nv21(18, kW, 2);
  std::mt19937 rng(5);
  for (int y = 0; y < 2; ++y) {
    // The chained assignment draws one random byte and stores it in both images, so their luma is
    // identical and the chroma order is the one difference.
    for (int x = 0; x < kW; ++x) nv12.row(0, y)[x] = nv21.row(0, y)[x] = static_cast<uint8_t>(rng());
  }
  // 90 and 240 lie on opposite sides of 128, so mixing up U and V changes the colours clearly.
  for (int x = 0; x < kW; x += 2) {
    nv12.row(1, 0)[x] = 90;
    nv12.row(1, 0)[x + 1] = 240;
    nv21.row(1, 0)[x] = 240;
    nv21.row(1, 0)[x + 1] = 90;
  }
  TestImage a(2, kW, 2), b(2, kW, 2);
  ASSERT_EQ(kezoColorNV12toRGB888u8V1(&nv12, &a), 0);
  ASSERT_EQ(kezoColorNV21toRGB888u8V1(&nv21, &b), 0);
  EXPECT_EQ(a.plane0, b.plane0);
  // U = 90, V = 240 for both.
  const auto expected = refRGB(nv21.row(0, 0)[0], 90, 240);
  // Equal images alone would not show a swap made in both converters, so one pixel is also held
  // against the equations.
  EXPECT_EQ(a.row(0, 0)[0], expected[0]);
  EXPECT_EQ(a.row(0, 0)[1], expected[1]);
  EXPECT_EQ(a.row(0, 0)[2], expected[2]);
}

TEST(ForwardOrder, BgrConvertsLikeRgbWithEachPixelReversed) {
  std::mt19937 rng(11);
  // Width 34 is two 16-column steps and a tail of 2.
  TestImage rgb(2, 34, 6), bgr(1, 34, 6);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 34; ++x) {
      for (int k = 0; k < 3; ++k) {
        const auto value = static_cast<uint8_t>(rng());
        rgb.row(0, y)[3 * x + k] = value;
        // Byte k of the RGB pixel goes to byte 2 - k of the BGR one, so green stays in place and
        // the outer two trade places.
        bgr.row(0, y)[3 * x + 2 - k] = value;
      }
    }
  }
  TestImage a(18, 34, 6), b(18, 34, 6);
  ASSERT_EQ(kezoColorRGB888toNV21u8V1(&rgb, &a), 0);
  ASSERT_EQ(kezoColorBGR888toNV21u8V1(&bgr, &b), 0);
  EXPECT_EQ(a.plane0, b.plane0);
  EXPECT_EQ(a.plane1, b.plane1);
}

TEST(ForwardEquations, RandomImageMatchesTheEquations) {
  std::mt19937 rng(3);
  const int w = 66, h = 6;
  TestImage src(2, w, h);
  for (auto& byte : src.plane0) byte = static_cast<uint8_t>(rng());
  TestImage dst(18, w, h);
  ASSERT_EQ(kezoColorRGB888toNV21u8V1(&src, &dst), 0);
  for (int y = 0; y < h; y += 2) {
    for (int x = 0; x < w; x += 2) {
      // Chroma is rounded and clamped for each pixel first, and the four 8-bit results are
      // averaged afterwards. Summing unrounded values would be a different definition and could
      // miss by one.
      int vSum = 0, uSum = 0;
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          const uint8_t* p = src.row(0, y + dy) + 3 * (x + dx);
          const auto yvu = refYVU(p[0], p[1], p[2]);
          EXPECT_EQ(dst.row(0, y + dy)[x + dx], yvu[0]) << x + dx << "," << y + dy;
          vSum += yvu[1];
          uSum += yvu[2];
        }
      }
      // Adding 2 before the shift rounds the mean of four to nearest, with halves going up. V is
      // stored first, as NV21 requires.
      EXPECT_EQ(dst.row(1, y / 2)[x], (vSum + 2) >> 2) << x << "," << y;
      EXPECT_EQ(dst.row(1, y / 2)[x + 1], (uSum + 2) >> 2) << x << "," << y;
    }
  }
}

// Vector and scalar forms of every kernel over widths that exercise the tails.
TEST(VectorMatchesScalar, ForwardKernelsWidths2To66) {
  // The fixed seed makes a failing width reproducible, but the bytes of a width depend on the
  // draws made for the widths before it.
  std::mt19937 rng(7);
  for (int bgr = 0; bgr < 2; ++bgr) {
    // Widths are even because a chroma pair spans two columns. Up to 66 this covers tails alone,
    // full 16-column steps, and steps followed by tails of every even length.
    for (int w = 2; w <= 66; w += 2) {
      SCOPED_TRACE(testing::Message() << "bgr " << bgr << " width " << w);
      std::vector<uint8_t> s0(3 * w), s1(3 * w);
      for (auto& b : s0) b = static_cast<uint8_t>(rng());
      for (auto& b : s1) b = static_cast<uint8_t>(rng());
      // Extremes in the first pixels, where saturation matters most.
      if (w >= 4) {
        // Six bytes are two pixels, so the first 2 x 2 block is white above black. The condition
        // on the width leaves random pixels beside it.
        std::fill(s0.begin(), s0.begin() + 6, 255);
        std::fill(s1.begin(), s1.begin() + 6, 0);
      }
      // Each output has one spare byte holding 1, which shows a write beyond the row.
      std::vector<uint8_t> vy0(w + 1, 1), vy1(w + 1, 1), vvu(w + 1, 1);
      std::vector<uint8_t> sy0(w + 1, 1), sy1(w + 1, 1), svu(w + 1, 1);
      pxlColorPackedToNV21Pair(s0.data(), s1.data(), vy0.data(), vy1.data(), vvu.data(), w, bgr, kPxlKernelVector);
      pxlColorPackedToNV21Pair(s0.data(), s1.data(), sy0.data(), sy1.data(), svu.data(), w, bgr, kPxlKernelScalar);
      // Comparing whole vectors takes in the spare byte, but two forms that overran alike would
      // still agree. That is why the byte is also tested against its initial value.
      EXPECT_EQ(vy0, sy0);
      EXPECT_EQ(vy1, sy1);
      EXPECT_EQ(vvu, svu);
      EXPECT_EQ(vvu[w], 1);  // nothing past the row
    }
  }
}

TEST(VectorMatchesScalar, InverseKernelsWidths2To66) {
  std::mt19937 rng(9);
  // The flag states the order of the chroma bytes: 0 reads V first as in NV21, 1 reads U first as
  // in NV12.
  for (int uFirst = 0; uFirst < 2; ++uFirst) {
    for (int bgr = 0; bgr < 2; ++bgr) {
      for (int w = 2; w <= 66; w += 2) {
        SCOPED_TRACE(testing::Message() << "uFirst " << uFirst << " bgr " << bgr << " width " << w);
        std::vector<uint8_t> y0(w), y1(w), c(w);
        for (auto& b : y0) b = static_cast<uint8_t>(rng());
        for (auto& b : y1) b = static_cast<uint8_t>(rng());
        for (auto& b : c) b = static_cast<uint8_t>(rng());
        if (w >= 4) {
          // The first column pairs the brightest and darkest luma with chroma at both limits.
          // Under either chroma order red and blue are pushed past 255 in one row or below 0 in
          // the other, so both clamps are reached.
          y0[0] = 255;
          y1[0] = 0;
          c[0] = 255;
          c[1] = 0;
        }
        std::vector<uint8_t> v0(3 * w + 1, 1), v1(3 * w + 1, 1), s0(3 * w + 1, 1), s1(3 * w + 1, 1);
        pxlColorSemiPlanarToPackedPair(y0.data(), y1.data(), c.data(), v0.data(), v1.data(), w, uFirst, bgr,
                                       kPxlKernelVector);
        pxlColorSemiPlanarToPackedPair(y0.data(), y1.data(), c.data(), s0.data(), s1.data(), w, uFirst, bgr,
                                       kPxlKernelScalar);
        EXPECT_EQ(v0, s0);
        EXPECT_EQ(v1, s1);
        EXPECT_EQ(v1[3 * w], 1);
      }
    }
  }
}

// Every (Y, U, V) through both forms against the equations. For one V, a
// 512 x 128 image holds 256 U values across and 256 Y values per chroma column
// (four per 2 x 2 block).
TEST(InverseSweep, AllTwoToThe24Combinations) {
  // Each of the 256 chroma columns is two pixels wide, and the 64 chroma rows give it 64 blocks of
  // four pixels, which is room for all 256 Y values.
  const int w = 512, h = 128;
  TestImage src(18, w, h);
  for (int y = 0; y < h; ++y) {
    // The luma counts through a block and then on to the block below: at y = 5, x = 1 it is 4 * 2
    // + 2 + 1 = 11, and the last row ends at 4 * 63 + 2 + 1 = 255. It does not depend on V, so
    // filling it once serves the whole sweep.
    for (int x = 0; x < w; ++x) src.row(0, y)[x] = static_cast<uint8_t>(4 * (y / 2) + 2 * (y % 2) + (x % 2));
  }
  TestImage dst(2, w, h);
  std::vector<uint8_t> s0(3 * w), s1(3 * w);
  int64_t mismatches = 0;
  for (int v = 0; v < 256; ++v) {
    for (int r = 0; r < h / 2; ++r) {
      for (int u = 0; u < 256; ++u) {
        // Every chroma row is the same, V fixed and U equal to the column index, which is why the
        // check below can use x / 2 as U.
        src.row(1, r)[2 * u] = static_cast<uint8_t>(v);
        src.row(1, r)[2 * u + 1] = static_cast<uint8_t>(u);
      }
    }
    // The entry converts the whole image and supplies the values reported as vector. The scalar
    // form is called directly, one row pair at a time.
    ASSERT_EQ(kezoColorNV21toRGB888u8V1(&src, &dst), 0);
    for (int y = 0; y < h; y += 2) {
      // The two zeros select V first and RGB output, matching what the entry does with format 18.
      pxlColorSemiPlanarToPackedPair(src.row(0, y), src.row(0, y + 1), src.row(1, y / 2), s0.data(), s1.data(), w,
                                     0, 0, kPxlKernelScalar);
      for (int dy = 0; dy < 2; ++dy) {
        const uint8_t* vec = dst.row(0, y + dy);
        const uint8_t* sca = dy == 0 ? s0.data() : s1.data();
        for (int x = 0; x < w; ++x) {
          const auto expected = refRGB(src.row(0, y + dy)[x], x / 2, v);
          for (int k = 0; k < 3; ++k) {
            if (vec[3 * x + k] != expected[k] || sca[3 * x + k] != expected[k]) {
              // All mismatches are counted but just the first five are printed. One wrong
              // coefficient could otherwise produce millions of messages.
              if (mismatches++ < 5) {
                ADD_FAILURE() << "Y " << int(src.row(0, y + dy)[x]) << " U " << x / 2 << " V " << v << " channel "
                              << k << ": vector " << int(vec[3 * x + k]) << " scalar " << int(sca[3 * x + k])
                              << " expected " << expected[k];
              }
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Every (R, G, B) through both forms against the equations, as uniform 2 x 2
// blocks (whose chroma is the per-pixel chroma). For one R, a 512 x 512 image
// holds 256 G values across and 256 B values down.
TEST(ForwardSweep, AllTwoToThe24Colours) {
  const int w = 512, h = 512;
  for (int bgr = 0; bgr < 2; ++bgr) {
    TestImage src(bgr ? 1 : 2, w, h);
    TestImage dst(18, w, h);
    std::vector<uint8_t> y0(w), y1(w), vu(w);
    // The counter starts afresh for each byte order, so the RGB and the BGR pass each get their
    // own five messages and their own verdict.
    int64_t mismatches = 0;
    for (int r = 0; r < 256; ++r) {
      fillPacked(src, bgr != 0, [&](int x, int y) {
        // Halving x and y gives all four pixels of a block the same colour. The rounded mean (4c +
        // 2) >> 2 is then c itself, so refYVU can be compared without averaging.
        return Rgb{static_cast<uint8_t>(r), static_cast<uint8_t>(x / 2), static_cast<uint8_t>(y / 2)};
      });
      ASSERT_EQ(bgr ? kezoColorBGR888toNV21u8V1(&src, &dst) : kezoColorRGB888toNV21u8V1(&src, &dst), 0);
      for (int y = 0; y < h; y += 2) {
        pxlColorPackedToNV21Pair(src.row(0, y), src.row(0, y + 1), y0.data(), y1.data(), vu.data(), w, bgr,
                                 kPxlKernelScalar);
        for (int x = 0; x < w; x += 2) {
          const auto e = refYVU(r, x / 2, y / 2);
          // The entry's luma is compared at all four pixels of the block. The scalar luma is
          // compared on the diagonal, one pixel from each row and each column.
          const bool ok = dst.row(0, y)[x] == e[0] && dst.row(0, y)[x + 1] == e[0] && dst.row(0, y + 1)[x] == e[0] &&
                          dst.row(0, y + 1)[x + 1] == e[0] && dst.row(1, y / 2)[x] == e[1] &&
                          dst.row(1, y / 2)[x + 1] == e[2] && y0[x] == e[0] && y1[x + 1] == e[0] && vu[x] == e[1] &&
                          vu[x + 1] == e[2];
          // The counter is advanced after the test of ok, so matching blocks are not counted.
          if (!ok && mismatches++ < 5) {
            ADD_FAILURE() << "bgr " << bgr << " R " << r << " G " << x / 2 << " B " << y / 2 << ": Y "
                          << int(dst.row(0, y)[x]) << "/" << int(y0[x]) << " V " << int(dst.row(1, y / 2)[x]) << "/"
                          << int(vu[x]) << " U " << int(dst.row(1, y / 2)[x + 1]) << "/" << int(vu[x + 1])
                          << " expected " << e[0] << " " << e[1] << " " << e[2];
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

// Failures of the entries and row routines, with the exact lines they write.
using Entry = int32_t (*)(const pxlImage*, pxlImage*);
// The formats and sizes describe the images to build, and they may contradict the entry or each
// other on purpose.
struct FailureCase {
  const char* name;
  Entry entry;
  int32_t srcFormat, srcW, srcH;
  int32_t dstFormat, dstW, dstH;
  const char* line;  // "" when silent
};

class ConversionFailures : public testing::TestWithParam<FailureCase> {};

TEST_P(ConversionFailures, StatusLineAndUntouchedDestination) {
  const FailureCase c = GetParam();
  TestImage src(c.srcFormat, c.srcW, c.srcH, 0, 0x40);
  TestImage dst(c.dstFormat, c.dstW, c.dstH, 0, 0x5A);
  // Both planes are copied before the call, since a refused conversion must leave the destination
  // unchanged. For a packed destination the second plane is empty and compares equal.
  const std::vector<uint8_t> before0 = dst.plane0, before1 = dst.plane1;
  LogCapture log;
  testing::internal::CaptureStdout();
  EXPECT_EQ(c.entry(&src, &dst), 3);
  const std::string out = testing::internal::GetCapturedStdout();
  if (std::string(c.line).empty()) {
    // A silent case must write neither to standard output nor to the log.
    EXPECT_EQ(out, "");
    EXPECT_TRUE(log.lines().empty());
  } else {
    // The descriptor line of the check, then the routine's own line.
    EXPECT_NE(out.find("pxlImageCheck"), std::string::npos);
    // The end of the output is compared, because the descriptor line printed before it is checked
    // just for its name. The log must likewise finish with the same text.
    EXPECT_EQ(out.substr(out.size() - std::string(c.line).size()), c.line);
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().back().text, c.line);
    EXPECT_EQ(log.lines().back().tag, "LOG_DBG");
    EXPECT_EQ(log.lines().back().priority, 6);
  }
  EXPECT_EQ(dst.plane0, before0);
  EXPECT_EQ(dst.plane1, before1);
}

// The three numbers after each format are read as format, width, height, first for the source and
// then for the destination. The expected lines are compared literally, numbers included, so a
// routine that prints something else needs its row changed here.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConversionFailures,
    testing::Values(
        // odd NV21 images fail their check (source checked second for the inverse routines)
        FailureCase{"OddNV21Source", kezoColorNV21toRGB888u8V1, 18, 17, 4, 2, 17, 4,
                    "src/pxlBase/pxl_color_base 250 ret=3\n"},
        FailureCase{"OddNV21SourceBgr", kezoColorNV21toBGR888u8V1, 18, 16, 5, 1, 16, 5,
                    "src/imgproc/pxl_color 5903 ret=3\n"},
        FailureCase{"OddNV21Destination", kezoColorRGB888toNV21u8V1, 2, 17, 4, 18, 17, 4,
                    "src/pxlBase/pxl_color_base 577 ret=3\n"},
        FailureCase{"OddNV21DestinationBgr", kezoColorBGR888toNV21u8V1, 1, 16, 3, 18, 16, 3,
                    "src/pxlBase/pxl_color_base 696 ret=3\n"},
        // odd NV12 source: checked, silently
        FailureCase{"OddNV12Source", kezoColorNV12toRGB888u8V1, 17, 17, 4, 2, 17, 4, ""},
        // sizes and formats that do not match: silent
        FailureCase{"OtherSize", kezoColorRGB888toNV21u8V1, 2, 16, 4, 18, 18, 4, ""},
        FailureCase{"OtherHeight", kezoColorNV21toRGB888u8V1, 18, 16, 4, 2, 16, 6, ""},
        FailureCase{"WrongSourceFormat", kezoColorRGB888toNV21u8V1, 1, 16, 4, 18, 16, 4, ""},
        FailureCase{"WrongDestinationFormat", kezoColorBGR888toNV21u8V1, 1, 16, 4, 17, 16, 4, ""},
        FailureCase{"NV12IntoNV21Entry", kezoColorNV21toRGB888u8V1, 17, 16, 4, 2, 16, 4, ""},
        FailureCase{"NV21IntoNV12Entry", kezoColorNV12toRGB888u8V1, 18, 16, 4, 2, 16, 4, ""},
        FailureCase{"BgrOutOfRgbEntry", kezoColorNV21toRGB888u8V1, 18, 16, 4, 1, 16, 4, ""},
        FailureCase{"OddRgbSize", kezoColorRGB888toNV21u8V1, 2, 15, 4, 18, 16, 4, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// One NV21 image serves as the other argument for all five entries, whichever side is null. Status
// 3 comes back without any line, unlike the odd NV21 sizes above.
TEST(ConversionFailures, NullPointersAreSilent) {
  TestImage img(18, 16, 4);
  LogCapture log;
  testing::internal::CaptureStdout();
  for (Entry entry : {kezoColorRGB888toNV21u8V1, kezoColorBGR888toNV21u8V1, kezoColorNV21toRGB888u8V1,
                      kezoColorNV12toRGB888u8V1, kezoColorNV21toBGR888u8V1}) {
    EXPECT_EQ(entry(nullptr, &img), 3);
    EXPECT_EQ(entry(&img, nullptr), 3);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(log.lines().empty());
}

TEST(ConversionFailures, NV12WithMissingPlanesIsRefusedNotRead) {
  TestImage src(17, 16, 4);
  TestImage dst(2, 16, 4);
  // The fields are broken one at a time and restored before the next call, so each refusal has a
  // single cause.
  src.image.data[1] = nullptr;
  EXPECT_EQ(kezoColorNV12toRGB888u8V1(&src, &dst), 3);
  src.image.data[1] = src.plane1.data();
  // A chroma row of a 16-pixel image takes 16 bytes, so a stride of 8 would make the rows overlap.
  src.image.stride[1] = 8;  // shorter than a chroma row
  EXPECT_EQ(kezoColorNV12toRGB888u8V1(&src, &dst), 3);
  src.image.stride[1] = 16;
  dst.image.data[0] = nullptr;
  EXPECT_EQ(kezoColorNV12toRGB888u8V1(&src, &dst), 3);
}

using RowRoutine = int32_t (*)(const pxlImage*, pxlImage*, int32_t, int32_t);
// The end of a band is exclusive, as in [start, end).
struct BandFailure {
  const char* name;
  RowRoutine routine;
  int32_t srcFormat, dstFormat;
  int32_t start, end;
  const char* line;
};

class BandFailures : public testing::TestWithParam<BandFailure> {};

TEST_P(BandFailures, LoggedAtTheBandCheck) {
  const BandFailure c = GetParam();
  // Both images are valid and equal in size, which leaves the band as the one thing to refuse.
  TestImage src(c.srcFormat, 16, 8);
  TestImage dst(c.dstFormat, 16, 8);
  LogCapture log;
  testing::internal::CaptureStdout();
  EXPECT_EQ(c.routine(&src, &dst, c.start, c.end), 3);
  // The whole output must equal the line. The images pass their checks, so no descriptor line
  // precedes it as it does in ConversionFailures.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
}

// On images of 8 rows the bands run past the end (0 to 9), start below zero, are empty (4 to 4) or
// are reversed (6 to 2). The number in each logged line is one above that of the same routine's
// image check, for example 578 after 577, so the two failures can be told apart.
INSTANTIATE_TEST_SUITE_P(
    Cases, BandFailures,
    testing::Values(BandFailure{"RgbPastEnd", pxlColorRGB888toNV21Rows, 2, 18, 0, 9,
                                "src/pxlBase/pxl_color_base 578 ret=3\n"},
                    BandFailure{"BgrNegative", pxlColorBGR888toNV21Rows, 1, 18, -2, 4,
                                "src/pxlBase/pxl_color_base 697 ret=3\n"},
                    BandFailure{"InverseEmpty", pxlColorNV21toRGB888Rows, 18, 2, 4, 4,
                                "src/pxlBase/pxl_color_base 251 ret=3\n"},
                    BandFailure{"InverseBgrReversed", pxlColorNV21toBGR888Rows, 18, 1, 6, 2,
                                "src/imgproc/pxl_color 5904 ret=3\n"},
                    BandFailure{"NV12Silent", pxlColorNV12toRGB888Rows, 17, 2, 0, 9, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Bands, OnlyTheEvenAlignedBandIsWritten) {
  std::mt19937 rng(1);
  TestImage src(2, 20, 10);
  for (auto& b : src.plane0) b = static_cast<uint8_t>(rng());
  TestImage whole(18, 20, 10);
  ASSERT_EQ(kezoColorRGB888toNV21u8V1(&src, &whole), 0);
  // Band [3, 7) converts rows [2, 6) and chroma rows [1, 3).
  TestImage band(18, 20, 10, 0, 0xEE);
  // Both ends are rounded down to even, 3 to 2 and 7 to 6, because two luma rows share a chroma
  // row. Neighbouring bands that meet at an odd cut therefore neither repeat a row pair nor leave
  // one out.
  ASSERT_EQ(pxlColorRGB888toNV21Rows(&src, &band, 3, 7), 0);
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 20; ++x) {
      EXPECT_EQ(band.row(0, y)[x], y >= 2 && y < 6 ? whole.row(0, y)[x] : 0xEE) << x << "," << y;
    }
  }
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 20; ++x) {
      EXPECT_EQ(band.row(1, y)[x], y >= 1 && y < 3 ? whole.row(1, y)[x] : 0xEE) << x << "," << y;
    }
  }

  TestImage rgbWhole(2, 20, 10);
  ASSERT_EQ(kezoColorNV21toRGB888u8V1(&whole, &rgbWhole), 0);
  TestImage rgbBand(2, 20, 10, 0, 0xEE);
  // This band is even already and ends at the image height, so the last six rows are converted and
  // the first four keep the fill value.
  ASSERT_EQ(pxlColorNV21toRGB888Rows(&whole, &rgbBand, 4, 10), 0);
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 60; ++x) {
      EXPECT_EQ(rgbBand.row(0, y)[x], y >= 4 ? rgbWhole.row(0, y)[x] : 0xEE) << x << "," << y;
    }
  }
}

TEST(Strides, PaddingBytesAreLeftAlone) {
  std::mt19937 rng(2);
  // A pad of 5 makes the strides odd, 3 * 34 + 5 = 107 bytes for packed rows and 39 for luma and
  // chroma, so code that took the width for the stride would drift from row to row.
  const int w = 34, h = 6, pad = 5;
  TestImage src(2, w, h, pad, 0x11);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < 3 * w; ++x) src.row(0, y)[x] = static_cast<uint8_t>(rng());
  }
  TestImage tight(2, w, h);
  // The tight image holds the same pixels without padding. Its conversion is the yardstick, so
  // padding bytes that leaked into the result would show as a difference.
  for (int y = 0; y < h; ++y) std::copy(src.row(0, y), src.row(0, y) + 3 * w, tight.row(0, y));
  TestImage nv21(18, w, h, pad, 0x77), nv21Tight(18, w, h);
  ASSERT_EQ(kezoColorRGB888toNV21u8V1(&src, &nv21), 0);
  ASSERT_EQ(kezoColorRGB888toNV21u8V1(&tight, &nv21Tight), 0);
  for (int y = 0; y < h; ++y) {
    EXPECT_TRUE(std::equal(nv21.row(0, y), nv21.row(0, y) + w, nv21Tight.row(0, y)));
    // The five bytes after each row must still hold the fill value, which catches a vector store
    // running over the row end.
    for (int k = 0; k < pad; ++k) EXPECT_EQ(nv21.row(0, y)[w + k], 0x77);
  }
  for (int y = 0; y < h / 2; ++y) {
    EXPECT_TRUE(std::equal(nv21.row(1, y), nv21.row(1, y) + w, nv21Tight.row(1, y)));
    for (int k = 0; k < pad; ++k) EXPECT_EQ(nv21.row(1, y)[w + k], 0x77);
  }
  // The way back reads the padded NV21 image and writes a padded BGR one, so the inverse direction
  // is tested with stride and padding on both sides.
  TestImage back(1, w, h, pad, 0x33), backTight(1, w, h);
  ASSERT_EQ(kezoColorNV21toBGR888u8V1(&nv21, &back), 0);
  ASSERT_EQ(kezoColorNV21toBGR888u8V1(&nv21Tight, &backTight), 0);
  for (int y = 0; y < h; ++y) {
    EXPECT_TRUE(std::equal(back.row(0, y), back.row(0, y) + 3 * w, backTight.row(0, y)));
    for (int k = 0; k < pad; ++k) EXPECT_EQ(back.row(0, y)[3 * w + k], 0x33);
  }
}

}  // namespace
