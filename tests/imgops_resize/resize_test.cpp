// The resize node: the dispatch by format pair and interpolation, the
// same-size conversions, float bilinear, the plane paths and the four-thread
// Lanczos3 path, failures and their lines.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <future>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/kezo_prism_resize.h"
#include "common/kezo_convert.h"
#include "common/kezo_pxl_view.h"
#include "imgproc/pxl_resize.h"
#include "kezo_sharebuf.h"
#include "log_capture.h"
#include "test_image.h"
#include "util/log.h"

namespace {

// Used as a hostile sample value: conversions to integers must turn it into 0, while a float to
// float copy must hand it on.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Fills plane 0 with values that depend on the seed alone. Integer samples cover the full range of
// their size, and float samples are multiples of 1/10000 from 0 to 1, both ends included.
void fillRandom(TestImage& image, uint32_t seed) {
  std::mt19937 rng(seed);
  const bool isFloat = kezoFormatIsFloat(static_cast<uint32_t>(image.get()->format)) != 0;
  const int bytes = kezoFormatBytesPerElement(static_cast<uint32_t>(image.get()->format));
  std::vector<double> v(static_cast<size_t>(image.rowSamples(0) * image.rows(0)));
  for (auto& x : v) {
    if (isFloat) {
      // Rounded to float before it is stored as a double, so the list holds just what the image
      // can represent.
      x = static_cast<float>((rng() % 10001) / 10000.0);
    } else {
      x = bytes == 2 ? rng() % 65536 : rng() % 256;
    }
  }
  image.set(0, v);
}

// Reference for the plane paths: de-interleave, run one library resize per
// plane, interleave again.
using LibResize = int32_t (*)(const pxlImage*, pxlImage*, void*);

// Builds the expected result one channel at a time through 16-bit grey planes. The result stays in
// 16-bit units even for a float source; a caller that wants floats passes it through toFloat65535.
std::vector<double> planeReference(const TestImage& src, int dstWidth, int dstHeight, LibResize fn) {
  const int sw = src.get()->width, sh = src.get()->height;
  const bool fromFloat = src.get()->format == kKImageFormatRGBF32;
  std::vector<double> out(static_cast<size_t>(dstWidth * dstHeight * 3));
  for (int c = 0; c < 3; ++c) {
    TestImage sp(kKImageFormatGray16, sw, sh), dp(kKImageFormatGray16, dstWidth, dstHeight);
    for (int y = 0; y < sh; ++y)
      for (int x = 0; x < sw; ++x) {
        const double v = src.at(0, y, 3 * x + c);
        // Float samples are cut, not rounded, when they enter the 16-bit plane: 0.5 becomes 32767,
        // not 32768. The multiplication is done in float so that it gives the same bits as the
        // node's.
        sp.put(0, y, x, fromFloat ? std::trunc(static_cast<float>(v) * 65535.0f) : v);
      }
    const pxlImage s = kezoToPxl(*sp.get());
    pxlImage d = kezoToPxl(*dp.get());
    // A non-fatal check, because the fatal ASSERT forms can't be used in a function that returns a
    // value.
    EXPECT_EQ(0, fn(&s, &d, nullptr));
    for (int y = 0; y < dstHeight; ++y)
      for (int x = 0; x < dstWidth; ++x) out[static_cast<size_t>((y * dstWidth + x) * 3 + c)] = dp.at(0, y, x);
  }
  return out;
}

std::vector<double> toFloat65535(std::vector<double> v) {
  // Divides in float, as the results are compared for exact equality and a division in double
  // could differ in the last bit.
  for (auto& x : v) x = std::fmin(static_cast<float>(x) / 65535.0f, 1.0f);
  return v;
}

class ResizeNode : public testing::Test {
 protected:
  // The level holds for the whole suite. DebugLinesFrameEachStep depends on it, as it expects to
  // find lines of debug priority in the log.
  static void SetUpTestSuite() { prism::setLogLevel(4); }
  static void startStdout() { testing::internal::CaptureStdout(); }
  static std::string takeStdout() { return testing::internal::GetCapturedStdout(); }
};

// ---- dispatch ------------------------------------------------------------

TEST_F(ResizeNode, DispatchTableOverFormatsAndInterpolations) {
  // The last two are not known modes. They must behave like 0, so both fall through to bilinear in
  // the choice of library function below.
  const int interpolations[] = {0, 1, 2, 3, -1};
  struct Size {
    int sw, sh, dw, dh;
  };
  // One reduction and one enlargement, with odd sizes so that the scales are not whole numbers.
  for (const Size& sz : {Size{37, 23, 18, 11}, Size{13, 9, 29, 20}}) {
    for (int interp : interpolations) {
      SCOPED_TRACE(testing::Message() << "interp " << interp << " " << sz.sw << "x" << sz.sh);
      const LibResize plane = interp == 1 ? pxlResizeNearest : interp == 2 ? pxlResizeLanczos3 : pxlResizeBilinear;
      // 16-bit and float RGB go through planes with the interpolation honoured.
      struct Rgb {
        int src, dst;
      };
      for (const Rgb& p : {Rgb{4100, 4100}, Rgb{4100, 4102}, Rgb{4102, 4100}}) {
        SCOPED_TRACE(testing::Message() << p.src << " -> " << p.dst);
        TestImage src(p.src, sz.sw, sz.sh);
        fillRandom(src, 7);
        TestImage dst(p.dst, sz.dw, sz.dh);
        EXPECT_EQ(0, KPrismResizeNode::kezoResize(src.get(), dst.get(), interp));
        std::vector<double> want = planeReference(src, sz.dw, sz.dh, plane);
        if (p.dst == 4102) want = toFloat65535(want);
        EXPECT_TRUE(samplesEqual(want, dst.get(0)));
        EXPECT_TRUE(dst.paddingIntact());
      }
      // 16-bit grey: the library plane resize chosen by the interpolation.
      {
        TestImage src(24, sz.sw, sz.sh), dst(24, sz.dw, sz.dh), ref(24, sz.dw, sz.dh);
        fillRandom(src, 9);
        EXPECT_EQ(0, KPrismResizeNode::kezoResize(src.get(), dst.get(), interp));
        const pxlImage s = kezoToPxl(*src.get());
        pxlImage r = kezoToPxl(*ref.get());
        EXPECT_EQ(0, plane(&s, &r, nullptr));
        EXPECT_EQ(ref.get(0), dst.get(0));
      }
      // RGB888 <-> float: always the library's bilinear, whatever was asked.
      {
        TestImage src(2, sz.sw, sz.sh), dst(4102, sz.dw, sz.dh);
        fillRandom(src, 11);
        EXPECT_EQ(0, KPrismResizeNode::kezoResize(src.get(), dst.get(), interp));
        TestImage mid(1, sz.dw, sz.dh);
        // The library call needs another format code, so a copy of the descriptor is relabelled.
        // The copy still points at the same pixels, and the test's own source keeps code 2, which
        // is checked at the end of the block.
        KImage from = *src.get();
        from.format = 1;
        const pxlImage s = kezoToPxl(from);
        pxlImage m = kezoToPxl(*mid.get());
        ASSERT_EQ(0, pxlResizeBilinear(&s, &m, nullptr));
        std::vector<double> want = mid.get(0);
        // Resizes bytes first and scales afterwards. The factor is written out as a float because
        // multiplying by it and dividing by 255 can differ in the last bit, and the comparison is
        // exact.
        for (auto& x : want) x = static_cast<float>(x) * 0.003921569f;
        EXPECT_EQ(want, dst.get(0));
        EXPECT_EQ(2, src.get()->format);
        EXPECT_EQ(4102, dst.get()->format);
      }
      {
        TestImage src(4102, sz.sw, sz.sh), dst(2, sz.dw, sz.dh);
        fillRandom(src, 13);
        EXPECT_EQ(0, KPrismResizeNode::kezoResize(src.get(), dst.get(), interp));
        // The opposite order from the case above: the source is brought down to bytes at its full
        // size, and only then is it resized.
        TestImage mid(1, sz.sw, sz.sh), ref(1, sz.dw, sz.dh);
        std::vector<double> bytes = src.get(0);
        // Cut towards zero, so 0.5 * 255 = 127.5 gives 127.
        for (auto& x : bytes) x = std::trunc(static_cast<float>(x) * 255.0f);
        mid.set(0, bytes);
        const pxlImage m = kezoToPxl(*mid.get());
        pxlImage r = kezoToPxl(*ref.get());
        ASSERT_EQ(0, pxlResizeBilinear(&m, &r, nullptr));
        EXPECT_EQ(ref.get(0), dst.get(0));
        EXPECT_EQ(2, dst.get()->format);
        EXPECT_TRUE(dst.paddingIntact());
      }
      // Float grey and float RGB: the bilinear loop, whatever was asked.
      for (int format : {25, 4102}) {
        TestImage src(format, sz.sw, sz.sh), a(format, sz.dw, sz.dh), b(format, sz.dw, sz.dh);
        fillRandom(src, 17);
        EXPECT_EQ(0, KPrismResizeNode::kezoResize(src.get(), a.get(), interp));
        EXPECT_EQ(0, KPrismResizeNode::resizeBilinearF32(src.get(), b.get(), format == 25 ? 1 : 3));
        EXPECT_EQ(b.get(0), a.get(0));
      }
    }
  }
}

// An unsupported pair still returns 0. The caller can tell it only from the log line, which goes
// to stdout as well, and from a destination that was not touched.
TEST_F(ResizeNode, UnsupportedSizeChangingPairsLogAndLeaveTheDestination) {
  struct Pair {
    int src, dst;
  };
  for (const Pair& p : {Pair{18, 2}, Pair{2, 2}, Pair{1, 1}, Pair{9, 9}, Pair{4100, 2}, Pair{2, 4100},
                        Pair{24, 4100}, Pair{25, 4102}, Pair{4103, 4103}, Pair{8193, 8193}}) {
    SCOPED_TRACE(testing::Message() << p.src << " -> " << p.dst);
    TestImage src(p.src, 8, 4), dst(p.dst, 4, 2);
    LogCapture log;
    startStdout();
    EXPECT_EQ(0, kezoConvertImage(src.get(), dst.get(), 1, 0));
    const std::string want = "This convert:" + std::to_string(p.src) + "=====>" + std::to_string(p.dst) + " not support";
    EXPECT_NE(std::string::npos, takeStdout().find(want + "\n"));
    EXPECT_TRUE(dst.untouched());
    bool found = false;
    // Takes the priority and tag from the line whose text matches, so the right message logged at
    // a different priority does not pass.
    for (const auto& line : log.lines())
      if (line.text == want) found = line.priority == 6 && line.tag == "LOG_TALA_PRISM";
    EXPECT_TRUE(found);
  }
}

// Fixes the order of the steps for 16-bit RGB: one split, three plane resizes, which appear as
// three pairs of fn lines, and one merge.
TEST_F(ResizeNode, DebugLinesFrameEachStep) {
  TestImage src(4100, 6, 4), dst(4100, 3, 2);
  LogCapture log;
  startStdout();
  EXPECT_EQ(0, KPrismResizeNode::kezoResize(src.get(), dst.get(), 0));
  const std::vector<std::string> want = {"----in: width=6 height=4 format = 4100",
                                         "----out: width=3 height=2 format = 4100",
                                         "Begin kezoSplitToRGBU16",
                                         "End kezoSplitToRGBU16",
                                         "Begin fn",
                                         "End fn",
                                         "Begin fn",
                                         "End fn",
                                         "Begin fn",
                                         "End fn",
                                         "Begin kezoMergeRGBU16",
                                         "End kezoMergeRGBU16"};
  std::vector<std::string> got;
  for (const auto& line : log.lines()) {
    // Leaves out the allocator's messages, which are not part of the sequence under test.
    if (line.tag != "LOG_TALA_PRISM" || line.text.rfind("MemoryAllocator", 0) == 0) continue;
    EXPECT_EQ(3, line.priority) << line.text;
    got.push_back(line.text);
  }
  EXPECT_EQ(want, got);
  const std::string out = takeStdout();
  EXPECT_NE(std::string::npos, out.find("Begin kezoMergeRGBU16\nEnd kezoMergeRGBU16\n"));
}

// The source is const: the temporary code the library resize needs must not
// be written into it. A descriptor on a read-only page would fault otherwise.
TEST_F(ResizeNode, RGB888ResizesNeverWriteTheCallersDescriptors) {
  // Protection works on whole pages, so the descriptor gets a page of its own and nothing else
  // becomes read-only with it.
  const long page = sysconf(_SC_PAGESIZE);
  void* mem = mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, mem);
  TestImage src(2, 8, 6), dst(4102, 4, 3);
  fillRandom(src, 4);
  // Only the descriptor is copied; its data pointers still lead to the pixels of src, which
  // therefore has to stay alive. The copy must come before mprotect, as the page can't be written
  // afterwards.
  std::memcpy(mem, src.get(), sizeof(KImage));
  ASSERT_EQ(0, mprotect(mem, static_cast<size_t>(page), PROT_READ));
  const KImage* readOnly = static_cast<const KImage*>(mem);
  // A write to the descriptor, even one that is undone before returning, would stop the process
  // here, while a comparison after the call would miss it.
  EXPECT_EQ(0, KPrismResizeNode::kezoResize(readOnly, dst.get(), 0));
  EXPECT_EQ(2, readOnly->format);
  EXPECT_EQ(4102, dst.get()->format);
  // And back: the destination descriptor keeps its code throughout.
  TestImage back(2, 8, 6);
  EXPECT_EQ(0, KPrismResizeNode::kezoResize(dst.get(), back.get(), 0));
  EXPECT_EQ(2, back.get()->format);
  munmap(mem, static_cast<size_t>(page));
}

// ---- same-size conversions -------------------------------------------------

TEST_F(ResizeNode, EqualSizesConvertAmongTheRgbFamilies) {
  struct Case {
    int src, dst;
    std::vector<double> in, want;
  };
  const float k = 0.003921569f;
  // Shows the limits of each conversion. Going from float to bytes, 1.5 is held at 255, -0.2 and
  // NaN give 0, and 0.5 * 255 = 127.5 is cut to 127. Between equal formats the samples are copied
  // as they are, so 1.5, -0.2 and NaN survive.
  const std::vector<Case> cases = {
      {4102, 2, {1.5, -0.2, kNaN, 0.5, 1.0, 0.0}, {255, 0, 0, 127, 255, 0}},
      {4102, 4100, {1.5, -0.2, kNaN, 0.5, 1.0, 0.0}, {65535, 0, 0, 32767, 65535, 0}},
      {4102, 4102, {1.5, -0.2, kNaN, 0.5, 1.0, 0.0}, {1.5, -0.2f, kNaN, 0.5, 1.0, 0.0}},
      {4100, 4102, {65535, 0, 1000, 1, 2, 3}, {1, 0, 1000 / 65535.0f, 1 / 65535.0f, 2 / 65535.0f, 3 / 65535.0f}},
      {4100, 4100, {65535, 0, 1000, 1, 2, 3}, {65535, 0, 1000, 1, 2, 3}},
      {2, 4102, {0, 255, 128, 1, 2, 3}, {0, 255 * k, 128 * k, 1 * k, 2 * k, 3 * k}},
      {2, 2, {0, 255, 128, 1, 2, 3}, {0, 255, 128, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    // With equal sizes there is nothing to interpolate, so each mode has to give the same values.
    for (int interp : {0, 1, 2}) {
      SCOPED_TRACE(testing::Message() << c.src << " -> " << c.dst << " interp " << interp);
      TestImage src(c.src, 2, 1), dst(c.dst, 2, 1, 20);
      src.set(0, c.in);
      EXPECT_EQ(0, KPrismResizeNode::kezoResize(src.get(), dst.get(), interp));
      // Uses the helper and not ==, since one case expects a NaN back and a NaN does not compare
      // equal to itself.
      EXPECT_TRUE(samplesEqual(c.want, dst.get(0))) << testing::PrintToString(dst.get(0));
      EXPECT_TRUE(dst.paddingIntact());
    }
  }
  // Anything else warns (level 2 and up) and writes nothing.
  TestImage src(18, 4, 2), dst(2, 4, 2);
  LogCapture log;
  startStdout();
  EXPECT_EQ(0, KPrismResizeNode::kezoResize(src.get(), dst.get(), 2));
  EXPECT_TRUE(dst.untouched());
  const std::string want = "--This Copy convert 18 =====> 2 not support";
  bool found = false;
  for (const auto& line : log.lines()) found = found || (line.text == want && line.priority == 5);
  EXPECT_TRUE(found);
  EXPECT_NE(std::string::npos, takeStdout().find(want + "\n"));
}

TEST_F(ResizeNode, UnitSamplesRoundTripBetweenFloatAndSixteenBits) {
  TestImage f(4102, 4, 4);
  f.set(0, std::vector<double>(48, 1.0));
  TestImage u(4100, 2, 2);
  EXPECT_EQ(0, KPrismResizeNode::kezoResize(f.get(), u.get(), 1));
  EXPECT_EQ(std::vector<double>(12, 65535), u.get(0));
  TestImage back(4102, 4, 4);
  EXPECT_EQ(0, KPrismResizeNode::kezoResize(u.get(), back.get(), 1));
  EXPECT_EQ(std::vector<double>(48, 1.0), back.get(0));
  // 16-bit to 16-bit keeps the full range.
  TestImage big(4100, 4, 2);
  big.set(0, std::vector<double>(24, 65535));
  TestImage small(4100, 2, 1);
  EXPECT_EQ(0, KPrismResizeNode::kezoResize(big.get(), small.get(), 0));
  EXPECT_EQ(std::vector<double>(6, 65535), small.get(0));
}

// ---- float bilinear ------------------------------------------------------

TEST_F(ResizeNode, FloatBilinearExtrapolatesAtTheFarEdgeOfAnEnlargement) {
  // The row position is i * 100 / 200, without a half-pixel offset. Row 99 therefore falls at 49.5
  // between two real rows, while row 199 falls at 99.5, past the last one.
  TestImage src(25, 3, 100), dst(25, 3, 200);
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 3; ++x) src.put(0, y, x, 10 * y + x);
  EXPECT_EQ(0, KPrismResizeNode::kezoResize(src.get(), dst.get(), 2));
  // sy = 99.5 for row 199: 1.5 x row 99 - 0.5 x row 98.
  for (int x = 0; x < 3; ++x) {
    // For x = 0 this is 1.5 * 990 - 0.5 * 980 = 995, the continuation of the ramp. Repeating the
    // last row would give 990.
    EXPECT_EQ(1.5 * (990 + x) - 0.5 * (980 + x), dst.at(0, 199, x));
    EXPECT_EQ(10 * 49.5 + x, dst.at(0, 99, x));
  }
  // A linear ramp stays the same ramp everywhere, also in the three channels.
  TestImage rgb(4102, 6, 5), big(4102, 12, 10);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x)
      for (int c = 0; c < 3; ++c) rgb.put(0, y, 3 * x + c, 100 * c + 10 * y + x);
  EXPECT_EQ(0, KPrismResizeNode::resizeBilinearF32(rgb.get(), big.get(), 3));
  // Both sizes double, so output row i lies at i / 2 and column j at j / 2, which turns 10 * y + x
  // into 5 * i + 0.5 * j. These values are exact in float, so equality can be required.
  for (int i = 0; i < 10; ++i)
    for (int j = 0; j < 12; ++j)
      for (int c = 0; c < 3; ++c) ASSERT_EQ(100 * c + 5.0 * i + 0.5 * j, big.at(0, i, 3 * j + c)) << i << "," << j;
  EXPECT_TRUE(big.paddingIntact());
}

// The last output row lies at 10 * 30 / 11 = 27.3 and the last column at 16 * 40 / 17 = 37.6, each
// with a real neighbour after it. Results are then blends of samples in 0..1 and can't leave that
// range.
TEST_F(ResizeNode, FloatBilinearReductionNeverExtrapolates) {
  TestImage src(4102, 40, 30), dst(4102, 17, 11);
  fillRandom(src, 3);
  EXPECT_EQ(0, KPrismResizeNode::resizeBilinearF32(src.get(), dst.get(), 3));
  for (double v : dst.get(0)) {
    EXPECT_GE(v, 0.0);
    EXPECT_LE(v, 1.0);
  }
}

// With a single row or column there is no second sample to blend with or extend from, so the one
// that exists has to be repeated.
TEST_F(ResizeNode, FloatBilinearFromOneRowOrColumnRepeatsIt) {
  TestImage row(25, 5, 1), tall(25, 10, 4);
  row.set(0, {0.1, 0.2, 0.3, 0.4, 0.5});
  EXPECT_EQ(0, KPrismResizeNode::resizeBilinearF32(row.get(), tall.get(), 1));
  for (int y = 0; y < 4; ++y) EXPECT_NEAR(tall.at(0, y, 0), 0.1, 1e-6);
  TestImage column(25, 1, 3), wide(25, 4, 6);
  column.set(0, {0.25, 0.5, 0.75});
  EXPECT_EQ(0, KPrismResizeNode::resizeBilinearF32(column.get(), wide.get(), 1));
  for (int x = 0; x < 4; ++x) EXPECT_NEAR(wide.at(0, 0, x), 0.25, 1e-6);
  EXPECT_TRUE(wide.paddingIntact());
}

// ---- Lanczos3 on four threads -------------------------------------------

TEST_F(ResizeNode, FourThreadLanczos3EqualsSingleThreadBitForBit) {
  // Compares the banded version with the undivided one through the same arguments. Samples at a
  // band border must not show where the image was cut.
  struct Case {
    int src, dst, sw, sh, dw, dh;
  };
  // 202x150 -> 101x75: an exact halving, the 2:1 column form in every band.
  for (const Case& c : {Case{4100, 4100, 257, 131, 128, 65}, Case{4100, 4100, 202, 150, 101, 75},
                        Case{4100, 4100, 61, 37, 203, 91},
                        Case{4100, 4102, 90, 60, 45, 30}, Case{4102, 4100, 50, 41, 100, 83},
                        Case{4100, 4100, 40, 40, 20, 3}, Case{4100, 4100, 40, 40, 20, 2},
                        Case{4100, 4100, 40, 40, 20, 1}, Case{4100, 4100, 40, 3, 20, 5}}) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh);
    TestImage src(c.src, c.sw, c.sh);
    fillRandom(src, 21);
    TestImage four(c.dst, c.dw, c.dh), one(c.dst, c.dw, c.dh);
    // Depths are taken from the formats. The cases with 3, 2 and 1 destination rows give some
    // bands no rows, and the one with 3 source rows has fewer source rows than bands.
    EXPECT_EQ(0, KPrismResizeNode::kezoResizeToRGBU16Lanczos3(src.get(), four.get(), kezoFormatBitDepth(c.src),
                                                              kezoFormatBitDepth(c.dst), 2));
    EXPECT_EQ(0, KPrismResizeNode::kezoResizeToRGBU16(src.get(), one.get(), kezoFormatBitDepth(c.src),
                                                      kezoFormatBitDepth(c.dst), 2));
    EXPECT_TRUE(samplesEqual(one.get(0), four.get(0)));
    EXPECT_TRUE(four.paddingIntact());
  }
}

TEST_F(ResizeNode, DestinationBelowFourRowsGivesEmptyBandsThatAreNoFailure) {
  TestImage src(4100, 16, 16);
  fillRandom(src, 5);
  TestImage dst(4100, 8, 2);
  LogCapture log;
  // Two rows over four bands give the limits 0, 0, 1, 1, 2, so the second and fourth bands hold
  // one row each and the other two are empty.
  EXPECT_EQ(0, KPrismResizeNode::kezoResize(src.get(), dst.get(), 2));
  // Bands [0, 0) and [1, 1) are refused by the library with its own line.
  bool refused = false;
  for (const auto& line : log.lines()) refused = refused || (line.tag == "LOG_DBG" && line.text.find("ret=3") != std::string::npos);
  EXPECT_TRUE(refused);
  // The refusal of an empty band must not count as a failure of the whole call. The comparison
  // below then shows that both real rows were written.
  EXPECT_FALSE(log.contains("Process Fail"));
  EXPECT_EQ(planeReference(src, 8, 2, pxlResizeLanczos3), dst.get(0));
}

// A band that the library refuses leaves rows unwritten: both paths report
// it and leave the destination as it was.
TEST_F(ResizeNode, RefusedPlaneResizeIsReturnedAndLeavesTheDestination) {
  // Planes wider than the library accepts.
  TestImage src(4100, 33000, 2);
  TestImage dst(4100, 16500, 1);
  LogCapture log;
  // Here the library's code 3 is a real failure and must reach the caller, unlike the same code
  // from an empty band in the test above.
  EXPECT_EQ(3, KPrismResizeNode::kezoResize(src.get(), dst.get(), 2));
  EXPECT_TRUE(dst.untouched());
  EXPECT_TRUE(log.contains("kezoResizeToRGBU16Lanczos3_431 Process Fail Ret=3"));
  // Cleared so that the search below can't be satisfied by a line from the Lanczos3 run.
  log.clear();
  for (int interp : {0, 1}) {
    EXPECT_EQ(3, KPrismResizeNode::kezoResize(src.get(), dst.get(), interp));
    EXPECT_TRUE(dst.untouched());
    EXPECT_TRUE(log.contains("call fn error = 3"));
  }
  // The same for the 8-bit to float path through the library's bilinear.
  TestImage rgb(2, 33000, 2), f(4102, 16500, 1);
  EXPECT_EQ(3, KPrismResizeNode::kezoResize(rgb.get(), f.get(), 0));
  EXPECT_TRUE(f.untouched());
  TestImage g16(24, 33000, 2), g16d(24, 16500, 1);
  EXPECT_EQ(3, KPrismResizeNode::kezoResize(g16.get(), g16d.get(), 2));
}

// Each case fails the first share buffer request on a different path. The number inside the
// expected line tells which allocation step reported it.
TEST_F(ResizeNode, AllocationFailureGives5AndItsLine) {
  struct Case {
    int src, dst, interp;
    const char* line;
  };
  for (const Case& c : {Case{4100, 4100, 0, "kezoResizeToRGBU16_292malloc memory fail !!"},
                        Case{4102, 4100, 1, "kezoResizeToRGBU16_292malloc memory fail !!"},
                        Case{4100, 4102, 2, "kezoResizeToRGBU16Lanczos3_383malloc memory fail !!"},
                        Case{2, 4102, 0, "kezoResize_96malloc memory fail !!"},
                        Case{4102, 2, 2, "kezoResize_96malloc memory fail !!"}}) {
    SCOPED_TRACE(c.line);
    TestImage src(c.src, 8, 8), dst(c.dst, 4, 4);
    LogCapture log;
    startStdout();
    kezoShareBufHostFailNextAllocs(1);
    EXPECT_EQ(5, kezoConvertImage(src.get(), dst.get(), 4, c.interp));
    // Set back at once, so that an allocation failure not used by this case can't reach the next
    // one.
    kezoShareBufHostFailNextAllocs(0);
    EXPECT_TRUE(dst.untouched());
    bool found = false;
    for (const auto& line : log.lines()) found = found || (line.text == c.line && line.priority == 6);
    EXPECT_TRUE(found);
    EXPECT_NE(std::string::npos, takeStdout().find(std::string(c.line) + "\n"));
  }
  // Every buffer went back.
  const int live = kezoShareBufHostLiveCount();
  TestImage src(4100, 8, 8), dst(4100, 4, 4);
  EXPECT_EQ(0, KPrismResizeNode::kezoResize(src.get(), dst.get(), 2));
  EXPECT_EQ(live, kezoShareBufHostLiveCount());
}

// ---- bit depths and shifts -------------------------------------------------

TEST_F(ResizeNode, Gray16ShiftsToTheDestinationBitDepth) {
  TestImage src(24, 4, 2);
  // Both rows are equal, so it does not matter which of them the nearest resize picks when two
  // rows become one.
  src.set(0, {65535, 1023, 4096, 0, 65535, 1023, 4096, 0});
  struct Bits {
    int srcBits, dstBits;
    std::vector<double> want;
  };
  // From 16 to 10 bits values move right by 6: 65535 gives 1023, 1023 gives 15 and 4096 gives 64.
  // From 10 to 12 bits they move left by 2 and stop at 4095, so 1023 gives 4092 while 4096 hits
  // the limit. A depth of 40 acts as 16, with a limit of 65535.
  for (const Bits& b : {Bits{16, 10, {1023, 15, 64, 0}}, Bits{10, 12, {4095, 4092, 4095, 0}},
                        Bits{16, 16, {65535, 1023, 4096, 0}}, Bits{0, 40, {65535, 65535, 65535, 0}}}) {
    SCOPED_TRACE(testing::Message() << b.srcBits << " -> " << b.dstBits);
    TestImage dst(24, 4, 1);
    EXPECT_EQ(0, KPrismResizeNode::resizeGray16(src.get(), dst.get(), b.srcBits, b.dstBits, 1));
    EXPECT_EQ(b.want, dst.get(0));
  }
}

TEST_F(ResizeNode, IntegerDestinationsAreReducedToTheirBitDepth) {
  TestImage src(4100, 4, 2);
  src.set(0, std::vector<double>(24, 65535));
  for (int dstBits : {16, 14, 10, 8, 0, -5}) {
    SCOPED_TRACE(dstBits);
    TestImage one(4100, 2, 1), four(4100, 2, 1);
    EXPECT_EQ(0, KPrismResizeNode::kezoResizeToRGBU16(src.get(), one.get(), 16, dstBits, 1));
    EXPECT_EQ(0, KPrismResizeNode::kezoResizeToRGBU16Lanczos3(src.get(), four.get(), 16, dstBits, 2));
    // A negative depth counts as 0. Full scale is then moved right by 16 - bits: for 10 bits 65535
    // >> 6 = 1023, which is (1 << 10) - 1, and for 0 bits nothing is left.
    const int bits = dstBits < 0 ? 0 : dstBits;
    EXPECT_EQ(std::vector<double>(6, (1 << bits) - 1), one.get(0));
    EXPECT_EQ(one.get(0), four.get(0)) << "Lanczos3 of a constant plane keeps full range here";
  }
}

TEST_F(ResizeNode, FloatToU16ShiftedKeepsTheShiftInRange) {
  TestImage src(4102, 2, 1);
  src.set(0, {1.0, -0.5, 0.5, kNaN, 2.0, 0.25});
  struct Shift {
    int shift;
    std::vector<double> want;
  };
  // With shift 2, 0.5 becomes 32767 and then 8191, and 0.25 becomes 16383 and then 4095. Negative
  // samples and NaN give 0, and 2.0 is held at full scale before the shift. Shifts of 16 and more
  // leave 0, and a negative shift acts as none.
  for (const Shift& s : {Shift{2, {16383, 0, 8191, 0, 16383, 4095}}, Shift{0, {65535, 0, 32767, 0, 65535, 16383}},
                         Shift{16, {0, 0, 0, 0, 0, 0}}, Shift{20, {0, 0, 0, 0, 0, 0}},
                         Shift{-3, {65535, 0, 32767, 0, 65535, 16383}}}) {
    SCOPED_TRACE(s.shift);
    TestImage dst(4100, 2, 1);
    EXPECT_EQ(0, KPrismResizeNode::floatToU16Shifted(src.get(), dst.get(), 3, s.shift));
    EXPECT_EQ(s.want, dst.get(0));
    EXPECT_TRUE(dst.paddingIntact());
  }
  // One channel: only width samples of each row.
  TestImage grey(25, 3, 2), out(24, 3, 2);
  // With shift 4, 0.5 gives 32767 >> 4 = 2047 and 0.75 gives 49151 >> 4 = 3071. The padding check
  // shows that one channel does not write three times the width.
  grey.set(0, {1, 0.5, 0, 0.25, 0.75, 1});
  EXPECT_EQ(0, KPrismResizeNode::floatToU16Shifted(grey.get(), out.get(), 1, 4));
  EXPECT_EQ((std::vector<double>{4095, 2047, 0, 1023, 3071, 4095}), out.get(0));
  EXPECT_TRUE(out.paddingIntact());
}

TEST_F(ResizeNode, SplitAndMergeBandsCoverOnlyTheirRows) {
  TestImage src(4100, 5, 4);
  fillRandom(src, 1);
  TestImage p0(24, 5, 4), p1(24, 5, 4), p2(24, 5, 4);
  // The band is half open, so 1 to 3 covers rows 1 and 2. Threads can then work on neighbouring
  // bands without writing the same row.
  EXPECT_EQ(0, KPrismResizeNode::kezoSplitToRGBU16Band(src.get(), p0.get(), p1.get(), p2.get(), 16, 16, 1, 3));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) {
      if (y == 1 || y == 2) {
        EXPECT_EQ(src.at(0, y, 3 * x + 1), p1.at(0, y, x));
      } else {
        // An untouched 16-bit sample holds the fill byte twice, which is the byte times 256 plus
        // the byte, or times 257.
        EXPECT_EQ(TestImage::kFill * 257.0, p1.at(0, y, x));
      }
    }
  // Bands reaching outside the image are cut to it.
  EXPECT_EQ(0, KPrismResizeNode::kezoSplitToRGBU16Band(src.get(), p0.get(), p1.get(), p2.get(), 16, 16, -3, 9));
  TestImage out(4100, 5, 4);
  // The end is cut from 40 to 4, so rows 2 and 3 are written. Row 1 lies before the band and must
  // still show the fill pattern.
  EXPECT_EQ(0, KPrismResizeNode::kezoMergeRGBU16Band(p0.get(), p1.get(), p2.get(), out.get(), 2, 40));
  for (int x = 0; x < 15; ++x) {
    EXPECT_EQ(src.at(0, 3, x), out.at(0, 3, x));
    EXPECT_EQ(TestImage::kFill * 257.0, out.at(0, 1, x));
  }
  EXPECT_TRUE(out.paddingIntact());
  // An 8-bit source is shifted up to 16 bits.
  TestImage rgb(2, 2, 1);
  rgb.set(0, {255, 1, 128, 0, 2, 3});
  TestImage q0(24, 2, 1), q1(24, 2, 1), q2(24, 2, 1);
  EXPECT_EQ(0, KPrismResizeNode::kezoSplitToRGBU16(rgb.get(), q0.get(), q1.get(), q2.get(), 8, 16));
  // A plain shift by 8 bits: 255 becomes 255 * 256 = 65280, not 65535. The second plane holds the
  // middle samples 1 and 2 as 256 and 512.
  EXPECT_EQ((std::vector<double>{65280, 0}), q0.get(0));
  EXPECT_EQ((std::vector<double>{256, 512}), q1.get(0));
}

// ---- futures ------------------------------------------------------------------

TEST(WaitAllTasks, OrsTheResultsAndEmptiesTheList) {
  std::vector<std::future<int>> futures;
  for (int v : {1, 4, 0, 16}) {
    std::promise<int> p;
    futures.push_back(p.get_future());
    // The value is set after the future was taken. It outlives the promise, which ends with this
    // pass of the loop, because the future keeps the shared state alive.
    p.set_value(v);
  }
  // The results are combined bit by bit: 1 | 4 | 0 | 16 = 21. A single failing task is enough to
  // make the total non-zero, whatever the others return.
  EXPECT_EQ(21, waitAllTasks(futures));
  for (const auto& f : futures) EXPECT_FALSE(f.valid());
  // The first call consumed the results, so a repeated call has nothing left to wait for and
  // reports 0.
  EXPECT_EQ(0, waitAllTasks(futures));
}

TEST(WaitAllTasks, RethrowsAStoredException) {
  std::vector<std::future<int>> futures;
  std::promise<int> ok, bad;
  futures.push_back(ok.get_future());
  futures.push_back(bad.get_future());
  ok.set_value(2);
  bad.set_exception(std::make_exception_ptr(std::runtime_error("task failed")));
  // The exception stored by the task comes out in the thread that waits. The result 2 of the first
  // task is not returned in that case.
  EXPECT_THROW(waitAllTasks(futures), std::runtime_error);
}

}  // namespace
