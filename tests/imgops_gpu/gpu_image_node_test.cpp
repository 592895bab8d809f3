// The GPU image node on the host's OpenCL driver against the CPU versions of
// its steps and against references written from the kernels' definitions.
// One process, one context: the program is built once for all cases.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "base/kezo_prism_resize.h"
#include "cl_call_counter.h"
#include "common/kezo_cl_com_image_node.h"
#include "common/kezo_image_filter.h"
#include "filter_test_image.h"
#include "kezo_sharebuf.h"
#include "log_capture.h"
#include "util/error.h"
#include "util/log.h"
#include "util/opencl_context.h"
#include "util/opencl_symbols.h"

namespace {

using prism::opencl::getOpenclSymbols;
using prism::opencl::kSlotEnqueueNDRangeKernel;
using prism::opencl::kSlotFinish;

// Shares one node per test suite and routes the enqueue entry of the OpenCL symbol table through
// countingEnqueue, so tests can compare gLaunches with the kernel launches they expect. Set-up
// saves the real entries before it replaces one, and tear-down puts them back. The derived
// parameterised fixtures are suites of their own, so this pair runs again for each of them on the
// same static pointer.
class GpuNodeTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    prism::opencl::getGlobalOpenclContext("");
    auto& symbols = getOpenclSymbols();
    // Saved before the slot is replaced. The next suite repeats this step, so without the restore
    // in TearDownTestSuite it would save countingEnqueue itself as the real function.
    gRealEnqueue = symbols.slot(kSlotEnqueueNDRangeKernel);
    gRealFinish = symbols.slot(kSlotFinish);
    symbols.setSlotForTest(kSlotEnqueueNDRangeKernel, reinterpret_cast<void*>(&countingEnqueue));
    // The second argument is the node's log level: at 1 the timer lines stay away, while
    // TimersAtTheNodeLevel builds a node with 3 to see them.
    node_ = new KCLComImageNode(nullptr, 1);
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
    getOpenclSymbols().setSlotForTest(kSlotEnqueueNDRangeKernel, gRealEnqueue);
  }
  // The counter outlives a single test, so it starts from zero here. Tests that loop over cases
  // must also zero it themselves, because this runs once per test and not once per case.
  void SetUp() override { gLaunches = 0; }
  // Runs even when an ASSERT has left the test body early, so an armed argument failure or a
  // replaced finish entry can't reach the next test.
  void TearDown() override {
    getOpenclSymbols().setKernelArgFailureForTest("", CL_SUCCESS);
    getOpenclSymbols().setSlotForTest(kSlotFinish, gRealFinish);
  }

  static KCLComImageNode* node_;
};

KCLComImageNode* GpuNodeTest::node_ = nullptr;

// ---- chroma noise reduction -------------------------------------------------------

struct CnrCase {
  // The radius goes to both versions as it is and may be zero, negative or larger than the image.
  // padBytes lengthens each row: 37 float RGB pixels with 20 extra bytes give a stride of 37 * 12
  // + 20 = 464.
  int width, height, padBytes, radius;
};

class GpuCnrTest : public GpuNodeTest, public testing::WithParamInterface<CnrCase> {};

// Runs both versions in place on equal random pixels and compares sample by sample. The GPU image
// needs a share buffer to be viewable; the CPU image can live on the heap.
TEST_P(GpuCnrTest, MatchesTheCpuVersion) {
  const CnrCase c = GetParam();
  FilterImage image(kKImageFormatRGBF32, c.width, c.height, c.padBytes, true);
  FilterImage cpu(kKImageFormatRGBF32, c.width, c.height, c.padBytes);
  // The seed comes from the case, 37 * 3 + 23 + 5 = 139 for the third one, so a failing case can
  // be repeated with the same pixels.
  image.fillRandom(c.width * 3 + c.height + c.radius);
  cpu.copyFrom(image);
  CnrParam p;
  p.BlurRadius = c.radius;
  ASSERT_EQ(0, kezoImageCnr(cpu.get(), cpu.get(), &p, 1));
  ASSERT_EQ(0, node_->kezoImageCnr_GPU(image.get(), c.radius, 1));
  // One launch for each pass: RGB to YCrCb, horizontal blur, vertical blur, and back to RGB. A
  // different number means that a pass was skipped or split.
  EXPECT_EQ(4, gLaunches.load());
  EXPECT_LE(image.maxAbsDiff(cpu), 1e-5);
  EXPECT_TRUE(image.paddingIntact());
}

// Radii at or beyond the width or height fold back into the image on both.
INSTANTIATE_TEST_SUITE_P(Sizes, GpuCnrTest,
                         testing::Values(CnrCase{37, 23, 20, 0}, CnrCase{37, 23, 20, 1}, CnrCase{37, 23, 20, 5},
                                         CnrCase{1920, 8, 0, 0}, CnrCase{1920, 8, 0, 1}, CnrCase{1920, 8, 0, 5},
                                         CnrCase{6, 4, 8, 5}, CnrCase{37, 23, 20, 40}, CnrCase{1, 5, 4, 3},
                                         CnrCase{9, 7, 4, -3}));

// The caller's pattern: the CPU version runs whenever the GPU one reports a failure.
int cnrWithFallback(KCLComImageNode* node, KImage* image, int radius) {
  // Falling back in place works only because a failed GPU call leaves the image as it was. If it
  // had written part of its result, the CPU version would filter pixels that were already changed.
  const int gpu = node->kezoImageCnr_GPU(image, radius, 1);
  if (gpu == 0) return 0;
  CnrParam p;
  p.BlurRadius = radius;
  return kezoImageCnr(image, image, &p, 4);
}

// Makes each of the four kernels fail in turn. No launch may happen even when the last kernel is
// the one that fails, so the arguments of all passes have to be set before the first pass is
// queued.
TEST_F(GpuNodeTest, ArgumentFailureLaunchesNothingAndTheCpuPathRuns) {
  for (const char* kernel : {"clImageRGBF32ToYCrCbF32", "clImageUVMeanBlurF32_HOR", "clImageUVMeanBlurF32_VER",
                             "clImageYCrCbF32ToRGBF32"}) {
    SCOPED_TRACE(kernel);
    FilterImage image(kKImageFormatRGBF32, 33, 17, 12, true);
    image.fillRandom(5);
    // This copy has a different row padding from the image under test. That doesn't disturb
    // samplesEqual, which steps through each image by its own stride and compares just the sample
    // bytes.
    FilterImage before(kKImageFormatRGBF32, 33, 17);
    before.copyFrom(image);
    // The failure stays armed for the rest of the iteration, so the GPU attempt inside
    // cnrWithFallback fails as well and the CPU path is really taken.
    getOpenclSymbols().setKernelArgFailureForTest(kernel, CL_INVALID_ARG_VALUE);
    gLaunches = 0;
    LogCapture log;
    // GoogleTest allows one stdout capture at a time, so each capture has to be fetched before the
    // next one starts, as happens again further down for the fallback call.
    testing::internal::CaptureStdout();
    const int result = node_->kezoImageCnr_GPU(image.get(), 3, 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(0, result);
    EXPECT_EQ(0, gLaunches.load());
    EXPECT_TRUE(image.samplesEqual(before));
    EXPECT_TRUE(log.contains("imageCnrProc_139 Process Fail Ret="));
    EXPECT_NE(std::string::npos, out.find("imageCnrProc_139 Process Fail Ret="));

    // Through the caller's fallback the image gets the CPU result.
    FilterImage expected(kKImageFormatRGBF32, 33, 17);
    expected.copyFrom(before);
    CnrParam p;
    p.BlurRadius = 3;
    // The reference is computed with a last argument of 1 while the fallback passes 4. The byte
    // comparison below therefore also requires that this argument does not change the result.
    ASSERT_EQ(0, kezoImageCnr(expected.get(), expected.get(), &p, 1));
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, cnrWithFallback(node_, image.get(), 3));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(image.samplesEqual(expected));
  }
}

// The last pass writes a scratch buffer: a queue failure leaves the image as it was.
TEST_F(GpuNodeTest, QueueFailureLeavesTheImageUnchanged) {
  FilterImage image(kKImageFormatRGBF32, 40, 12, 0, true);
  image.fillRandom(9);
  FilterImage before(kKImageFormatRGBF32, 40, 12);
  before.copyFrom(image);
  // Replaces the wait for the queue, not the launches. TearDown puts the real function back.
  getOpenclSymbols().setSlotForTest(kSlotFinish, reinterpret_cast<void*>(&failingFinish));
  LogCapture log;
  testing::internal::CaptureStdout();
  // CL_OUT_OF_RESOURCES is -5, the number expected in the log line below. The call must hand the
  // driver's code through unchanged.
  EXPECT_EQ(CL_OUT_OF_RESOURCES, node_->kezoImageCnr_GPU(image.get(), 2, 1));
  testing::internal::GetCapturedStdout();
  // All four passes were queued before the failure showed up, which separates this case from an
  // argument failure, where the count stays zero.
  EXPECT_EQ(4, gLaunches.load());
  EXPECT_TRUE(image.samplesEqual(before));
  EXPECT_TRUE(log.contains("imageCnrProc_152 Process Fail Ret=-5"));
}

TEST_F(GpuNodeTest, CnrAllocationFailureGives5) {
  FilterImage image(kKImageFormatRGBF32, 16, 8, 0, true);
  image.fillRandom(2);
  FilterImage before(kKImageFormatRGBF32, 16, 8);
  before.copyFrom(image);
  // Taken after the test images exist, so their own buffers are part of the base count and a
  // difference later can come only from the node's call.
  const int live = kezoShareBufHostLiveCount();
  // Arms one and then three failing allocations. Both must end in the same code and log line, with
  // any buffer that was obtained given back.
  for (int failing : {1, 3}) {
    LogCapture log;
    testing::internal::CaptureStdout();
    kezoShareBufHostFailNextAllocs(failing);
    const int result = node_->kezoImageCnr_GPU(image.get(), 2, 1);
    // Disarms what is left over: a call that gives up at its first failed allocation does not use
    // up all three, and the rest would hit later allocations.
    kezoShareBufHostFailNextAllocs(0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(5, result);
    EXPECT_EQ(0, gLaunches.load());
    EXPECT_TRUE(log.contains("imageCnrProc_97malloc memory fail !!"));
    EXPECT_TRUE(image.samplesEqual(before));
    EXPECT_EQ(live, kezoShareBufHostLiveCount()) << "buffers of the failed call were kept";
  }
}

TEST_F(GpuNodeTest, CnrRefusesWhatItCannotView) {
  CnrParam p;
  testing::internal::CaptureStdout();
  // Heap memory has no OpenCL view.
  FilterImage heap(kKImageFormatRGBF32, 8, 4);
  heap.fillRandom(1);
  FilterImage before(kKImageFormatRGBF32, 8, 4);
  before.copyFrom(heap);
  // Code 3 stands for memory that can't be viewed, and code 4 further down for a descriptor that
  // is refused for its format or for being null.
  EXPECT_EQ(3, node_->kezoImageCnr_GPU(heap.get(), 1, 1));
  EXPECT_TRUE(heap.samplesEqual(before));
  // A descriptor whose rows run past its block.
  FilterImage small(kKImageFormatRGBF32, 8, 4, 0, true);
  // Copies the descriptor, not the pixels, so both refer to the same block. Its stride is 8 * 12 =
  // 96 bytes: four rows take the 384 bytes requested, while a fifth would end at 480.
  KImage tall = *small.get();
  tall.height = 5;
  EXPECT_EQ(3, node_->kezoImageCnr_GPU(&tall, 1, 1));
  // Only float RGB is read.
  FilterImage eight(kKImageFormatRGB888, 8, 4, 0, true);
  EXPECT_EQ(4, node_->kezoImageCnr_GPU(eight.get(), 1, 1));
  EXPECT_EQ(4, node_->kezoImageCnr_GPU(nullptr, 1, 1));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(0, gLaunches.load());
}

// ---- resize and convert ---------------------------------------------------------------

struct ResizeCase {
  // bits is the depth of the 16-bit result: the value 14 limits samples to 16383, although each
  // still occupies two bytes.
  int srcW, srcH, dstW, dstH, bits;
};

class GpuBilinearTest : public GpuNodeTest, public testing::WithParamInterface<ResizeCase> {};

// Against the CPU float bilinear followed by the shift to `bits`.
TEST_P(GpuBilinearTest, MatchesTheFloatBilinearPlusShift) {
  // The expected image is made in two CPU steps, a float resize and then a conversion shifted
  // right by 16 - bits. For 14 bits the shift is 2, so a sample of 1.0 becomes 65535 >> 2 = 16383.
  const ResizeCase c = GetParam();
  FilterImage src(kKImageFormatRGBF32, c.srcW, c.srcH, 16, true);
  FilterImage dst(kKImageFormatRGBU16, c.dstW, c.dstH, 10, true);
  src.fillRandom(c.srcW + c.dstW + c.bits);
  FilterImage floatOut(kKImageFormatRGBF32, c.dstW, c.dstH);
  FilterImage expected(kKImageFormatRGBU16, c.dstW, c.dstH);
  ASSERT_EQ(0, KPrismResizeNode::resizeBilinearF32(src.get(), floatOut.get(), 3));
  ASSERT_EQ(0, KPrismResizeNode::floatToU16Shifted(floatOut.get(), expected.get(), 3, 16 - c.bits));
  ASSERT_EQ(0, node_->imageConvert(src.get(), dst.get(), 0, c.bits, 1));
  EXPECT_EQ(1, gLaunches.load());
  // One unit is allowed because the two sides compute in float separately, and a product close to
  // an integer may be cut to either neighbour.
  EXPECT_LE(dst.maxAbsDiff(expected), 1.0);
  EXPECT_TRUE(dst.paddingIntact());
  // For 14 bits this is 2^14 - 1 = 16383. The loop checks the limit on its own, since the
  // tolerance above would accept a sample one past it.
  const double top = std::ldexp(1.0, c.bits) - 1.0;
  for (int y = 0; y < c.dstH; ++y)
    for (int x = 0; x < c.dstW; ++x)
      for (int ch = 0; ch < 3; ++ch) ASSERT_LE(dst.at(y, x, ch), top);
}

// Covers a reduction and an enlargement at both depths, a case where the height stays at 48 rows,
// and a source of a single column, where there is no second column to blend with.
INSTANTIATE_TEST_SUITE_P(Sizes, GpuBilinearTest,
                         testing::Values(ResizeCase{37, 23, 20, 11, 14}, ResizeCase{37, 23, 20, 11, 16},
                                         ResizeCase{20, 11, 37, 23, 14}, ResizeCase{20, 11, 37, 23, 16},
                                         ResizeCase{64, 48, 17, 48, 16}, ResizeCase{1, 6, 5, 3, 16}));

// Lanczos3 from the definition: pixel centres aligned, a 31-entry weight table,
// rows floored before the vertical sum.
std::vector<double> lanczosReference(const FilterImage& src, int dstW, int dstH, double maxValue) {
  // The weights come from the node itself, so this reference checks positions, clamping and
  // rounding. The table's values have their own test, Lanczos3Weights.
  float table[31];
  KCLComImageNode::fillLanczos3Weights(table);
  // Finds six source positions and weights for output index i. For 64 to 32 and i = 0 the scale is
  // 2 and pos is 0.5, so the taps -2 to 3 are clamped to 0, 0, 0, 1, 2, 3. Their distances 0.5,
  // 0.5, 0.5, 0.5, 1.5, 2.5 select entries 5, 5, 5, 5, 15 and 25.
  auto taps = [&](int i, int size, int dstSize, int* t, double* w) {
    const float scale = static_cast<float>(size) / static_cast<float>(dstSize);
    float pos = (static_cast<float>(i) + 0.5f) * scale - 0.5f;
    // Keeps the position inside the source. It also makes it non-negative, so that the cast below,
    // which cuts towards zero, works as a floor.
    pos = std::fmin(std::fmax(pos, 0.0f), static_cast<float>(size - 1));
    const int first = static_cast<int>(pos);
    double sum = 0.0;
    for (int k = 0; k < 6; ++k) {
      t[k] = std::min(std::max(first - 2 + k, 0), size - 1);
      // The distance is measured to the clamped tap, so repeated edge taps share one weight. A
      // whole-number position has its last tap 3 away, which is entry 30, the end of the table;
      // the limit keeps the index there.
      w[k] = table[std::min(static_cast<int>(std::fabs(pos - static_cast<float>(t[k])) * 10.0f), 30)];
      sum += w[k];
    }
    // The coarse table entries don't add up to one in general. Dividing by their sum keeps a
    // constant area at its value.
    for (int k = 0; k < 6; ++k) w[k] /= sum;
  };
  std::vector<double> out;
  for (int y = 0; y < dstH; ++y)
    for (int x = 0; x < dstW; ++x) {
      int tx[6], ty[6];
      double wx[6], wy[6];
      taps(x, src.width(), dstW, tx, wx);
      taps(y, src.height(), dstH, ty, wy);
      for (int c = 0; c < 3; ++c) {
        double acc = 0.0;
        for (int j = 0; j < 6; ++j) {
          double h = 0.0;
          for (int k = 0; k < 6; ++k) h += wx[k] * src.at(ty[j], tx[k], c);
          acc += wy[j] * std::floor(h);
        }
        // The negative weights can push a sum below zero or above full scale, so it is limited
        // before it is scaled to 0..1. Values are stored row by row, three per pixel, as the
        // caller's index (y * dstW + x) * 3 + ch expects.
        out.push_back(std::fmin(std::fmax(acc, 0.0), maxValue) / maxValue);
      }
    }
  return out;
}

struct LanczosCase {
  int format, srcW, srcH, dstW, dstH;
};

class GpuLanczosTest : public GpuNodeTest, public testing::WithParamInterface<LanczosCase> {};

TEST_P(GpuLanczosTest, SmoothImagesMatchTheDefinitionAndTheCpuResize) {
  const LanczosCase c = GetParam();
  const double top = c.format == kKImageFormatRGBU16 ? 65535.0 : 255.0;
  FilterImage src(c.format, c.srcW, c.srcH, 6, true);
  FilterImage dst(kKImageFormatRGBF32, c.dstW, c.dstH, 8, true);
  src.fillSmooth(9.0);
  ASSERT_EQ(0, node_->imageConvert(src.get(), dst.get(), 2, 14, 1));
  EXPECT_EQ(1, gLaunches.load());
  EXPECT_TRUE(dst.paddingIntact());
  // Each of the six row sums is floored, and a sum that lands next to an
  // integer may floor either way: with the vertical weights' absolute sum
  // (about 1.3) that is up to two units of the source.
  const std::vector<double> ref = lanczosReference(src, c.dstW, c.dstH, top);
  double worst = 0.0;
  for (int y = 0; y < c.dstH; ++y)
    for (int x = 0; x < c.dstW; ++x)
      for (int ch = 0; ch < 3; ++ch)
        worst = std::fmax(worst, std::fabs(dst.at(y, x, ch) - ref[(static_cast<size_t>(y) * c.dstW + x) * 3 + ch]));
  // The two source units from above become 2 / 255, about 0.0078, for 8-bit sources and 2 / 65535,
  // about 0.00003, for 16-bit ones. The small addend covers float rounding.
  EXPECT_LE(worst, 2.0 / top + 1e-6);
  // The engine's CPU Lanczos3 of 16-bit RGB (exact weights over 16-bit planes)
  // agrees on smooth images up to the table's coarse distances.
  if (c.format == kKImageFormatRGBU16) {
    FilterImage cpu(kKImageFormatRGBF32, c.dstW, c.dstH);
    ASSERT_EQ(0, KPrismResizeNode::kezoResize(src.get(), cpu.get(), 2));
    EXPECT_LE(dst.maxAbsDiff(cpu), 4.0 / 255.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, GpuLanczosTest,
                         // Scales whose tap distances do not fall on the table's steps,
                         // where the last bit of the position would pick the entry.
                         testing::Values(LanczosCase{kKImageFormatRGBU16, 64, 48, 32, 24},
                                         LanczosCase{kKImageFormatRGBU16, 40, 30, 97, 71},
                                         LanczosCase{kKImageFormatRGB888, 64, 48, 29, 22},
                                         LanczosCase{kKImageFormatRGB888, 37, 23, 53, 31}));

// The table steps by a tenth of a pixel, so entries 10, 20 and 30 are distances 1, 2 and 3, where
// the kernel crosses zero. Entry 5 is sinc(0.5) * sinc(0.5 / 3) = 0.6366 * 0.9549 = 0.6079.
// Entries 15 and 25 lie in the negative and the positive side lobe.
TEST(Lanczos3Weights, TableValues) {
  float w[31];
  KCLComImageNode::fillLanczos3Weights(w);
  EXPECT_EQ(1.0f, w[0]);
  EXPECT_NEAR(0.0, w[10], 1e-7);
  EXPECT_NEAR(0.0, w[20], 1e-7);
  EXPECT_NEAR(0.0, w[30], 1e-7);
  EXPECT_NEAR(0.6079, w[5], 1e-4);
  EXPECT_LT(w[15], 0.0f);
  EXPECT_GT(w[25], 0.0f);
}

// Each format pair and mode leads to a different kernel. The failure must appear in two log lines,
// one from the step that ran the kernel and one from imageConvert, both with -50, the value of
// CL_INVALID_ARG_VALUE.
TEST_F(GpuNodeTest, ResizeArgumentFailuresLaunchNothing) {
  struct Case {
    const char* kernel;
    int srcFormat, dstFormat, mode;
    const char* line;
  };
  for (const Case& k : {Case{"clImageResizeRGBF32ConvertRGBU16_Bit", kKImageFormatRGBF32, kKImageFormatRGBU16, 0,
                             "imageResizeBilinearRGBF32ToRGB16_246 Process Fail Ret=-50"},
                        Case{"clLanczos3ResizeRGBU16ToRGBF32", kKImageFormatRGBU16, kKImageFormatRGBF32, 2,
                             "imageResizeLanRGBU16ToRGBF32_318 Process Fail Ret=-50"},
                        Case{"clLanczos3ResizeRGBU8ToRGBF32", kKImageFormatRGB888, kKImageFormatRGBF32, 2,
                             "imageResizeLanRGBU8ToRGBF32_318 Process Fail Ret=-50"},
                        Case{"clImageBilinearResize", kKImageFormatGray8, kKImageFormatGrayF32, 0,
                             "imageResize_391 Process Fail Ret=-50"}}) {
    SCOPED_TRACE(k.kernel);
    FilterImage src(k.srcFormat, 20, 10, 0, true);
    FilterImage dst(k.dstFormat, 10, 5, 0, true);
    src.fillRandom(3);
    FilterImage before(k.dstFormat, 10, 5);
    // The destination was never filled, so this copies the marker pattern. Read as a float the
    // pattern is an ordinary number, not a NaN, and so it survives the trip through double
    // unchanged.
    before.copyFrom(dst);
    getOpenclSymbols().setKernelArgFailureForTest(k.kernel, CL_INVALID_ARG_VALUE);
    gLaunches = 0;
    LogCapture log;
    testing::internal::CaptureStdout();
    EXPECT_EQ(CL_INVALID_ARG_VALUE, node_->imageConvert(src.get(), dst.get(), k.mode, 16, 1));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, gLaunches.load());
    EXPECT_TRUE(dst.samplesEqual(before));
    EXPECT_TRUE(log.contains(k.line)) << k.line;
    EXPECT_TRUE(log.contains("imageConvert_211 Process Fail Ret=-50"));
  }
}

TEST_F(GpuNodeTest, EqualSizeAndFormatTouchesNoGpu) {
  for (int format : {kKImageFormatRGBF32, kKImageFormatRGBU16, kKImageFormatNV21}) {
    // Heap images are enough here, although the node can't view them: success also shows that no
    // view was attempted.
    FilterImage src(kKImageFormatRGBF32, 12, 6);
    FilterImage dst(kKImageFormatRGBF32, 12, 6);
    src.fillRandom(1);
    KImage s = *src.get(), d = *dst.get();
    // Relabels copies of the descriptors only. The buffers keep 12 bytes a pixel, more than any of
    // the three formats needs.
    s.format = d.format = format;
    for (int mode : {0, 1, 2}) EXPECT_EQ(0, node_->imageConvert(&s, &d, mode, 14, 1));
    EXPECT_TRUE(dst.paddingIntact());
    // A new image holds nothing but the marker, so equality means that the call returned 0 without
    // even copying the source.
    FilterImage untouched(kKImageFormatRGBF32, 12, 6);
    EXPECT_TRUE(dst.samplesEqual(untouched));
  }
  EXPECT_EQ(0, gLaunches.load());
}

TEST_F(GpuNodeTest, SemiPlanarHasNoImageFormat) {
  FilterImage a(kKImageFormatRGBF32, 8, 8, 0, true);
  FilterImage b(kKImageFormatRGBF32, 4, 4, 0, true);
  KImage nv21 = *a.get();
  nv21.format = kKImageFormatNV21;
  LogCapture log;
  // Refused on either side, as source and as destination. imageResize returns 4 without a log
  // line, and only imageConvert adds one, so the empty log has to be checked before imageConvert
  // is called.
  EXPECT_EQ(4, node_->imageResize(&nv21, b.get(), 0, 1));
  EXPECT_EQ(4, node_->imageResize(b.get(), &nv21, 1, 1));
  EXPECT_TRUE(log.lines().empty());
  testing::internal::CaptureStdout();
  EXPECT_EQ(4, node_->imageConvert(&nv21, b.get(), 0, 14, 1));
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(log.contains("imageConvert_211 Process Fail Ret=4"));
  EXPECT_EQ(0, gLaunches.load());
}

// The image path on formats the host driver has.
TEST_F(GpuNodeTest, ImagePathConvertsAndResizes) {
  // Equal sizes: nearest sampling is a per-pixel conversion, 16-bit grey to float grey.
  FilterImage grey16(kKImageFormatGray16, 13, 7, 6, true);
  FilterImage greyF(kKImageFormatGrayF32, 13, 7, 4, true);
  grey16.fillRandom(4);
  ASSERT_EQ(0, node_->imageConvert(grey16.get(), greyF.get(), 2, 14, 1));
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 13; ++x) ASSERT_NEAR(greyF.at(y, x, 0), grey16.at(y, x, 0) / 65535.0, 1e-6);
  EXPECT_TRUE(greyF.paddingIntact());

  // Halving an 8-bit grey image with the linear sampler averages 2 x 2 blocks.
  FilterImage grey8(kKImageFormatGray8, 16, 8, 0, true);
  FilterImage half(kKImageFormatGrayF32, 8, 4, 0, true);
  grey8.fillRandom(6);
  ASSERT_EQ(0, node_->imageConvert(grey8.get(), half.get(), 0, 14, 1));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) {
      // The centre of output pixel x lies at 2x + 1 in source coordinates, on the border between
      // columns 2x and 2x + 1. The same holds for rows, so the linear sampler weighs all four
      // pixels equally. The 255 turns bytes into the 0..1 range of the float result.
      const double mean = (grey8.at(2 * y, 2 * x, 0) + grey8.at(2 * y, 2 * x + 1, 0) + grey8.at(2 * y + 1, 2 * x, 0) +
                           grey8.at(2 * y + 1, 2 * x + 1, 0)) /
                          (4.0 * 255.0);
      ASSERT_NEAR(half.at(y, x, 0), mean, 2e-3);
    }
  // Nearest doubling of RGBA (format 7, four bytes a pixel) repeats each pixel.
  FilterImage rgbaBytes(kKImageFormatGray8, 5 * 4, 3, 0, true);
  FilterImage twiceBytes(kKImageFormatGray8, 10 * 4, 6, 0, true);
  rgbaBytes.fillRandom(8);
  // The byte images are described again as RGBA with a quarter of the width. The stride stays, as
  // 5 pixels of 4 bytes fill the same 20 bytes as 20 grey samples.
  KImage rgba = *rgbaBytes.get(), twice = *twiceBytes.get();
  rgba.format = twice.format = 7;
  rgba.width = 5;
  twice.width = 10;
  ASSERT_EQ(0, node_->imageConvert(&rgba, &twice, 1, 14, 1));
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 10; ++x)
      for (int c = 0; c < 4; ++c) ASSERT_EQ(twiceBytes.at(y, 4 * x + c, 0), rgbaBytes.at(y / 2, 4 * (x / 2) + c, 0));
  EXPECT_EQ(3, gLaunches.load());
}

// Three-channel image formats are the driver's matter: where it has them the
// conversion is exact, where it has not the view fails with the context's error.
TEST_F(GpuNodeTest, ThreeChannelImageFormatsWorkOrRaise) {
  FilterImage src(kKImageFormatRGBF32, 9, 5, 0, true);
  FilterImage dst(kKImageFormatRGBU16, 9, 5, 0, true);
  src.fillRandom(12);
  bool raised = false;
  // Starts at a value that is not success, so the check after the catch can't pass unless the call
  // really returned 0.
  int result = -1;
  testing::internal::CaptureStdout();
  try {
    result = node_->imageConvert(src.get(), dst.get(), 0, 16, 1);
  } catch (const prism::Error& error) {
    raised = true;
    EXPECT_NE(std::string::npos, std::string(error.what()).find("Failed to allocate cl::Image"));
  }
  // Stands after the try block so that the capture ends on both paths; left open, it would break
  // the next test that starts one.
  testing::internal::GetCapturedStdout();
  if (raised) {
    EXPECT_EQ(0, gLaunches.load());
    return;
  }
  ASSERT_EQ(0, result);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 9; ++x)
      for (int c = 0; c < 3; ++c) ASSERT_NEAR(dst.at(y, x, c), std::round(src.at(y, x, c) * 65535.0), 1.0);
}

TEST_F(GpuNodeTest, WeightAllocationFailureGives5) {
  FilterImage src(kKImageFormatRGBU16, 20, 10, 0, true);
  FilterImage dst(kKImageFormatRGBF32, 10, 5, 0, true);
  LogCapture log;
  testing::internal::CaptureStdout();
  // One failure is enough, as the weight table is the first share buffer the call asks for. The
  // count is set back to zero right after the call.
  kezoShareBufHostFailNextAllocs(1);
  const int result = node_->imageConvert(src.get(), dst.get(), 2, 14, 1);
  kezoShareBufHostFailNextAllocs(0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(5, result);
  EXPECT_TRUE(log.contains("imageResizeLanRGBU16ToRGBF32_291malloc memory fail !!"));
  EXPECT_EQ(0, gLaunches.load());
}

TEST_F(GpuNodeTest, KernelsAreCachedPerNode) {
  cl::Kernel& a = node_->CacheKernel("TalaPrism", "clImageNearestResize");
  cl::Kernel& b = node_->CacheKernel("TalaPrism", "clImageNearestResize");
  // Compares addresses: a second request must return the very same kernel object. Another node has
  // to hold its own, since arguments set on a shared kernel by one node would be seen by the
  // other.
  EXPECT_EQ(&a, &b);
  KCLComImageNode other(nullptr, 4);
  EXPECT_NE(&a, &other.CacheKernel("TalaPrism", "clImageNearestResize"));
  EXPECT_THROW(other.CacheKernel("TalaPrism", "noSuchKernel"), prism::Error);
  EXPECT_EQ(0, other.GetStatus());
}

TEST_F(GpuNodeTest, TimersAtTheNodeLevel) {
  KCLComImageNode loud(nullptr, 3);
  FilterImage image(kKImageFormatRGBF32, 8, 8, 0, true);
  image.fillRandom(1);
  LogCapture log;
  testing::internal::CaptureStdout();
  ASSERT_EQ(0, loud.kezoImageCnr_GPU(image.get(), 1, 1));
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(log.contains("timeProfier: ----kezoImageCnr_GPU"));
  EXPECT_TRUE(log.contains("----kezoImageCnr_GPU cost: "));
  // Drops the lines of the node at level 3, which would otherwise make the check on the quieter
  // node fail.
  log.clear();
  ASSERT_EQ(0, node_->kezoImageCnr_GPU(image.get(), 1, 1));
  EXPECT_FALSE(log.contains("kezoImageCnr_GPU"));
}

}  // namespace
