// The colour node on the host's OpenCL driver: both wavelet paths against the
// double reference and each other, the mean and deviation transfer, the
// argument checks, every fallback from the GPU to the CPU, and two threads on
// one node. One process, one context: the program is built once for all cases.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/kezo_prism_resize.h"
#include "cl_call_counter.h"
#include "color/kezo_color_node.h"
#include "color_image.h"
#include "color_reference.h"
#include "kezo_sharebuf.h"
#include "log_capture.h"
#include "pxlBase/pxl_thread_pool.h"
#include "util/memory_allocator.h"
#include "util/opencl_context.h"
#include "util/opencl_symbols.h"

// Share-buffer allocations of this process pass through here (the allocator
// is linked in), so that a test can make exactly the n-th next one fail.
std::atomic<int> gAllocsBeforeFailure{-1};
// Because the test program defines this symbol itself, the allocator's calls bind here first.
// Every call that is not chosen to fail goes on to the real function with its arguments unchanged.
extern "C" int kezoShareBufAllocWithCache(void** handle, size_t size, int cachable, int* fd, void** addr) {
  using Alloc = int (*)(void**, size_t, int, int*, void**);
  // RTLD_NEXT searches the libraries loaded after this program, so the lookup skips this very
  // function; a plain lookup by name could find it again and recurse without end. The static local
  // makes the lookup happen once, even with several threads allocating.
  static const Alloc real = reinterpret_cast<Alloc>(dlsym(RTLD_NEXT, "kezoShareBufAllocWithCache"));
  // A value of n lets n calls through and fails the one after. With 2, fetch_sub returns 2, then
  // 1, then 0, so the third call fails and leaves -1, which switches the counter off again. Any
  // negative value means no failure is armed.
  if (gAllocsBeforeFailure.load() >= 0 && gAllocsBeforeFailure.fetch_sub(1) == 0) {
    *fd = -1;
    *addr = nullptr;
    return -12;
  }
  return real(handle, size, cachable, fd, addr);
}

namespace {

using prism::opencl::getOpenclSymbols;
using prism::opencl::kSlotEnqueueNDRangeKernel;

// Holds what all the suites below share: a record the node reads, the captured log, and OpenCL
// entry points swapped for counting ones. Each derived class is a suite of its own for gtest, so
// the swap and its undoing run once per suite, not once per process.
class ColorNodeTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    prism::opencl::getGlobalOpenclContext("");
    auto& symbols = getOpenclSymbols();
    // The real entries must be saved before they are replaced. The pair in TearDownTestSuite
    // matters just as much: without it the next suite would save the counting functions as the
    // real ones.
    gRealEnqueue = symbols.slot(kSlotEnqueueNDRangeKernel);
    gRealFinish = symbols.slot(prism::opencl::kSlotFinish);
    symbols.setSlotForTest(kSlotEnqueueNDRangeKernel, reinterpret_cast<void*>(&countingEnqueue));
    symbols.setSlotForTest(prism::opencl::kSlotFinish, reinterpret_cast<void*>(&countingFinish));
  }
  static void TearDownTestSuite() {
    getOpenclSymbols().setSlotForTest(kSlotEnqueueNDRangeKernel, gRealEnqueue);
    getOpenclSymbols().setSlotForTest(prism::opencl::kSlotFinish, gRealFinish);
  }
  // The armed failures are process-wide and outlive a test that stops early at an ASSERT. Clearing
  // them here, which gtest does after such a stop too, keeps one failing case from spreading to
  // the next.
  void TearDown() override {
    getOpenclSymbols().setKernelArgFailureForTest("", CL_SUCCESS);
    kezoShareBufHostFailNextAllocs(0);
    // Here -1 is the idle value; 0 would make the very next allocation fail.
    gAllocsBeforeFailure = -1;
  }

  // A node whose record is `record` (type 2, 5 levels unless changed).
  std::unique_ptr<KColorNode> makeNode() { return std::make_unique<KColorNode>(nullptr, &recordPtr_, 1); }

  // The node gets the address of recordPtr_, not a copy of the record, so a test can change a
  // field after makeNode() and the next call sees it. A node must therefore not outlive the
  // fixture. gtest builds a new fixture for each test, so changes never carry over.
  ColorFixRecord record;
  const ColorFixRecord* recordPtr_ = &record;
  LogCapture log;
};

// ---- the wavelet fix on both paths -------------------------------------------------

struct TileCase {
  const char* name;
  int width, height;  // 0: the photograph
  // Read only when width is 0. With 2 each pixel of the 512-pixel photograph becomes a 2 x 2
  // block, which gives the 1024-pixel tiles.
  int photoScale;
  int levels;
};

// Inherits the counting entry points and the record from the fixture and adds the parameter, so
// one body runs for every size and level count.
class WaveletTileTest : public ColorNodeTest, public testing::WithParamInterface<TileCase> {};

// Calls each wavelet path directly first, so that neither can hide behind the other, and then
// Process, which chooses between them. All three outputs start from the same two images.
TEST_P(WaveletTileTest, GpuAndCpuMatchTheReferenceAndEachOther) {
  const TileCase& tc = GetParam();
  record.levels = tc.levels;
  const colorref::Image in =
      tc.width == 0 ? photo("astronaut.png", tc.photoScale) : colorref::pattern(tc.width, tc.height, 3);
  // photo() returns an empty image when the file cannot be read; stopping here gives a clear
  // failure before images of size zero are built.
  ASSERT_GT(in.w, 0);
  const colorref::Image result = sharpenedAndTinted(in);
  const colorref::Image expected = colorref::waveletFix(in, result, tc.levels);

  auto node = makeNode();
  ColorImage inImage(in), resultImage(result), gpu(in.w, in.h), cpu(in.w, in.h), whole(in.w, in.h);
  // Reset right before the GPU call, so a count above zero can only come from kernels that this
  // call launched.
  gLaunches = 0;
  ASSERT_EQ(node->WaveletProcessOpt(inImage.get(), resultImage.get(), gpu.get()), 0);
  EXPECT_GT(gLaunches.load(), 0);
  ASSERT_EQ(node->WaveletProcess(inImage.get(), resultImage.get(), cpu.get()), 0);
  ASSERT_EQ(node->Process(inImage.get(), resultImage.get(), whole.get()), 0);

  // The reference works in double. Just below 1.0 neighbouring floats lie about 6e-8 apart, so
  // 1e-6 leaves room for some sixteen rounding steps and no more.
  EXPECT_LE(maxDiff(gpu.read(), expected), 1e-6);
  EXPECT_LE(maxDiff(cpu.read(), expected), 1e-6);
  // Every weight is a power of two: both paths round alike.
  EXPECT_EQ(gpu.bytes(), cpu.bytes());
  // The two paths agree to the byte, so this comparison cannot tell which one Process took. The
  // log check that follows covers that, since a failed GPU step writes a line with "Fail".
  EXPECT_EQ(whole.bytes(), gpu.bytes());
  EXPECT_FALSE(log.contains("Fail"));
}

// Besides the photograph the sizes are odd or tiny, so that edge handling counts: in a 1 x 1 tile
// every blur sample off the centre lies outside the image. The name becomes part of the gtest name
// and must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Tiles, WaveletTileTest,
    testing::Values(TileCase{"photo512_L1", 0, 0, 1, 1}, TileCase{"photo512_L5", 0, 0, 1, 5},
                    TileCase{"photo1024_L1", 0, 0, 2, 1}, TileCase{"photo1024_L5", 0, 0, 2, 5},
                    TileCase{"w97h61_L1", 97, 61, 1, 1}, TileCase{"w97h61_L5", 97, 61, 1, 5},
                    TileCase{"w33h32_L1", 33, 32, 1, 1}, TileCase{"w33h32_L5", 33, 32, 1, 5},
                    TileCase{"w33h32_L2", 33, 32, 1, 2}, TileCase{"w97h61_L4", 97, 61, 1, 4},
                    TileCase{"w8h5_L1", 8, 5, 1, 1}, TileCase{"w8h5_L5", 8, 5, 1, 5},
                    TileCase{"w1h1_L1", 1, 1, 1, 1}, TileCase{"w1h1_L5", 1, 1, 1, 5}),
    [](const testing::TestParamInfo<TileCase>& info) { return std::string(info.param.name); });

TEST_F(ColorNodeTest, BlurStepOnAPoolAndOnTheCallingThread) {
  const colorref::Image src = colorref::pattern(45, 38, 17);
  // The three images have different row lengths: 45 pixels take 540 bytes, plus 8, 0 and 4 bytes
  // of padding. A blur that used one image's stride for another would shift the rows.
  ColorImage image(src, 8), alone(45, 38), pooled(45, 38, 4);
  auto node = makeNode();
  static const unsigned char kCores[8] = {0, 0, 0, 0, 1, 1, 1, 1};
  kezoCV_3_1_38_KezoThreadPool pool(4, kCores, 8, "PrismColorThPR510", 0, 0, 0);
  for (int r : {1, 4, 16}) {
    ASSERT_EQ(node->WaveletBlur(image.get(), alone.get(), r, nullptr), 0);
    ASSERT_EQ(node->WaveletBlur(image.get(), pooled.get(), r, &pool), 0);
    EXPECT_LE(maxDiff(alone.read(), colorref::blur(src, r)), 1e-6) << r;
    // Exact equality, unlike the line above: splitting the work over the pool must not change a
    // single value, whatever the radius.
    EXPECT_EQ(maxDiff(pooled.read(), alone.read()), 0.0) << r;
    EXPECT_TRUE(pooled.paddingIntact());
  }
  // Another format: nothing is done and the status comes back.
  image.get()->format = kKImageFormatRGBU16;
  const std::vector<uint8_t> before = alone.bytes();
  // An arbitrary non-zero value, so that getting 3 back shows the call returned the stored status
  // and not a fresh 0.
  node->status = 3;
  EXPECT_EQ(node->WaveletBlur(image.get(), alone.get(), 1, nullptr), 3);
  EXPECT_EQ(alone.bytes(), before);
}

TEST_F(ColorNodeTest, NoLevelsGiveBlackOnBothPaths) {
  ColorImage in(colorref::pattern(9, 7, 1)), result(colorref::pattern(9, 7, 2)), gpu(9, 7), cpu(9, 7);
  auto node = makeNode();
  // The kept work images hold the low-passes of an earlier fix.
  ASSERT_EQ(node->WaveletProcessOpt(in.get(), result.get(), gpu.get()), 0);
  ASSERT_EQ(node->WaveletProcess(in.get(), result.get(), cpu.get()), 0);
  // Changes the record of a node already in use. Without levels no low-pass is computed, and the
  // work images still hold those of the first two calls, so a path that added them regardless
  // would give a picture instead of black.
  record.levels = 0;
  ASSERT_EQ(node->WaveletProcessOpt(in.get(), result.get(), gpu.get()), 0);
  ASSERT_EQ(node->WaveletProcess(in.get(), result.get(), cpu.get()), 0);
  EXPECT_EQ(maxDiff(gpu.read(), colorref::Image(9, 7)), 0.0);
  EXPECT_EQ(maxDiff(cpu.read(), colorref::Image(9, 7)), 0.0);
}

// No reference image is used here. The two paths are held to each other byte for byte, and the
// values to [0, 1], with far more levels than a 5 x 4 tile has pixels.
TEST_F(ColorNodeTest, LevelsPastEveryRadiusStayInsideTheImage) {
  record.levels = 40;
  ColorImage in(colorref::pattern(5, 4, 1)), result(colorref::pattern(5, 4, 2)), gpu(5, 4), cpu(5, 4);
  auto node = makeNode();
  ASSERT_EQ(node->WaveletProcessOpt(in.get(), result.get(), gpu.get()), 0);
  ASSERT_EQ(node->WaveletProcess(in.get(), result.get(), cpu.get()), 0);
  EXPECT_EQ(gpu.bytes(), cpu.bytes());
  // A NaN fails both comparisons, so this also catches one that both paths produce alike. The loop
  // binds to a member of the temporary from read(), which keeps the whole temporary alive until
  // the loop ends.
  for (double v : cpu.read().v) ASSERT_TRUE(v >= 0.0 && v <= 1.0) << v;
}

// The fix adds the detail of the result to the low-pass of the input. When both are one picture,
// the two parts come from the same split and add up to that picture again.
TEST_F(ColorNodeTest, ResultEqualToInputGivesTheInput) {
  const colorref::Image in = colorref::pattern(61, 47, 8);
  ColorImage inImage(in), resultImage(in), dst(in.w, in.h);
  ASSERT_EQ(makeNode()->Process(inImage.get(), resultImage.get(), dst.get()), 0);
  EXPECT_LE(maxDiff(dst.read(), in), 1e-6);
}

TEST_F(ColorNodeTest, ConstantInputGivesResultDetailOnThatColour) {
  colorref::Image in(50, 40);
  // Channels are interleaved, so i % 3 picks the channel. All three values are sums of a few
  // powers of two (0.8125 is 13/16), so storing them as float loses nothing.
  for (size_t i = 0; i < in.v.size(); ++i) in.v[i] = i % 3 == 0 ? 0.375 : (i % 3 == 1 ? 0.5 : 0.8125);
  const colorref::Image result = colorref::pattern(50, 40, 4);
  colorref::Image high, low;
  colorref::decompose(result, 5, &high, &low);
  colorref::Image expected(50, 40);
  // Blurring a constant gives the same constant, so the input's low-pass is the input itself and
  // only the result's detail is added. The clamp matters: detail of 0.25 on 0.8125 gives 1.0625,
  // which must come out as 1.
  for (size_t i = 0; i < in.v.size(); ++i) expected.v[i] = std::min(std::max(high.v[i] + in.v[i], 0.0), 1.0);

  ColorImage inImage(in), resultImage(result), dst(in.w, in.h);
  ASSERT_EQ(makeNode()->Process(inImage.get(), resultImage.get(), dst.get()), 0);
  EXPECT_LE(maxDiff(dst.read(), expected), 1e-6);
}

TEST_F(ColorNodeTest, DoublingNetworkResizesTheInputAndSizesTheSlotsToDst) {
  const colorref::Image in = photo("astronaut.png");
  ASSERT_EQ(in.w, 512);
  const colorref::Image result = sharpenedAndTinted(photo("astronaut.png", 2));
  ColorImage inImage(in), resultImage(result), dst(1024, 1024);
  ColorImage resized(1024, 1024);
  // Runs the node's kind of resize outside the node, so the reference starts from the same
  // enlarged input and the comparison below measures the fix alone.
  ASSERT_EQ(KPrismResizeNode::kezoResize(inImage.get(), resized.get(), 2), 0);
  const colorref::Image expected = colorref::waveletFix(resized.read(), result, 5);

  auto node = makeNode();
  ASSERT_EQ(node->Process(inImage.get(), resultImage.get(), dst.get()), 0);
  EXPECT_LE(maxDiff(dst.read(), expected), 1e-6);
  prism::MemoryAllocator* allocator = prism::MemoryAllocator::getInstance(nullptr);
  for (int i = 0; i < KColorNode::kSlotCount; ++i) {
    // Six slots are filled by a wavelet fix: 0 to 3, and 16 and 17, the work copies for
    // decomposing the input and the result. The others must stay empty.
    const bool used = i < 4 || i == 16 || i == 17;
    ASSERT_EQ(node->slots[i] != nullptr, used) << i;
    if (used) {
      // Three floats make 12 bytes a pixel, so a 1024 x 1024 dst needs 12,582,912 bytes. Slots
      // sized from the 512 x 512 input would hold only 3,145,728.
      EXPECT_EQ(allocator->getSize(node->slots[i].get()), 1024 * 1024 * 12) << i;
    }
  }
  // A smaller tile later keeps the grown slots.
  void* before = node->slots[0].get();
  ColorImage small(colorref::pattern(16, 16, 1)), smallDst(16, 16);
  ASSERT_EQ(node->Process(small.get(), small.get(), smallDst.get()), 0);
  EXPECT_EQ(node->slots[0].get(), before);
}

// An unknown type is no error: Process returns 0, launches no kernel and leaves dst as it was, so
// a caller cannot tell from the return value that nothing was fixed.
TEST_F(ColorNodeTest, TypesOtherThanOneAndTwoLeaveDstAlone) {
  const colorref::Image in = colorref::pattern(20, 10, 2);
  for (int type : {0, 3, -1}) {
    record.type = type;
    ColorImage inImage(in), resultImage(colorref::pattern(20, 10, 9)), dst(20, 10, 8);
    const std::vector<uint8_t> before = dst.bytes();
    gLaunches = 0;
    EXPECT_EQ(makeNode()->Process(inImage.get(), resultImage.get(), dst.get()), 0) << type;
    EXPECT_EQ(dst.bytes(), before) << type;
    EXPECT_EQ(gLaunches.load(), 0) << type;
  }
}

TEST_F(ColorNodeTest, NoRecordMeansTheWaveletFixWithFiveLevels) {
  const colorref::Image in = colorref::pattern(40, 24, 12), result = colorref::pattern(40, 24, 13);
  const ColorFixRecord* none = nullptr;
  // There are two ways to have no record: no source at all, or a source whose pointer is null. The
  // node has to test both before it reads a field.
  const ColorFixRecord* const* sources[2] = {nullptr, &none};
  for (const ColorFixRecord* const* source : sources) {
    KColorNode node(nullptr, source, 1);
    EXPECT_EQ(node.name, "color");
    ColorImage inImage(in), resultImage(result), dst(40, 24);
    ASSERT_EQ(node.Process(inImage.get(), resultImage.get(), dst.get()), 0);
    EXPECT_LE(maxDiff(dst.read(), colorref::waveletFix(in, result, 5)), 1e-6);
  }
}

// This holds only if the result is fully read before dst is first written; otherwise fixed pixels
// would enter the decomposition. The reference uses the separate copy in `result`, because `both`
// is overwritten.
TEST_F(ColorNodeTest, ResultAndDstMayBeOneImage) {
  const colorref::Image in = colorref::pattern(45, 33, 6), result = sharpenedAndTinted(in);
  ColorImage inImage(in), both(result);
  ASSERT_EQ(makeNode()->Process(inImage.get(), both.get(), both.get()), 0);
  EXPECT_LE(maxDiff(both.read(), colorref::waveletFix(in, result, 5)), 1e-6);
}

// ---- arguments ------------------------------------------------------------------

struct BadArgCase {
  const char* name;
  int nullIndex;  // -1: none
  // Formats of in, result and dst, in that order. Each case has one thing wrong: a null pointer or
  // a single format other than 4102.
  int formats[3];
  // A part of the expected log line. glibc prints a null pointer as (nil) and others with 0x, so
  // "dst = 0x" in the first case shows that dst was still reported as a real pointer.
  const char* warning;
};

class BadArgumentTest : public ColorNodeTest, public testing::WithParamInterface<BadArgCase> {};

TEST_P(BadArgumentTest, WarnsReturnsTheStatusAndLeavesDstAlone) {
  const BadArgCase& bc = GetParam();
  ColorImage a(colorref::pattern(12, 8, 1)), b(colorref::pattern(12, 8, 2)), dst(12, 8, 4);
  KImage* images[3] = {a.get(), b.get(), dst.get()};
  // Only the header field changes, after the pixels were written. The memory and stride stay those
  // of a float image, so the bytes can still be compared afterwards.
  for (int i = 0; i < 3; ++i) images[i]->format = bc.formats[i];
  const std::vector<uint8_t> before = dst.bytes();
  auto node = makeNode();
  node->SetLogLevel(2);
  node->status = 7;  // whatever it holds is what the caller gets
  KImage* args[3] = {images[0], images[1], images[2]};
  if (bc.nullIndex >= 0) args[bc.nullIndex] = nullptr;
  EXPECT_EQ(node->Process(args[0], args[1], args[2]), 7);
  EXPECT_EQ(dst.bytes(), before);
  EXPECT_TRUE(log.contains(bc.warning)) << bc.warning;
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, BadArgumentTest,
    testing::Values(BadArgCase{"NullIn", 0, {4102, 4102, 4102}, "dst = 0x"},
                    BadArgCase{"NullResult", 1, {4102, 4102, 4102}, "sd = (nil)"},
                    BadArgCase{"NullDst", 2, {4102, 4102, 4102}, "dst = (nil) not support"},
                    BadArgCase{"IntegerIn", -1, {4100, 4102, 4102}, "in-format = 4100, sd-format = 4102, dst-format = 4102 not support"},
                    BadArgCase{"BgrResult", -1, {4102, 4103, 4102}, "sd-format = 4103"},
                    BadArgCase{"GrayDst", -1, {4102, 4102, 25}, "dst-format = 25 not support"}),
    [](const testing::TestParamInfo<BadArgCase>& info) { return std::string(info.param.name); });

TEST_F(ColorNodeTest, ImagesWithoutPixelsAreRefused) {
  ColorImage a(colorref::pattern(12, 8, 1)), dst(12, 8);
  const std::vector<uint8_t> before = dst.bytes();
  // The copies below share the pixels of `a` but have their own header, so each can be damaged in
  // one field while `a` stays a valid partner in the same call.
  KImage empty = *a.get();
  empty.data[0] = nullptr;
  KImage narrowStride = *a.get();
  // Twelve pixels of 12 bytes need 144 bytes a row; 132 is one pixel short.
  narrowStride.stride[0] = 12 * 11;
  KImage zeroWidth = *a.get();
  zeroWidth.width = 0;
  for (KImage* bad : {&empty, &narrowStride, &zeroWidth}) {
    // A refusal returns the status, which is 0 on a new node. The return value therefore looks
    // like success, and only the unchanged bytes of dst show that nothing ran.
    EXPECT_EQ(makeNode()->Process(bad, a.get(), dst.get()), 0);
    EXPECT_EQ(makeNode()->Process(a.get(), bad, dst.get()), 0);
  }
  EXPECT_EQ(dst.bytes(), before);
}

// Rows with padding and memory the kernels cannot view go through dense
// copies; the padding of dst is never written.
struct LayoutCase {
  const char* name;
  // Extra bytes per row for in, result and dst; the memory kinds below follow the same order.
  int pad[3];
  ColorImage::Memory memory[3];
};

class LayoutTest : public ColorNodeTest, public testing::WithParamInterface<LayoutCase> {};

TEST_P(LayoutTest, GivesTheDenseResult) {
  const LayoutCase& lc = GetParam();
  const colorref::Image in = colorref::pattern(37, 23, 21), result = sharpenedAndTinted(in);
  ColorImage denseIn(in), denseResult(result), denseDst(37, 23);
  auto node = makeNode();
  ASSERT_EQ(node->Process(denseIn.get(), denseResult.get(), denseDst.get()), 0);

  ColorImage inImage(in, lc.pad[0], lc.memory[0]), resultImage(result, lc.pad[1], lc.memory[1]);
  ColorImage dst(37, 23, lc.pad[2], lc.memory[2]);
  // Without this count a fallback to the CPU would pass unseen, as it gives the same pixels.
  // Kernels must run even when the images themselves cannot be viewed.
  gLaunches = 0;
  ASSERT_EQ(node->Process(inImage.get(), resultImage.get(), dst.get()), 0);
  EXPECT_GT(gLaunches.load(), 0);
  EXPECT_EQ(maxDiff(dst.read(), denseDst.read()), 0.0);
  EXPECT_TRUE(dst.paddingIntact());
  EXPECT_FALSE(log.contains("Fail"));
}

// One padded image at a time shows which copy is wrong when a case fails; the later cases combine
// them. Every padding is a multiple of 4, so the floats of each row stay aligned.
INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutTest,
    testing::Values(LayoutCase{"PaddedIn", {16, 0, 0}, {ColorImage::kShared, ColorImage::kShared, ColorImage::kShared}},
                    LayoutCase{"PaddedResult", {0, 12, 0}, {ColorImage::kShared, ColorImage::kShared, ColorImage::kShared}},
                    LayoutCase{"PaddedDst", {0, 0, 24}, {ColorImage::kShared, ColorImage::kShared, ColorImage::kShared}},
                    LayoutCase{"AllPadded", {4, 8, 12}, {ColorImage::kShared, ColorImage::kShared, ColorImage::kShared}},
                    LayoutCase{"HeapImages", {0, 0, 0}, {ColorImage::kHeap, ColorImage::kHeap, ColorImage::kHeap}},
                    LayoutCase{"PaddedHeapDst", {0, 4, 20}, {ColorImage::kShared, ColorImage::kHeap, ColorImage::kHeap}}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// Tiles of a size seen before allocate nothing on any path; a larger tile
// grows the kept buffers and is fixed like on a new node.
TEST_F(ColorNodeTest, RepeatedTilesAllocateNothingAndLargerOnesGrow) {
  struct Path {
    const char* name;
    // A pointer to member lets both paths go through the same steps. It is called through
    // node.get() because unique_ptr has no ->* operator.
    int (KColorNode::*fix)(KImage*, KImage*, KImage*);
  };
  const Path paths[] = {{"gpu", &KColorNode::WaveletProcessOpt}, {"cpu", &KColorNode::WaveletProcess}};
  for (const Path& path : paths) {
    auto node = makeNode();
    // The smaller size comes first, so the second round has to grow the buffers: 24 x 19 pixels
    // take 5,472 bytes, 40 x 35 take 16,800.
    for (const int size : {24, 40}) {
      const colorref::Image in = colorref::pattern(size, size - 5, 3), result = sharpenedAndTinted(in);
      ColorImage inImage(in), resultImage(result), first(size, size - 5), again(size, size - 5);
      ASSERT_EQ((node.get()->*path.fix)(inImage.get(), resultImage.get(), first.get()), 0) << path.name << size;
      EXPECT_LE(maxDiff(first.read(), colorref::waveletFix(in, result, 5)), 1e-6) << path.name << size;
      // With so many failures armed, any allocation in the next call fails, so a return of 0 means
      // it needed none. The test images must exist before this line, since they use share buffers
      // as well, and the failures must be off again before the next round builds its own.
      kezoShareBufHostFailNextAllocs(1000);
      EXPECT_EQ((node.get()->*path.fix)(inImage.get(), resultImage.get(), again.get()), 0) << path.name << size;
      kezoShareBufHostFailNextAllocs(0);
      EXPECT_EQ(again.bytes(), first.bytes()) << path.name << size;
    }
  }
  // Process with an input of another size keeps its resize work image too.
  auto node = makeNode();
  ColorImage in(colorref::pattern(20, 10, 1)), result(colorref::pattern(40, 20, 2)), first(40, 20), again(40, 20);
  ASSERT_EQ(node->Process(in.get(), result.get(), first.get()), 0);
  kezoShareBufHostFailNextAllocs(1000);
  EXPECT_EQ(node->Process(in.get(), result.get(), again.get()), 0);
  kezoShareBufHostFailNextAllocs(0);
  EXPECT_EQ(again.bytes(), first.bytes());
  // Process may recover from a failed GPU allocation on the CPU and still return 0, so the log has
  // to be checked too.
  EXPECT_FALSE(log.contains("malloc"));
}

// A tile whose work images would exceed what one buffer may hold is refused
// on both paths, even when the node already holds smaller buffers: nothing
// is written through the kept ones.
TEST_F(ColorNodeTest, TileBeyondOneBufferGivesFiveOnBothPaths) {
  auto node = makeNode();
  ColorImage small(colorref::pattern(16, 16, 1)), dst(16, 16);
  ASSERT_EQ(node->Process(small.get(), small.get(), dst.get()), 0);
  // Only the fields are read before the buffers are had.
  KImage huge = *small.get();
  // At 12 bytes a pixel this tile needs 2,400,000,000 bytes, more than the 2,147,483,647 a signed
  // 32-bit int can hold. The header still points at the 16 x 16 pixels, so the refusal has to come
  // before any pixel is touched.
  huge.width = 20000;
  huge.height = 10000;
  huge.stride[0] = 20000 * 12;
  EXPECT_EQ(node->Process(&huge, &huge, &huge), 5);
  EXPECT_TRUE(log.contains("WaveletProcessOpt_596malloc memory fail !!"));
  EXPECT_TRUE(log.contains("WaveletProcess_545malloc memory fail !!"));
}

TEST_F(ColorNodeTest, MissingWorkImageGivesFiveAndLeavesDstAlone) {
  ColorImage in(colorref::pattern(20, 10, 1)), result(colorref::pattern(40, 20, 2)), dst(40, 20);
  const std::vector<uint8_t> before = dst.bytes();
  auto node = makeNode();
  // The input is half the size of dst, so Process first needs a work image for the resize. One
  // failure is enough to hit it, and there is no second path to fall back to at that point.
  kezoShareBufHostFailNextAllocs(1);
  EXPECT_EQ(node->Process(in.get(), result.get(), dst.get()), 5);
  EXPECT_EQ(dst.bytes(), before);
  EXPECT_TRUE(log.contains("Process_527malloc memory fail !!"));
}

// ---- mean and deviation transfer ----------------------------------------------------

TEST_F(ColorNodeTest, MeanStdTransferMatchesTheReference) {
  record.type = 1;
  const colorref::Image in = photo("astronaut.png"), result = sharpenedAndTinted(in);
  ASSERT_GT(in.w, 0);
  ColorImage inImage(in), resultImage(result), dst(in.w, in.h);
  auto node = makeNode();
  gLaunches = 0;
  ASSERT_EQ(node->Process(inImage.get(), resultImage.get(), dst.get()), 0);
  // This transfer runs without kernels, so no launch may be counted.
  EXPECT_EQ(gLaunches.load(), 0);
  const colorref::Stats a = colorref::stats(in), b = colorref::stats(result);
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(node->inputMean[c], a.mean[c], 1e-4 * a.mean[c]) << c;
    EXPECT_NEAR(node->inputDeviation[c], a.dev[c], 1e-4 * a.dev[c]) << c;
    EXPECT_NEAR(node->resultMean[c], b.mean[c], 1e-4 * b.mean[c]) << c;
    EXPECT_NEAR(node->resultDeviation[c], b.dev[c], 1e-4 * b.dev[c]) << c;
  }
  const colorref::Image expected = colorref::transfer(in, result), got = dst.read();
  // The tolerance grows with the value, and the added 1e-6 keeps it above zero for black pixels:
  // 0.5 may be off by 5.1e-5, 0 by 1e-6.
  for (size_t i = 0; i < got.v.size(); ++i) ASSERT_NEAR(got.v[i], expected.v[i], 1e-4 * expected.v[i] + 1e-6) << i;
}

TEST_F(ColorNodeTest, ChannelWithoutDeviationTakesTheInputMean) {
  record.type = 1;
  const colorref::Image in = colorref::pattern(13, 7, 3);
  colorref::Image result = colorref::pattern(13, 7, 4);
  // Starting at 1 in steps of 3 flattens the second channel only. As 0.25 is exact in binary, its
  // mean is exact and its deviation comes out as exactly 0.
  for (size_t i = 1; i < result.v.size(); i += 3) result.v[i] = 0.25;
  ColorImage inImage(in), resultImage(result), dst(13, 7);
  auto node = makeNode();
  ASSERT_EQ(node->Process(inImage.get(), resultImage.get(), dst.get()), 0);
  EXPECT_EQ(node->resultDeviation[1], 0.0f);
  const colorref::Image got = dst.read(), expected = colorref::transfer(in, result);
  for (size_t i = 0; i < got.v.size(); ++i) {
    ASSERT_FALSE(std::isnan(got.v[i])) << i;
    if (i % 3 == 1) {
      // Dividing by a deviation of 0 would give 0/0 and so NaN. The channel takes the input's mean
      // instead, and exactly that value, hence no tolerance.
      ASSERT_EQ(got.v[i], node->inputMean[1]) << i;
    }
    ASSERT_NEAR(got.v[i], expected.v[i], 1e-5) << i;
  }
}

// ---- fallbacks --------------------------------------------------------------------

struct KernelFailCase {
  const char* kernel;
  // A failing step is logged twice: by the step itself and, under processLine, by the wavelet fix
  // that called it.
  const char* stepLine;
  const char* processLine;
};

class KernelFailureTest : public ColorNodeTest, public testing::WithParamInterface<KernelFailCase> {};

TEST_P(KernelFailureTest, RunsTheCpuPathToTheSameResult) {
  const KernelFailCase& kc = GetParam();
  const colorref::Image in = colorref::pattern(41, 29, 5), result = sharpenedAndTinted(in);
  ColorImage inImage(in), resultImage(result), clean(41, 29), dst(41, 29);
  auto node = makeNode();
  // Made before the failure is armed, by the GPU path directly, so the later comparison sets the
  // CPU fallback against a real GPU result.
  ASSERT_EQ(node->WaveletProcessOpt(inImage.get(), resultImage.get(), clean.get()), 0);

  getOpenclSymbols().setKernelArgFailureForTest(kc.kernel, CL_INVALID_ARG_VALUE);
  gFinishes = 0;
  EXPECT_EQ(node->Process(inImage.get(), resultImage.get(), dst.get()), 0);
  // The kernels queued before the failure are waited for before the slots
  // are used again.
  EXPECT_EQ(gFinishes.load(), 1);
  // CL_INVALID_ARG_VALUE is -50 in the OpenCL headers, so the injected error must reach both log
  // lines unchanged.
  EXPECT_TRUE(log.contains(std::string(kc.stepLine) + " Process Fail Ret=-50")) << kc.stepLine;
  EXPECT_TRUE(log.contains(std::string(kc.processLine) + " Process Fail Ret=-50")) << kc.processLine;
  EXPECT_EQ(dst.bytes(), clean.bytes());
  // A fallback that succeeds must not leave the GPU error behind, because refused calls hand the
  // stored status to the caller.
  EXPECT_EQ(node->GetStatus(), 0);
}

// The two middle kernels surface under the same WaveletProcessOpt_654 line, so only the step line
// tells them apart.
INSTANTIATE_TEST_SUITE_P(
    Kernels, KernelFailureTest,
    testing::Values(KernelFailCase{"clImageCopyF32_C3", "ImageF32CopyOpt_187", "WaveletProcessOpt_648"},
                    KernelFailCase{"clWaveletBlurAddSubF32_C3", "WaveletBlurOpt_119", "WaveletProcessOpt_654"},
                    KernelFailCase{"clWaveletAddSubF32_C3", "WaveletAddSubOpt_159", "WaveletProcessOpt_654"},
                    KernelFailCase{"clImageRGBF32Add_C3", "StyleAddOpt_693", "WaveletProcessOpt_660"}),
    [](const testing::TestParamInfo<KernelFailCase>& info) { return std::string(info.param.kernel); });

struct SlotFailCase {
  int slot;
  const char* line;
};

class SlotFailureTest : public ColorNodeTest, public testing::WithParamInterface<SlotFailCase> {};

TEST_P(SlotFailureTest, RunsTheCpuPathToTheSameResult) {
  const SlotFailCase& sc = GetParam();
  const colorref::Image in = colorref::pattern(30, 22, 7), result = sharpenedAndTinted(in);
  ColorImage inImage(in), resultImage(result), clean(30, 22), dst(30, 22);
  auto node = makeNode();
  ASSERT_EQ(node->Process(inImage.get(), resultImage.get(), clean.get()), 0);
  // Only this slot has to be had again, and it cannot.
  node->slots[sc.slot].reset();
  // Exactly one failure: the GPU path uses it up, and the CPU path then gets its buffer. With two,
  // both paths would fail and Process would return 5, as the next test shows.
  kezoShareBufHostFailNextAllocs(1);
  EXPECT_EQ(node->Process(inImage.get(), resultImage.get(), dst.get()), 0);
  EXPECT_TRUE(log.contains(std::string(sc.line) + "malloc memory fail !!")) << sc.line;
  EXPECT_EQ(dst.bytes(), clean.bytes());
}

INSTANTIATE_TEST_SUITE_P(Slots, SlotFailureTest,
                         testing::Values(SlotFailCase{0, "WaveletProcessOpt_596"},
                                         SlotFailCase{16, "WaveletProcessOpt_618"},
                                         SlotFailCase{17, "WaveletProcessOpt_634"}),
                         [](const testing::TestParamInfo<SlotFailCase>& info) {
                           return "slot" + std::to_string(info.param.slot);
                         });

TEST_F(ColorNodeTest, CpuAllocationFailuresGiveFiveAndLeaveDstAlone) {
  const colorref::Image in = colorref::pattern(26, 18, 7), result = sharpenedAndTinted(in);
  ColorImage inImage(in), resultImage(result), dst(26, 18), high(26, 18), low(26, 18);
  auto node = makeNode();
  ASSERT_EQ(node->Process(inImage.get(), resultImage.get(), dst.get()), 0);
  // The first call left the correct picture in dst. Zeroing it makes a later write visible, since
  // writing the same picture again would otherwise look like no change.
  std::memset(dst.get()->data[0], 0, 26 * 18 * 12);
  const std::vector<uint8_t> before = dst.bytes();

  // A tile of a size seen before needs no buffer: with slot 0 dropped, the GPU
  // path fails at its first buffer, then the CPU path at the same one.
  node->slots[0].reset();
  kezoShareBufHostFailNextAllocs(2);
  EXPECT_EQ(node->Process(inImage.get(), resultImage.get(), dst.get()), 5);
  EXPECT_TRUE(log.contains("WaveletProcess_545malloc memory fail !!"));
  EXPECT_EQ(dst.bytes(), before);

  // The decomposition's own work copy.
  node->slots[16].reset();
  // One failure is enough here, as the decomposition is called directly and has no other path to
  // try.
  kezoShareBufHostFailNextAllocs(1);
  EXPECT_EQ(node->WaveletDecomposition(inImage.get(), high.get(), low.get(), nullptr), 5);
  EXPECT_TRUE(log.contains("WaveletDecomposition_320malloc memory fail !!"));
}

TEST_F(ColorNodeTest, FailedDecompositionEndsTheCpuPathWithDstUnchanged) {
  const colorref::Image in = colorref::pattern(26, 18, 3), result = sharpenedAndTinted(in);
  ColorImage inImage(in), resultImage(result), dst(26, 18, 12);
  auto node = makeNode();
  ASSERT_EQ(node->Process(inImage.get(), resultImage.get(), dst.get()), 0);
  const std::vector<uint8_t> before = dst.bytes();
  // The GPU path fails at a copy's slot, then the CPU path at the same slot,
  // the work image of the result's (17), then of the input's (16) decomposition.
  for (int slot : {17, 16}) {
    // Both rounds expect the same text, so the line left by the first would satisfy the second.
    log.clear();
    node->slots[slot].reset();
    kezoShareBufHostFailNextAllocs(2);
    EXPECT_EQ(node->Process(inImage.get(), resultImage.get(), dst.get()), 5) << slot;
    EXPECT_TRUE(log.contains("WaveletDecomposition_320malloc memory fail !!")) << slot;
    EXPECT_EQ(dst.bytes(), before) << slot;
  }
}

TEST_F(ColorNodeTest, CallAfterAFailedOneRunsCleanlyOnTheGpu) {
  const colorref::Image in = colorref::pattern(26, 18, 9), result = sharpenedAndTinted(in);
  ColorImage inImage(in), resultImage(result), dst(26, 18);
  auto node = makeNode();
  ASSERT_EQ(node->Process(inImage.get(), resultImage.get(), dst.get()), 0);
  // Both paths fail at slot 0.
  node->slots[0].reset();
  kezoShareBufHostFailNextAllocs(2);
  ASSERT_EQ(node->Process(inImage.get(), resultImage.get(), dst.get()), 5);

  // Drops the lines of the failed call, so that the checks below see only what the next call
  // writes.
  log.clear();
  gLaunches = 0;
  EXPECT_EQ(node->Process(inImage.get(), resultImage.get(), dst.get()), 0);
  EXPECT_GT(gLaunches.load(), 0);
  EXPECT_FALSE(log.contains("Fail"));
  // Checked apart from "Fail" because the allocation lines spell it "fail" in lower case.
  EXPECT_FALSE(log.contains("malloc"));
  EXPECT_LE(maxDiff(dst.read(), colorref::waveletFix(in, result, 5)), 1e-6);
}

// ---- threads ----------------------------------------------------------------------

struct ThreadCase {
  const char* name;
  int type;
  const char* failingKernel;  // sends the wavelet fix to the CPU
};

class TwoThreadTest : public ColorNodeTest, public testing::WithParamInterface<ThreadCase> {};

TEST_P(TwoThreadTest, OneNodeStaysCorrect) {
  record.type = GetParam().type;
  // Each thread fixes its own tiles of its own size, again and again.
  const int sizes[2][2] = {{48, 36}, {31, 57}};
  std::vector<std::unique_ptr<ColorImage>> ins, results;
  std::vector<colorref::Image> expected;
  auto node = makeNode();
  for (int t = 0; t < 2; ++t) {
    // Different seeds as well as different sizes: if one thread's pixels or row length leaked into
    // the other's tile, the picture would change.
    const colorref::Image in = colorref::pattern(sizes[t][0], sizes[t][1], 30 + t);
    const colorref::Image result = sharpenedAndTinted(colorref::pattern(sizes[t][0], sizes[t][1], 40 + t));
    ins.push_back(std::make_unique<ColorImage>(in));
    results.push_back(std::make_unique<ColorImage>(result));
    ColorImage dst(in.w, in.h);
    // The expected pictures are made on one thread with no failure armed. The WaveletCpu case thus
    // compares CPU output with GPU output exactly, which works only because both paths round
    // alike.
    ASSERT_EQ(node->Process(ins[t]->get(), results[t]->get(), dst.get()), 0);
    expected.push_back(dst.read());
  }
  if (GetParam().failingKernel != nullptr)
    getOpenclSymbols().setKernelArgFailureForTest(GetParam().failingKernel, CL_INVALID_ARG_VALUE);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // The thread number is copied, since the loop changes it while the thread starts. Everything
    // else is captured by reference and must live until the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) {
        ColorImage dst(sizes[t][0], sizes[t][1]);
        // Wrong tiles are counted in an atomic and checked after the joins, because a gtest ASSERT
        // inside a thread would only leave the lambda and not stop the test.
        if (node->Process(ins[t]->get(), results[t]->get(), dst.get()) != 0 || maxDiff(dst.read(), expected[t]) != 0.0)
          ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, TwoThreadTest,
                         testing::Values(ThreadCase{"WaveletGpu", 2, nullptr},
                                         ThreadCase{"WaveletCpu", 2, "clWaveletBlurAddSubF32_C3"},
                                         ThreadCase{"MeanStd", 1, nullptr}),
                         [](const testing::TestParamInfo<ThreadCase>& info) { return std::string(info.param.name); });

}  // namespace
