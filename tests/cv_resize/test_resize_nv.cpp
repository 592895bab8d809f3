// Semi-planar bilinear paths: the exact-ratio kernels against their scalar twins
// and against references written from the arithmetic, the 4:1 centre path, the
// general path, bands and padding.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "imgproc/pxl_resize.h"
#include "imgproc/pxl_resize_bilinear_V1.h"
#include "pxlBase/pxl_resizeTemplate.h"
#include "pxlBase/pxl_resize_bilinear.h"
#include "resize_test_util.h"

namespace {

using rt::Image;
using rt::Plane;

// Ties round up, so avg(0, 255) is 128. The 2x references nest this call, and the order of nesting
// decides the last bit of a result.
int avg(int a, int b) { return (a + b + 1) >> 1; }

// ---------------------------------------------------------------------------
// References, one channel plane at a time.

Plane refHalf(const Plane& s) {
  // Integer division drops a last odd row or column, so the 2 x 2 reads below stay inside the
  // source.
  Plane o(s.width / 2, s.height / 2);
  for (int y = 0; y < o.height; ++y)
    for (int x = 0; x < o.width; ++x)
      o.at(x, y) = (s.at(2 * x, 2 * y) + s.at(2 * x + 1, 2 * y) + s.at(2 * x, 2 * y + 1) + s.at(2 * x + 1, 2 * y + 1) + 2) >> 2;
  return o;
}

// Halving twice rounds twice, which a single 16-sample mean does not reproduce. With two ones in
// each of two quadrants and zeros elsewhere, the first pass gives 1, 1, 0, 0 and the second (2 +
// 2) >> 2 = 1, while (4 + 8) >> 4 would be 0.
Plane refQuarterFull(const Plane& s) { return refHalf(refHalf(s)); }

// Reads the inner 2 x 2 samples of each 4 x 4 block and truncates instead of rounding: 10, 11, 12,
// 13 sum to 46 and give 11, where a rounding term of 2 would give 12.
Plane refQuarterCentre(const Plane& s) {
  Plane o(s.width / 4, s.height / 4);
  for (int y = 0; y < o.height; ++y)
    for (int x = 0; x < o.width; ++x)
      o.at(x, y) = (s.at(4 * x + 1, 4 * y + 1) + s.at(4 * x + 2, 4 * y + 1) + s.at(4 * x + 1, 4 * y + 2) +
                    s.at(4 * x + 2, 4 * y + 2)) >> 2;
  return o;
}

// Value at output column X of source row r, about three parts near sample to one part far sample.
// The two end columns copy the edge sample. Between them odd X lies nearer to sample i and even X
// nearer to i + 1: X = 1 and X = 2 both use samples 0 and 1 with the roles swapped. A source one
// sample wide is covered by the two early returns, so i + 1 is not read there.
int up2H(const Plane& s, int r, int X) {
  const int W = s.width;
  if (X == 0) return s.at(0, r);
  if (X == 2 * W - 1) return s.at(W - 1, r);
  const int i = (X - 1) / 2;
  const int m = avg(s.at(i, r), s.at(i + 1, r));
  return (X % 2 == 1) ? avg(s.at(i, r), m) : avg(s.at(i + 1, r), m);
}

// Luma 2x: rounded half-adds; chroma 2x: one rounding of 9, 3, 3, 1.
Plane refUp2(const Plane& s, bool chroma) {
  const int W = s.width, H = s.height;
  Plane o(2 * W, 2 * H);
  for (int X = 0; X < 2 * W; ++X) {
    // The outermost rows have a source row on one side only, so they are interpolated horizontally
    // and not blended vertically. This holds for chroma too, which therefore uses the nested
    // averages here and not the 9, 3, 3, 1 weights.
    o.at(X, 0) = up2H(s, 0, X);
    o.at(X, 2 * H - 1) = up2H(s, H - 1, X);
  }
  for (int k = 0; k + 1 < H; ++k) {
    for (int side = 0; side < 2; ++side) {
      // Source rows k and k + 1 produce output rows 2k + 1 and 2k + 2, the first nearer to k and
      // the second nearer to k + 1. N is the near row and F the far one. With H = 3 the loop fills
      // rows 1 to 4, leaving 0 and 5 to the loop above.
      const int Y = 2 * k + 1 + side;
      const int N = side == 0 ? k : k + 1, F = side == 0 ? k + 1 : k;
      for (int X = 0; X < 2 * W; ++X) {
        int v;
        if (X == 0) {
          // The edge columns copy the near row without any vertical blend, so output 0 here is not
          // a 3 to 1 mix of rows N and F.
          v = s.at(0, N);
        } else if (X == 2 * W - 1) {
          v = s.at(W - 1, N);
        } else if (!chroma) {
          // Both rows are interpolated and rounded horizontally before the vertical step rounds
          // again. If just the diagonal far sample is 1 and the other three are 0, hf becomes 1
          // and v becomes 1, whereas the chroma formula gives (1 + 8) >> 4 = 0. The two branches
          // are therefore not interchangeable.
          const int hn = up2H(s, N, X), hf = up2H(s, F, X);
          v = avg(hn, avg(hn, hf));
        } else {
          const int i = (X - 1) / 2;
          // nc is the near column and hc the far one, chosen by the parity of X as in up2H. The
          // weights add up to 16, so a flat area keeps its value.
          const int nc = X % 2 == 1 ? i : i + 1, hc = X % 2 == 1 ? i + 1 : i;
          v = (9 * s.at(nc, N) + 3 * s.at(hc, N) + 3 * s.at(nc, F) + s.at(hc, F) + 8) >> 4;
        }
        o.at(X, Y) = v;
      }
    }
  }
  return o;
}

// Near and far weights in eighths for the four outputs between two source samples. Each pair adds
// up to 8 and kB4 is kA4 reversed, so both tables must change together.
const int kA4[4] = {7, 5, 3, 1};
const int kB4[4] = {1, 3, 5, 7};

// The first two and last two columns copy the edge sample; the rest start at X = 2, hence the
// offset in i and k. For samples 0 and 80, columns 2 to 5 become 10, 30, 50 and 70. The last
// interpolated column, 4W - 3, has i = W - 2, so i + 1 is still the last sample.
int up4H(const Plane& s, int r, int X) {
  const int W = s.width;
  if (X < 2) return s.at(0, r);
  if (X >= 4 * W - 2) return s.at(W - 1, r);
  const int i = (X - 2) / 4, k = (X - 2) % 4;
  return (kA4[k] * s.at(i, r) + kB4[k] * s.at(i + 1, r) + 4) >> 3;
}

// The horizontal result is rounded to a whole number before the vertical weights are applied, so
// this is not one 64-part sum. Gap j between two source rows fills output rows 4j + 2 to 4j + 5;
// the first and last two rows get no vertical blend.
Plane refUp4(const Plane& s) {
  const int W = s.width, H = s.height;
  Plane o(4 * W, 4 * H);
  for (int X = 0; X < 4 * W; ++X) {
    o.at(X, 0) = o.at(X, 1) = up4H(s, 0, X);
    o.at(X, 4 * H - 2) = o.at(X, 4 * H - 1) = up4H(s, H - 1, X);
    for (int j = 0; j + 1 < H; ++j)
      for (int k = 0; k < 4; ++k)
        o.at(X, 4 * j + 2 + k) = (kA4[k] * up4H(s, j, X) + kB4[k] * up4H(s, j + 1, X) + 4) >> 3;
  }
  return o;
}

// The three channel planes (luma, first and second chroma byte) of an NV image.
struct NvPlanes {
  // u and v stand for byte positions in the chroma pair for both pair orders. Result and reference
  // are read alike, so no swap is needed.
  Plane y, u, v;
};

// The chroma plane has half the width and height, with its two bytes interleaved: step 2 and
// offset 0 or 1 pick one of them out. Luma is read with step 1.
NvPlanes readNv(const Image& im) {
  const pxlImage* p = im.get();
  return {rt::readChannel(im, 0, p->width, p->height, 1, 0), rt::readChannel(im, 1, p->width / 2, p->height / 2, 2, 0),
          rt::readChannel(im, 1, p->width / 2, p->height / 2, 2, 1)};
}

// Channels are compared one by one, so a failure tells whether luma or one particular chroma byte
// is wrong.
void expectNv(const Image& dst, const NvPlanes& want) {
  const NvPlanes got = readNv(dst);
  EXPECT_EQ(rt::firstDifference(got.y, want.y), "") << "luma";
  EXPECT_EQ(rt::firstDifference(got.u, want.u), "") << "first chroma byte";
  EXPECT_EQ(rt::firstDifference(got.v, want.v), "") << "second chroma byte";
}

// ---------------------------------------------------------------------------
// Vector kernels against their scalar twins.

const int kWidths[] = {1, 2, 7, 8, 9, 15, 16, 17, 18, 33, 34, 40, 65};

// The fixed seed makes each run see the same bytes, so a failing width can be reproduced.
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

using PlaneKernel = void (*)(uint8_t*, const uint8_t*, int, int, int, int);

// One row of the comparison table. Both functions take destination, source, source width, output
// row count, destination stride and source stride, in that order.
struct ReductionKernel {
  const char* name;
  PlaneKernel vector;
  PlaneKernel scalar;
  int factor;       // source rows and columns per output
  int elementBytes; // 1 luma, 2 chroma pair
};

// Runs each pair on the same random input over widths around multiples of 8 and 16, where a vector
// loop hands over to its tail.
TEST(NvKernels, ReductionsMatchScalarTwins) {
  const ReductionKernel kernels[] = {
      {"DownScale2Y", DownScale2Y_NEON, pxl_scalar::DownScale2Y, 2, 1},
      {"DownScale2UV", DownScale2UV_NEON, pxl_scalar::DownScale2UV, 2, 2},
      {"DownScale4Y", DownScale4Y_NEON, pxl_scalar::DownScale4Y, 4, 1},
      {"DownScale4UV", DownScale4UV_NEON, pxl_scalar::DownScale4UV, 4, 2},
      {"DownScale4CentreY", DownScale4CentreY_V1, pxl_scalar::DownScale4CentreY, 4, 1},
      {"DownScale4CentreUV", DownScale4CentreUV_V1, pxl_scalar::DownScale4CentreUV, 4, 2},
  };
  for (const auto& k : kernels) {
    for (int w : kWidths) {
      const int rows = 3;
      // Widths count elements, strides count bytes. For w = 9 in a chroma halving this is 18
      // pairs, or 36 bytes, and the source stride becomes 39.
      const int srcWidth = w * k.factor;
      const int srcStride = srcWidth * k.elementBytes + 3, dstStride = w * k.elementBytes + 5;
      const auto src = randomBytes(static_cast<size_t>(srcStride) * rows * k.factor, 17u + w);
      // Both outputs start from the same sentinel and are compared whole, including the 5 spare
      // bytes per row, so a vector store past the row end shows up unless the scalar twin writes
      // the same bytes.
      std::vector<uint8_t> a(static_cast<size_t>(dstStride) * rows, rt::kSentinel), b = a;
      k.vector(a.data(), src.data(), srcWidth, rows, dstStride, srcStride);
      k.scalar(b.data(), src.data(), srcWidth, rows, dstStride, srcStride);
      EXPECT_EQ(a, b) << k.name << " width " << w;
    }
  }
}

// Each upscale kernel gets two source rows a and b, except the block tail, which gets one. The
// vector and scalar versions write to separate buffers that start out equal.
TEST(NvKernels, UpscaleRowsMatchScalarTwins) {
  for (int W : kWidths) {
    const auto a = randomBytes(W, 3u + W), b = randomBytes(W, 5u + W);
    // Four bytes beyond the 2W or 4W output samples keep the sentinel and catch writes past the
    // end.
    const size_t out2 = 2 * static_cast<size_t>(W) + 4, out4 = 4 * static_cast<size_t>(W) + 4;
    std::vector<uint8_t> v1(out2, rt::kSentinel), v2 = v1, s1 = v1, s2 = v1;

    UpScale2Block_NEON(v1.data(), v2.data(), a.data(), b.data(), W);
    pxl_scalar::UpScale2Block(s1.data(), s2.data(), a.data(), b.data(), W);
    EXPECT_EQ(v1, s1) << "UpScale2Block near a, width " << W;
    EXPECT_EQ(v2, s2) << "UpScale2Block near b, width " << W;

    // The buffers are not refilled between kernels. They still hold the previous results, which
    // are equal in both sets as long as the checks above passed.
    UpScale2Plane_NEON(v1.data(), v2.data(), a.data(), b.data(), W);
    pxl_scalar::UpScale2Plane(s1.data(), s2.data(), a.data(), b.data(), W);
    EXPECT_EQ(v1, s1) << "UpScale2Plane, width " << W;
    EXPECT_EQ(v2, s2) << "UpScale2Plane, width " << W;

    UpScale2BlockTail_NEON(v1.data(), a.data(), W);
    pxl_scalar::UpScale2BlockTail(s1.data(), a.data(), W);
    EXPECT_EQ(v1, s1) << "UpScale2BlockTail, width " << W;

    // The stride includes the four spare bytes, so overruns are also detected between the four
    // output rows and not just after the last one.
    const int stride = static_cast<int>(out4);
    std::vector<uint8_t> q1(out4 * 4, rt::kSentinel), q2 = q1;
    UpScale4Rows_NEON(q1.data(), stride, a.data(), b.data(), W);
    pxl_scalar::UpScale4Rows(q2.data(), stride, a.data(), b.data(), W);
    EXPECT_EQ(q1, q2) << "UpScale4Rows, width " << W;
  }
}

// ---------------------------------------------------------------------------
// Whole images against the references.

enum class Route { kRowsType2, kBilinear };
// The 1/4 ratio has two references because the two routes are expected to differ: the cases pair
// kRowsType2 with the full average and kBilinear with the block centre.
enum class Ref { kHalf, kQuarterFull, kQuarterCentre, kUp2, kUp4 };

// W and H are the source size, w and h the destination size. The reference has to match both the
// ratio and the route.
struct NvCase {
  const char* name;
  int format;
  int W, H, w, h;
  Route route;
  Ref ref;
  int bandStep;  // bands that keep the kernel's alignment
};

// GoogleTest finds this overload by argument lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const NvCase& c, std::ostream* os) { *os << c.name; }

// Splits the source into channels and applies one reference to each. The chroma flag matters for
// kUp2 alone, where luma and chroma round differently.
NvPlanes reference(const Image& src, Ref ref) {
  const NvPlanes s = readNv(src);
  auto apply = [&](const Plane& p, bool chroma) {
    switch (ref) {
      case Ref::kHalf: return refHalf(p);
      case Ref::kQuarterFull: return refQuarterFull(p);
      case Ref::kQuarterCentre: return refQuarterCentre(p);
      case Ref::kUp2: return refUp2(p, chroma);
      case Ref::kUp4: return refUp4(p);
    }
    // Each enumerator returns inside the switch, so this merely gives the lambda a value at its
    // end.
    return Plane();
  };
  return {apply(s.y, false), apply(s.u, true), apply(s.v, true)};
}

// The row range counts destination rows and excludes rowEnd; 0 to c.h covers the whole image on
// either route.
int runRoute(const NvCase& c, const Image& src, Image& dst, int rowStart, int rowEnd) {
  if (c.route == Route::kBilinear) return pxlResizeBilinearRows(src.get(), dst.get(), rowStart, rowEnd, nullptr);
  return pxlResizeRows(src.get(), dst.get(), kPxlResizeTypeBilinear, rowStart, rowEnd, nullptr);
}

class NvExact : public testing::TestWithParam<NvCase> {};

TEST_P(NvExact, MatchesReferenceAndKeepsPadding) {
  const NvCase& c = GetParam();
  Image src(c.format, c.W, c.H, 7), dst(c.format, c.w, c.h, 5);
  src.fillRandom(c.W * 31 + c.h);
  ASSERT_EQ(runRoute(c, src, dst, 0, c.h), 0);
  expectNv(dst, reference(src, c.ref));
  EXPECT_TRUE(dst.paddingIntact());
}

// Compares against a whole-image call and not against the reference, so it checks that a band
// neither depends on its start row nor disturbs its neighbours.
TEST_P(NvExact, ContiguousBandsEqualOneCall) {
  const NvCase& c = GetParam();
  Image src(c.format, c.W, c.H, 3), whole(c.format, c.w, c.h, 2), banded(c.format, c.w, c.h, 2);
  src.fillRandom(c.H * 7 + c.w);
  ASSERT_EQ(runRoute(c, src, whole, 0, c.h), 0);
  // Uneven band lengths, each a multiple of the kernel's alignment.
  int start = 0, step = c.bandStep;
  // With bandStep 4 and 24 rows the bands are 0..4, 4..12 and 12..24. Starts stay multiples of
  // bandStep because the step grows by that amount, and the last band is cut at the image height.
  while (start < c.h) {
    const int end = std::min(c.h, start + step);
    ASSERT_EQ(runRoute(c, src, banded, start, end), 0) << "band " << start << ".." << end;
    start = end;
    step += c.bandStep;
  }
  EXPECT_TRUE(banded.samePlanes(whole));
}

// Widths 18, 34 and 66 leave a remainder of 2 after blocks of 16, while width 16 leaves none. The
// case name becomes part of the test name, so it must be unique and use letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Paths, NvExact,
    testing::Values(NvCase{"quarter_nv12_w16", 17, 64, 16, 16, 4, Route::kRowsType2, Ref::kQuarterFull, 2},
                    NvCase{"quarter_nv21_w34", 18, 136, 24, 34, 6, Route::kRowsType2, Ref::kQuarterFull, 2},
                    NvCase{"quarter_nv21_w18", 18, 72, 16, 18, 4, Route::kRowsType2, Ref::kQuarterFull, 2},
                    NvCase{"half_nv12_w16", 17, 32, 12, 16, 6, Route::kRowsType2, Ref::kHalf, 2},
                    NvCase{"half_nv21_w34", 18, 68, 20, 34, 10, Route::kRowsType2, Ref::kHalf, 2},
                    NvCase{"half_bilinear_w66", 18, 132, 8, 66, 4, Route::kBilinear, Ref::kHalf, 2},
                    NvCase{"up2_nv12_W16", 17, 16, 8, 32, 16, Route::kRowsType2, Ref::kUp2, 4},
                    NvCase{"up2_nv21_W18", 18, 18, 12, 36, 24, Route::kRowsType2, Ref::kUp2, 4},
                    NvCase{"up2_nv21_W34", 18, 34, 6, 68, 12, Route::kBilinear, Ref::kUp2, 4},
                    NvCase{"up2_nv21_W66", 18, 66, 4, 132, 8, Route::kBilinear, Ref::kUp2, 4},
                    NvCase{"up4_nv12_W16", 17, 16, 6, 64, 24, Route::kRowsType2, Ref::kUp4, 8},
                    NvCase{"up4_nv21_W18", 18, 18, 4, 72, 16, Route::kRowsType2, Ref::kUp4, 8},
                    NvCase{"up4_nv21_W34", 18, 34, 8, 136, 32, Route::kBilinear, Ref::kUp4, 8},
                    NvCase{"centre_nv21_w16", 18, 64, 16, 16, 4, Route::kBilinear, Ref::kQuarterCentre, 2},
                    NvCase{"centre_nv12_w18", 17, 72, 24, 18, 6, Route::kBilinear, Ref::kQuarterCentre, 2},
                    NvCase{"centre_nv21_w34", 18, 136, 8, 34, 2, Route::kBilinear, Ref::kQuarterCentre, 2}),
    [](const testing::TestParamInfo<NvCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Worked examples.

// Every 4 x 4 luma block has the centre 10, 11, 12, 13 and outer samples 200;
// chroma blocks likewise with 20..23 (first byte) and 100..103 (second byte).
void fillCentreFixture(Image& im) {
  const pxlImage* p = im.get();
  for (int y = 0; y < p->height; ++y)
    for (int x = 0; x < p->width; ++x) {
      const int bx = x % 4, by = y % 4;
      const bool centre = (bx == 1 || bx == 2) && (by == 1 || by == 2);
      // Centre samples are numbered row by row: (1, 1) gets 10, (2, 1) gets 11, (1, 2) gets 12 and
      // (2, 2) gets 13.
      im.row(0, y)[x] = static_cast<uint8_t>(centre ? 10 + (by - 1) * 2 + (bx - 1) : 200);
    }
  // Here x counts chroma pairs, so the blocks are 4 x 4 pairs and cover 8 x 8 luma samples.
  for (int y = 0; y < p->height / 2; ++y)
    for (int x = 0; x < p->width / 2; ++x) {
      const int bx = x % 4, by = y % 4;
      const bool centre = (bx == 1 || bx == 2) && (by == 1 || by == 2);
      // Outside the centre this index can be negative, -3 at the block corner, but the conditional
      // expressions below use it for centre pairs only.
      const int c = (by - 1) * 2 + (bx - 1);
      // The outer values lie on opposite sides of the centres, 250 above and 0 below, so an outer
      // pair that leaks in pushes the two chroma bytes in different directions.
      im.row(1, y)[2 * x] = static_cast<uint8_t>(centre ? 20 + c : 250);
      im.row(1, y)[2 * x + 1] = static_cast<uint8_t>(centre ? 100 + c : 0);
    }
}

// An empty plane also counts as equal.
bool allEqual(const Plane& p, int value) {
  for (int v : p.v)
    if (v != value) return false;
  return true;
}

TEST(NvQuarter, BilinearEntryUsesBlockCentres) {
  Image src(18, 1280, 720), dst(18, 320, 180);
  fillCentreFixture(src);
  ASSERT_EQ(pxlResizeBilinear(src.get(), dst.get(), nullptr), 0);
  const NvPlanes got = readNv(dst);
  EXPECT_TRUE(allEqual(got.y, 11));  // (10 + 11 + 12 + 13) >> 2
  // 20 + 21 + 22 + 23 = 86 gives 21 and the second byte's 406 gives 101. Rounding would give 22
  // and 102, so these values also pin the truncation.
  EXPECT_TRUE(allEqual(got.u, 21));
  EXPECT_TRUE(allEqual(got.v, 101));
}

TEST(NvQuarter, DispatcherPathAveragesWholeBlocks) {
  Image src(18, 1280, 720), dst(18, 320, 180);
  fillCentreFixture(src);
  // The nearest type is requested, yet the expected result at this exact ratio is the block
  // average. For luma the four halves are 612, 613, 614 and 615 shifted right by 2, each 153, so
  // the output is 153 and not the 11 of the centre path.
  ASSERT_EQ(pxlResizeRows(src.get(), dst.get(), kPxlResizeTypeNearest, 0, 180, nullptr), 0);
  expectNv(dst, reference(src, Ref::kQuarterFull));
  const NvPlanes got = readNv(dst);
  // m = (200 + 200 + 200 + 10 + 2) >> 2 and so on: every sample counts.
  EXPECT_EQ(got.y.at(0, 0), (((200 * 3 + 10 + 2) >> 2) + ((200 * 3 + 11 + 2) >> 2) + ((200 * 3 + 12 + 2) >> 2) +
                             ((200 * 3 + 13 + 2) >> 2) + 2) >> 2);
}

TEST(NvQuarter, OnlyExactQuarterTakesTheCentrePath) {
  Image src(18, 1920, 1080);
  fillCentreFixture(src);
  Image quarter(18, 480, 270);
  ASSERT_EQ(pxlResizeBilinear(src.get(), quarter.get(), nullptr), 0);
  EXPECT_TRUE(allEqual(readNv(quarter).y, 11));

  // 480 x 272 is no exact ratio: template luma and nearest chroma.
  Image general(18, 480, 272), expected(18, 480, 272);
  ASSERT_EQ(pxlResizeBilinear(src.get(), general.get(), nullptr), 0);
  ASSERT_EQ(pxlResizeBilinearTp<uint8_t>(nullptr, src.get(), expected.get(), 0, 272, 1), 0);
  // The expected image is built in two steps: luma by the template above, chroma through a view of
  // the second plane. Using uint16_t moves both bytes of a pair together, and the 136 chroma rows
  // are half of 272.
  const pxlImage sc = pxlImageChromaView(src.get());
  pxlImage ec = pxlImageChromaView(expected.get());
  ASSERT_EQ(pxlResizeTypeNearestTp<uint16_t>(nullptr, &sc, &ec, 0, 136), 0);
  EXPECT_TRUE(general.samePlanes(expected));
  // Shows that the fixture really separates the two paths; without it, agreement with the template
  // could hide a centre result.
  EXPECT_FALSE(allEqual(readNv(general).y, 11));
}

TEST(NvUpscale2, FirstRowIsHorizontalOnly) {
  Image src(17, 640, 480), dst(17, 1280, 960);
  src.fillRandom(5);
  // Overwrites the random first row, so it has to follow fillRandom. The step lies between samples
  // 319 and 320, which feed output columns 639 and 640. The 192 expected there depends on rounding
  // twice: a single rounded 3 to 1 mix would give 191.
  for (int x = 0; x < 640; ++x) src.row(0, 0)[x] = x < 320 ? 0 : 255;
  ASSERT_EQ(pxlResizeBilinear(src.get(), dst.get(), nullptr), 0);
  EXPECT_EQ(dst.row(0, 0)[2 * 319 + 1], 64);   // avg(0, avg(0, 255))
  EXPECT_EQ(dst.row(0, 0)[2 * 319 + 2], 192);  // avg(255, 128)
  expectNv(dst, reference(src, Ref::kUp2));
}

// The ratio is exactly 2, but a 14-sample row is expected to take the general path, unlike the
// 16-sample case in the table above.
TEST(NvGeneral, NarrowUpscaleTakesTemplateAndNearest) {
  Image src(18, 14, 10, 2), dst(18, 28, 20, 2), expected(18, 28, 20, 2);
  src.fillRandom(9);
  ASSERT_EQ(pxlResizeBilinear(src.get(), dst.get(), nullptr), 0);
  ASSERT_EQ(pxlResizeBilinearTp<uint8_t>(nullptr, src.get(), expected.get(), 0, 20, 1), 0);
  const pxlImage sc = pxlImageChromaView(src.get());
  pxlImage ec = pxlImageChromaView(expected.get());
  ASSERT_EQ(pxlResizeTypeNearestTp<uint16_t>(nullptr, &sc, &ec, 0, 10), 0);
  EXPECT_TRUE(dst.samePlanes(expected));
}

TEST(NvGeneral, BandsOfEvenRowsEqualOneCall) {
  Image src(17, 50, 30), whole(17, 36, 22), banded(17, 36, 22);
  src.fillRandom(21);
  ASSERT_EQ(pxlResizeBilinear(src.get(), whole.get(), nullptr), 0);
  // The cuts are even so that each band owns whole chroma rows: 0..1, 1..4, 4..7 and 7..11 of the
  // 11.
  const int cuts[] = {0, 2, 8, 14, 22};
  for (int i = 0; i + 1 < 5; ++i) ASSERT_EQ(pxlResizeBilinearRows(src.get(), banded.get(), cuts[i], cuts[i + 1], nullptr), 0);
  EXPECT_TRUE(banded.samePlanes(whole));
}

TEST(NvDirect, NullPlanesAndOddSizesGiveThree) {
  Image src(17, 32, 16), dst(17, 16, 8);
  src.fillRandom(1);
  // Copies of the headers can be altered freely while the planes still belong to src and dst. Each
  // is restored before the next check, so that one defect is tested at a time.
  pxlImage s = *src.get(), d = *dst.get();
  s.width = 33;
  EXPECT_EQ(pxlResizeBilinearNV(nullptr, &s, &d, 0, 8), 3);
  s = *src.get();
  d.height = 7;
  EXPECT_EQ(pxlResizeBilinearNV(nullptr, &s, &d, 0, 7), 3);
  d = *dst.get();
  d.data[1] = nullptr;
  EXPECT_EQ(pxlResizeBilinearNV(nullptr, &s, &d, 0, 8), 3);
  s.data[0] = nullptr;
  EXPECT_EQ(pxlResizeBilinearNV(nullptr, &s, dst.get(), 0, 8), 3);
  // d shares its planes with dst, so this covers all four rejected calls.
  EXPECT_TRUE(dst.planeUntouched(0));
  EXPECT_TRUE(dst.planeUntouched(1));
  // Through the public entry the odd width already fails the image check.
  Image odd(17, 34, 16);
  // The image is created 34 wide and only its header is narrowed, which keeps the buffers large
  // enough for the declared width.
  odd.get()->width = 33;
  rt::LogCapture log;
  EXPECT_EQ(pxlResizeBilinear(odd.get(), dst.get(), nullptr), 3);
  EXPECT_NE(log.finish().find("src/imgproc/pxl_resize 3893 ret=3"), std::string::npos);
}

TEST(Nv16, LumaByTemplateChromaByNearest) {
  // Luma samples take two bytes, hence uint16_t, and a chroma pair takes four, hence uint32_t. The
  // 8 output rows have 4 chroma rows.
  for (int format : {8193, 8194}) {
    Image src(format, 20, 12, 4), dst(format, 30, 8, 2), expected(format, 30, 8, 2);
    src.fillRandom(format);
    ASSERT_EQ(pxlResizeBilinear(src.get(), dst.get(), nullptr), 0);
    ASSERT_EQ(pxlResizeBilinearTp<uint16_t>(nullptr, src.get(), expected.get(), 0, 8, 1), 0);
    const pxlImage sc = pxlImageChromaView(src.get());
    pxlImage ec = pxlImageChromaView(expected.get());
    ASSERT_EQ(pxlResizeTypeNearestTp<uint32_t>(nullptr, &sc, &ec, 0, 4), 0);
    EXPECT_TRUE(dst.samePlanes(expected)) << format;
    EXPECT_TRUE(dst.paddingIntact());
  }
}

// Rows are whole byte strides apart on every semi-planar road: a stride that
// is no multiple of the chroma element (2 bytes for NV12/NV21 pairs, 4 for the
// 16-bit pairs) gives the samples that a padded stride gives.
TEST(SemiPlanarStrides, AnyByteStrideReadsAndWritesTheSameRows) {
  using Entry = int32_t (*)(const pxlImage*, pxlImage*, void*);
  struct Row {
    const char* road;
    Entry entry;
    int format, srcW, srcH, dstW, dstH;
    int srcStride, dstStride;  // both planes
  };
  // The 8-bit rows use odd strides and the 16-bit rows use strides that leave 2 when divided by 4,
  // so none is a multiple of its chroma element. Dividing such a stride by the element size would
  // lose bytes and shift later rows.
  const std::vector<Row> rows = {
      {"nearest, same size", pxlResizeNearest, 18, 20, 8, 20, 8, 21, 23},
      {"nearest", pxlResizeNearest, 17, 20, 8, 14, 6, 21, 15},
      {"Lanczos3, same size", pxlResizeLanczos3, 18, 20, 8, 20, 8, 21, 21},
      {"Lanczos3", pxlResizeLanczos3, 18, 20, 8, 12, 10, 23, 13},
      {"bilinear, general ratio", pxlResizeBilinear, 18, 20, 8, 14, 6, 21, 15},
      {"bilinear, same size", pxlResizeBilinear, 17, 20, 8, 20, 8, 25, 21},
      {"bilinear, exact 1/2", pxlResizeBilinear, 18, 32, 8, 16, 4, 33, 17},
      {"bilinear, exact 2x", pxlResizeBilinear, 17, 16, 4, 32, 8, 17, 35},
      {"16-bit, same size", pxlResizeBilinear, 8193, 10, 8, 10, 8, 26, 22},
      {"16-bit", pxlResizeBilinear, 8194, 10, 8, 14, 6, 26, 30},
  };
  for (const Row& row : rows) {
    const int sample = rt::bytesPerElement(row.format);
    // Rounds the row length up to a multiple of 16 bytes: 20 becomes 32 and 14 becomes 16. Those
    // strides serve as the reference layout.
    const int srcPadded = (row.srcW * sample + 15) / 16 * 16, dstPadded = (row.dstW * sample + 15) / 16 * 16;
    Image src(row.format, row.srcW, row.srcH, {row.srcStride, row.srcStride});
    Image dst(row.format, row.dstW, row.dstH, {row.dstStride, row.dstStride});
    Image paddedSrc(row.format, row.srcW, row.srcH, {srcPadded, srcPadded});
    Image paddedDst(row.format, row.dstW, row.dstH, {dstPadded, dstPadded});
    src.fillRandom(static_cast<uint32_t>(row.srcStride * 7 + row.format));
    // Must follow fillRandom, since both sources need the same samples for the results to be
    // comparable.
    paddedSrc.copyRowsFrom(src);
    ASSERT_EQ(row.entry(paddedSrc.get(), paddedDst.get(), nullptr), 0) << row.road;
    ASSERT_EQ(row.entry(src.get(), dst.get(), nullptr), 0) << row.road;
    EXPECT_TRUE(dst.sameRows(paddedDst)) << row.road;
    EXPECT_TRUE(dst.paddingIntact()) << row.road;
    // At equal size the result must be a plain copy. This also catches an error that both stride
    // layouts share.
    if (row.srcW == row.dstW && row.srcH == row.dstH) {
      EXPECT_TRUE(dst.sameRows(src)) << row.road;
    }
  }
}

TEST(NvV1, ChecksAndConditions) {
  Image src(9, 64, 16), dst(9, 16, 4);
  src.fillRandom(2);
  {
    rt::LogCapture log;
    pxlImage bad = *src.get();
    // A zero width makes the same header invalid first as source and then as destination. The
    // third call passes valid images but an end row of 5 for 4 rows. All three messages are sought
    // in one captured text.
    bad.width = 0;
    EXPECT_EQ(pxlResizeBilinearV1Gray(&bad, dst.get(), 0, 4), 3);
    EXPECT_EQ(pxlResizeBilinearV1Gray(src.get(), &bad, 0, 4), 3);
    EXPECT_EQ(pxlResizeBilinearV1Gray(src.get(), dst.get(), 0, 5), 3);
    const std::string out = log.finish();
    EXPECT_NE(out.find("src/imgproc/pxl_resize_bilinear_V1 6744 ret=3"), std::string::npos);
    EXPECT_NE(out.find("src/imgproc/pxl_resize_bilinear_V1 6745 ret=3"), std::string::npos);
    EXPECT_NE(out.find("src/imgproc/pxl_resize_bilinear_V1 6746 ret=3"), std::string::npos);
  }
  {
    // Size and format conditions: 3 without a line, nothing written.
    rt::LogCapture log;
    // A quarter of 64 is 16, so width 15 misses the ratio, and format 24 differs from the source's
    // 9. Below, height 5 misses a quarter of 16. Such mismatches return 3 silently, unlike the
    // argument errors above.
    Image notQuarter(9, 15, 4), wrongFormat(24, 16, 4);
    EXPECT_EQ(pxlResizeBilinearV1Gray(src.get(), notQuarter.get(), 0, 4), 3);
    EXPECT_EQ(pxlResizeBilinearV1Gray(src.get(), wrongFormat.get(), 0, 4), 3);
    Image uvSrc(41, 32, 16), uvDst(41, 8, 5);
    EXPECT_EQ(pxlResizeBilinearV1UV(uvSrc.get(), uvDst.get(), 0, 4), 3);
    EXPECT_EQ(log.finish(), "");
    EXPECT_TRUE(notQuarter.planeUntouched(0));
    EXPECT_TRUE(uvDst.planeUntouched(0));
  }
  {
    rt::LogCapture log;
    Image uvSrc(41, 32, 16), uvDst(41, 8, 4);
    // An empty band, start equal to end, counts as an error and is logged.
    EXPECT_EQ(pxlResizeBilinearV1UV(uvSrc.get(), uvDst.get(), 2, 2), 3);
    EXPECT_NE(log.finish().find("src/imgproc/pxl_resize_bilinear_V1 7460 ret=3"), std::string::npos);
  }
}

// One luma row halves to the chroma band 0..0, which is empty and gives the same 7460 message as
// the direct call above. The luma plane must stay untouched as well, so the chroma step has to
// fail before any luma is written.
TEST(NvV1, OneRowBandOnQuarterPathReportsTheChromaStep) {
  Image src(18, 64, 16), dst(18, 16, 4);
  src.fillRandom(4);
  rt::LogCapture log;
  EXPECT_EQ(pxlResizeBilinearRows(src.get(), dst.get(), 0, 1, nullptr), 3);
  const std::string out = log.finish();
  EXPECT_NE(out.find("src/imgproc/pxl_resize_bilinear_V1 7460 ret=3"), std::string::npos);
  EXPECT_NE(out.find("src/imgproc/pxl_resize 3827 ret=3"), std::string::npos);
  EXPECT_TRUE(dst.planeUntouched(0));
  EXPECT_TRUE(dst.planeUntouched(1));
}

}  // namespace
