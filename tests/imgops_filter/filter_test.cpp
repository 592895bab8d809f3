// Sharpening, CPU chroma noise reduction and pepper-and-salt removal against
// direct-sum references written from their definitions.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/kezo_filter_kernels.h"
#include "common/kezo_image_filter.h"
#include "filter_test_image.h"
#include "kezo_sharebuf.h"
#include "log_capture.h"
#include "util/log.h"

namespace {

using prism::fk::clampUnit;
using prism::fk::reflectIndex;

// Direct (2r + 1)^2 box mean of channel c, summed row by row in single
// precision and divided by the number of samples.
float directMean(const std::vector<float>& plane, int w, int h, int channels, int c, int y, int x, int r) {
  // r must not be negative here: with r = -2 the loops never run and the result is 0 / 9 = 0, not
  // the sample itself. Callers therefore pass 0 for a negative radius. Both axes reflect
  // independently, so a window larger than the image folds back as often as needed.
  float sum = 0.0f;
  for (int i = y - r; i <= y + r; ++i)
    for (int j = x - r; j <= x + r; ++j)
      sum += plane[(static_cast<size_t>(reflectIndex(i, h)) * w + reflectIndex(j, w)) * channels + c];
  return sum / static_cast<float>((2 * r + 1) * (2 * r + 1));
}

// The result is packed without row padding, three floats per pixel, so sample c of pixel (y, x)
// sits at (y * width + x) * 3 + c. The division is done in float, with scale 1 for float images
// and the format's largest value for integer ones.
std::vector<float> floatSamples(const FilterImage& image, double scale) {
  std::vector<float> out;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      for (int c = 0; c < 3; ++c) out.push_back(static_cast<float>(image.at(y, x, c)) / static_cast<float>(scale));
  return out;
}

// The chroma noise reduction from its definition, in float RGB.
std::vector<float> referenceCnr(const std::vector<float>& rgb, int w, int h, int r) {
  std::vector<float> luma(static_cast<size_t>(w) * h), chroma(static_cast<size_t>(w) * h * 2);
  for (size_t p = 0; p < luma.size(); ++p) {
    const float R = rgb[3 * p], G = rgb[3 * p + 1], B = rgb[3 * p + 2];
    // The order matters for the last bit: G * 0.587 is rounded first, then R and B are each added
    // with a single rounding.
    const float Y = clampUnit(std::fma(B, 0.114f, std::fma(R, 0.299f, G * 0.587f)));
    luma[p] = Y;
    // The differences are signed, so 0.5 is added to centre them in 0 to 1; a grey pixel has R = G
    // = B = Y and gives 0.5 in both channels. The clamp comes before the blur, so the mean is
    // taken over clamped values.
    chroma[2 * p] = clampUnit((R - Y) * 0.713f + 0.5f);
    chroma[2 * p + 1] = clampUnit((B - Y) * 0.564f + 0.5f);
  }
  std::vector<float> out(rgb.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t p = static_cast<size_t>(y) * w + x;
      const float Y = luma[p];
      // Only chroma is averaged; luma stays per pixel, which keeps brightness detail. The 0.5
      // offset is removed after the mean, making cr and cb signed again.
      const float cr = directMean(chroma, w, h, 2, 0, y, x, r < 0 ? 0 : r) - 0.5f;
      const float cb = directMean(chroma, w, h, 2, 1, y, x, r < 0 ? 0 : r) - 0.5f;
      // These factors nearly undo the forward ones: 1.403 * 0.713 is 1.000339 and 1.773 * 0.564 is
      // 0.999972. With radius 0 the output is therefore close to the input but not bit-equal.
      out[3 * p] = clampUnit(Y + 1.403f * cr);
      out[3 * p + 1] = clampUnit(Y - 0.714f * cr - 0.344f * cb);
      out[3 * p + 2] = clampUnit(Y + 1.773f * cb);
    }
  return out;
}

// Type 1 selects the unsharp mask, alpha * source + beta * mean + gamma, clamped to 0 to 1. The
// test with type 2 expects the destination to stay as it was.
SharpParam sharpParam(int type, int radius, float alpha, float beta, float gamma) {
  SharpParam p;
  p.SharpType = type;
  p.use = 1;
  p.BlurRadius = radius;
  p.UsmAlpha = alpha;
  p.UsmBeta = beta;
  p.UsmGamma = gamma;
  return p;
}

class FilterTest : public testing::Test {
 protected:
  // Runs once, before the first test of the suite. The last argument of kezoImageSharp and
  // kezoImageCnr is a separate level given per call, and the logging tests vary that one.
  static void SetUpTestSuite() { prism::setLogLevel(2); }
};

// ---- box mean -----------------------------------------------------------------

struct MeanCase {
  // A negative radius is allowed and means 0, as the case with -2 checks.
  int width, height, radius;
};

class MeanBlurTest : public testing::TestWithParam<MeanCase> {};

TEST_P(MeanBlurTest, StaysWithin1e6OfTheDirectSum) {
  const MeanCase c = GetParam();
  FilterImage src(kKImageFormatRGBF32, c.width, c.height, 20);
  FilterImage mean(kKImageFormatRGBF32, c.width, c.height, 36);
  src.fillRandom(c.width * 131 + c.height);
  ASSERT_EQ(0, meanBlurRGBF32(src.get(), mean.get(), c.radius));
  const std::vector<float> plane = floatSamples(src, 1.0);
  double worst = 0.0;
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x)
      for (int ch = 0; ch < 3; ++ch) {
        const float ref = directMean(plane, c.width, c.height, 3, ch, y, x, c.radius < 0 ? 0 : c.radius);
        worst = std::fmax(worst, std::fabs(mean.at(y, x, ch) - ref));
      }
  // Float sums depend on the order of the additions, so the kernel's mean may differ from the
  // direct sum in its last bits; a tolerance is used instead of equality.
  EXPECT_LE(worst, 1e-6);
  EXPECT_TRUE(mean.paddingIntact());
  EXPECT_TRUE(src.paddingIntact());
}

// Radii at or beyond the width or height fold the window back into the image
// again; a one-row or one-column image reads only that row or column.
INSTANTIATE_TEST_SUITE_P(Sizes, MeanBlurTest,
                         testing::Values(MeanCase{37, 23, 0}, MeanCase{37, 23, 1}, MeanCase{37, 23, 5},
                                         MeanCase{1920, 8, 5}, MeanCase{6, 4, 5}, MeanCase{5, 9, 7},
                                         MeanCase{1, 9, 2}, MeanCase{9, 1, 3}, MeanCase{1, 1, 4},
                                         MeanCase{13, 11, -2}));

// A radius of 0 leaves one sample in the window and a divisor of 1, so no rounding can occur and
// equality is exact.
TEST(MeanBlur, RadiusZeroIsTheSourceExactly) {
  FilterImage src(kKImageFormatRGBF32, 9, 4);
  FilterImage mean(kKImageFormatRGBF32, 9, 4);
  src.fillRandom(3);
  ASSERT_EQ(0, meanBlurRGBF32(src.get(), mean.get(), 0));
  EXPECT_TRUE(mean.samplesEqual(src));
}

// ---- sharpening -----------------------------------------------------------------

TEST_F(FilterTest, UniformImageUnchangedWhenWeightsSumToOne) {
  FilterImage img(kKImageFormatRGBF32, 37, 23);
  img.fillConstant(0.37);
  // 1.5 * v - 0.5 * v = v wherever the mean equals v. Reflection at the edges keeps the mean
  // uniform there too, so borders must not show a darker or brighter rim. Source and destination
  // are the same image.
  const SharpParam p = sharpParam(1, 5, 1.5f, -0.5f, 0.0f);
  ASSERT_EQ(0, kezoImageSharp(img.get(), img.get(), &p, 1));
  for (int y = 0; y < 23; ++y)
    for (int x = 0; x < 37; ++x)
      for (int c = 0; c < 3; ++c) ASSERT_NEAR(img.at(y, x, c), 0.37, 1e-6);
}

TEST_F(FilterTest, RadiusZeroScalesTheSource) {
  FilterImage src(kKImageFormatRGBF32, 21, 5);
  FilterImage dst(kKImageFormatRGBF32, 21, 5);
  src.fillRandom(11);
  const SharpParam p = sharpParam(1, 0, 1.2f, 0.3f, -0.1f);
  ASSERT_EQ(0, kezoImageSharp(src.get(), dst.get(), &p, 1));
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 21; ++x)
      for (int c = 0; c < 3; ++c) {
        const float s = src.f(y, x, c);
        // With radius 0 the mask is the source: s = 0.5 gives 0.6 + 0.15 - 0.1 = 0.65, and s = 0.9
        // gives 1.25, clamped to 1. Exact equality holds only if the kernel keeps this order:
        // round beta * mask, fuse it with alpha * s, add gamma, clamp.
        ASSERT_EQ(dst.f(y, x, c), clampUnit(std::fma(s, 1.2f, 0.3f * s) - 0.1f));
      }
  EXPECT_TRUE(dst.paddingIntact());
}

TEST_F(FilterTest, UnsharpMaskMatchesItsDefinition) {
  FilterImage src(kKImageFormatRGBF32, 37, 23);
  FilterImage dst(kKImageFormatRGBF32, 37, 23);
  src.fillRandom(5);
  const SharpParam p = sharpParam(1, 5, 2.0f, -1.0f, 0.02f);
  ASSERT_EQ(0, kezoImageSharp(src.get(), dst.get(), &p, 1));
  const std::vector<float> plane = floatSamples(src, 1.0);
  for (int y = 0; y < 23; ++y)
    for (int x = 0; x < 37; ++x)
      for (int c = 0; c < 3; ++c) {
        const float m = directMean(plane, 37, 23, 3, c, y, x, 5);
        // The mean may be off by up to 1e-6 and is weighted by -1, so the allowance is twice that
        // of the box mean to leave room for the remaining roundings.
        ASSERT_NEAR(dst.f(y, x, c), clampUnit(std::fma(src.f(y, x, c), 2.0f, -1.0f * m) + 0.02f), 2e-6);
      }
}

TEST_F(FilterTest, OtherSharpTypeLeavesTheImage) {
  for (int format : {kKImageFormatRGBF32, kKImageFormatRGB888, kKImageFormatRGBU16}) {
    FilterImage src(format, 10, 6);
    FilterImage dst(format, 10, 6);
    src.fillRandom(2);
    // The destination gets its own random content, so a plain copy of the source would be caught
    // as well as a sharpened result.
    dst.fillRandom(9);
    FilterImage before(format, 10, 6);
    before.copyFrom(dst);
    const SharpParam p = sharpParam(2, 3, 1.5f, -0.5f, 0.0f);
    EXPECT_EQ(0, kezoImageSharp(src.get(), dst.get(), &p, 4));
    EXPECT_TRUE(dst.samplesEqual(before)) << format;
  }
}

TEST_F(FilterTest, SemiPlanarAndGreyImagesAreNotSharpened) {
  // NV21 needs 8 * 6 = 48 luma bytes followed by half as many interleaved chroma bytes, 72 in
  // total; the second plane therefore starts at offset 48 and shares the stride of 8.
  std::vector<uint8_t> buffer(8 * 6 * 3 / 2, 77);
  KImage nv21{};
  nv21.format = kKImageFormatNV21;
  nv21.width = 8;
  nv21.height = 6;
  nv21.data[0] = buffer.data();
  nv21.data[1] = buffer.data() + 48;
  nv21.stride[0] = nv21.stride[1] = 8;
  const SharpParam p = sharpParam(1, 2, 1.5f, -0.5f, 0.0f);
  // The return value is 0 at both levels, so the warning is the only sign that the image was
  // skipped, and it appears from level 2 up. Each pass uses a fresh capture, so the level 2 line
  // cannot leak into the level 1 check.
  for (int level : {2, 1}) {
    LogCapture log;
    EXPECT_EQ(0, kezoImageSharp(&nv21, &nv21, &p, level));
    const bool warned = log.contains("Please call kezoImageSharpGray First");
    EXPECT_EQ(level >= 2, warned) << level;
    if (warned) {
      EXPECT_EQ(prism::kLogWarn, log.lines().back().priority);
      EXPECT_EQ(std::string(prism::kTagPrism), log.lines().back().tag);
    }
  }
  for (uint8_t b : buffer) ASSERT_EQ(77, b);
}

// Bad arguments are not reported through the return value: mismatched sizes or formats and null
// pointers give 0 like a success, and a warning is logged at level 2. In the messages the source
// value stands before the dash and the destination value after it.
TEST_F(FilterTest, WrongArgumentsWarnAndReturnZero) {
  FilterImage a(kKImageFormatRGBF32, 4, 3);
  FilterImage b(kKImageFormatRGBF32, 5, 3);
  FilterImage c(kKImageFormatRGB888, 4, 3);
  const SharpParam p = sharpParam(1, 1, 1.5f, -0.5f, 0.0f);
  LogCapture log;
  EXPECT_EQ(0, kezoImageSharp(a.get(), b.get(), &p, 2));
  EXPECT_TRUE(log.contains("width = 4-5, height = 3-3, format = 4102-4102"));
  EXPECT_EQ(0, kezoImageSharp(a.get(), c.get(), &p, 2));
  EXPECT_TRUE(log.contains("width = 4-4, height = 3-3, format = 4102-2"));
  EXPECT_EQ(0, kezoImageSharp(a.get(), nullptr, &p, 2));
  EXPECT_EQ(0, kezoImageSharp(a.get(), a.get(), nullptr, 2));
  int nullLines = 0;
  // rfind with position 0 can match only at the start of the text, so this is a prefix test; each
  // matching line adds 1. One line is expected for the null destination and one for the null
  // parameters.
  for (const auto& t : log.texts()) nullLines += t.rfind("src = ", 0) == 0 && t.find(", sharp = ") != std::string::npos;
  EXPECT_EQ(2, nullLines);
  // The lines of the level 2 calls must go first, or the check for silence at level 1 would see
  // them.
  log.clear();
  EXPECT_EQ(0, kezoImageSharp(a.get(), b.get(), &p, 1));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(b.paddingIntact());
}

TEST_F(FilterTest, DebugLineAtLevelFour) {
  FilterImage img(kKImageFormatRGBF32, 4, 4);
  img.fillConstant(0.5);
  const SharpParam p = sharpParam(1, 1, 1.5f, -0.5f, 0.0f);
  LogCapture log;
  ASSERT_EQ(0, kezoImageSharp(img.get(), img.get(), &p, 3));
  EXPECT_FALSE(log.contains("USM alpha"));
  ASSERT_EQ(0, kezoImageSharp(img.get(), img.get(), &p, 4));
  // Stops the test before back() is called on an empty list, which would be undefined behaviour.
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ("USM alpha = 1.500000, beta = -0.500000, gamma = 0.000000", log.lines().back().text);
  EXPECT_EQ(prism::kLogDebug, log.lines().back().priority);
}

// Integer formats go through float and back: each result is the float mask of
// the converted source, truncated back to the format.
TEST_F(FilterTest, IntegerFormatsSharpenThroughFloat) {
  struct Case {
    int format;
    // Largest sample value of the format: sources are divided by it to reach 0 to 1, and results
    // are multiplied by it before truncation.
    double top;
  };
  for (const Case& k : {Case{kKImageFormatRGB888, 255.0}, Case{kKImageFormatRGBU16, 65535.0},
                        Case{kKImageFormatBGR888, 255.0}}) {
    SCOPED_TRACE(k.format);
    FilterImage src(k.format, 19, 7);
    FilterImage dst(k.format, 19, 7);
    src.fillRandom(21);
    const SharpParam p = sharpParam(1, 2, 1.8f, -0.8f, 0.0f);
    ASSERT_EQ(0, kezoImageSharp(src.get(), dst.get(), &p, 1));
    const std::vector<float> plane = floatSamples(src, k.top);
    int changed = 0;
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 19; ++x)
        for (int c = 0; c < 3; ++c) {
          const float s = plane[(static_cast<size_t>(y) * 19 + x) * 3 + c];
          const float m = directMean(plane, 19, 7, 3, c, y, x, 2);
          // In 8 bits, a source of 100 with a local mean of 90 gives 1.8 * 100 - 0.8 * 90 = 108.
          // Float rounding can leave that a hair below 108, which floor turns into 107, so one
          // step of difference is accepted.
          const double expected = std::floor(clampUnit(std::fma(s, 1.8f, -0.8f * m)) * k.top);
          ASSERT_NEAR(dst.at(y, x, c), expected, 1.0) << y << "," << x << "," << c;
          changed += dst.at(y, x, c) != src.at(y, x, c);
        }
    // There are 19 * 7 * 3 = 399 samples; more than a third must have moved, which shows that the
    // mask had a real effect on the random image.
    EXPECT_GT(changed, 19 * 7);
    EXPECT_TRUE(dst.paddingIntact());
  }
}

// BGR888 is sharpened channel by channel exactly like RGB888 of the same bytes.
TEST_F(FilterTest, BgrSharpensLikeRgb) {
  FilterImage bgr(kKImageFormatBGR888, 16, 9);
  FilterImage rgb(kKImageFormatRGB888, 16, 9);
  bgr.fillRandom(8);
  rgb.copyFrom(bgr);
  // The sharpening below runs in place, so the untouched bytes are kept for the last check.
  // Without it, two calls that both did nothing would count as equal results.
  FilterImage original(kKImageFormatRGB888, 16, 9);
  original.copyFrom(bgr);
  const SharpParam p = sharpParam(1, 3, 1.5f, -0.5f, 0.0f);
  ASSERT_EQ(0, kezoImageSharp(bgr.get(), bgr.get(), &p, 1));
  ASSERT_EQ(0, kezoImageSharp(rgb.get(), rgb.get(), &p, 1));
  EXPECT_TRUE(bgr.samplesEqual(rgb));
  EXPECT_FALSE(bgr.samplesEqual(original));
}

TEST_F(FilterTest, SharpenInPlaceEqualsOutOfPlace) {
  for (int format : {kKImageFormatRGBF32, kKImageFormatRGB888, kKImageFormatRGBU16, kKImageFormatBGR888}) {
    SCOPED_TRACE(format);
    FilterImage src(format, 23, 17);
    FilterImage dst(format, 23, 17);
    src.fillRandom(format);
    const SharpParam p = sharpParam(1, 5, 1.6f, -0.6f, 0.01f);
    // The separate destination must be filled first, because the second call overwrites the
    // source. Equality then shows that the blur does not read samples already sharpened.
    ASSERT_EQ(0, kezoImageSharp(src.get(), dst.get(), &p, 1));
    ASSERT_EQ(0, kezoImageSharp(src.get(), src.get(), &p, 1));
    EXPECT_TRUE(src.samplesEqual(dst));
  }
}

TEST_F(FilterTest, SharpenAllocationFailureGives5) {
  struct Case {
    int format;
    const char* line;
  };
  // The float image and the 8-bit image meet their first allocation in different functions, as the
  // names in the messages show, so both failure paths are covered.
  for (const Case& k : {Case{kKImageFormatRGBF32, "kezoImageSharpRGBUSM_171malloc memory fail !!"},
                        Case{kKImageFormatRGB888, "kezoImageSharpRGB_118malloc memory fail !!"}}) {
    FilterImage src(k.format, 8, 8);
    FilterImage dst(k.format, 8, 8);
    src.fillRandom(1);
    FilterImage before(k.format, 8, 8);
    before.copyFrom(dst);
    const SharpParam p = sharpParam(1, 1, 1.5f, -0.5f, 0.0f);
    LogCapture log;
    testing::internal::CaptureStdout();
    // Arms one failure for the next allocation. The counter is set back to 0 right after the call
    // and before the checks, so a failing check cannot leave it armed for later tests.
    kezoShareBufHostFailNextAllocs(1);
    const int result = kezoImageSharp(src.get(), dst.get(), &p, 1);
    kezoShareBufHostFailNextAllocs(0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(5, result);
    EXPECT_TRUE(log.contains(k.line)) << k.line;
    // The same text goes to the log and to standard output, where a newline ends it.
    EXPECT_NE(std::string::npos, out.find(std::string(k.line) + "\n"));
    EXPECT_TRUE(dst.samplesEqual(before));
  }
}

// ---- chroma noise reduction ------------------------------------------------------

struct CnrCase {
  int width, height, radius;
};

class CnrTest : public testing::TestWithParam<CnrCase> {
 protected:
  static void SetUpTestSuite() { prism::setLogLevel(2); }
};

TEST_P(CnrTest, MatchesTheDefinition) {
  const CnrCase c = GetParam();
  FilterImage src(kKImageFormatRGBF32, c.width, c.height, 28);
  FilterImage dst(kKImageFormatRGBF32, c.width, c.height, 12);
  src.fillRandom(c.width + 7 * c.height + c.radius);
  CnrParam p;
  p.use = 1;
  p.BlurRadius = c.radius;
  // Level 4 is passed here while most other noise reduction calls use 1, so the comparison also
  // covers a run at a high log level.
  ASSERT_EQ(0, kezoImageCnr(src.get(), dst.get(), &p, 4));
  const std::vector<float> ref = referenceCnr(floatSamples(src, 1.0), c.width, c.height, c.radius);
  double worst = 0.0;
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x)
      for (int ch = 0; ch < 3; ++ch)
        worst = std::fmax(worst, std::fabs(dst.at(y, x, ch) - ref[(static_cast<size_t>(y) * c.width + x) * 3 + ch]));
  // Wider than the 1e-6 of the box mean, because chroma errors are multiplied by up to 1.773 on
  // the way back to RGB and the colour conversion adds its own roundings.
  EXPECT_LE(worst, 1e-5);
  EXPECT_TRUE(dst.paddingIntact());
}

INSTANTIATE_TEST_SUITE_P(Sizes, CnrTest,
                         testing::Values(CnrCase{37, 23, 0}, CnrCase{37, 23, 1}, CnrCase{37, 23, 5},
                                         CnrCase{1920, 8, 0}, CnrCase{1920, 8, 1}, CnrCase{1920, 8, 5},
                                         CnrCase{4, 3, 5}, CnrCase{1, 6, 2}, CnrCase{7, 1, 9}));

TEST_F(FilterTest, CnrOfGreyIsUnchanged) {
  for (int format : {kKImageFormatRGB888, kKImageFormatRGBU16}) {
    SCOPED_TRACE(format);
    const double top = format == kKImageFormatRGB888 ? 255.0 : 65535.0;
    FilterImage src(format, 40, 9);
    FilterImage dst(format, 40, 9);
    for (int y = 0; y < 9; ++y)
      for (int x = 0; x < 40; ++x) {
        // The remainder runs from 0 to 40, so the levels reach from black to full scale; x = 1, y
        // = 0 gives floor(255 * 7 / 40) = 44. The same value goes to the three channels, which
        // keeps chroma at its neutral 0.5 whatever the window.
        const double v = std::floor(top * ((x * 7 + y * 13) % 41) / 40.0);
        for (int c = 0; c < 3; ++c) src.put(y, x, c, v);
      }
    CnrParam p;
    p.BlurRadius = 5;
    ASSERT_EQ(0, kezoImageCnr(src.get(), dst.get(), &p, 1));
    for (int y = 0; y < 9; ++y)
      for (int x = 0; x < 40; ++x)
        for (int c = 0; c < 3; ++c) {
          // Up to the truncation back to integers: a value a hair below the
          // grey (v / 255 * 255 is often just under v) truncates to one less.
          ASSERT_LE(dst.at(y, x, c), src.at(y, x, c));
          ASSERT_GE(dst.at(y, x, c), src.at(y, x, c) - 1.0);
        }
  }
}

TEST_F(FilterTest, CnrOfUniformFloatIsUnchanged) {
  FilterImage img(kKImageFormatRGBF32, 30, 20);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 30; ++x) {
      // Traced through the constants: luma is 0.4068, cr is 0.1932 * 0.713 = 0.13775, and red
      // comes back as 0.4068 + 1.403 * 0.13775 = 0.60007. The error of each channel stays well
      // inside the 2e-3 allowed below.
      img.put(y, x, 0, 0.6);
      img.put(y, x, 1, 0.3);
      img.put(y, x, 2, 0.45);
    }
  CnrParam p;
  p.BlurRadius = 5;
  ASSERT_EQ(0, kezoImageCnr(img.get(), img.get(), &p, 1));
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 30; ++x) {
      ASSERT_NEAR(img.at(y, x, 0), 0.6, 2e-3);  // the constants do not invert exactly
      ASSERT_NEAR(img.at(y, x, 1), 0.3, 2e-3);
      ASSERT_NEAR(img.at(y, x, 2), 0.45, 2e-3);
      // The colour shift must be the same at each pixel, bit for bit: drift in the means along a
      // row or column, or other values at the borders, would fail here though the tolerance above
      // accepts it.
      ASSERT_EQ(img.at(y, x, 0), img.at(0, 0, 0));
      ASSERT_EQ(img.at(y, x, 1), img.at(0, 0, 1));
      ASSERT_EQ(img.at(y, x, 2), img.at(0, 0, 2));
    }
}

TEST_F(FilterTest, CnrReadsEachSourceFormatAndWritesEachDestination) {
  struct Case {
    int src, dst;
  };
  for (const Case& k : {Case{kKImageFormatRGB888, kKImageFormatRGBF32}, Case{kKImageFormatRGBU16, kKImageFormatRGBF32},
                        Case{kKImageFormatRGBF32, kKImageFormatRGB888}, Case{kKImageFormatRGBF32, kKImageFormatRGBU16},
                        Case{kKImageFormatRGB888, kKImageFormatRGBU16}}) {
    SCOPED_TRACE(testing::Message() << k.src << " -> " << k.dst);
    FilterImage src(k.src, 17, 6);
    FilterImage dst(k.dst, 17, 6);
    src.fillRandom(4);
    // Full scale of each side, 1.0 standing for float. The reference works on samples divided by
    // inTop, and its results are scaled by outTop, so source and destination formats can be mixed
    // freely.
    const double inTop = k.src == kKImageFormatRGB888 ? 255.0 : (k.src == kKImageFormatRGBU16 ? 65535.0 : 1.0);
    const double outTop = k.dst == kKImageFormatRGB888 ? 255.0 : (k.dst == kKImageFormatRGBU16 ? 65535.0 : 1.0);
    CnrParam p;
    p.BlurRadius = 2;
    ASSERT_EQ(0, kezoImageCnr(src.get(), dst.get(), &p, 1));
    const std::vector<float> ref = referenceCnr(floatSamples(src, inTop), 17, 6, 2);
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 17; ++x)
        for (int c = 0; c < 3; ++c) {
          const double r = ref[(static_cast<size_t>(y) * 17 + x) * 3 + c];
          // Float output is compared unscaled. For integers the product is capped at full scale
          // and truncated: 0.5 in 8 bits gives floor(127.5) = 127.
          const double expected = outTop == 1.0 ? r : std::floor(std::fmin(r * outTop, outTop));
          ASSERT_NEAR(dst.at(y, x, c), expected, outTop == 1.0 ? 1e-5 : 1.0);
        }
    EXPECT_TRUE(dst.paddingIntact());
  }
}

TEST_F(FilterTest, CnrInPlaceEqualsOutOfPlace) {
  for (int format : {kKImageFormatRGBF32, kKImageFormatRGB888, kKImageFormatRGBU16}) {
    FilterImage src(format, 29, 13);
    FilterImage dst(format, 29, 13);
    src.fillRandom(77);
    CnrParam p;
    p.BlurRadius = 4;
    ASSERT_EQ(0, kezoImageCnr(src.get(), dst.get(), &p, 1));
    ASSERT_EQ(0, kezoImageCnr(src.get(), src.get(), &p, 1));
    EXPECT_TRUE(src.samplesEqual(dst)) << format;
  }
}

// Only RGB888, 16-bit RGB and float RGB are read: an 8-bit BGR, a float BGR or
// a grey image is refused rather than read as float.
TEST_F(FilterTest, CnrRefusesOtherFormats) {
  struct Case {
    int src, dst;
  };
  // One unsupported side is enough for refusal: the second and fifth pairs have a readable source
  // and fail on the destination, the fourth fails on the source.
  for (const Case& k : {Case{kKImageFormatBGR888, kKImageFormatBGR888}, Case{kKImageFormatRGB888, kKImageFormatBGR888},
                        Case{kKImageFormatBGRF32, kKImageFormatBGRF32}, Case{kKImageFormatGray8, kKImageFormatRGBF32},
                        Case{kKImageFormatRGBF32, kKImageFormatGrayF32}}) {
    FilterImage src(k.src, 8, 5);
    FilterImage dst(k.dst, 8, 5);
    src.fillRandom(3);
    FilterImage before(k.dst, 8, 5);
    before.copyFrom(dst);
    CnrParam p;
    LogCapture log;
    testing::internal::CaptureStdout();
    EXPECT_EQ(4, kezoImageCnr(src.get(), dst.get(), &p, 1));
    // The output is captured just to keep it off the console and is thrown away; the message is
    // checked in the log.
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(dst.samplesEqual(before));
    EXPECT_TRUE(log.contains("kezoImageCnr format " + std::to_string(k.src) + "-" + std::to_string(k.dst) +
                             " not support"));
  }
}

TEST_F(FilterTest, CnrRefusesDifferentSizesAndNulls) {
  FilterImage a(kKImageFormatRGBF32, 8, 5);
  FilterImage b(kKImageFormatRGBF32, 8, 6);
  CnrParam p;
  testing::internal::CaptureStdout();
  // Status 3 covers both a size mismatch and a null destination or parameter block, unlike the
  // format refusal, which gives 4. The widths are equal here, so the height alone triggers it.
  EXPECT_EQ(3, kezoImageCnr(a.get(), b.get(), &p, 1));
  EXPECT_EQ(3, kezoImageCnr(a.get(), nullptr, &p, 1));
  EXPECT_EQ(3, kezoImageCnr(a.get(), a.get(), nullptr, 1));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("kezoImageCnr invalid size 8x5-8x6"));
  EXPECT_TRUE(b.paddingIntact());
}

TEST_F(FilterTest, CnrAllocationFailureGives5) {
  FilterImage src(kKImageFormatRGBF32, 8, 8);
  FilterImage dst(kKImageFormatRGBF32, 8, 8);
  src.fillRandom(1);
  FilterImage before(kKImageFormatRGBF32, 8, 8);
  before.copyFrom(dst);
  CnrParam p;
  LogCapture log;
  testing::internal::CaptureStdout();
  kezoShareBufHostFailNextAllocs(1);
  // A failed allocation gives 5 and must leave the destination as it was, so callers can keep
  // using its old content.
  const int result = kezoImageCnr(src.get(), dst.get(), &p, 1);
  kezoShareBufHostFailNextAllocs(0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(5, result);
  EXPECT_TRUE(log.contains("kezoImageCnr_262malloc memory fail !!"));
  EXPECT_NE(std::string::npos, out.find("kezoImageCnr_262malloc memory fail !!\n"));
  EXPECT_TRUE(dst.samplesEqual(before));
}

// ---- pepper and salt ---------------------------------------------------------------

// Grey levels are set as (level + 0.25) / 255, so that 255 v truncates to the level.
float levelValue(int level) { return (static_cast<float>(level) + 0.25f) / 255.0f; }

class PepperSaltTest : public testing::Test {
 protected:
  static constexpr int kW = 7, kH = 6;
  PepperSaltTest() : src_(kKImageFormatRGBF32, kW, kH), dst_(kKImageFormatRGBF32, kW, kH, 8) {
    // With these thresholds a pixel is salt when its grey is above 200 and more than 50 above its
    // neighbours, and pepper when it is below 60 and more than 50 below them.
    record_.use = 1;
    record_.LuxHighThr = 200.0f;
    record_.LuxLowThr = 60.0f;
    record_.HighDiffThr = 50.0f;
    record_.LowDiffThr = 50.0f;
  }
  void fill(int level) {
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) setGrey(y, x, level);
  }
  void setGrey(int y, int x, int level) {
    for (int c = 0; c < 3; ++c) src_.put(y, x, c, levelValue(level));
  }
  int run() { return kezoRemovePepperSalt(src_.get(), dst_.get(), &record_); }
  // Every pixel but `except` (when given) copied unchanged.
  void expectCopied(int exceptY = -1, int exceptX = -1) {
    // The default of -1 matches no pixel, so calling this without arguments checks the whole
    // image.
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        for (int c = 0; c < 3; ++c)
          if (y != exceptY || x != exceptX) {
            ASSERT_EQ(dst_.at(y, x, c), src_.at(y, x, c)) << y << "," << x;
          }
  }
  FilterImage src_, dst_;
  PepperSaltRecord record_;
};

TEST_F(PepperSaltTest, BrightPixelBecomesTheMeanOfItsNeighbours) {
  fill(20);
  setGrey(2, 3, 250);
  ASSERT_EQ(0, run());
  // The added 4 is half of the divisor 8 and rounds the integer mean: (4 + 160) / 8 = 20. The
  // result is a whole level over 255, without the quarter that levelValue adds to the inputs.
  for (int c = 0; c < 3; ++c) EXPECT_EQ(dst_.f(2, 3, c), static_cast<float>((4 + 8 * 20) / 8) / 255.0f);
  expectCopied(2, 3);
  EXPECT_TRUE(dst_.paddingIntact());
}

TEST_F(PepperSaltTest, BorderPixelsStay) {
  struct Spot {
    int y, x;
  };
  // Each of the four edges and two opposite corners are tried. These pixels lack a full ring of
  // eight neighbours, so they are copied however much they stand out.
  for (const Spot& s : {Spot{0, 3}, Spot{5, 3}, Spot{2, 0}, Spot{2, 6}, Spot{0, 0}, Spot{5, 6}}) {
    fill(20);
    setGrey(s.y, s.x, 250);
    ASSERT_EQ(0, run());
    expectCopied();
  }
}

TEST_F(PepperSaltTest, EqualToOneNeighbourIsNotSalt) {
  fill(20);
  setGrey(2, 3, 250);
  // The two bright pixels touch diagonally. Each sees a neighbour at difference 0, which does not
  // exceed 50, so one equal neighbour is enough to keep both.
  setGrey(3, 4, 250);
  ASSERT_EQ(0, run());
  expectCopied();
}

TEST_F(PepperSaltTest, DarkPixelIsPepper) {
  fill(150);
  // 10 is below 60 and 150 - 10 = 140 exceeds 50, so both pepper conditions hold.
  setGrey(3, 2, 10);
  ASSERT_EQ(0, run());
  for (int c = 0; c < 3; ++c) EXPECT_EQ(dst_.f(3, 2, c), static_cast<float>((4 + 8 * 150) / 8) / 255.0f);
  expectCopied(3, 2);
}

TEST_F(PepperSaltTest, ThresholdsAreStrict) {
  // Not bright enough for salt: grey exactly at LuxHighThr.
  fill(20);
  // The difference of 180 would be large enough; only the brightness condition fails, since 200 >
  // 200 is false.
  setGrey(2, 3, 200);
  ASSERT_EQ(0, run());
  expectCopied();
  // A difference that does not exceed HighDiffThr.
  fill(201);
  // 251 - 201 = 50 is not greater than 50, although the pixel is bright enough. With a background
  // of 200 the difference becomes 51 and the pixel is replaced.
  setGrey(2, 3, 251);
  ASSERT_EQ(0, run());
  expectCopied();
  // One more level does.
  fill(200);
  setGrey(2, 3, 251);
  ASSERT_EQ(0, run());
  EXPECT_EQ(dst_.f(2, 3, 0), static_cast<float>((4 + 8 * 200) / 8) / 255.0f);
}

TEST_F(PepperSaltTest, MeanRoundsPerChannelWithoutThePixel) {
  fill(20);
  setGrey(2, 3, 250);
  // Neighbour levels 10..17 in channel 0, 30..37 in channel 1, 0 and 7 alternating in channel 2.
  int k = 0;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      if (dx == 0 && dy == 0) continue;
      // k counts the eight neighbours and skips the centre, so the channel sums are 108, 268 and 4
      // * 7 = 28.
      src_.put(2 + dy, 3 + dx, 0, levelValue(10 + k));
      src_.put(2 + dy, 3 + dx, 1, levelValue(30 + k));
      src_.put(2 + dy, 3 + dx, 2, levelValue(k % 2 == 0 ? 0 : 7));
      ++k;
    }
  // The neighbours' grey stays far below the pixel's, so it is still salt.
  ASSERT_EQ(0, run());
  // Each exact mean ends in one half (13.5, 33.5 and 3.5), so plain truncation would give 13, 33
  // and 3. Counting the centre's 250 would move the results much further.
  EXPECT_EQ(dst_.f(2, 3, 0), static_cast<float>((4 + 108) / 8) / 255.0f);  // 14
  EXPECT_EQ(dst_.f(2, 3, 1), static_cast<float>((4 + 268) / 8) / 255.0f);  // 34
  EXPECT_EQ(dst_.f(2, 3, 2), static_cast<float>((4 + 28) / 8) / 255.0f);   // 4
}

TEST_F(PepperSaltTest, ImagesWithoutInnerPixelsAreCopied) {
  // An inner pixel needs at least three columns and three rows. The 5-wide images have enough
  // columns, but with one or two rows they still have no inner pixel.
  for (int w : {1, 2, 5}) {
    for (int h : {1, 2}) {
      FilterImage src(kKImageFormatRGBF32, w, h);
      FilterImage dst(kKImageFormatRGBF32, w, h);
      src.fillRandom(w * 10 + h);
      ASSERT_EQ(0, kezoRemovePepperSalt(src.get(), dst.get(), &record_));
      EXPECT_TRUE(dst.samplesEqual(src));
      EXPECT_TRUE(dst.paddingIntact());
    }
  }
}

TEST_F(PepperSaltTest, RefusesSharedBufferAndOtherImages) {
  // This fixture has no suite setup of its own, so the level is set here.
  prism::setLogLevel(2);
  fill(20);
  setGrey(2, 3, 250);
  FilterImage before(kKImageFormatRGBF32, kW, kH);
  before.copyFrom(src_);
  FilterImage small(kKImageFormatRGBF32, kW - 1, kH);
  FilterImage eight(kKImageFormatRGB888, kW, kH);
  testing::internal::CaptureStdout();
  EXPECT_EQ(3, kezoRemovePepperSalt(src_.get(), src_.get(), &record_));
  EXPECT_EQ(3, kezoRemovePepperSalt(src_.get(), small.get(), &record_));
  EXPECT_EQ(3, kezoRemovePepperSalt(src_.get(), eight.get(), &record_));
  EXPECT_EQ(3, kezoRemovePepperSalt(src_.get(), dst_.get(), nullptr));
  // A destination one row below the source shares its memory too.
  KImage upper = *src_.get();
  // Both views have five rows of the six-row buffer, starting at rows 0 and 1, so they share rows
  // 1 to 4. Their start addresses differ, so comparing the pointers alone would not reveal the
  // overlap.
  upper.height = kH - 1;
  KImage lower = upper;
  lower.data[0] = static_cast<uint8_t*>(upper.data[0]) + upper.stride[0];
  EXPECT_EQ(3, kezoRemovePepperSalt(&upper, &lower, &record_));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("kezoRemovePepperSalt invalid"));
  // A refusal must come before the first write, so the source still holds its bright pixel after
  // the calls that used its memory as the destination.
  EXPECT_TRUE(src_.samplesEqual(before));
}

}  // namespace
