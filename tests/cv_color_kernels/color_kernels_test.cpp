// The colour node's CPU kernels against the double reference and each vector
// form against its scalar twin, on tiles from one pixel to more than the
// largest radius, with padded rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "color/kezo_color_kernels.h"
#include "color_reference.h"

namespace color = prism::color;

namespace {

// A float RGB image with `pad` spare floats after every row.
struct FloatImage {
  int w, h, pad;
  std::vector<float> v;
  FloatImage(int width, int height, int padFloats, float fill = 0.0f)
      : w(width), h(height), pad(padFloats), v(size_t(height) * (3 * width + padFloats), fill) {}
  explicit FloatImage(const colorref::Image& ref, int padFloats = 5) : FloatImage(ref.w, ref.h, padFloats, -7.0f) {
    for (int y = 0; y < h; ++y)
      for (int i = 0; i < 3 * w; ++i) v[size_t(y) * stride() + i] = float(ref.v[size_t(y) * 3 * w + i]);
  }
  int stride() const { return 3 * w + pad; }
  color::PlaneF32 plane() { return {v.data(), int64_t(stride()) * 4}; }
  float at(int x, int y, int c) const { return v[size_t(y) * stride() + 3 * x + c]; }
};

// Largest difference from the reference over the image (padding excluded).
double maxDiff(const FloatImage& a, const colorref::Image& ref) {
  double worst = 0;
  for (int y = 0; y < a.h; ++y)
    for (int x = 0; x < a.w; ++x)
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::fabs(a.at(x, y, c) - ref.at(x, y, c)));
  return worst;
}

struct Size {
  int w, h;
};
// One pixel, tiles narrower or shorter than the radii, and ones wider.
const Size kSizes[] = {{1, 1}, {2, 3}, {8, 5}, {40, 1}, {1, 37}, {33, 32}, {97, 61}};
const int kRadii[] = {1, 2, 4, 8, 16};

class BlurTest : public testing::TestWithParam<Size> {};

TEST_P(BlurTest, MatchesReferenceAndScalarTwinInEveryBandSplit) {
  const Size size = GetParam();
  const colorref::Image ref = colorref::pattern(size.w, size.h, 11);
  for (int r : kRadii) {
    SCOPED_TRACE("radius " + std::to_string(r));
    FloatImage src(ref);
    FloatImage vec(size.w, size.h, 3, -5.0f), plain(size.w, size.h, 0, -5.0f);
    // Bands of uneven size, as the pool's quarters give.
    const int cuts[] = {0, size.h / 4, size.h / 2, 3 * size.h / 4, size.h};
    for (int i = 0; i < 4; ++i) color::blurRows(src.plane(), vec.plane(), size.w, size.h, r, cuts[i], cuts[i + 1]);
    color::blurRowsScalar(src.plane(), plain.plane(), size.w, size.h, r, 0, size.h);
    EXPECT_LE(maxDiff(vec, colorref::blur(ref, r)), 1e-6);
    for (int y = 0; y < size.h; ++y)
      for (int x = 0; x < 3 * size.w; ++x)
        ASSERT_EQ(vec.v[size_t(y) * vec.stride() + x], plain.v[size_t(y) * plain.stride() + x]) << x << "," << y;
    // Padding is never written.
    for (int y = 0; y < size.h; ++y)
      for (int p = 0; p < 3; ++p) ASSERT_EQ(vec.v[size_t(y) * vec.stride() + 3 * size.w + p], -5.0f);
  }
}

TEST_P(BlurTest, LevelUpdatesHighLikeTheReference) {
  const Size size = GetParam();
  const colorref::Image ref = colorref::pattern(size.w, size.h, 5);
  const colorref::Image prior = colorref::pattern(size.w, size.h, 6);
  for (int r : kRadii) {
    SCOPED_TRACE("radius " + std::to_string(r));
    FloatImage src(ref), lowV(size.w, size.h, 1), lowS(size.w, size.h, 2), highV(prior, 4), highS(prior, 0);
    color::blurLevelRows(src.plane(), lowV.plane(), highV.plane(), size.w, size.h, r, 0, size.h);
    color::blurLevelRowsScalar(src.plane(), lowS.plane(), highS.plane(), size.w, size.h, r, 0, size.h);
    const colorref::Image low = colorref::blur(ref, r);
    colorref::Image high = prior;
    for (size_t i = 0; i < high.v.size(); ++i)
      high.v[i] = colorref::clampHigh(colorref::clampHigh(prior.v[i] + ref.v[i]) - low.v[i]);
    EXPECT_LE(maxDiff(lowV, low), 1e-6);
    EXPECT_LE(maxDiff(highV, high), 1e-6);
    for (int y = 0; y < size.h; ++y)
      for (int x = 0; x < size.w; ++x)
        for (int c = 0; c < 3; ++c) {
          ASSERT_EQ(lowV.at(x, y, c), lowS.at(x, y, c));
          ASSERT_EQ(highV.at(x, y, c), highS.at(x, y, c));
        }
  }
}

INSTANTIATE_TEST_SUITE_P(Tiles, BlurTest, testing::ValuesIn(kSizes),
                         [](const testing::TestParamInfo<Size>& info) {
                           return std::to_string(info.param.w) + "x" + std::to_string(info.param.h);
                         });

TEST(BlurLevel, HighIsClampedBeforeTheLowPassIsTakenOff) {
  // A constant source is its own low-pass; the sum with the prior high passes
  // the range and is clamped first, so the level moves the high by -source.
  for (double source : {4.0, -4.0}) {
    const double limit = source > 0 ? 9999999.0 : -9999999.0;
    colorref::Image ref(6, 4, source), prior(6, 4, limit);
    FloatImage src(ref), low(6, 4, 0), high(prior, 0);
    color::blurLevelRows(src.plane(), low.plane(), high.plane(), 6, 4, 1, 0, 4);
    for (int x = 0; x < 6; ++x) EXPECT_EQ(high.at(x, 2, 1), float(limit - source)) << source;
  }
}

// Rows of widths 1 to 9 and a longer one: each vector body and tail against
// its twin.
const int kRowWidths[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 33};

std::vector<float> randomRow(int pixels, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> row(3 * pixels);
  for (float& v : row) v = dist(rng);
  return row;
}

TEST(MeanStdKernels, SumsMatchTwinAndDouble) {
  for (int w : kRowWidths) {
    SCOPED_TRACE("width " + std::to_string(w));
    const std::vector<float> row = randomRow(w, w);
    const float mean[3] = {0.25f, 0.5f, 0.75f};
    float a[3] = {1.0f, 2.0f, 3.0f}, b[3] = {1.0f, 2.0f, 3.0f}, da[3] = {}, db[3] = {};
    color::sumRow(row.data(), w, a);
    color::sumRowScalar(row.data(), w, b);
    color::sumDeviationRow(row.data(), w, mean, da);
    color::sumDeviationRowScalar(row.data(), w, mean, db);
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(a[c], b[c]);
      EXPECT_EQ(da[c], db[c]);
      double s = c + 1, d = 0;
      for (int p = 0; p < w; ++p) {
        s += row[3 * p + c];
        d += (row[3 * p + c] - mean[c]) * (row[3 * p + c] - mean[c]);
      }
      EXPECT_NEAR(a[c], s, 1e-5 * s);
      EXPECT_NEAR(da[c], d, 1e-5 * d + 1e-7);
    }
  }
}

TEST(MeanStdKernels, TransferMatchesTwinAndDouble) {
  // Channel 2 has no deviation: it becomes the target mean.
  const color::TransferParams p = {{0.4f, 0.55f, 0.3f}, {0.2f, 0.05f, 0.0f}, {0.45f, 0.5f, 0.6f}, {0.1f, 0.3f, 0.2f}};
  for (int w : kRowWidths) {
    SCOPED_TRACE("width " + std::to_string(w));
    const std::vector<float> row = randomRow(w, 100 + w);
    std::vector<float> vec(row.size()), plain(row.size()), inPlace = row;
    color::transferRow(row.data(), vec.data(), w, p);
    color::transferRowScalar(row.data(), plain.data(), w, p);
    color::transferRow(inPlace.data(), inPlace.data(), w, p);
    for (size_t i = 0; i < row.size(); ++i) {
      const int c = i % 3;
      ASSERT_EQ(vec[i], plain[i]) << i;
      ASSERT_EQ(inPlace[i], vec[i]) << i;
      const double expected =
          c == 2 ? p.toMean[c] : (double(row[i]) - p.fromMean[c]) / p.fromDev[c] * p.toDev[c] + p.toMean[c];
      EXPECT_NEAR(vec[i], std::min(std::max(expected, 0.0), 1.0), 1e-6) << i;
    }
  }
}

}  // namespace
