// The diffusion node's upload kernels on the host's OpenCL driver against
// their CPU forms, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "net/kezo_sd_step.h"
#include "opencl_test_util.h"
#include "util/opencl_context.h"

namespace sd = prism::sd;
using prism::opencl::OpenclContext;

namespace {

struct Block {
  int sw, sh;     // readable source pixels
  int ow, oh;     // destination pixels (the launch size)
  int offsetIn;   // bytes before the block in the source buffer
  int srcPad;     // bytes after each source row
  int dstPad;     // bytes after each destination row (a multiple of 4)
};

const Block kBlocks[] = {
    {33, 17, 33, 17, 0, 0, 0},       // dense rows
    {40, 20, 33, 17, 240, 36, 8},    // a block inside a larger image
    {20, 9, 33, 17, 12, 4, 4},       // a block larger than the image: edges repeat
    {1, 1, 5, 3, 0, 0, 12},          // one pixel
    {64, 1, 64, 4, 48, 0, 0},        // one row
};

class SdKernelsGpuTest : public testing::Test {
 public:
  static void SetUpTestSuite() { context_ = prism::opencl::getGlobalOpenclContext(""); }

  static cl::Buffer buffer(HostMemory& memory) { return hostBuffer(context_->context(), memory); }

  // Float RGB source of the block's shape with special values mixed in.
  // The first value is 0.25.
  static void fillSource(HostMemory& mem, const Block& b, int ss, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.5f, 1.5f);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), 0.0f, 1.0f, 0.25f, -0.0f, 1e20f};
    auto* bytes = mem.as<char>();
    for (int y = 0; y < b.sh; ++y) {
      auto* row = reinterpret_cast<float*>(bytes + b.offsetIn + static_cast<long>(y) * ss);
      for (int i = 0; i < 3 * b.sw; ++i) {
        const uint32_t r = rng();
        row[i] = r % 7 == 0 ? specials[r % 8] : dist(rng);
      }
    }
    reinterpret_cast<float*>(bytes + b.offsetIn)[0] = 0.25f;
  }

  // Sets dim and the ten arguments the two kernels share, then the last two.
  static void launch(const char* name, const Block& b, cl::Buffer& src, int ss, cl::Buffer& dst, int os, float a,
                     float c) {
    cl::Kernel kernel = context_->createKernel("TalaPrism", name);
    const cl_int2 dim = {{b.ow, b.oh}};
    cl_int status = kernel.setArg(0, dim) | kernel.setArg(1, src) | kernel.setArg(2, cl_int(b.sw)) |
                    kernel.setArg(3, cl_int(b.sh)) | kernel.setArg(4, cl_int(ss)) |
                    kernel.setArg(5, cl_int(b.offsetIn)) | kernel.setArg(6, dst) | kernel.setArg(7, cl_int(b.ow)) |
                    kernel.setArg(8, cl_int(b.oh)) | kernel.setArg(9, cl_int(os)) | kernel.setArg(10, a) |
                    kernel.setArg(11, c);
    ASSERT_EQ(status, CL_SUCCESS);
    const auto local =
        context_->computeLws2D({b.ow, b.oh}, static_cast<int>(context_->getMaxWorkGroupSize(kernel)), 32);
    context_->enqueueKernel2D(kernel, {b.ow, b.oh}, local, nullptr);
    ASSERT_EQ(clFinish(context_->commandQueue()()), CL_SUCCESS);
  }

  static OpenclContext* context_;
};

OpenclContext* SdKernelsGpuTest::context_ = nullptr;

// One upload over every block shape: the kernel with arguments (a, c) against
// `cpu` on the same source, padding included.
template <typename Out, typename Cpu>
void expectKernelMatchesCpu(const char* kernel, float a, float c, Cpu cpu) {
  for (const Block& b : kBlocks) {
    SCOPED_TRACE(std::string(kernel) + " " + std::to_string(b.sw) + "x" + std::to_string(b.sh) + " -> " +
                 std::to_string(b.ow) + "x" + std::to_string(b.oh) + " args " + std::to_string(a) + ", " +
                 std::to_string(c));
    const int ss = 12 * b.sw + b.srcPad, os = 3 * static_cast<int>(sizeof(Out)) * b.ow + b.dstPad;
    HostMemory src(b.offsetIn + static_cast<size_t>(ss) * b.sh), gpu(static_cast<size_t>(os) * b.oh),
        ref(static_cast<size_t>(os) * b.oh);
    SdKernelsGpuTest::fillSource(src, b, ss, static_cast<uint32_t>(b.ow * 7 + b.sw));
    std::memset(gpu.data, 0x7e, gpu.size);
    std::memset(ref.data, 0x7e, ref.size);
    cl::Buffer in = SdKernelsGpuTest::buffer(src), out = SdKernelsGpuTest::buffer(gpu);
    SdKernelsGpuTest::launch(kernel, b, in, ss, out, os, a, c);
    cpu(sd::BlockSource{src.as<char>() + b.offsetIn, ss, b.sw, b.sh}, ref.as<Out>(), b.ow, b.oh, os);
    ASSERT_EQ(std::memcmp(gpu.data, ref.data, gpu.size), 0);
    // The first pixel holds 0.25.
    if (std::is_same<Out, float>::value && a == -1.0f && c == 1.0f) {
      EXPECT_EQ(gpu.as<float>()[0], -0.5f);
    }
  }
}

TEST_F(SdKernelsGpuTest, FloatUploadMatchesTheCpuForm) {
  for (const auto& r : {std::make_pair(-1.0f, 1.0f), std::make_pair(0.0f, 1.0f), std::make_pair(0.1f, 0.7f)}) {
    expectKernelMatchesCpu<float>("clSdUploadRGBF32toF32_C3", r.first, r.second,
                                  [&](const sd::BlockSource& src, float* dst, int ow, int oh, int os) {
                                    sd::uploadMapF32(src, dst, ow, oh, os, r.first, r.second);
                                  });
  }
}

TEST_F(SdKernelsGpuTest, SixteenBitUploadMatchesTheCpuForm) {
  for (const auto& q : {std::make_pair(1.0f / 65535, 0.0f), std::make_pair(1.0f / 4096, 32768.0f),
                        std::make_pair(0.003f, 100.0f)}) {
    expectKernelMatchesCpu<uint16_t>("clSdUploadRGBF32ToU16_C3", q.first, q.second,
                                     [&](const sd::BlockSource& src, uint16_t* dst, int ow, int oh, int os) {
                                       sd::uploadQuantU16(src, dst, ow, oh, os, q.first, q.second);
                                     });
  }
}

}  // namespace
