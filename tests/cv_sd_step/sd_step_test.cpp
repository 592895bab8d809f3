// The diffusion step's arithmetic against its definitions written here in
// double, and every vector loop against its scalar twin.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "net/kezo_sd_step.h"

namespace sd = prism::sd;

namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// The counts sit on both sides of 4, 8, 16 and 32, so a vector loop runs with and without
// leftovers, with leftovers only, and not at all for 0.
constexpr int kCounts[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 100};

// Bit equality, stricter than ==: 0.0f and -0.0f differ. NaN is the exception, since any NaN
// matches any other whatever its sign or payload bits.
bool sameFloat(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  uint32_t x, y;
  std::memcpy(&x, &a, 4);
  std::memcpy(&y, &b, 4);
  return x == y;
}

// Relative difference scaled by `magnitude`, the size of the terms involved.
double relDiff(double got, double want, double magnitude) {
  // The floor of 1e-30 keeps a magnitude of zero from dividing by zero; if got equals want the
  // result is then simply 0.
  return std::fabs(got - want) / std::fmax(magnitude, 1e-30);
}

// A fixed seed repeats the same values on every run, so a failure can be reproduced. With
// `specials` set, about one value in nine comes from the table instead of from lo to hi.
std::vector<float> randomFloats(size_t n, uint32_t seed, float lo, float hi, bool specials) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  const float special[] = {kNan, kInf, -kInf, 0.0f, -0.0f, 1e30f, -1e30f, 1e-30f};
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t r = rng();
    // 9 and 8 share no factor, so the multiples of 9 still reach all eight table entries: r = 9
    // picks index 1, r = 18 index 2, r = 72 index 0.
    v[i] = (specials && r % 9 == 0) ? special[r % 8] : dist(rng);
  }
  return v;
}

// Uniform 16-bit values with both ends of the range present.
std::vector<uint16_t> randomU16(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(0, 65535);
  std::vector<uint16_t> v(n);
  for (auto& x : v) x = static_cast<uint16_t>(dist(rng));
  // A single value keeps its random draw, because one slot cannot hold both ends, and an empty
  // vector must not be indexed.
  if (n >= 2) {
    v[0] = 0;
    v[n - 1] = 65535;
  }
  return v;
}

// Noise sources for the scheduler: a constant, or counting its calls.
class ConstantNoise : public sd::UniformNoise {
 public:
  explicit ConstantNoise(double u) : u_(u) {}
  void begin() override { ++begins; }
  double next() override {
    ++draws;
    return u_;
  }
  int begins = 0;
  int draws = 0;

 private:
  double u_;
};

// ---- noise table ---------------------------------------------------------------------------------

TEST(SdNoiseTable, LooksLikeStandardNormalSamples) {
  const float* t = sd::GetSdNoiseTable();
  double sum = 0, sq = 0, maxAbs = 0;
  int withinOne = 0, positive = 0;
  for (int i = 0; i < sd::kNoiseCount; ++i) {
    ASSERT_TRUE(std::isfinite(t[i])) << i;
    sum += t[i];
    sq += static_cast<double>(t[i]) * t[i];
    maxAbs = std::fmax(maxAbs, std::fabs(t[i]));
    withinOne += std::fabs(t[i]) < 1.0f;
    positive += t[i] > 0.0f;
  }
  // The variance is the mean square less the squared mean. n is a double so that the integer
  // tallies below divide as fractions and not as whole numbers.
  const double n = sd::kNoiseCount, mean = sum / n, var = sq / n - mean * mean;
  // Four standard errors of 16,384 samples.
  EXPECT_LT(std::fabs(mean), 0.032);
  // The standard error of a normal variance is sqrt(2 / 16384), about 0.011, and four of them
  // round up to 0.045. The two fractions below follow sqrt(p (1 - p) / n) in the same way.
  EXPECT_NEAR(var, 1.0, 0.045);
  EXPECT_NEAR(withinOne / n, 0.6827, 0.015);
  EXPECT_NEAR(positive / n, 0.5, 0.016);
  // A normal sample lies beyond 3 with probability 0.0027, so about 44 of 16,384 should. One
  // beyond 6 would be expected about once in thirty thousand such tables.
  EXPECT_GT(maxAbs, 3.0);
  EXPECT_LT(maxAbs, 6.0);
  // Neighbours are not correlated (the pairs of one draw included).
  double lag = 0;
  // Starts at 1 because each entry is multiplied by the one before it. For independent samples the
  // average product has the same standard error as the mean, 1 / 128, hence the same bound.
  for (int i = 1; i < sd::kNoiseCount; ++i) lag += static_cast<double>(t[i]) * t[i - 1];
  EXPECT_LT(std::fabs(lag / n), 0.032);
}

// ---- exp -----------------------------------------------------------------------------------------

TEST(SdExpApprox, WithinTwoUlpOfExp) {
  for (double x = -80.0; x <= 80.0; x += 0.0137) {
    // The reference uses the rounded input that expApprox really receives. Near 80, rounding x to
    // float can move it by 2^-18, which alone would shift exp by 32 ulp or more.
    const float xf = static_cast<float>(x);
    const double want = std::exp(static_cast<double>(xf));
    // The spacing of floats around `want`: for want = 1 the exponent is 0 and the spacing 2^-23.
    // This holds across the loop because exp(-80), about 1.8e-35, is still a normal float.
    const double ulp = std::ldexp(1.0, std::ilogb(want) - 23);
    ASSERT_LE(std::fabs(sd::expApprox(xf) - want), 2.0 * ulp) << "x = " << xf;
  }
  EXPECT_EQ(sd::expApprox(0.0f), 1.0f);
  EXPECT_TRUE(std::isnan(sd::expApprox(kNan)));
}

// ---- vector loops against their scalar twins -------------------------------------------------------

TEST(SdStepTwins, DrawAgreesWithScalar) {
  uint32_t seed = 1;
  for (int groups : kCounts) {
    SCOPED_TRACE("groups " + std::to_string(groups));
    // Values up to 70 either way go well past the log-variance clamp of -30 to 20, and the special
    // values add NaN and infinities. The noise stays finite, as table entries are.
    const auto enc = randomFloats(static_cast<size_t>(8 * groups), seed++, -70.0f, 70.0f, true);
    const auto noise = randomFloats(static_cast<size_t>(4 * groups), seed++, -4.0f, 4.0f, false);
    // Eight extra floats hold -3 as guards. b copies a, so both runs start from identical memory
    // and the comparison can cover the whole buffer.
    std::vector<float> a(4 * groups + 8, -3.0f), b(a);
    sd::drawLatentF32(enc.data(), noise.data(), a.data(), groups);
    sd::drawLatentF32Scalar(enc.data(), noise.data(), b.data(), groups);
    for (size_t i = 0; i < a.size(); ++i) ASSERT_TRUE(sameFloat(a[i], b[i])) << i << ": " << a[i] << " " << b[i];
    // Comparing a with b would miss both loops writing the same value past the end, so the guards
    // are also checked against the number they started with.
    for (size_t i = 4 * groups; i < a.size(); ++i) ASSERT_EQ(a[i], -3.0f);
  }
}

TEST(SdStepTwins, ScaleAndClipAgreeWithScalar) {
  struct Range {
    float lo, hi;
  };
  // The last range is reversed, which makes hi - lo equal to -4. The twins must agree there too,
  // whatever the result means.
  const Range ranges[] = {{-1.0f, 1.0f}, {0.0f, 1.0f}, {0.1f, 0.7f}, {2.0f, -2.0f}};
  // Zero points -5 and 70000 lie outside 16 bits, so code minus zero point runs from -70000 to
  // 65540 and does not fit a 16-bit lane.
  const sd::Quant quants[] = {{0, 1.0f / 65535}, {32768, 1.0f / 16384}, {-5, 0.003f}, {70000, 1e-5f}};
  uint32_t seed = 100;
  for (int n : kCounts) {
    SCOPED_TRACE("count " + std::to_string(n));
    const auto values = randomFloats(static_cast<size_t>(n), seed++, -2.5f, 2.5f, true);
    std::vector<float> a(values), b(values);
    // The first n elements keep the input, since scaling works in place; only the eight added ones
    // become guards.
    a.resize(n + 8, 9.0f);
    b.resize(n + 8, 9.0f);
    sd::scaleLatentF32(a.data(), n, 1.0f / 0.18215f);
    sd::scaleLatentF32Scalar(b.data(), n, 1.0f / 0.18215f);
    for (size_t i = 0; i < a.size(); ++i) ASSERT_TRUE(sameFloat(a[i], b[i])) << "scale " << i;
    // Checking a is enough, because the loop above has already tied b to it bit for bit.
    EXPECT_EQ(a[n], 9.0f);

    const auto q = randomU16(static_cast<size_t>(n), seed++);
    for (const Range& r : ranges) {
      std::vector<float> x(n + 8, 9.0f), y(n + 8, 9.0f);
      sd::clipF32(values.data(), x.data(), n, r.lo, r.hi);
      sd::clipF32Scalar(values.data(), y.data(), n, r.lo, r.hi);
      for (size_t i = 0; i < x.size(); ++i) ASSERT_TRUE(sameFloat(x[i], y[i])) << "clip f32 " << i;
      EXPECT_EQ(x[n], 9.0f);
      for (const sd::Quant& quant : quants) {
        // Refilled for each quantisation, so that an element the loop skips shows up as 9 and not
        // as a plausible result left from the previous round.
        std::fill(x.begin(), x.end(), 9.0f);
        std::fill(y.begin(), y.end(), 9.0f);
        sd::clipU16(q.data(), quant, x.data(), n, r.lo, r.hi);
        sd::clipU16Scalar(q.data(), quant, y.data(), n, r.lo, r.hi);
        for (size_t i = 0; i < x.size(); ++i) ASSERT_TRUE(sameFloat(x[i], y[i])) << "clip u16 " << i;
        EXPECT_EQ(x[n], 9.0f);
      }
    }
  }
}

// ---- latent draw -----------------------------------------------------------------------------------

struct DrawCase {
  const char* name;
  float mean;
  float logVar;
  double stddev;  // exp(0.5 clamp(logVar, -30, 20))
};

TEST(SdDraw, FloatLatentIsMeanPlusScaledNoise) {
  const DrawCase cases[] = {
      {"zero mean, unit variance", 0.0f, 0.0f, 1.0},
      {"log-variance 60 clamps to 20", 0.75f, 60.0f, std::exp(10.0)},
      {"log-variance -40 clamps to -30", -1.5f, -40.0f, std::exp(-15.0)},
      {"log-variance 3", 0.25f, 3.0f, std::exp(1.5)},
      {"log-variance -2.5", 2.0f, -2.5f, std::exp(-1.25)},
  };
  // 4 * 4096 is 16,384 values, so the draw walks through the whole noise table once.
  constexpr int kGroups = 64 * 64;
  const float* noise = sd::GetSdNoiseTable();
  for (const DrawCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> enc(8 * kGroups);
    for (int g = 0; g < kGroups; ++g) {
      // Each group of eight holds four means followed by their four log-variances; the latent
      // takes one value from each pair.
      for (int k = 0; k < 4; ++k) {
        enc[8 * g + k] = c.mean;
        enc[8 * g + 4 + k] = c.logVar;
      }
    }
    std::vector<float> latent(4 * kGroups);
    sd::drawLatentF32(enc.data(), noise, latent.data(), kGroups);
    for (int i = 0; i < 4 * kGroups; ++i) {
      const double want = c.mean + noise[i] * c.stddev;
      // The error is scaled by the sizes of both terms and not by their sum. When the noise nearly
      // cancels the mean, the sum is tiny and float rounding would look large beside it.
      ASSERT_LE(relDiff(latent[i], want, std::fabs(c.mean) + std::fabs(noise[i] * c.stddev)), 1e-6) << i;
    }
    if (c.mean == 0.0f && c.logVar == 0.0f) {
      // With mean 0 and a factor of exactly 1 nothing is rounded, so the noise must come through
      // unchanged.
      for (int i = 0; i < 4 * kGroups; ++i) ASSERT_EQ(latent[i], noise[i]) << i;
    }
  }
}

TEST(SdDraw, MeansAndLogVariancesAreReadPerChannel) {
  // Four different channels per pixel: means k, log-variances 2k - 3.
  constexpr int kGroups = 5;
  std::vector<float> enc(8 * kGroups), latent(4 * kGroups);
  for (int g = 0; g < kGroups; ++g) {
    for (int k = 0; k < 4; ++k) {
      // Every mean is distinct, so a swapped channel or a shifted group shows at once: group 2,
      // channel 3 holds 23. The log-variances run -3, -1, 1, 3 across the channels.
      enc[8 * g + k] = static_cast<float>(g * 10 + k);
      enc[8 * g + 4 + k] = 2.0f * k - 3.0f;
    }
  }
  const float* noise = sd::GetSdNoiseTable();
  sd::drawLatentF32(enc.data(), noise, latent.data(), kGroups);
  for (int g = 0; g < kGroups; ++g) {
    for (int k = 0; k < 4; ++k) {
      // Half the log-variance gives the standard deviation: channel 3 has log-variance 3 and
      // scales its noise by exp(1.5), about 4.48.
      const double want = (g * 10 + k) + noise[4 * g + k] * std::exp(0.5 * (2.0 * k - 3.0));
      EXPECT_NEAR(latent[4 * g + k], want, 1e-6 * (std::fabs(want) + 1.0)) << g << "," << k;
    }
  }
}

TEST(SdDraw, SixteenBitLatentIsDequantisedDrawnAndRequantised) {
  struct Case {
    sd::Quant q;
    uint16_t mean, logVar;
  };
  const Case cases[] = {
      {{32768, 1.0f / 1024}, 32768 + 512, 32768},            // mean 0.5, lv 0
      {{32768, 1.0f / 1024}, 32768 - 300, 32768 + 2048},     // lv 2
      {{32768, 1.0f / 1024}, 40000, 65535},                  // lv 31.999 clamps to 20: saturates
      {{32768, 1.0f / 1024}, 30000, 0},                      // lv -32 clamps to -30
      {{100, 0.01f}, 5000, 100},                             // another zero point and scale
  };
  constexpr int kGroups = 300;
  const float* noise = sd::GetSdNoiseTable();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mean) + " / " + std::to_string(c.logVar));
    // The four extra latent elements hold 7, and the first of them is checked after the draw to
    // catch a write past the end.
    std::vector<uint16_t> enc(8 * kGroups), latent(4 * kGroups + 4, 7);
    for (int g = 0; g < kGroups; ++g) {
      for (int k = 0; k < 4; ++k) {
        enc[8 * g + k] = c.mean;
        enc[8 * g + 4 + k] = c.logVar;
      }
    }
    sd::drawLatentU16(enc.data(), c.q, noise, latent.data(), kGroups);
    // A stored level stands for (level - zeroPoint) * scale: 33280 with zero point 32768 and scale
    // 1/1024 is 512 / 1024 = 0.5.
    const double mean = (static_cast<double>(c.mean) - c.q.zeroPoint) * c.q.scale;
    const double lv = std::fmin(std::fmax((static_cast<double>(c.logVar) - c.q.zeroPoint) * c.q.scale, -30.0), 20.0);
    int saturated = 0;
    for (int i = 0; i < 4 * kGroups; ++i) {
      const double y = mean + noise[i] * std::exp(0.5 * lv);
      // The way back rounds half up and then clamps: y = 0.5 gives 512 + 32768 + 0.5, whose floor
      // is 33280.
      const double stored = std::fmin(std::fmax(std::floor(y / c.q.scale + c.q.zeroPoint + 0.5), 0.0), 65535.0);
      saturated += stored == 0.0 || stored == 65535.0;
      // Rounding to the nearest step may tip over by one where y lands on a half step.
      ASSERT_NEAR(latent[i], stored, 1.0) << i << " y " << y;
      // The one-step allowance is meant for values inside the range; at either end the stored
      // level has to match exactly.
      if (stored == 0.0 || stored == 65535.0) {
        ASSERT_EQ(latent[i], stored) << i;
      }
    }
    if (c.logVar == 65535) {
      // The clamped log-variance 20 gives a deviation of exp(10), about 22026, while 16 bits at
      // this scale reach only about 32 either side of zero. Nearly all 1200 values should
      // saturate, so more than 300 is a loose bound.
      EXPECT_GT(saturated, kGroups);
    }
    EXPECT_EQ(latent[4 * kGroups], 7);
  }
}

// ---- latent scaling ------------------------------------------------------------------------------

TEST(SdScaleLatent, FloatIsOneProduct) {
  const auto values = randomFloats(257, 5, -4.0f, 4.0f, false);
  for (float factor : {0.18215f, 1.0f / 0.18215f, -2.0f}) {
    std::vector<float> x(values);
    sd::scaleLatentF32(x.data(), static_cast<int>(x.size()), factor);
    for (size_t i = 0; i < x.size(); ++i) {
      // One correctly rounded product is the double product rounded once.
      ASSERT_EQ(x[i], static_cast<float>(static_cast<double>(values[i]) * factor)) << i;
    }
  }
}

TEST(SdScaleLatent, SixteenBitAroundTheZeroPoint) {
  struct Case {
    uint16_t q;
    int32_t zp;
    float factor, scale;
    int exact;  // -1: against the double formula within one step
  };
  const Case cases[] = {
      {3, 0, 0.5f, 1.0f, 1},                   // 1.5 truncates to 1
      {32768 + 100, 32768, 2.0f, 0.25f, 32968},
      {32768 - 100, 32768, 2.0f, 0.25f, 32568},
      {10, 100, 3.0f, 1.0f, 0},                // below 0
      {60000, 0, 2.0f, 1.0f, 65535},           // above 65535
      {40000, 32768, 1.0f / 0.18215f, 1.0f / 2048, -1},
      {20000, 32768, 1.0f / 0.18215f, 1.0f / 2048, -1},
      {12345, 1000, 0.18215f, 0.01f, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.q) + " zp " + std::to_string(c.zp));
    // The call covers two elements, so 77 in the third is a guard. The first two are equal and
    // must come out equal.
    uint16_t v[3] = {c.q, c.q, 77};
    sd::scaleLatentU16(v, 2, c.zp, c.factor, c.scale);
    // The zero point is added before truncating: 100 * 2 + 32768 gives 32968. The scale does not
    // appear, because dequantising and requantising with the same scale cancel.
    const double want = std::fmin(std::fmax(std::trunc((c.q - c.zp) * static_cast<double>(c.factor) + c.zp), 0.0),
                                  65535.0);
    if (c.exact >= 0) {
      EXPECT_EQ(v[0], c.exact);
      EXPECT_EQ(v[0], want);
    } else {
      // These factors are not exact in binary, so a float product may fall on the other side of a
      // whole number from the double one, and truncation turns that into a full step.
      EXPECT_NEAR(v[0], want, 1.0);
    }
    EXPECT_EQ(v[1], v[0]);
    EXPECT_EQ(v[2], 77);
  }
}

// ---- scheduler -------------------------------------------------------------------------------------

struct Reference {
  // c0 weights the predicted original x0 and c1 the current latent; noiseScale multiplies the
  // uniform draw added to their sum.
  double sqrtAt, sqrtBt, c0, c1, noiseScale;
};

// The step written out in double.
Reference reference(double at, double ap, int varianceType) {
  // For at 0.3 and ap 0.6: bt = 0.7, cb = 0.5 and v = 0.4 / 0.7 * 0.5 = 0.286, which gives c0 =
  // 0.553 and c1 = 0.404.
  const double bt = 1 - at, cb = 1 - at / ap;
  double v = (1 - ap) / bt * cb;
  // ap = 1 makes v zero. The floor at the smallest normal float leaves a noise scale of 2^-63,
  // about 1.1e-19, instead of 0.
  if (v < std::ldexp(1.0, -126)) v = std::ldexp(1.0, -126);
  Reference r{std::sqrt(at), std::sqrt(bt), std::sqrt(ap) * cb / bt, (1 - ap) * std::sqrt(at / ap) / bt, 0};
  // Types 3 and 4 scale by the square root of cb. The others, the unsupported 7 among them, use
  // the floored variance.
  r.noiseScale = (varianceType == 3 || varianceType == 4) ? std::sqrt(cb) : std::sqrt(v);
  return r;
}

struct ScheduleCase {
  float at, ap;
};
// The pair 0.05 and 1 reaches the variance floor. Equal alphas give cb = 0, so c0 is 0, c1 is 1
// and the latent passes through. At 0.001 the division by sqrtAt magnifies the input about 32
// times.
const ScheduleCase kSchedules[] = {{0.3f, 0.6f}, {0.9f, 0.95f}, {0.05f, 1.0f}, {0.5f, 0.5f}, {0.001f, 0.02f},
                                   {0.99f, 0.999f}};
// Type 7 has to be reported as unsupported and still yield a usable noise scale, so it goes
// through the same checks as the rest.
const int kVarianceTypes[] = {1, 2, 3, 4, 7};

TEST(SdScheduler, FloatStepAgainstTheDefinition) {
  constexpr int kCount = 203;
  const auto latent = randomFloats(kCount, 11, -3.0f, 3.0f, false);
  const auto predicted = randomFloats(kCount, 12, -3.0f, 3.0f, false);
  for (const ScheduleCase& sc : kSchedules) {
    for (int vt : kVarianceTypes) {
      SCOPED_TRACE("at " + std::to_string(sc.at) + " ap " + std::to_string(sc.ap) + " type " + std::to_string(vt));
      const sd::Schedule s = sd::makeSchedule(sc.at, sc.ap, vt);
      EXPECT_EQ(s.supported, vt != 7);
      const Reference r = reference(sc.at, sc.ap, vt);
      ASSERT_TRUE(std::isfinite(s.noiseScale));
      EXPECT_LE(relDiff(s.noiseScale, r.noiseScale, r.noiseScale), 1e-12);

      // 0 leaves the deterministic part alone, and the last value is the largest multiple of 2^-31
      // below 1, which takes the noise term almost to its full scale.
      for (double u : {0.0, 0.5, 1.0 - std::ldexp(1.0, -31)}) {
        ConstantNoise noise(u);
        std::vector<float> out(kCount + 4, 5.0f);
        sd::schedulerStepF32(s, latent.data(), predicted.data(), out.data(), kCount, noise);
        // One begin for a whole step and one draw for each element; a source that carries state
        // depends on this pattern.
        EXPECT_EQ(noise.begins, 1);
        EXPECT_EQ(noise.draws, kCount);
        EXPECT_EQ(out[kCount], 5.0f);
        for (int i = 0; i < kCount; ++i) {
          const double x = latent[i], e = predicted[i];
          const double x0 = (x - r.sqrtBt * e) / r.sqrtAt;
          const double det = r.c0 * x0 + r.c1 * x;
          // c0 * x0 and c1 * x can have opposite signs and cancel, so the tolerance follows their
          // separate sizes plus the noise scale.
          const double magnitude = std::fabs(r.c0 * x0) + std::fabs(r.c1 * x) + r.noiseScale;
          ASSERT_LE(relDiff(out[i], det + r.noiseScale * u, magnitude), 1e-6) << i;
          // The noise term never leaves [0, scale).
          ASSERT_GE(out[i] - det, -1e-6 * magnitude) << i;
          ASSERT_LE(out[i] - det, r.noiseScale + 1e-6 * magnitude) << i;
        }
      }
    }
  }
}

TEST(SdScheduler, PreviousAlphaOneGivesThePredictedOriginal) {
  constexpr int kCount = 64;
  const auto latent = randomFloats(kCount, 21, -3.0f, 3.0f, false);
  const auto predicted = randomFloats(kCount, 22, -3.0f, 3.0f, false);
  for (float at : {0.3f, 0.05f, 0.9f}) {
    // Types 3 and 4 are left out because with ap = 1 they would scale the noise by sqrt(1 - at),
    // which hides the predicted original.
    for (int vt : {1, 2, 7}) {
      SCOPED_TRACE("at " + std::to_string(at) + " type " + std::to_string(vt));
      const sd::Schedule s = sd::makeSchedule(at, 1.0f, vt);
      // ap = 1 makes cb equal to bt, so c0 = 1 * bt / bt is exactly 1, and the factor 1 - ap makes
      // c1 exactly 0.
      EXPECT_EQ(s.c0, 1.0);
      EXPECT_EQ(s.c1, 0.0);
      EXPECT_LT(s.noiseScale, 1e-18);
      sd::ProcessRandNoise noise;
      std::vector<float> out(kCount);
      sd::schedulerStepF32(s, latent.data(), predicted.data(), out.data(), kCount, noise);
      for (int i = 0; i < kCount; ++i) {
        const double x0 = (latent[i] - std::sqrt(1.0 - at) * predicted[i]) / std::sqrt(static_cast<double>(at));
        // Noise below 1e-18 vanishes when the result is rounded to float, so real random draws
        // still allow an exact comparison.
        ASSERT_EQ(out[i], static_cast<float>(x0)) << i;
      }
    }
  }
}

TEST(SdScheduler, ProcessNoiseIsBoundedAndVaries) {
  // cb = 0.5: every variance type scales the noise by sqrt(0.5) or more.
  constexpr int kCount = 4096;
  // Zero latent and zero prediction remove the deterministic part, so the output is the noise term
  // alone.
  const std::vector<float> zeros(kCount, 0.0f);
  for (int vt : kVarianceTypes) {
    SCOPED_TRACE(vt);
    const sd::Schedule s = sd::makeSchedule(0.4f, 0.8f, vt);
    sd::ProcessRandNoise noise;
    std::vector<float> out(kCount);
    sd::schedulerStepF32(s, zeros.data(), zeros.data(), out.data(), kCount, noise);
    double sum = 0;
    float lo = out[0], hi = out[0];
    for (float v : out) {
      ASSERT_GE(v, 0.0f);
      // The bound is widened slightly because a draw just below 1 may round up to the scale when
      // stored as float.
      ASSERT_LT(v, s.noiseScale * (1 + 1e-6));
      sum += v;
      lo = std::fmin(lo, v);
      hi = std::fmax(hi, v);
    }
    // Uniform over [0, scale): mean scale / 2, spread across the range.
    EXPECT_NEAR(sum / kCount / s.noiseScale, 0.5, 0.03);
    EXPECT_LT(lo, 0.05 * s.noiseScale);
    EXPECT_GT(hi, 0.95 * s.noiseScale);
  }
}

TEST(SdScheduler, VarianceTypeFourScalesBySqrtBeta) {
  // ln cb is negative: its square root would be NaN everywhere.
  const sd::Schedule s = sd::makeSchedule(0.3f, 0.6f, 4);
  // The floats are widened before dividing, matching the values makeSchedule receives. cb is 0.5
  // here, and the noise scale about 0.707.
  const double cb = 1 - static_cast<double>(0.3f) / static_cast<double>(0.6f);
  EXPECT_NEAR(s.noiseScale, std::sqrt(cb), 1e-12);
  ConstantNoise noise(0.5);
  const float x = 0.0f, e = 0.0f;
  // Starting from NaN makes the check fail if the step writes nothing, since a NaN is not near any
  // number.
  float out = kNan;
  sd::schedulerStepF32(s, &x, &e, &out, 1, noise);
  EXPECT_NEAR(out, 0.5 * std::sqrt(cb), 1e-7);
}

TEST(SdScheduler, SixteenBitStepRoundsAndClamps) {
  const sd::Quant latentQ{32768, 1.0f / 4096}, predictedQ{30000, 1.0f / 2048}, outQ{32000, 0.001f};
  constexpr int kCount = 500;
  std::vector<uint16_t> latent(kCount), predicted(kCount);
  std::mt19937 rng(3);
  for (int i = 0; i < kCount; ++i) {
    // The latent spans all 16 bits, about -8 to 8 in real terms, while the predictions stay
    // between 20000 and 39999, about 4.9 either side of zero.
    latent[i] = static_cast<uint16_t>(rng());
    predicted[i] = static_cast<uint16_t>(20000 + rng() % 20000);
  }
  for (const ScheduleCase& sc : kSchedules) {
    for (int vt : kVarianceTypes) {
      SCOPED_TRACE("at " + std::to_string(sc.at) + " ap " + std::to_string(sc.ap) + " type " + std::to_string(vt));
      const sd::Schedule s = sd::makeSchedule(sc.at, sc.ap, vt);
      const Reference r = reference(sc.at, sc.ap, vt);
      ConstantNoise noise(0.25);
      std::vector<uint16_t> out(kCount + 2, 9);
      sd::schedulerStepU16(s, latent.data(), latentQ, predicted.data(), predictedQ, out.data(), outQ, kCount, noise);
      EXPECT_EQ(noise.draws, kCount);
      EXPECT_EQ(out[kCount], 9);
      int clamped = 0;
      for (int i = 0; i < kCount; ++i) {
        const double x = (latent[i] - latentQ.zeroPoint) * static_cast<double>(latentQ.scale);
        const double e = (predicted[i] - predictedQ.zeroPoint) * static_cast<double>(predictedQ.scale);
        const double y = r.c0 * (x - r.sqrtBt * e) / r.sqrtAt + r.c1 * x + r.noiseScale * 0.25;
        const double level = y / outQ.scale + outQ.zeroPoint;
        const double want = std::fmin(std::fmax(std::floor(level + 0.5), 0.0), 65535.0);
        clamped += want == 0.0 || want == 65535.0;
        // Away from a half step the rounding is exact.
        if (std::fabs(level - std::floor(level) - 0.5) > 1e-3) {
          ASSERT_EQ(out[i], want) << i << " level " << level;
        } else {
          // Within 0.001 of a half step, a tiny difference in the order of arithmetic can tip the
          // rounding either way, so a neighbouring level is accepted.
          ASSERT_NEAR(out[i], want, 1.0) << i;
        }
      }
      // With at = 0.001 dividing by sqrtAt magnifies the input enough to leave the -32 to 33.5
      // that outQ can hold. This confirms that the clamp was really exercised.
      if (sc.at < 0.01f) {
        EXPECT_GT(clamped, 0);
      }
    }
  }
}

TEST(SdScheduler, SixteenBitRoundsToTheNearestStep) {
  // at 0.25 and ap 1: y = x0 = 2 x with e at its zero point.
  const sd::Schedule s = sd::makeSchedule(0.25f, 1.0f, 1);
  // Power-of-two scales keep the arithmetic exact, so 1004 lands on a true half: x = 4 / 64, y =
  // 0.125, and 0.125 / 0.25 + 100 = 100.5.
  const sd::Quant latentQ{1000, 1.0f / 64}, predictedQ{500, 1.0f}, outQ{100, 0.25f};
  struct Case {
    uint16_t latent;
    uint16_t want;
  };
  // y / 0.25 + 100 = (q - 1000) / 8 + 100.
  const Case cases[] = {
      {1003, 100},    // 100.375
      {1005, 101},    // 100.625
      {1004, 101},    // 100.5 rounds up
      {997, 100},     // 99.625
      {995, 99},      // 99.375
      {0, 0},         // -25 clamps
      {65535, 8167},  // 8166.875
  };
  ConstantNoise noise(0.0);
  for (const Case& c : cases) {
    const uint16_t predicted = 500;
    uint16_t out = 1;
    sd::schedulerStepU16(s, &c.latent, latentQ, &predicted, predictedQ, &out, outQ, 1, noise);
    const double level = (c.latent - 1000) / 8.0 + 100.0;
    const double want = std::fmin(std::fmax(std::floor(level + 0.5), 0.0), 65535.0);
    EXPECT_EQ(out, want) << c.latent;
    EXPECT_EQ(out, c.want) << c.latent;
  }
  // A level far above the range saturates.
  const sd::Quant tinyQ{60000, 1e-4f};
  const uint16_t high = 65535, predicted = 500;
  uint16_t out = 0;
  sd::schedulerStepU16(s, &high, latentQ, &predicted, predictedQ, &out, tinyQ, 1, noise);
  EXPECT_EQ(out, 65535);
}

// ---- decoder output ------------------------------------------------------------------------------

TEST(SdClip, FloatAndSixteenBitAgainstTheDefinition) {
  struct Case {
    float lo, hi;
  };
  const Case cases[] = {{-1.0f, 1.0f}, {0.0f, 1.0f}, {0.1f, 0.7f}, {-3.0f, 5.0f}};
  const auto values = randomFloats(301, 31, -2.0f, 2.0f, false);
  const auto q = randomU16(301, 32);
  const sd::Quant quant{32768, 1.0f / 16384};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lo) + ".." + std::to_string(c.hi));
    std::vector<float> out(values.size());
    sd::clipF32(values.data(), out.data(), static_cast<int>(values.size()), c.lo, c.hi);
    for (size_t i = 0; i < values.size(); ++i) {
      // Maps lo to 0 and hi to 1, then clamps: with -1 to 1, the value 0.5 becomes 1.5 / 2 = 0.75.
      // The width is taken in double so that the reference adds no float rounding of its own.
      const double want = std::fmin(std::fmax((values[i] - c.lo) / (static_cast<double>(c.hi) - c.lo), 0.0), 1.0);
      ASSERT_NEAR(out[i], want, 2e-7) << i;
    }
    // The output vector is reused, which works because both inputs have 301 elements.
    sd::clipU16(q.data(), quant, out.data(), static_cast<int>(q.size()), c.lo, c.hi);
    for (size_t i = 0; i < q.size(); ++i) {
      const double v = (q[i] - 32768.0) / 16384.0;
      const double want = std::fmin(std::fmax((v - c.lo) / (static_cast<double>(c.hi) - c.lo), 0.0), 1.0);
      ASSERT_NEAR(out[i], want, 2e-7) << i;
    }
  }
  // The edges, and NaN kept.
  const float edge[] = {-1.0f, 2.0f, 0.0f, kNan, -kInf, kInf, 1.0f, -0.5f};
  float out[8];
  sd::clipF32(edge, out, 8, -1.0f, 1.0f);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 1.0f);
  EXPECT_EQ(out[2], 0.5f);
  EXPECT_TRUE(std::isnan(out[3]));
  EXPECT_EQ(out[4], 0.0f);
  EXPECT_EQ(out[5], 1.0f);
  EXPECT_EQ(out[6], 1.0f);
  EXPECT_EQ(out[7], 0.25f);
}

// ---- block uploads -------------------------------------------------------------------------------

struct UploadCase {
  int sw, sh, ow, oh;
};

TEST(SdUpload, CpuFormsAgainstTheDefinitionsWithEdgesRepeated) {
  // In turn: equal sizes, a larger source that is cropped, a smaller one repeated both ways, a
  // single pixel spread over everything, and one short in height only.
  const UploadCase cases[] = {{7, 5, 7, 5}, {9, 6, 7, 5}, {4, 3, 7, 5}, {1, 1, 3, 2}, {7, 2, 7, 5}};
  const float lo = -1.0f, hi = 1.0f, scale = 1.0f / 4096, zep = 32768.0f;
  for (const UploadCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " -> " + std::to_string(c.ow) + "x" +
                 std::to_string(c.oh));
    // Strides are in bytes: three floats per pixel plus 8 bytes of padding. A loop that assumed
    // packed rows would read padding from the second row on.
    const int ss = c.sw * 12 + 8;
    auto values = randomFloats(static_cast<size_t>(ss / 4 * c.sh), 40 + c.sw, -0.5f, 1.5f, true);
    // The first value is pinned because the random fill may have put a NaN or infinity there. 0.25
    // maps to -1 + 0.25 * 2 = -0.5, checked below.
    values[0] = 0.25f;
    const sd::BlockSource src{values.data(), ss, c.sw, c.sh};
    // The output rows carry padding as well: one float in the float form, two 16-bit elements in
    // the others.
    const int osF = c.ow * 12 + 4, osU = c.ow * 6 + 4;
    std::vector<float> mapped(osF / 4 * c.oh, -9.0f);
    std::vector<uint16_t> quant(osU / 2 * c.oh, 9), full(osU / 2 * c.oh, 9);
    sd::uploadMapF32(src, mapped.data(), c.ow, c.oh, osF, lo, hi);
    sd::uploadQuantU16(src, quant.data(), c.ow, c.oh, osU, scale, zep);
    sd::uploadFullRangeU16(src, full.data(), c.ow, c.oh, osU);
    EXPECT_EQ(mapped[0], -0.5f);
    for (int y = 0; y < c.oh; ++y) {
      for (int x = 0; x < c.ow; ++x) {
        for (int ch = 0; ch < 3; ++ch) {
          // Coordinates past the source stop at its last column and row: from 4x3 to 7x5, output
          // pixel (6, 4) reads source pixel (3, 2).
          const int sx = std::min(x, c.sw - 1), sy = std::min(y, c.sh - 1);
          const float v = values[sy * ss / 4 + 3 * sx + ch];
          // NaN becomes lo, the bottom of the output range; infinities clamp to the nearer end.
          const double m = std::isnan(v) ? lo : std::fmin(std::fmax(lo + static_cast<double>(v) * (hi - lo), lo), hi);
          ASSERT_EQ(mapped[y * osF / 4 + 3 * x + ch], static_cast<float>(m)) << x << "," << y;
          // The sum is evaluated in float and only then widened, so it carries the same rounding
          // as the float arithmetic being tested: 0.5 gives 2048 + 32768 = 34816.
          const double qv = static_cast<double>(v / scale + zep);
          ASSERT_EQ(quant[y * osU / 2 + 3 * x + ch], std::isnan(qv) ? 0 : std::fmin(std::fmax(std::trunc(qv), 0.0), 65535.0));
          const double fv = static_cast<double>(65535.0f * v);
          // Truncates instead of rounding: 0.5 gives 32767.5 and stores 32767. NaN stores 0, and
          // 1.5 clamps to 65535.
          ASSERT_EQ(full[y * osU / 2 + 3 * x + ch], std::isnan(fv) ? 0 : std::fmin(std::fmax(std::trunc(fv), 0.0), 65535.0));
        }
      }
      // Row padding stays.
      ASSERT_EQ(mapped[y * osF / 4 + 3 * c.ow], -9.0f);
      ASSERT_EQ(quant[y * osU / 2 + 3 * c.ow], 9);
      ASSERT_EQ(full[y * osU / 2 + 3 * c.ow], 9);
    }
  }
  // No readable source: nothing written.
  std::vector<float> dst(12, -9.0f);
  const float one[3] = {0.5f, 0.5f, 0.5f};
  // With a width of 0 there is no last column to repeat, so the call has to return before it reads
  // or writes.
  sd::uploadMapF32({one, 12, 0, 1}, dst.data(), 2, 2, 24, lo, hi);
  for (float v : dst) EXPECT_EQ(v, -9.0f);
}

}  // namespace
