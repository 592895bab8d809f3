// Every vector row kernel of the filters against its scalar twin, bit for bit,
// over lengths that leave every tail, with values that reach the clamps and NaN.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "common/kezo_filter_kernels.h"

namespace fk = prism::fk;

namespace {

// Length 0 must write nothing; the others leave varied remainders after blocks of 4, 8 or 16
// floats: 47 is 2 * 16 + 15, 101 is 6 * 16 + 5.
constexpr int kLengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 47, 64, 65, 101};

std::vector<float> values(size_t n, uint32_t seed, bool specials) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-0.3f, 1.3f);
  const float special[] = {0.0f, 1.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(), 1e-9f, 0.5f};
  std::vector<float> v(n);
  // With specials on, about one value in six comes from the table; the rest overshoot 0 and 1 on
  // both sides.
  for (auto& x : v) x = (specials && rng() % 6 == 0) ? special[rng() % 6] : dist(rng);
  return v;
}

// Bitwise equality that counts two NaNs as equal.
void expectSame(const std::vector<float>& a, const std::vector<float>& b, const char* what, int n) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    uint32_t x, y;
    // Comparing bits tells -0.0 from 0.0, which == on floats would call equal.
    std::memcpy(&x, &a[i], 4);
    std::memcpy(&y, &b[i], 4);
    ASSERT_EQ(x, y) << what << " length " << n << " index " << i << ": " << a[i] << " vs " << b[i];
  }
}

TEST(FilterKernels, SumRowsMatchesScalar) {
  for (int n : kLengths) {
    for (int count : {1, 2, 3, 11}) {
      std::vector<std::vector<float>> rows;
      std::vector<const float*> ptrs;
      for (int t = 0; t < count; ++t) rows.push_back(values(n, 10 * n + t, false));
      for (auto& r : rows) ptrs.push_back(r.data());
      // The extra element is a guard at index n. expectSame compares it too, and the separate
      // check on a catches both twins writing past the row.
      std::vector<float> a(n + 1, -7.0f), b(n + 1, -7.0f);
      fk::sumRowsF32(ptrs.data(), count, a.data(), n);
      fk::sumRowsF32Scalar(ptrs.data(), count, b.data(), n);
      expectSame(a, b, "sumRows", n);
      EXPECT_EQ(a[n], -7.0f) << "wrote past the row";
    }
  }
}

TEST(FilterKernels, SlideRowsMatchesScalar) {
  for (int n : kLengths) {
    const std::vector<float> in = values(n, n + 3, false), out = values(n, n + 4, false);
    std::vector<float> a = values(n + 1, n + 9, false);
    a[n] = -7.0f;
    // The kernel changes its first argument in place, so b must be copied after the guard is set
    // and before the first call.
    std::vector<float> b = a;
    fk::slideRowsF32(a.data(), in.data(), out.data(), n);
    fk::slideRowsF32Scalar(b.data(), in.data(), out.data(), n);
    expectSame(a, b, "slideRows", n);
    EXPECT_EQ(a[n], -7.0f);
  }
}

TEST(FilterKernels, WindowSumMatchesScalar) {
  for (int n : kLengths) {
    for (int step : {1, 2, 3}) {
      for (int taps : {1, 3, 11}) {
        // The last window starts at n - 1 and reaches (taps - 1) * step further: n = 1, step = 3,
        // taps = 11 reads index 30, so 31 floats are needed.
        const std::vector<float> in = values(n + (taps - 1) * step, n * 7 + taps, false);
        std::vector<float> a(n + 1, -7.0f), b(n + 1, -7.0f);
        const float scale = 1.0f / static_cast<float>(taps * taps);
        fk::windowSumF32(in.data(), a.data(), n, step, taps, scale);
        fk::windowSumF32Scalar(in.data(), b.data(), n, step, taps, scale);
        expectSame(a, b, "windowSum", n);
        EXPECT_EQ(a[n], -7.0f);
      }
    }
  }
}

TEST(FilterKernels, UnsharpMaskMatchesScalarAndRoundsOnce) {
  for (int n : kLengths) {
    const std::vector<float> s = values(n, n + 1, true), m = values(n, n + 2, true);
    std::vector<float> a(n + 1, -7.0f), b(n + 1, -7.0f);
    fk::usmF32(s.data(), m.data(), a.data(), n, 1.7f, -0.7f, 0.01f);
    fk::usmF32Scalar(s.data(), m.data(), b.data(), n, 1.7f, -0.7f, 0.01f);
    expectSame(a, b, "usm", n);
    EXPECT_EQ(a[n], -7.0f);
  }
  // Samples where a separate multiply and add would round differently.
  std::vector<float> s, m;
  for (int i = 1; i < 4000 && s.size() < 64; ++i) {
    const float a = static_cast<float>(i) / 4001.0f, b = static_cast<float>(i % 97) / 101.0f;
    // volatile forces the product to be rounded to float here; otherwise the compiler could fuse
    // it with the add below and hide the difference sought.
    const volatile float product = a * 1.7f;
    const float fused = std::fma(a, 1.7f, -0.7f * b);
    // Results at or outside 0 and 1 are left out because the clamp could make both roundings
    // agree.
    if (fused > 0.0f && fused < 1.0f && fused != product + -0.7f * b) {
      s.push_back(a);
      m.push_back(b);
    }
  }
  // Without a minimum the loop below could pass with nothing to compare.
  ASSERT_GE(s.size(), 8u);
  std::vector<float> out(s.size());
  fk::usmF32(s.data(), m.data(), out.data(), static_cast<int>(s.size()), 1.7f, -0.7f, 0.0f);
  for (size_t i = 0; i < s.size(); ++i) EXPECT_EQ(out[i], std::fma(s[i], 1.7f, -0.7f * m[i])) << i;
}

TEST(FilterKernels, UnsharpMaskClampsAndKeepsNaN) {
  const std::vector<float> s = {-1.0f, 2.0f, std::numeric_limits<float>::quiet_NaN(), 0.25f};
  const std::vector<float> m = {0.0f, 0.0f, 0.0f, 0.25f};
  std::vector<float> d(4);
  // Weights 1, 0, 0 pass the source through, so just the clamp acts: -1 gives 0, 2 gives 1, 0.25
  // stays.
  fk::usmF32(s.data(), m.data(), d.data(), 4, 1.0f, 0.0f, 0.0f);
  EXPECT_EQ(d[0], 0.0f);
  EXPECT_EQ(d[1], 1.0f);
  EXPECT_TRUE(std::isnan(d[2]));
  EXPECT_EQ(d[3], 0.25f);
}

TEST(FilterKernels, ColourRowsMatchScalar) {
  for (int n : kLengths) {
    const std::vector<float> rgb = values(3 * n, n + 5, true);
    // Chroma holds two interleaved floats per pixel, so its guard sits at 2 * n, while luma's sits
    // at n.
    std::vector<float> ya(n + 1, -7.0f), yb(n + 1, -7.0f), ca(2 * n + 1, -7.0f), cb(2 * n + 1, -7.0f);
    fk::rgbToYCrCbF32(rgb.data(), ya.data(), ca.data(), n);
    fk::rgbToYCrCbF32Scalar(rgb.data(), yb.data(), cb.data(), n);
    expectSame(ya, yb, "luma", n);
    expectSame(ca, cb, "chroma", n);
    EXPECT_EQ(ya[n], -7.0f);
    EXPECT_EQ(ca[2 * n], -7.0f);

    const std::vector<float> y = values(n, n + 6, true), c = values(2 * n, n + 7, true);
    std::vector<float> ra(3 * n + 1, -7.0f), rb(3 * n + 1, -7.0f);
    fk::yCrCbToRgbF32(y.data(), c.data(), ra.data(), n);
    fk::yCrCbToRgbF32Scalar(y.data(), c.data(), rb.data(), n);
    expectSame(ra, rb, "rgb", n);
    EXPECT_EQ(ra[3 * n], -7.0f);
  }
}

TEST(FilterKernels, ReflectIndexFoldsInsideTheImage) {
  // Single reflection as the box means define it.
  EXPECT_EQ(fk::reflectIndex(-1, 5), 1);
  // The edge sample is not repeated, so the pattern has period 2 * (5 - 1) = 8; -4 and 8 are the
  // furthest indices one reflection can handle.
  EXPECT_EQ(fk::reflectIndex(-4, 5), 4);
  EXPECT_EQ(fk::reflectIndex(5, 5), 3);
  EXPECT_EQ(fk::reflectIndex(8, 5), 0);
  // Wider windows fold again: ... 2 1 0 1 2 3 4 3 2 1 0 1 ...
  EXPECT_EQ(fk::reflectIndex(9, 5), 1);
  EXPECT_EQ(fk::reflectIndex(-5, 5), 3);
  // -13 + 2 * 8 = 3, which is already inside the image.
  EXPECT_EQ(fk::reflectIndex(-13, 5), 3);
  // Length 1 is the special case: its period 2 * (n - 1) is 0, so a remainder by the period cannot
  // be taken.
  for (int n : {1, 2, 3, 7}) {
    for (int v = -50; v <= 50; ++v) {
      const int r = fk::reflectIndex(v, n);
      ASSERT_GE(r, 0);
      ASSERT_LT(r, n);
    }
  }
  EXPECT_EQ(fk::reflectIndex(12345, 1), 0);
  EXPECT_EQ(fk::reflectIndex(-3, 2), 1);
}

}  // namespace
