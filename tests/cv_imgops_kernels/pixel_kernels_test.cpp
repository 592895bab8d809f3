// Every vector row kernel against its scalar twin, over widths that leave
// every possible tail, with values that reach the clamps, NaN and infinities.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/kezo_pixel_kernels.h"

namespace px = prism::px;

namespace {

// Zero checks that an empty row writes nothing. The others sit at and around multiples of 8, 16,
// 32 and 64, so whole vector blocks occur with no remainder, with one element left and with one
// missing.
constexpr int kWidths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 23, 31, 32, 33, 47, 63, 64, 65, 100};

// Only the specialisations below have a body, so a test that asks for another element type fails
// to link instead of running on unsuitable data.
template <typename T>
std::vector<T> randomValues(size_t n, uint32_t seed);

template <>
std::vector<uint8_t> randomValues<uint8_t>(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& x : v) x = static_cast<uint8_t>(rng());
  return v;
}

template <>
std::vector<uint16_t> randomValues<uint16_t>(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    // The order of the checks matters for multiples of 77, which become 65535. The remaining draws
    // keep the low 16 bits of r >> 8.
    const uint32_t r = rng();
    // Include the extremes often: they are where clamps and rounding bite.
    v[i] = (r % 7 == 0) ? 65535 : (r % 11 == 0) ? 0 : static_cast<uint16_t>(r >> 8);
  }
  return v;
}

template <>
std::vector<float> randomValues<float>(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-0.5f, 1.5f);
  // 254.99 / 255 and 0.99999 sit just below a whole step after scaling, so truncation and rounding
  // give different integers for them.
  const float specials[] = {0.0f, 1.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                            1.0f / 255.0f, 254.99f / 255.0f, 0.99999f, 1e-9f};
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    // A multiple of five modulo 10 can only be 0 or 5, so the index divides by five first to reach
    // all ten specials.
    const uint32_t r = rng();
    // Every fifth value is a special one, each special alike often.
    v[i] = (r % 5 == 0) ? specials[(r / 5) % 10] : dist(rng);
  }
  return v;
}

// One kernel pair: `in` units of the input and `out` units of the output per
// counted element (a pixel or a sample).
template <typename In, typename Out>
struct KernelPair {
  std::string name;
  int inPer;
  int outPer;
  // The last argument is the count of elements, not of units: a kernel with inPer 3 called with n
  // = 4 reads 12 values.
  std::function<void(const In*, Out*, int)> vector;
  std::function<void(const In*, Out*, int)> scalar;
};

template <typename In, typename Out>
void expectTwinsAgree(const KernelPair<In, Out>& k) {
  // Extra elements after each output row, which no kernel may touch. They are counted in elements
  // of Out, so a float row has 64 guard bytes.
  constexpr int kGuard = 16;
  uint32_t seed = 1;
  for (int n : kWidths) {
    SCOPED_TRACE(k.name + " n=" + std::to_string(n));
    // Both kernels read the same input, and each width gets new values through the seed. For n = 0
    // the vector is empty and its data pointer may be null.
    const auto input = randomValues<In>(static_cast<size_t>(n * k.inPer), seed++);
    std::vector<Out> a(static_cast<size_t>(n * k.outPer + kGuard));
    std::vector<Out> b(a.size());
    // With the same pattern in both outputs, an element that only one kernel leaves unwritten
    // shows up as a difference.
    std::memset(a.data(), 0x5A, a.size() * sizeof(Out));
    std::memset(b.data(), 0x5A, b.size() * sizeof(Out));
    k.vector(input.data(), a.data(), n);
    k.scalar(input.data(), b.data(), n);
    // Comparing bytes makes NaN results comparable and tells 0.0 from -0.0, which == on floats
    // would not.
    ASSERT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(Out)));
    // Nothing past the row.
    for (int g = 0; g < kGuard; ++g) {
      // The comparison above covers the guard too, but it would pass if both twins overran by the
      // same values. Checking against the fill pattern catches that case.
      Out sentinel;
      std::memset(&sentinel, 0x5A, sizeof(Out));
      ASSERT_EQ(0, std::memcmp(&a[static_cast<size_t>(n * k.outPer + g)], &sentinel, sizeof(Out)));
    }
  }
}

// In and Out have to be spelled out at the call, since they can't be deduced; the kernel types
// are. Plain functions and capturing lambdas both convert to std::function here.
template <typename In, typename Out, typename V, typename S>
KernelPair<In, Out> pair(const char* name, int inPer, int outPer, V v, S s) {
  return {name, inPer, outPer, v, s};
}

}  // namespace

TEST(PixelKernels, ByteAndShortKernelsMatchScalar) {
  using K8 = KernelPair<uint8_t, uint8_t>;
  for (const K8& k : {pair<uint8_t, uint8_t>("swapRB8", 3, 3, px::swapRB8, px::swapRB8Scalar)}) expectTwinsAgree(k);

  std::vector<KernelPair<uint16_t, uint8_t>> to8 = {
      pair<uint16_t, uint8_t>("highByte16", 1, 1, px::highByte16, px::highByte16Scalar),
      pair<uint16_t, uint8_t>("highByte16SwapRB", 3, 3, px::highByte16SwapRB, px::highByte16SwapRBScalar),
  };
  // 16 and 20 reach or exceed the width of the input and -3 is negative. The twins have to agree
  // there too, although a vector shift and the C++ operator don't treat such counts alike by
  // nature.
  for (int shift : {0, 2, 8, 16, 20, -3}) {
    // The name is copied into a std::string, so the temporary behind c_str() may die at the end of
    // the statement. The lambdas capture shift by value because they run only after this loop has
    // finished.
    to8.push_back(pair<uint16_t, uint8_t>(
        ("shiftToU8 shift=" + std::to_string(shift)).c_str(), 1, 1,
        [shift](const uint16_t* s, uint8_t* d, int n) { px::shiftToU8(s, d, n, shift); },
        [shift](const uint16_t* s, uint8_t* d, int n) { px::shiftToU8Scalar(s, d, n, shift); }));
  }
  for (const auto& k : to8) expectTwinsAgree(k);

  struct Shift {
    int left, right;
    uint16_t max;
  };
  // 65535 >> 2 is 16383 and 65535 >> 6 is 1023, the maxima given with those shifts, while 65535 <<
  // 2 is 262140 and no longer fits 16 bits. The last two rows take the counts to the full width
  // and below zero.
  for (const Shift& sh : {Shift{0, 0, 65535}, Shift{0, 2, 16383}, Shift{0, 6, 1023}, Shift{2, 0, 65535},
                          Shift{4, 0, 4095}, Shift{0, 16, 0}, Shift{-1, 17, 65535}}) {
    expectTwinsAgree(pair<uint16_t, uint16_t>(
        "shiftClampU16", 1, 1,
        [sh](const uint16_t* s, uint16_t* d, int n) { px::shiftClampU16(s, d, n, sh.left, sh.right, sh.max); },
        [sh](const uint16_t* s, uint16_t* d, int n) { px::shiftClampU16Scalar(s, d, n, sh.left, sh.right, sh.max); }));
  }
}

TEST(PixelKernels, FloatConversionsMatchScalar) {
  expectTwinsAgree(pair<uint8_t, float>("u8ToF32Div", 1, 1, px::u8ToF32Div, px::u8ToF32DivScalar));
  expectTwinsAgree(pair<uint8_t, float>("u8ToF32Mul", 1, 1, px::u8ToF32Mul, px::u8ToF32MulScalar));
  expectTwinsAgree(pair<uint16_t, float>("u16ToF32", 1, 1, px::u16ToF32, px::u16ToF32Scalar));
  expectTwinsAgree(pair<float, uint8_t>("f32ToU8", 1, 1, px::f32ToU8, px::f32ToU8Scalar));
  expectTwinsAgree(pair<float, uint8_t>("f32ToU8SwapRB", 3, 3, px::f32ToU8SwapRB, px::f32ToU8SwapRBScalar));
  // The same idea as for the integer shifts: ordinary counts first, then 16 and 30, which leave
  // nothing of a 16-bit value, and a negative one.
  for (int shift : {0, 2, 8, 16, 30, -4}) {
    expectTwinsAgree(pair<float, uint16_t>(
        "f32ToU16", 1, 1, [shift](const float* s, uint16_t* d, int n) { px::f32ToU16(s, d, n, shift); },
        [shift](const float* s, uint16_t* d, int n) { px::f32ToU16Scalar(s, d, n, shift); }));
  }
}

TEST(PixelKernels, SplitAndMergeMatchScalar) {
  // Planes are packed one after the other in the output (or input) buffer.
  struct Shift {
    int left, right;
  };
  // For n = 4 the planes start at 0, 4 and 8 and the guard at 12. Only the third plane borders the
  // guard, so a write past the first or second one lands in its neighbour instead.
  for (const Shift& sh : {Shift{0, 0}, Shift{8, 0}, Shift{0, 4}, Shift{16, 0}}) {
    expectTwinsAgree(pair<uint8_t, uint16_t>(
        "splitU8", 3, 3,
        [sh](const uint8_t* s, uint16_t* d, int n) { px::splitU8(s, d, d + n, d + 2 * n, n, sh.left, sh.right); },
        [sh](const uint8_t* s, uint16_t* d, int n) {
          px::splitU8Scalar(s, d, d + n, d + 2 * n, n, sh.left, sh.right);
        }));
    expectTwinsAgree(pair<uint16_t, uint16_t>(
        "splitU16", 3, 3,
        [sh](const uint16_t* s, uint16_t* d, int n) { px::splitU16(s, d, d + n, d + 2 * n, n, sh.left, sh.right); },
        [sh](const uint16_t* s, uint16_t* d, int n) {
          px::splitU16Scalar(s, d, d + n, d + 2 * n, n, sh.left, sh.right);
        }));
  }
  expectTwinsAgree(pair<float, uint16_t>(
      "splitF32", 3, 3, [](const float* s, uint16_t* d, int n) { px::splitF32(s, d, d + n, d + 2 * n, n, 65535.0f); },
      [](const float* s, uint16_t* d, int n) { px::splitF32Scalar(s, d, d + n, d + 2 * n, n, 65535.0f); }));
  expectTwinsAgree(pair<uint16_t, float>(
      "mergeF32", 3, 3, [](const uint16_t* s, float* d, int n) { px::mergeF32(s, s + n, s + 2 * n, d, n); },
      [](const uint16_t* s, float* d, int n) { px::mergeF32Scalar(s, s + n, s + 2 * n, d, n); }));
}

TEST(PixelKernels, FloatArithmeticMatchesScalar) {
  struct Range {
    float lo, hi;
  };
  // Finite inputs lie in [-0.5, 1.5], so sums and differences often leave [0, 1] but never reach
  // the wide range; there only the infinities meet the bounds. The two operands are the first and
  // second half of the input row.
  for (const Range& r : {Range{0.0f, 1.0f}, Range{-9999999.0f, 9999999.0f}}) {
    expectTwinsAgree(pair<float, float>(
        "addF32", 2, 1, [r](const float* s, float* d, int n) { px::addF32(s, s + n, d, n, r.lo, r.hi); },
        [r](const float* s, float* d, int n) { px::addF32Scalar(s, s + n, d, n, r.lo, r.hi); }));
    expectTwinsAgree(pair<float, float>(
        "subF32", 2, 1, [r](const float* s, float* d, int n) { px::subF32(s, s + n, d, n, r.lo, r.hi); },
        [r](const float* s, float* d, int n) { px::subF32Scalar(s, s + n, d, n, r.lo, r.hi); }));
  }
}

TEST(PixelKernels, Yuv16RowsMatchScalar) {
  struct Layout {
    px::Yuv16Layout l;
    bool chroma;
  };
  // The second row repeats the first without chroma, which passes a null chroma pointer, and the
  // third exchanges the positions 0 and 2.
  const Layout layouts[] = {
      {{0, 1, 2, 0, 1, 65535, 32768}, true},
      {{0, 1, 2, 0, 1, 65535, 32768}, false},
      {{2, 1, 0, 1, 0, 65535, 32768}, true},
      {{0, 1, 2, 0, 1, 1023, 512}, true},  // a smaller bit depth clamps at its maximum
  };
  // For n = 5 there are n / 2 = 2 chroma pairs, so 4 of the 5 samples set aside for chroma are
  // counted. For n = 1 the pair count is zero although the pointer isn't null.
  for (const Layout& lay : layouts) {
    // Output: luma (n) then chroma (n: n / 2 pairs).
    expectTwinsAgree(pair<uint16_t, uint16_t>(
        "rgb16ToYuv16Row", 3, 2,
        [lay](const uint16_t* s, uint16_t* d, int n) {
          px::rgb16ToYuv16Row(s, d, lay.chroma ? d + n : nullptr, n, n / 2, lay.l);
        },
        [lay](const uint16_t* s, uint16_t* d, int n) {
          px::rgb16ToYuv16RowScalar(s, d, lay.chroma ? d + n : nullptr, n, n / 2, lay.l);
        }));
  }
  // Input: luma (n) then chroma (n samples; an odd width shares the last pair).
  expectTwinsAgree(pair<uint16_t, uint16_t>(
      "yuv16ToRgb16Row", 2, 3, [](const uint16_t* s, uint16_t* d, int n) { px::yuv16ToRgb16Row(s, s + n, d, n, n / 2); },
      [](const uint16_t* s, uint16_t* d, int n) { px::yuv16ToRgb16RowScalar(s, s + n, d, n, n / 2); }));
  // Without a chroma row the pointer is null and the pair count 0, so neither form may read
  // chroma. The second half of the input stays unused.
  expectTwinsAgree(pair<uint16_t, uint16_t>(
      "yuv16ToRgb16Row neutral", 2, 3,
      [](const uint16_t* s, uint16_t* d, int n) { px::yuv16ToRgb16Row(s, nullptr, d, n, 0); },
      [](const uint16_t* s, uint16_t* d, int n) { px::yuv16ToRgb16RowScalar(s, nullptr, d, n, 0); }));
}

// The scalar twins themselves against the arithmetic as stated.
TEST(PixelKernels, ScalarFormsFollowTheStatedArithmetic) {
  // The calls below go to the vector forms; the twin tests above tie their results to the scalar
  // ones. The input has values beyond both clamps, a NaN, and 0.5, whose scaled value falls
  // halfway between two integers.
  const float in[] = {1.5f, -0.2f, std::numeric_limits<float>::quiet_NaN(), 1.0f, 0.5f, 0.0f};
  uint8_t b[6];
  uint16_t s[6];
  px::f32ToU8(in, b, 6);
  px::f32ToU16(in, s, 6, 0);
  // Scaling truncates: 0.5 * 255 = 127.5 gives 127 and 0.5 * 65535 = 32767.5 gives 32767. 1.5 is
  // held at the maximum, and -0.2 and NaN become 0.
  EXPECT_EQ((std::vector<uint8_t>{255, 0, 0, 255, 127, 0}), std::vector<uint8_t>(b, b + 6));
  EXPECT_EQ((std::vector<uint16_t>{65535, 0, 0, 65535, 32767, 0}), std::vector<uint16_t>(s, s + 6));
  const float shifted[] = {1.0f, -0.5f};
  px::f32ToU16(shifted, s, 2, 2);
  // The shift comes after scaling: 1.0 becomes 65535, and 65535 >> 2 is 16383.
  EXPECT_EQ(16383, s[0]);
  EXPECT_EQ(0, s[1]);

  // v / 255 and v * 0.003921569f differ in the last bit for some values.
  uint8_t all[256];
  for (int v = 0; v < 256; ++v) all[v] = static_cast<uint8_t>(v);
  float div[256], mul[256];
  px::u8ToF32Div(all, div, 256);
  px::u8ToF32Mul(all, mul, 256);
  int differ = 0;
  for (int v = 0; v < 256; ++v) {
    // Each form has to match its own expression exactly, so neither may be replaced by the other.
    EXPECT_EQ(static_cast<float>(v) / 255.0f, div[v]);
    EXPECT_EQ(static_cast<float>(v) * 0.003921569f, mul[v]);
    differ += div[v] != mul[v];
  }
  // If the two expressions agreed for all 256 bytes, the checks above couldn't tell the forms
  // apart.
  EXPECT_GT(differ, 0);

  // Every 16-bit value divides exactly in the vector form too.
  std::vector<uint16_t> words(65536);
  for (int v = 0; v < 65536; ++v) words[v] = static_cast<uint16_t>(v);
  std::vector<float> quotients(65536), merged(3 * 65536);
  px::u16ToF32(words.data(), quotients.data(), 65536);
  // The same plane is given three times, so each pixel holds one quotient in all its channels, and
  // index 3 * v + 1 picks the middle one.
  px::mergeF32(words.data(), words.data(), words.data(), merged.data(), 65536);
  for (int v = 0; v < 65536; ++v) {
    // ASSERT stops at the first wrong value, so a systematic error doesn't print up to 65536
    // failures.
    ASSERT_EQ(static_cast<float>(v) / 65535.0f, quotients[v]) << v;
    ASSERT_EQ(static_cast<float>(v) / 65535.0f, merged[3 * v + 1]) << v;
  }
}
