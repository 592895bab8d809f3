// The GAN node's kernels on the host's OpenCL driver: each GPU step gives the
// bytes of its CPU form, refuses what it cannot view, and launches nothing
// when an argument is refused. One process, one context.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cl_call_counter.h"
#include "common/kezo_image_filter.h"
#include "kezo_prism_config.h"
#include "log_capture.h"
#include "net/kezo_gan_transfer_gpu.h"
#include "net/kezo_gan_transfer_kernels.h"
#include "util/memory_allocator.h"
#include "util/opencl_context.h"
#include "util/opencl_symbols.h"

namespace gan = prism::gan;
using prism::opencl::getOpenclSymbols;
using prism::opencl::kSlotEnqueueNDRangeKernel;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// An interleaved plane at byte `lead` of an allocator share buffer (which the
// GPU can view) or of heap memory, with padded rows filled with a marker.
class Plane {
 public:
  // The tests compare whole buffers, so a stray write into the row padding or the lead bytes shows
  // up as a changed marker.
  static constexpr uint8_t kFill = 0x9B;
  Plane(int width, int height, int channels, int elementBytes, int padBytes = 16, int lead = 0, bool shared = true)
      : channels_(channels), elementBytes_(elementBytes), lead_(lead) {
    // The format follows the element size alone: signed 16-bit tensors and planes of 1, 2, 4 or 6
    // channels carry an RGB format too. The real channel count is kept in channels_ and must be
    // passed beside the image.
    image_ = KImage{};
    image_.format = elementBytes == 4 ? kKImageFormatRGBF32 : kKImageFormatRGBU16;
    image_.width = width;
    image_.height = height;
    image_.stride[0] = width * channels * elementBytes + padBytes;
    // The last row has its padding too, but nothing follows it. A plane 8 wide and 2 high with 3
    // two-byte channels, no padding and lead 16 has a stride of 48 and a size of 16 + 96 = 112
    // bytes.
    size_ = static_cast<size_t>(lead) + static_cast<size_t>(image_.stride[0]) * height;
    if (shared) {
      base_ = static_cast<uint8_t*>(
          prism::MemoryAllocator::getInstance(nullptr)->allocate(static_cast<int>(size_), prism::DMA, 1, nullptr));
      shared_ = true;
    } else {
      heap_.resize(size_);
      base_ = heap_.data();
    }
    std::memset(base_, kFill, size_);
    image_.data[0] = base_ + lead;
  }
  ~Plane() {
    // Freeing takes base_, since image_.data[0] lies lead bytes further on. Heap memory belongs to
    // heap_, which releases it by itself.
    if (shared_) prism::freeBuffer(base_);
  }
  // A copy would share base_, so an allocator buffer would be freed twice and a heap copy would
  // point into the other object's vector.
  Plane(const Plane&) = delete;
  Plane& operator=(const Plane&) = delete;

  // The descriptor is handed out writable: a test enlarges its height to describe rows that the
  // buffer does not have.
  KImage* image() { return &image_; }
  int lead() const { return lead_; }
  gan::ConstPlane in() const { return gan::constPlaneOf(image_, channels_); }
  gan::Plane out() { return gan::planeOf(image_, channels_); }
  std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(base_, base_ + size_); }
  // Copies size_ bytes, so b must come from a plane of the same shape, padding and lead.
  void setBytes(const std::vector<uint8_t>& b) { std::memcpy(base_, b.data(), size_); }

  template <typename T>
  T* at(int x, int y) {
    // Rows advance by the stride, which includes the padding, and pixels by channels_ *
    // elementBytes_. T must be elementBytes_ wide, or indexing the returned pointer by channel
    // lands on the wrong element.
    return reinterpret_cast<T*>(static_cast<uint8_t*>(image_.data[0]) + static_cast<size_t>(y) * image_.stride[0] +
                                static_cast<size_t>(x) * channels_ * elementBytes_);
  }
  // Floats from [lo, hi] with specials mixed in when `specials` is set.
  void fillFloats(uint32_t seed, float lo = -0.5f, float hi = 1.5f, bool specials = true) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    const float special[] = {0.0f, 1.0f, -0.0f, kNaN, kInf, -kInf, 0.5f, 1.0f / 255.0f, 0.99999f, 1e-9f};
    for (int y = 0; y < image_.height; ++y)
      for (int x = 0; x < image_.width; ++x)
        for (int c = 0; c < channels_; ++c) {
          const uint32_t r = rng();
          at<float>(x, y)[c] = specials && r % 5 == 0 ? special[r % 10] : dist(rng);
        }
  }
  template <typename T>
  void fillIntegers(uint32_t seed) {
    // The cast keeps the low bits of each 32-bit draw, so the values spread over the full range of
    // a 16-bit T, both ends included. Padding is left at the marker.
    std::mt19937 rng(seed);
    for (int y = 0; y < image_.height; ++y)
      for (int x = 0; x < image_.width; ++x)
        for (int c = 0; c < channels_; ++c) at<T>(x, y)[c] = static_cast<T>(rng());
  }

 private:
  KImage image_;
  int channels_, elementBytes_, lead_;
  size_t size_ = 0;
  bool shared_ = false;
  std::vector<uint8_t> heap_;
  uint8_t* base_ = nullptr;
};

class GanGpuTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    prism::opencl::getGlobalOpenclContext("");
    // Each suite built on this fixture runs this set-up again. The real entry point has to be
    // saved before the slot is replaced, and restored at tear-down; otherwise the next suite would
    // save countingEnqueue itself as the real one.
    gRealEnqueue = getOpenclSymbols().slot(kSlotEnqueueNDRangeKernel);
    getOpenclSymbols().setSlotForTest(kSlotEnqueueNDRangeKernel, reinterpret_cast<void*>(&countingEnqueue));
  }
  static void TearDownTestSuite() {
    // The cache is a function-local static, so without this the kernels would live on until the
    // process exits. The next suite creates its own again on demand.
    kernels().clear();
    getOpenclSymbols().setSlotForTest(kSlotEnqueueNDRangeKernel, gRealEnqueue);
  }
  // The launch counter is shared by the whole process. Tests that launch in a loop also clear it
  // in each round.
  void SetUp() override { gLaunches = 0; }
  // Clears an injected argument failure even when a failed ASSERT left the test early, so that it
  // cannot reach the next test.
  void TearDown() override { getOpenclSymbols().setKernelArgFailureForTest("", CL_SUCCESS); }

  static std::map<std::string, cl::Kernel>& kernels() {
    static std::map<std::string, cl::Kernel> cache;
    return cache;
  }
  static cl::Kernel& kernel(const char* name) {
    auto found = kernels().find(name);
    if (found == kernels().end()) {
      // A kernel is created from the TalaPrism program on first request and reused afterwards.
      // References stay valid while other kernels are added, because a std::map does not move its
      // elements.
      found = kernels().emplace(name, prism::opencl::getGlobalOpenclContext("")->createKernel("TalaPrism", name)).first;
    }
    return found->second;
  }

  // Sets the arguments in order and runs the kernel over {width, height}.
  template <typename... Args>
  static void launchRaw(const char* name, int width, int height, const Args&... args) {
    cl::Kernel& k = kernel(name);
    // The size pair is argument 0 of these kernels, so the caller's list starts at argument 1.
    // Each value is passed with sizeof its own C++ type and must therefore have exactly the type
    // the kernel declares: a double for a float would have the wrong size. The comma fold runs
    // left to right, which keeps index in step with the list.
    const cl_int2 dims = {{width, height}};
    cl_uint index = 0;
    ASSERT_EQ(CL_SUCCESS, clSetKernelArg(k(), index++, sizeof(dims), &dims));
    ((void)clSetKernelArg(k(), index++, sizeof(Args), &args), ...);
    auto* context = prism::opencl::getGlobalOpenclContext("");
    context->enqueueKernel2D(k, {width, height}, context->computeLws2D({width, height}, 64, 32), nullptr);
    // Enqueueing only queues the work; the host may read the result planes once the queue has
    // finished.
    ASSERT_EQ(CL_SUCCESS, clFinish(context->commandQueue()()));
  }
};

// The bytes of two planes' buffers agree; a NaN matches any NaN.
void expectSameFloats(const std::vector<uint8_t>& gpu, const std::vector<uint8_t>& cpu) {
  ASSERT_EQ(gpu.size(), cpu.size());
  // Values are compared by their bits, so 0.0 and -0.0 count as different although == would call
  // them equal. The walk covers lead and padding as well as pixels, four bytes at a time from the
  // start of the buffer.
  for (size_t i = 0; i + 4 <= gpu.size(); i += 4) {
    float a, b;
    std::memcpy(&a, &gpu[i], 4);
    std::memcpy(&b, &cpu[i], 4);
    if (std::isnan(a) && std::isnan(b)) continue;
    ASSERT_EQ(0, std::memcmp(&gpu[i], &cpu[i], 4)) << "byte " << i << ": gpu " << a << " cpu " << b;
  }
}

// ---- uploads ---------------------------------------------------------------

struct UploadCase {
  int type;
  // Size and channel count of the tensor. The source has 3 channels whatever oc is, and the cases
  // cover 1, 2, 3, 4 and 6.
  int ow, oh, oc;
  int sw, sh;  // the region the tile is cut from (at most the tile)
  // The 16-bit unsigned GPU call is not given this range; it gets the constant 65535 instead.
  float lo, hi;
};

class GanGpuUploadTest : public GanGpuTest, public testing::WithParamInterface<UploadCase> {};

TEST_P(GanGpuUploadTest, MatchesTheCpuForm) {
  const UploadCase c = GetParam();
  // A block view into a larger float image, starting at a byte offset.
  const int bx = 3, by = 2;
  // The backup is larger than the block on all sides: 3 columns to the left, 2 to the right, 2
  // rows above and 1 below. A read that misses the block by a little picks up other image values
  // and changes the result.
  Plane backup(c.sw + bx + 2, c.sh + by + 1, 3, 4, 8);
  backup.fillFloats(static_cast<uint32_t>(c.ow * 7 + c.oc + c.type));
  // Byte distance from the backup's first pixel to the block's. For sw = 37 the stride is 42 * 12
  // + 8 = 512, so the offset is 2 * 512 + 3 * 12 = 1060.
  const int offset = by * backup.image()->stride[0] + bx * 12;
  // Copies the descriptor, not the pixels: the block keeps the backup's stride and points into its
  // memory. The GPU call gets both the moved pointer and the offset, while the CPU form needs the
  // pointer alone.
  KImage block = *backup.image();
  block.width = c.sw;
  block.height = c.sh;
  block.data[0] = static_cast<uint8_t*>(block.data[0]) + offset;

  const int bytes = c.type == gan::kTensorF32 ? 4 : 2;
  // Both results share one shape and padding and start filled with the marker, so their buffers
  // can be compared whole. Elements that one form writes and the other leaves alone make the test
  // fail.
  Plane gpu(c.ow, c.oh, c.oc, bytes, 8), cpu(c.ow, c.oh, c.oc, bytes, 8);
  int result;
  switch (c.type) {
    case gan::kTensorU16:
      result =
          gan::clUploadToU16(kernel(gan::kKernelUploadU16), &block, gpu.image(), offset, 3, 0, c.oc, 1, 65535.0f, 1);
      break;
    case gan::kTensorS16:
      result =
          gan::clUploadToS16(kernel(gan::kKernelUploadS16), &block, gpu.image(), offset, 3, 0, c.oc, 1, c.lo, c.hi, 1);
      break;
    default:
      result =
          gan::clUploadToF32(kernel(gan::kKernelUploadF32), &block, gpu.image(), offset, 3, 0, c.oc, 1, c.lo, c.hi, 1);
  }
  ASSERT_EQ(0, result);
  EXPECT_EQ(1, gLaunches.load());
  ASSERT_TRUE(gan::uploadTensor(c.type, gan::constPlaneOf(block, 3), cpu.out(), c.lo, c.hi));
  if (bytes == 4) {
    expectSameFloats(gpu.bytes(), cpu.bytes());
  } else {
    EXPECT_EQ(gpu.bytes(), cpu.bytes());
  }
}

// Where the region is smaller than the tile, both forms must treat the rest alike: 11 x 3 in a 16
// x 5 tile leaves 5 columns and 2 rows uncovered. With oc = 4 or 6 the same holds for channels
// that the source lacks. The last case has its range the wrong way round, lo = 1 and hi = 0.
INSTANTIATE_TEST_SUITE_P(
    Tiles, GanGpuUploadTest,
    testing::Values(UploadCase{4, 37, 9, 3, 37, 9, 0.0f, 1.0f}, UploadCase{4, 16, 5, 4, 11, 3, 0.0f, 1.0f},
                    UploadCase{4, 8, 4, 1, 8, 4, 0.0f, 1.0f}, UploadCase{3, 37, 9, 3, 37, 9, -1.0f, 1.0f},
                    UploadCase{3, 20, 6, 3, 20, 6, -0.3f, 0.9f}, UploadCase{3, 20, 6, 4, 13, 2, -2.0f, 2.0f},
                    UploadCase{3, 9, 3, 2, 9, 3, 0.0f, 3.0f}, UploadCase{8, 37, 9, 3, 37, 9, 0.0f, 255.0f},
                    UploadCase{8, 21, 7, 3, 5, 7, -0.3f, 0.9f}, UploadCase{8, 12, 4, 4, 12, 1, -1.0f, 1.0f},
                    UploadCase{8, 12, 4, 6, 12, 4, 1.0f, 0.0f}));

// ---- downloads -------------------------------------------------------------

struct DownloadCase {
  int type;
  // Size of the tensor and its channel count sc. The output has 3 channels in every case, so sc =
  // 1 and sc = 2 supply fewer channels than are written, and sc = 4 supplies more.
  int w, h, sc;
  int addInput;
  float outputMin, outputMax, scale, zeroPoint;
};

class GanGpuDownloadTest : public GanGpuTest, public testing::WithParamInterface<DownloadCase> {};

TEST_P(GanGpuDownloadTest, MatchesTheCpuForm) {
  const DownloadCase c = GetParam();
  Plane tensor(c.w, c.h, c.sc, 2, 4);
  if (c.type == gan::kTensorU16) {
    tensor.fillIntegers<uint16_t>(static_cast<uint32_t>(c.w + c.sc));
  } else {
    tensor.fillIntegers<int16_t>(static_cast<uint32_t>(c.w + c.sc));
  }
  // One map serves both forms, so the test compares how they apply it and not how outputMapFor
  // derives it.
  const gan::OutputMap map = gan::outputMapFor(c.addInput, c.outputMin, c.outputMax, c.scale, c.zeroPoint);
  Plane gpu(c.w, c.h, 3, 4, 12), cpu(c.w, c.h, 3, 4, 12);
  const int result =
      c.type == gan::kTensorU16
          ? gan::clDownloadFromU16(kernel(gan::kKernelDownloadU16), tensor.image(), c.sc, gpu.image(), 1, map)
          : gan::clDownloadFromS16(kernel(gan::kKernelDownloadS16), tensor.image(), c.sc, gpu.image(), 1, map);
  ASSERT_EQ(0, result);
  EXPECT_EQ(1, gLaunches.load());
  ASSERT_TRUE(gan::downloadTensor(c.type, tensor.in(), cpu.out(), map));
  // The comparison is exact: a difference in the order of float operations between kernel and CPU
  // form can already change the last bit and fail.
  expectSameFloats(gpu.bytes(), cpu.bytes());
}

INSTANTIATE_TEST_SUITE_P(Tensors, GanGpuDownloadTest,
                         testing::Values(DownloadCase{4, 37, 9, 3, 0, 0.0f, 65535.0f, 1.0f, 0.0f},
                                         DownloadCase{4, 37, 9, 3, 0, 0.1f, 0.8f, 1.0f / 65535.0f, 1234.0f},
                                         DownloadCase{4, 16, 4, 1, 1, 0.1f, 0.9f, 1.0f / 65535.0f, 0.0f},
                                         DownloadCase{4, 16, 4, 4, 0, -0.3f, 0.9f, 3e-5f, 17.0f},
                                         DownloadCase{3, 37, 9, 3, 0, -1.0f, 1.0f, 1.0f / 32767.0f, 0.0f},
                                         DownloadCase{3, 37, 9, 3, 0, -1.0f, 1.0f, 1.0f / 32767.0f, 10.0f},
                                         DownloadCase{3, 20, 5, 2, 1, -0.5f, 0.5f, 1.0f / 32767.0f, -7.0f},
                                         DownloadCase{3, 20, 5, 4, 0, 0.3f, 0.7f, 0.7f / 32767.0f, 3.0f}));

// ---- residual add ------------------------------------------------------------

TEST_F(GanGpuTest, ResidualAddMatchesTheCpuForm) {
  struct Case {
    int w, h;
    float lo, hi;
  };
  for (const Case& c : {Case{37, 9, 0.0f, 1.0f}, Case{16, 3, 0.0f, 1.0f}, Case{5, 7, -0.25f, 0.75f}}) {
    SCOPED_TRACE(c.w);
    // The ring's padding differs from the targets', so using one stride for both would show: at
    // width 5 the strides are 84 and 68 bytes.
    Plane ring(c.w, c.h, 3, 4, 24), gpu(c.w, c.h, 3, 4, 8), cpu(c.w, c.h, 3, 4, 8);
    ring.fillFloats(static_cast<uint32_t>(c.w), -1.0f, 1.0f, false);
    // With the ring in -1 to 1 and the target in -0.2 to 1.2, sums run from -1.2 to 2.2 and so
    // pass both ends of each case's lo to hi range.
    gpu.fillFloats(static_cast<uint32_t>(c.w + 1), -0.2f, 1.2f, false);
    // The add works in place on its second image, so both targets must start from the same bytes.
    cpu.setBytes(gpu.bytes());
    gLaunches = 0;
    ASSERT_EQ(0, gan::clResidualAdd(kernel(gan::kKernelResidualAdd), ring.image(), gpu.image(), 1, c.lo, c.hi, 1));
    EXPECT_EQ(1, gLaunches.load());
    gan::residualAdd(ring.in(), cpu.out(), c.lo, c.hi);
    expectSameFloats(gpu.bytes(), cpu.bytes());
  }
}

// ---- impulse-noise filter --------------------------------------------------------

// Random levels, with values on multiples of 1/255, planted salt and pepper
// pixels, and NaN and out-of-range values.
void fillNoisy(Plane& image, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(0.0f, 1.0f);
  for (int y = 0; y < image.image()->height; ++y)
    for (int x = 0; x < image.image()->width; ++x) {
      float* p = image.at<float>(x, y);
      // One draw decides the kind for the whole pixel. Of 40 values, 12 give independent channel
      // levels, 2 a white pixel, 2 a black one, and the other 24 a mid-tone from 0.3 to 0.5. Draws
      // 16 to 19 then overwrite a single channel of such a mid-tone.
      const uint32_t r = rng() % 40;
      for (int c = 0; c < 3; ++c) {
        const float level = static_cast<float>(rng() % 256) / 255.0f;
        p[c] = r < 12 ? level : (r < 14 ? 1.0f : (r < 16 ? 0.0f : 0.3f + 0.2f * dist(rng)));
      }
      if (r == 16) p[1] = kNaN;
      if (r == 17) p[0] = 1.7f;
      // Negative levels, where the rounded product 255 v can reach the
      // integer that the exact one lies below.
      if (r == 18 || r == 19) p[2] = -static_cast<float>(rng() % 256) / 255.0f;
    }
}

TEST_F(GanGpuTest, PepperSaltMatchesTheCpuFilter) {
  struct Case {
    int w, h;
    PepperSaltRecord record;
  };
  PepperSaltRecord loose;
  loose.use = 1;
  // With the high threshold at 80 and the low one at 200, each grey level lies above the first or
  // below the second, which leaves much of the decision to the difference thresholds.
  loose.LuxHighThr = 80.0f;
  loose.LuxLowThr = 200.0f;
  loose.HighDiffThr = 3.0f;
  loose.LowDiffThr = 3.0f;
  PepperSaltRecord fine = loose;
  fine.LuxHighThr = 76.245f;  // 0.299 x 255: a level that compares exactly
  fine.HighDiffThr = 0.0f;
  fine.LowDiffThr = 0.0f;
  // Only use is set; the thresholds stay as the record's own initialisation leaves them.
  PepperSaltRecord defaults;
  defaults.use = 1;
  // The 3 x 3 image has a single pixel with eight neighbours; the others are all border.
  for (const Case& c : {Case{41, 23, loose}, Case{64, 16, fine}, Case{33, 17, defaults}, Case{3, 3, loose}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    Plane src(c.w, c.h, 3, 4, 20);
    fillNoisy(src, static_cast<uint32_t>(c.w * c.h));
    Plane gpu(c.w, c.h, 3, 4, 8), cpu(c.w, c.h, 3, 4, 8);
    gLaunches = 0;
    ASSERT_EQ(0, gan::clRemovePepperSalt(kernel(gan::kKernelPepperSalt), src.image(), gpu.image(), &c.record, 1));
    EXPECT_EQ(1, gLaunches.load());
    ASSERT_EQ(0, kezoRemovePepperSalt(src.image(), cpu.image(), &c.record));
    expectSameFloats(gpu.bytes(), cpu.bytes());
  }
}

TEST_F(GanGpuTest, PepperSaltReplacesWithTheRoundedMean) {
  // A bright pixel on a flat background of grey 20, its neighbours' red
  // levels summing to 8 x 20 + 4 + 3: the mean rounds down.
  Plane src(5, 5, 3, 4, 0), dst(5, 5, 3, 4, 0);
  // The extra half keeps floor(255 v) at 20 even if the product is rounded slightly up or down.
  // The two changed neighbours below count as 23 and 24 in the same way.
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x)
      for (int c = 0; c < 3; ++c) src.at<float>(x, y)[c] = 20.5f / 255.0f;
  src.at<float>(1, 1)[0] = 23.5f / 255.0f;
  src.at<float>(3, 3)[0] = 24.5f / 255.0f;
  for (int c = 0; c < 3; ++c) src.at<float>(2, 2)[c] = 250.5f / 255.0f;
  // The same pixel on the border stays.
  for (int c = 0; c < 3; ++c) src.at<float>(4, 0)[c] = 250.5f / 255.0f;
  PepperSaltRecord record;
  record.use = 1;
  // The bright pixel has grey level 250, above 200, and stands 230 above its background, far past
  // the difference threshold of 50.
  record.LuxHighThr = 200.0f;
  record.HighDiffThr = 50.0f;
  ASSERT_EQ(0, gan::clRemovePepperSalt(kernel(gan::kKernelPepperSalt), src.image(), dst.image(), &record, 1));
  // The eight red neighbours sum to 6 * 20 + 23 + 24 = 167. Adding 4 before the integer division
  // gives 171 / 8 = 21, where 167 / 8 alone would give 20.
  EXPECT_EQ(static_cast<float>((4 + 8 * 20 + 3 + 4) / 8) / 255.0f, dst.at<float>(2, 2)[0]);
  // The green neighbours all count as 20, so (160 + 4) / 8 = 20. A replaced pixel gets a whole
  // level over 255, not the 20.5 of its surroundings.
  EXPECT_EQ(20.0f / 255.0f, dst.at<float>(2, 2)[1]);
  EXPECT_EQ(250.5f / 255.0f, dst.at<float>(4, 0)[0]);
  // A pixel that is kept is copied as it was, with its fraction: 23.5 / 255 and not 23 / 255.
  EXPECT_EQ(23.5f / 255.0f, dst.at<float>(1, 1)[0]);
}

// A salt candidate on a black 3 x 3 image against a threshold just around its
// grey level: the GPU must compute the level exactly as the CPU filter does.
TEST_F(GanGpuTest, PepperSaltGreyLevelsAreTheCpuFilters) {
  struct Case {
    const char* name;
    float r, g, b;
    float threshold;
    bool replaced;
  };
  const float level124 = 124.2f;  // 0.299 x 200 + 0.587 x 100 + 0.114 x 50, as the nearest float
  // The level must be strictly above the threshold, so equality keeps the pixel and one float step
  // lower replaces it. For the negative blue, red and green give 0.886 * 255 = 225.93. A floor of
  // -2 then makes 225.702, which lies between the thresholds 225.65 and 225.75; a floor of -1
  // would make 225.816 and wrongly pass both. A value of 0.5 gives floor(127.5) = 127 in each
  // channel.
  const Case cases[] = {
      {"exact level at the threshold", 200.5f / 255.0f, 100.5f / 255.0f, 50.5f / 255.0f, level124, false},
      {"exact level above", 200.5f / 255.0f, 100.5f / 255.0f, 50.5f / 255.0f, std::nextafter(level124, 0.0f), true},
      // floor(255 v) of a negative level lies one below the rounded product's.
      {"negative level, above", 1.0f, 1.0f, -1.0f / 255.0f, 225.65f, true},
      {"negative level, below", 1.0f, 1.0f, -1.0f / 255.0f, 225.75f, false},
      {"level 127", 0.5f, 0.5f, 0.5f, 126.99f, true},
      {"level 127 at the threshold", 0.5f, 0.5f, 0.5f, 127.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plane src(3, 3, 3, 4, 4), gpu(3, 3, 3, 4, 4), cpu(3, 3, 3, 4, 4);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 3; ++x)
        for (int ch = 0; ch < 3; ++ch) src.at<float>(x, y)[ch] = 0.0f;
    src.at<float>(1, 1)[0] = c.r;
    src.at<float>(1, 1)[1] = c.g;
    src.at<float>(1, 1)[2] = c.b;
    PepperSaltRecord record;
    record.use = 1;
    record.LuxHighThr = c.threshold;
    // The centre is brighter than its black neighbours in each case, so a difference threshold of
    // 0 leaves the decision to the grey level.
    record.HighDiffThr = 0.0f;
    ASSERT_EQ(0, gan::clRemovePepperSalt(kernel(gan::kKernelPepperSalt), src.image(), gpu.image(), &record, 1));
    ASSERT_EQ(0, kezoRemovePepperSalt(src.image(), cpu.image(), &record));
    // The neighbours are all 0, so a replacement is (0 + 4) / 8 = 0. No case has a red of 0 to
    // begin with, which makes a zero red proof of replacement.
    EXPECT_EQ(c.replaced, gpu.at<float>(1, 1)[0] == 0.0f);
    expectSameFloats(gpu.bytes(), cpu.bytes());
  }
}

// ---- refusals ------------------------------------------------------------------

// Every step of the node, called the way the node calls it.
struct StepCall {
  const char* kernelName;
  // The start of the line a failing step writes; the error code follows it directly, as in
  // "Ret=-50" for CL_INVALID_ARG_VALUE.
  const char* failureLine;
  int (*call)(cl::Kernel&, Plane& src, Plane& dst);
};

const StepCall kSteps[] = {
    {gan::kKernelUploadU16, "clGanUploadMapRGBF32toU16_C3_1140 Process Fail Ret=",
     [](cl::Kernel& k, Plane& s, Plane& d) {
       // The source's lead is passed as its byte offset; the tests that run through this table use
       // planes with lead 0.
       return gan::clUploadToU16(k, s.image(), d.image(), s.lead(), 3, 0, 3, 1, 65535.0f, 1);
     }},
    {gan::kKernelUploadS16, "clGanUploadMapRGBF32toS16_C3_1099 Process Fail Ret=",
     [](cl::Kernel& k, Plane& s, Plane& d) {
       return gan::clUploadToS16(k, s.image(), d.image(), s.lead(), 3, 0, 3, 1, -1.0f, 1.0f, 1);
     }},
    {gan::kKernelUploadF32, "clGanUploadMapRGBF32toF32_C3_1181 Process Fail Ret=",
     [](cl::Kernel& k, Plane& s, Plane& d) {
       return gan::clUploadToF32(k, s.image(), d.image(), s.lead(), 3, 0, 3, 1, 0.0f, 1.0f, 1);
     }},
    {gan::kKernelDownloadU16, "clGanDownloadMapRGBU16toF32_C3_1225 Process Fail Ret=",
     [](cl::Kernel& k, Plane& s, Plane& d) {
       return gan::clDownloadFromU16(k, s.image(), 3, d.image(), 1, gan::outputMapFor(0, 0.0f, 1.0f, 1.0f, 0.0f));
     }},
    {gan::kKernelDownloadS16, "clGanDownloadMapRGBS16toF32_C3_1268 Process Fail Ret=",
     [](cl::Kernel& k, Plane& s, Plane& d) {
       return gan::clDownloadFromS16(k, s.image(), 3, d.image(), 1, gan::outputMapFor(0, 0.0f, 1.0f, 1.0f, 0.0f));
     }},
    {gan::kKernelResidualAdd, "clGanDownloadIAddRGBF32ToF32_C3_1345 Process Fail Ret=",
     [](cl::Kernel& k, Plane& s, Plane& d) { return gan::clResidualAdd(k, s.image(), d.image(), 1, 0.0f, 1.0f, 1); }},
    {gan::kKernelPepperSalt, "clImageRemovePepperSalt_1384 Process Fail Ret=",
     [](cl::Kernel& k, Plane& s, Plane& d) {
       // The record is left at its defaults, without setting use, and the step is still expected
       // to launch: RefusedArgumentsLaunchNothing counts one launch for it.
       PepperSaltRecord record;
       return gan::clRemovePepperSalt(k, s.image(), d.image(), &record, 1);
     }},
};

TEST_F(GanGpuTest, RefusedArgumentsLaunchNothing) {
  for (const StepCall& step : kSteps) {
    SCOPED_TRACE(step.kernelName);
    // Float planes on both sides are large enough for every step's reading.
    Plane src(12, 4, 3, 4, 0), dst(12, 4, 3, 4);
    src.fillFloats(4, 0.0f, 1.0f, false);
    // The target still holds only markers here, so the later comparison shows whether a refused
    // step wrote anything, padding included.
    const std::vector<uint8_t> before = dst.bytes();
    // The failure is tied to one kernel name and stays in force until it is cleared, which has to
    // happen before the second call below.
    getOpenclSymbols().setKernelArgFailureForTest(step.kernelName, CL_INVALID_ARG_VALUE);
    gLaunches = 0;
    LogCapture log;
    testing::internal::CaptureStdout();
    const int result = step.call(kernel(step.kernelName), src, dst);
    // The capture ends before the checks, so that their own failure messages still reach the
    // console.
    const std::string out = testing::internal::GetCapturedStdout();
    getOpenclSymbols().setKernelArgFailureForTest("", CL_SUCCESS);
    EXPECT_EQ(CL_INVALID_ARG_VALUE, result);
    EXPECT_EQ(0, gLaunches.load());
    EXPECT_EQ(before, dst.bytes());
    EXPECT_TRUE(log.contains(std::string(step.failureLine) + std::to_string(CL_INVALID_ARG_VALUE)));
    EXPECT_NE(std::string::npos, out.find(step.failureLine));
    // With its arguments accepted the same call launches once.
    gLaunches = 0;
    EXPECT_EQ(0, step.call(kernel(step.kernelName), src, dst));
    EXPECT_EQ(1, gLaunches.load());
  }
}

TEST_F(GanGpuTest, QueueFailuresAreReturned) {
  auto& symbols = getOpenclSymbols();
  // The real function is kept so that it can be put back after the loop. The loop checks with
  // EXPECT and not ASSERT, because an early return would leave the failing function in place for
  // later tests.
  gRealFinish = symbols.slot(prism::opencl::kSlotFinish);
  symbols.setSlotForTest(prism::opencl::kSlotFinish, reinterpret_cast<void*>(&failingFinish));
  for (const StepCall& step : kSteps) {
    SCOPED_TRACE(step.kernelName);
    Plane src(12, 4, 3, 4, 0), dst(12, 4, 3, 4);
    LogCapture log;
    testing::internal::CaptureStdout();
    const int result = step.call(kernel(step.kernelName), src, dst);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(CL_OUT_OF_RESOURCES, result);
    EXPECT_TRUE(log.contains(std::string(step.failureLine) + std::to_string(CL_OUT_OF_RESOURCES)));
  }
  symbols.setSlotForTest(prism::opencl::kSlotFinish, gRealFinish);
}

TEST_F(GanGpuTest, ImagesTheGpuCannotViewAreRefused) {
  testing::internal::CaptureStdout();
  for (const StepCall& step : kSteps) {
    SCOPED_TRACE(step.kernelName);
    // The same shape twice, one from the allocator and one from the heap. Each step has to refuse
    // the heap plane both as source and as target.
    Plane shared(12, 4, 3, 4), heap(12, 4, 3, 4, 16, 0, false);
    gLaunches = 0;
    EXPECT_EQ(3, step.call(kernel(step.kernelName), heap, shared));
    EXPECT_EQ(3, step.call(kernel(step.kernelName), shared, heap));
    // A descriptor whose rows run past its buffer.
    Plane small(12, 4, 3, 4, 0), other(12, 5, 3, 4, 0);
    // The buffer holds 4 rows of 144 bytes, 576 in all, while 5 rows need 720. The other plane
    // really has 5 rows, so only this descriptor is at fault.
    small.image()->height = 5;
    EXPECT_EQ(3, step.call(kernel(step.kernelName), small, other));
    EXPECT_EQ(0, gLaunches.load());
  }
  // The upload kernels write from the start of the tensor's buffer.
  Plane src(8, 2, 3, 4), dst(8, 2, 3, 2, 0, 16);
  // The tensor begins 16 bytes into its buffer, and the same 16 is passed as its offset.
  EXPECT_EQ(3,
            gan::clUploadToU16(kernel(gan::kKernelUploadU16), src.image(), dst.image(), 0, 3, 16, 3, 1, 65535.0f, 1));
  // Rows whose floats would not be aligned.
  Plane odd(8, 2, 3, 4, 2), tensor(8, 2, 3, 4);
  // The plane with 2 bytes of padding has a stride of 98, so its second row would start off a
  // 4-byte boundary. This first call uses an aligned source to show that the same arguments are
  // otherwise accepted.
  EXPECT_EQ(
      0, gan::clUploadToF32(kernel(gan::kKernelUploadF32), src.image(), tensor.image(), 0, 3, 0, 3, 1, 0.0f, 1.0f, 1));
  EXPECT_EQ(
      3, gan::clUploadToF32(kernel(gan::kKernelUploadF32), odd.image(), tensor.image(), 0, 3, 0, 3, 1, 0.0f, 1.0f, 1));
  // The filter reads neighbours while it writes: one buffer for both is refused.
  PepperSaltRecord record;
  EXPECT_EQ(3, gan::clRemovePepperSalt(kernel(gan::kKernelPepperSalt), src.image(), src.image(), &record, 1));
  testing::internal::GetCapturedStdout();
  // The one launch is the accepted upload above; the counter was last cleared in the final round
  // of the loop, which launched nothing.
  EXPECT_EQ(1, gLaunches.load());
}

// ---- kernels the node does not launch -----------------------------------------------

cl_mem memOf(Plane& plane) {
  // The view is asked for by the buffer's base address, so the lead is taken off again; a kernel
  // that needs it receives it as an argument of its own. Pass only planes from the allocator.
  void* view =
      prism::MemoryAllocator::getInstance(nullptr)->import(static_cast<uint8_t*>(plane.image()->data[0]) - plane.lead(),
                                                           {prism::CLBUFFER, CL_MEM_READ_WRITE, 0, 0, 0, 0, 0}, -1, 0);
  return (*static_cast<cl::Buffer*>(view))();
}

TEST_F(GanGpuTest, UnlaunchedKernelsCopyAndMap) {
  const int w = 13, h = 5;
  // Leads and paddings differ between the two planes, so swapping a stride or an offset between
  // source and target breaks the copy. Both leads are multiples of 4, which keeps the floats
  // aligned.
  Plane src(w, h, 3, 4, 8, 36), dst(w, h, 3, 4, 20, 24);
  src.fillFloats(11, -0.5f, 1.5f, false);
  KImage* s = src.image();
  KImage* d = dst.image();
  launchRaw("clGanDownloadCopyF32toF32_C3", w, h, memOf(src), w, h, s->stride[0], src.lead(), memOf(dst), w, h,
            d->stride[0], dst.lead());
  // Only the 12 * 13 = 156 pixel bytes of a row are compared, because the paddings have different
  // lengths.
  for (int y = 0; y < h; ++y) ASSERT_EQ(0, std::memcmp(src.at<float>(0, y), dst.at<float>(0, y), 12 * w)) << y;

  // This kernel takes no byte offsets, so both planes start at the beginning of their buffers.
  Plane plain(w, h, 3, 4, 8), copy(w, h, 3, 4, 4);
  plain.fillFloats(12, -0.5f, 1.5f, false);
  launchRaw("clGanUploadBackF32ToInputF32", w, h, memOf(plain), w, h, plain.image()->stride[0], memOf(copy), w, h,
            copy.image()->stride[0]);
  for (int y = 0; y < h; ++y) ASSERT_EQ(0, std::memcmp(plain.at<float>(0, y), copy.at<float>(0, y), 12 * w)) << y;

  const float lo = -0.25f, hi = 0.8f, scale = 0.7f;
  Plane mapped(w, h, 3, 4, 12);
  launchRaw("clGanDownloadMapRGBF32ToF32_C3", w, h, memOf(src), w, h, s->stride[0], src.lead(), memOf(mapped), w, h,
            mapped.image()->stride[0], lo, hi, scale);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        const float v = src.at<float>(x, y)[c];
        // lo is both the offset and the lower limit: v = 1 gives 0.7 - 0.25 = 0.45, while v = -0.5
        // gives -0.6 and is raised to -0.25. The fused form rounds once; a separate multiply and
        // add could differ in the last bit, and the comparison is exact.
        const float expected = std::fmin(std::fmax(std::fma(v, scale, lo), lo), hi);
        ASSERT_EQ(expected, mapped.at<float>(x, y)[c]) << x << "," << y << "," << c;
      }
}

}  // namespace
