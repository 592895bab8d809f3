// The OpenCL context on the host driver: device information, kernels, the
// work-size rules, launches, and the OpenCL views of allocator blocks.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "opencl_test_util.h"
#include "util/error.h"
#include "util/log.h"
#include "util/memory_allocator.h"
#include "util/opencl_context.h"
#include "util/opencl_program.h"
#include "util/opencl_symbols.h"
#include "util/string_hash.h"

namespace {

using prism::opencl::OpenclContext;

// The engine defines no forwarder for memory-object queries; tests ask the driver.
template <typename T>
T memInfo(const cl::Memory& memory, cl_mem_info name) {
  // The type comes from the OpenCL header through decltype, which does not evaluate its operand,
  // so the test needs no link-time symbol for this function.
  auto query = reinterpret_cast<decltype(&::clGetMemObjectInfo)>(
      dlsym(prism::opencl::getOpenclSymbols().handle(), "clGetMemObjectInfo"));
  T value{};
  // A failed query is recorded as a test failure and the zero-initialised value is returned, so
  // the caller's comparison still runs.
  if (query == nullptr || query(memory(), name, sizeof(value), &value, nullptr) != CL_SUCCESS) ADD_FAILURE();
  return value;
}

// The first line of a prism::Error's text is the message itself.
std::string messageOf(const prism::Error& error) {
  const std::string text = error.what();
  return text.substr(0, text.find('\n'));
}

// Fails when the statement does not throw, and compares just the first line of the error when it
// does. Exceptions of other types pass through. Commas in the statement have to sit inside
// parentheses, or the preprocessor would split it into several arguments.
#define EXPECT_PRISM_ERROR(statement, expected)                               \
  do {                                                                        \
    try {                                                                     \
      statement;                                                              \
      ADD_FAILURE() << "no prism::Error from " #statement;                    \
    } catch (const prism::Error& error) {                                     \
      EXPECT_EQ(messageOf(error), expected);                                  \
    }                                                                         \
  } while (0)

// Input limits and expected local size for one call. The fields are not in the order of
// computeLws2D's parameters, which takes the group size, the alignment, the units and then the
// item sizes.
struct LwsCase {
  std::vector<int> gws;
  uint32_t units;
  int maxWorkGroup;
  std::vector<int32_t> itemSizes;
  int align;
  std::vector<int> expected;
};

// Both sizes are divided by the unit count. In the last case x is 256 / 2 = 128, which is already
// a multiple of 32. The y share is 700 / 2 = 350, limited to 100 by its dimension and then to 4096
// / 128 = 32 by the group size. In the second case 10 / 8 gives 1, which the alignment raises to
// 32 for x while y stays 1.
TEST(ComputeLws2D, ExamplesWithInjectedLimits) {
  const std::vector<LwsCase> cases = {
      // 1920 / 8 = 240 rounds up to 256; 1080 / 8 = 135 is limited to 1024 / 256.
      {{1920, 1080}, 8, 1024, {1024, 1024, 1024}, 32, {256, 4}},
      {{10, 10}, 8, 1024, {1024, 1024, 1024}, 32, {32, 1}},
      // The work-item limit of dimension 0 wins over the rounded share.
      {{4000, 3000}, 4, 1024, {64, 1024, 1024}, 32, {64, 16}},
      // The work-group size limits x, then y by what is left of it.
      {{4000, 3000}, 4, 128, {1024, 1024, 1024}, 32, {128, 1}},
      // Shares below 2 become 1.
      {{1, 1}, 8, 1024, {1024, 1024, 1024}, 1, {1, 1}},
      {{64, 3}, 1, 1024, {1024, 1024, 1024}, 32, {64, 3}},
      // The height share is not aligned, only limited by dimension 1.
      {{256, 700}, 2, 4096, {1024, 100, 1}, 32, {128, 32}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OpenclContext::computeLws2D(c.gws, c.maxWorkGroup, c.align, c.units, c.itemSizes), c.expected)
        << c.gws[0] << "x" << c.gws[1] << " units " << c.units;
  }
}

TEST(ComputeLws2D, RefusesAnythingButTwoDimensions) {
  const std::vector<int32_t> items = {1024, 1024, 1024};
  EXPECT_PRISM_ERROR(OpenclContext::computeLws2D({1920}, 1024, 32, 8, items),
                     "Expected gws.size() == 2 to be True, but got False.");
  EXPECT_PRISM_ERROR(OpenclContext::computeLws2D({1, 2, 3}, 1024, 32, 8, items),
                     "Expected gws.size() == 2 to be True, but got False.");
  // Repeats the first call to look at the origin of the error, which the macro does not compare.
  // That the call throws at all has been checked above.
  try {
    OpenclContext::computeLws2D({1920}, 1024, 32, 8, items);
  } catch (const prism::Error& error) {
    EXPECT_NE(std::string(error.what()).find("Exception raised from computeLws2D at src/util/opencl_context:"),
              std::string::npos)
        << error.what();
  }
  // No division by a zero unit count or alignment.
  EXPECT_THROW(OpenclContext::computeLws2D({64, 64}, 1024, 32, 0, items), prism::Error);
  EXPECT_THROW(OpenclContext::computeLws2D({64, 64}, 1024, 0, 8, items), prism::Error);
}

// 100 goes up to 4 x 32 = 128 and 50 to 13 x 4 = 52. A size that is already a multiple stays as it
// is.
TEST(RoundGlobalSize2D, RoundsUpToTheLocalSize) {
  EXPECT_EQ(OpenclContext::roundGlobalSize2D({100, 50}, {32, 4}), (std::vector<size_t>{128, 52}));
  EXPECT_EQ(OpenclContext::roundGlobalSize2D({128, 52}, {32, 4}), (std::vector<size_t>{128, 52}));
  EXPECT_EQ(OpenclContext::roundGlobalSize2D({1, 1}, {1, 1}), (std::vector<size_t>{1, 1}));
}

// Several cases break two rules at once, and the message tells which check comes first. {100, 50,
// 1} with {32} reports the global size, {100, 0} with {0, 4} reports the local size of dimension
// 0, and {100, -5} with {32, 0} reports the global size of dimension 1.
TEST(RoundGlobalSize2D, ChecksInOrderSizesThenEachDimension) {
  struct Case {
    std::vector<int> global;
    std::vector<int> local;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{100}, {32, 4}, "Expected N == globalSize.size() to be True, but got False."},
      {{100, 50, 1}, {32}, "Expected N == globalSize.size() to be True, but got False."},
      {{100, 50}, {32, 4, 1}, "Expected N == localSize.size() to be True, but got False."},
      {{0, 50}, {32, 4}, "Expected globalSize[i] > 0 to be True, but got False."},
      {{100, 50}, {-1, 4}, "Expected localSize[i] > 0 to be True, but got False."},
      // Dimension 0 is checked whole before dimension 1.
      {{100, 0}, {0, 4}, "Expected localSize[i] > 0 to be True, but got False."},
      {{100, 50}, {32, 0}, "Expected localSize[i] > 0 to be True, but got False."},
      {{100, -5}, {32, 0}, "Expected globalSize[i] > 0 to be True, but got False."},
  };
  for (const auto& c : cases) {
    try {
      OpenclContext::roundGlobalSize2D(c.global, c.local);
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const prism::Error& error) {
      EXPECT_EQ(messageOf(error), c.message);
      // The error names enqueueKernel2D as its origin although roundGlobalSize2D is called
      // directly here, so that text has to stay if the check is moved.
      EXPECT_NE(std::string(error.what()).find("Exception raised from enqueueKernel2D at src/util/opencl_context:"),
                std::string::npos);
    }
  }
}

// The result is 0 when the name contains "Adreno", 1 when it contains "Mali" and 2 otherwise.
// "Mali Adreno" gives 0, so "Adreno" takes precedence.
TEST(GpuType, FromTheDeviceNameCaseSensitive) {
  struct Case {
    const char* name;
    int type;
  };
  const Case cases[] = {
      {"QUALCOMM Adreno(TM) 740", 0}, {"Adreno", 0},  {"Mali-G715", 1},          {"ARM Mali", 1},
      {"Mali Adreno", 0},             {"adreno 740", 2}, {"mali-g78", 2},        {"MALI", 2},
      {"pthread-skylake-avx512", 2},  {"", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(prism::opencl::gpuTypeFromName(c.name), c.type) << c.name;
}

// Everything below runs on the host driver's one device.
class OpenclContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = prism::opencl::getGlobalOpenclContext("");
    ASSERT_NE(context_, nullptr);
  }
  // -1 turns the override off. The setting does not belong to one context, so it would otherwise
  // carry over into the next test.
  void TearDown() override { OpenclContext::setGpuTypeOverrideForTest(-1); }

  // The tests read kernel results straight from the HostMemory after clFinish, so it must stay
  // alive as long as the buffer is in use.
  cl::Buffer buffer(HostMemory& memory) { return hostBuffer(context_->context(), memory); }

  OpenclContext* context_ = nullptr;
};

TEST_F(OpenclContextTest, DescribesTheDevice) {
  const auto& info = context_->device_info();
  EXPECT_GT(info.maxComputeUnits, 0u);
  // The local size computation needs the limits of the first two dimensions.
  ASSERT_GE(info.maxWorkItemSizes.size(), 2u);
  EXPECT_GT(info.maxWorkItemSizes[0], 0);
  EXPECT_GT(info.maxImage2DWidth, 0u);
  EXPECT_GT(info.maxImage2DHeight, 0u);
  EXPECT_FALSE(info.name.empty());
  EXPECT_FALSE(info.vendor.empty());
  EXPECT_FALSE(info.version.empty());
  // No terminators inside the strings: the key is the hash of the visible text.
  EXPECT_EQ(info.name.find('\0'), std::string::npos);
  // The three strings are joined without separators, in this order. Another order or a stray
  // terminator would give a different key and so make existing cache files stale.
  EXPECT_EQ(info.deviceKey, prism::stringHash64(info.name + info.vendor + info.version));
  EXPECT_EQ(info.gpuType, prism::opencl::gpuTypeFromName(info.name));
  EXPECT_EQ(context_->buildOptions(), "-cl-std=CL2.0 -cl-mad-enable");
  // While a global context exists, the call returns it and does not act on the directory it is
  // given.
  EXPECT_EQ(prism::opencl::getGlobalOpenclContext("/unused"), context_);
}

// First the override is set on a context that already exists, then a second context is created
// while it is active. Switching it off has to bring back the device's own type, so the override
// must not overwrite the detected value for good.
TEST_F(OpenclContextTest, TheGpuTypeOverrideReachesExistingAndNewContexts) {
  const int own = prism::opencl::gpuTypeFromName(context_->device_info().name);
  OpenclContext::setGpuTypeOverrideForTest(0);
  EXPECT_EQ(context_->device_info().gpuType, 0);
  prism::opencl::resetGlobalOpenclContext();
  context_ = prism::opencl::getGlobalOpenclContext("");
  EXPECT_EQ(context_->device_info().gpuType, 0);
  OpenclContext::setGpuTypeOverrideForTest(-1);
  EXPECT_EQ(context_->device_info().gpuType, own);
}

TEST_F(OpenclContextTest, CreatesKernelsOfTheProgramAndRefusesUnknownOnes) {
  cl::Kernel kernel = context_->createKernel("TalaPrism", "clImageRGBF32Sub");
  EXPECT_NE(kernel(), nullptr);
  EXPECT_GT(context_->getMaxWorkGroupSize(kernel), 0u);
  // An unknown kernel fails after its program was found, an unknown program already at the
  // registry lookup, hence the two different messages.
  EXPECT_PRISM_ERROR(context_->createKernel("TalaPrism", "clNoSuchKernel"),
                     "Failed to create kernel clNoSuchKernel, program TalaPrism");
  EXPECT_PRISM_ERROR(context_->createKernel("NoSuchProgram", "clImageRGBF32Sub"),
                     "Failed to find program binary NoSuchProgram");
}

// The registry does not belong to the context, so it survives the reset and the next context can
// build its program without compiling sources.
TEST_F(OpenclContextTest, ResetDropsTheContextAndTheNextOneBuildsFromTheRegistry) {
  context_->createKernel("TalaPrism", "clImageRGBF32Sub");
  LogCapture capture;
  testing::internal::CaptureStdout();
  prism::opencl::resetGlobalOpenclContext();
  prism::opencl::resetGlobalOpenclContext();  // nothing left: no second line
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Prism resetGlobalOpenclContext\n");
  ASSERT_EQ(capture.lines().size(), 1u);
  // The reset line has error priority even though nothing failed, so it appears at log levels that
  // hide warnings.
  EXPECT_EQ(capture.lines()[0].priority, prism::kLogError);

  EXPECT_TRUE(prism::opencl::getProgramBinaryRegistry().ready);
  context_ = prism::opencl::getGlobalOpenclContext("");
  EXPECT_NE(context_->createKernel("TalaPrism", "clImageRGBF32Sub")(), nullptr);
}

// Several threads asking a fresh context for kernels at once: the program is
// created once and every thread gets its kernel.
TEST_F(OpenclContextTest, KernelsCanBeCreatedFromSeveralThreadsAtOnce) {
  const char* names[] = {"clImageRGBF32Sub", "clImageRGBF32ConvertRGBU16_Bit", "clSdUploadRGBF32ToU16_C3",
                         "clImageGetOverlapRoiInfo_C3"};
  for (int round = 0; round < 3; ++round) {
    // A fresh context per round puts the threads in front of a program that has not been built
    // yet, which is where creation could race.
    prism::opencl::resetGlobalOpenclContext();
    OpenclContext* fresh = prism::opencl::getGlobalOpenclContext("");
    // A simple barrier: each thread counts itself down and spins until the value is 0, so that all
    // reach createKernel at nearly the same moment. The number has to equal the thread count
    // below, or the threads would spin forever.
    std::atomic<int> waiting{8};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      // The loop variable t is captured by value because it changes while the threads start. The
      // other locals are captured by reference, which holds because the threads are joined before
      // the round ends.
      threads.emplace_back([&, t] {
        --waiting;
        while (waiting.load() > 0) {
        }
        // An exception that leaves a thread function would end the whole process, so it is counted
        // here and reported after the join.
        try {
          // Eight threads share four names, so each kernel is requested by two threads.
          if (fresh->createKernel("TalaPrism", names[t % 4])() == nullptr) ++failures;
        } catch (const prism::Error&) {
          ++failures;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0) << "round " << round;
  }
  // The resets made the pointer from SetUp stale, so it is replaced with the current context.
  context_ = prism::opencl::getGlobalOpenclContext("");
}

// Records the sizes of every launch on its way to the driver.
std::vector<size_t> g_launchedGlobal;
std::vector<size_t> g_launchedLocal;
// The driver's own function, saved by OpenclLaunchTest::SetUp. It is a global because a plain C
// callback has no object to keep it in.
void* g_realEnqueue = nullptr;

cl_int CL_API_CALL recordingEnqueue(cl_command_queue queue, cl_kernel kernel, cl_uint dims, const size_t* offset,
                                    const size_t* global, const size_t* local, cl_uint events,
                                    const cl_event* waitList, cl_event* event) {
  // Copied before the call goes on, since the arrays belong to the caller. Both pointers have to
  // be non-null, which holds for the launches in this file as they pass a local size.
  g_launchedGlobal.assign(global, global + dims);
  g_launchedLocal.assign(local, local + dims);
  auto real = reinterpret_cast<decltype(&::clEnqueueNDRangeKernel)>(g_realEnqueue);
  return real(queue, kernel, dims, offset, global, local, events, waitList, event);
}

// Puts the recorder between the engine and the driver for each launch test, so that the rounded
// sizes can be seen while the kernels still run for real.
class OpenclLaunchTest : public OpenclContextTest {
 protected:
  void SetUp() override {
    OpenclContextTest::SetUp();
    auto& symbols = prism::opencl::getOpenclSymbols();
    // The original is saved before the recorder goes in. In the other order the recorder would
    // find itself in g_realEnqueue and call itself without end.
    g_realEnqueue = symbols.slot(prism::opencl::kSlotEnqueueNDRangeKernel);
    symbols.setSlotForTest(prism::opencl::kSlotEnqueueNDRangeKernel, reinterpret_cast<void*>(&recordingEnqueue));
  }
  void TearDown() override {
    // The slot table outlives the test, so the real function goes back in and the argument failure
    // is cleared before the base class finishes.
    prism::opencl::getOpenclSymbols().setSlotForTest(prism::opencl::kSlotEnqueueNDRangeKernel, g_realEnqueue);
    prism::opencl::getOpenclSymbols().setKernelArgFailureForTest("", CL_SUCCESS);
    OpenclContextTest::TearDown();
  }
};

// clImageRGBF32Sub over 100 x 50 pixels: the launch is rounded to {128, 52} and the
// work-items outside the image write nothing.
TEST_F(OpenclLaunchTest, EnqueueRoundsTheGlobalSizeAndKernelsStayInsideTheImage) {
  // A row has 1200 bytes of pixels and 16 bytes of padding, so the stride is 1216. A kernel that
  // ignored the stride would write into the padding.
  constexpr int kWidth = 100, kHeight = 50, kStride = kWidth * 12 + 16;
  // The output has 4096 spare bytes behind the last row to catch work-items that run past the
  // image.
  HostMemory a(kStride * kHeight), b(kStride * kHeight), out(kStride * kHeight + 4096);
  for (int y = 0; y < kHeight; ++y) {
    for (int i = 0; i < kWidth * 3; ++i) {
      // The inputs range from 0 to 2.2 and from 0 to 1.6, so their differences go beyond both ends
      // of the range -0.5 to 1.0 and exercise both clamps.
      reinterpret_cast<float*>(a.as<char>() + y * kStride)[i] = static_cast<float>((i * 7 + y) % 23) * 0.1f;
      reinterpret_cast<float*>(b.as<char>() + y * kStride)[i] = static_cast<float>((i * 3 + y * 5) % 17) * 0.1f;
    }
  }
  std::memset(out.data, 0x7f, out.size);
  cl::Buffer bufferA = buffer(a), bufferB = buffer(b), bufferOut = buffer(out);

  cl::Kernel kernel = context_->createKernel("TalaPrism", "clImageRGBF32Sub");
  const cl_int2 dim = {{kWidth, kHeight}};
  const KernelImageInfo info = {kWidth, kHeight, {kStride, 0, 0, 0}, {kHeight, 0, 0, 0}};
  const cl_float2 range = {{-0.5f, 1.0f}};
  // CL_SUCCESS is 0, so after combining the results with OR a non-zero status means that at least
  // one argument was refused.
  cl_int status = kernel.setArg(0, dim);
  status |= kernel.setArg(1, bufferA);
  status |= kernel.setArg(2, bufferB);
  status |= kernel.setArg(3, bufferOut);
  status |= kernel.setArg(4, sizeof(info), &info);
  status |= kernel.setArg(5, range);
  ASSERT_EQ(status, CL_SUCCESS);

  cl::Event event;
  context_->enqueueKernel2D(kernel, {kWidth, kHeight}, {32, 4}, &event);
  EXPECT_EQ(g_launchedGlobal, (std::vector<size_t>{128, 52}));
  EXPECT_EQ(g_launchedLocal, (std::vector<size_t>{32, 4}));
  EXPECT_NE(event(), nullptr);
  // The launch returns before the kernel has run. The host may read the output only after the
  // queue has finished.
  ASSERT_EQ(clFinish(context_->commandQueue()()), CL_SUCCESS);

  for (int y = 0; y < kHeight; ++y) {
    const auto* pa = reinterpret_cast<const float*>(a.as<char>() + y * kStride);
    const auto* pb = reinterpret_cast<const float*>(b.as<char>() + y * kStride);
    const auto* po = reinterpret_cast<const float*>(out.as<char>() + y * kStride);
    for (int i = 0; i < kWidth * 3; ++i) {
      // Compared exactly: one float subtraction and a clamp have to give the same bits on the
      // device as on the host.
      ASSERT_EQ(po[i], std::min(std::max(pa[i] - pb[i], -0.5f), 1.0f)) << "row " << y << " item " << i;
    }
    // Row padding and everything after the image stay untouched.
    for (int pad = kWidth * 12; pad < kStride; ++pad) ASSERT_EQ(out.as<unsigned char>()[y * kStride + pad], 0x7f);
  }
  for (size_t tail = kStride * kHeight; tail < out.size; ++tail) ASSERT_EQ(out.as<unsigned char>()[tail], 0x7f);

  // A second launch through the same event holder replaces the event.
  cl_event first = event();
  context_->enqueueKernel2D(kernel, {kWidth, kHeight}, {32, 4}, &event);
  EXPECT_NE(event(), first);
  clFinish(context_->commandQueue()());
  // Without an event holder nothing is requested.
  context_->enqueueKernel2D(kernel, {kWidth, kHeight}, {16, 2}, nullptr);
  // The width rounds up to 7 x 16 = 112, while 50 is already a multiple of 2.
  EXPECT_EQ(g_launchedGlobal, (std::vector<size_t>{112, 50}));
  clFinish(context_->commandQueue()());
}

TEST_F(OpenclLaunchTest, ADriverRefusalRaisesWithTheCode) {
  cl::Kernel kernel = context_->createKernel("TalaPrism", "clImageRGBF32Sub");
  // Twice the kernel's largest group size, so the local size alone would already be out of bounds.
  const int tooLarge = static_cast<int>(context_->getMaxWorkGroupSize(kernel)) * 2;
  // Arguments unset: the driver refuses the launch.
  try {
    context_->enqueueKernel2D(kernel, {tooLarge, 1}, {tooLarge, 1}, nullptr);
    ADD_FAILURE() << "launch accepted";
  } catch (const prism::Error& error) {
    // Only the text up to the minus sign is compared, because the code depends on which problem
    // the driver reports first.
    EXPECT_EQ(messageOf(error).rfind("enqueueNDRangeKernel failed, err -", 0), 0u) << messageOf(error);
  }
  // The local size of 0 is found by the engine's own check, so the error differs from a driver
  // refusal.
  EXPECT_PRISM_ERROR(context_->enqueueKernel2D(kernel, {100, 50}, {32, 0}, nullptr),
                     "Expected localSize[i] > 0 to be True, but got False.");
}

// The hook is shared by the process and selects by kernel name. Setting the same argument on a
// second kernel shows that others are unaffected, and the last call shows that clearing the hook
// makes the first kernel usable again.
TEST_F(OpenclLaunchTest, TheArgumentHookFailsOnlyTheNamedKernel) {
  cl::Kernel sub = context_->createKernel("TalaPrism", "clImageRGBF32Sub");
  cl::Kernel convert = context_->createKernel("TalaPrism", "clImageRGBF32ConvertRGBU16_Bit");
  const cl_int2 dim = {{4, 4}};
  prism::opencl::getOpenclSymbols().setKernelArgFailureForTest("clImageRGBF32Sub", CL_INVALID_ARG_VALUE);
  EXPECT_EQ(sub.setArg(0, dim), CL_INVALID_ARG_VALUE);
  EXPECT_EQ(convert.setArg(0, dim), CL_SUCCESS);
  prism::opencl::getOpenclSymbols().setKernelArgFailureForTest("", CL_SUCCESS);
  EXPECT_EQ(sub.setArg(0, dim), CL_SUCCESS);
}

// Runs one of the program's kernels over a w x h grid and waits for it.
void run(OpenclContext* context, cl::Kernel& kernel, int width, int height) {
  // This overload takes the unit count and item sizes from the context itself. The group size is
  // that of the kernel, which may be smaller than the device's.
  const auto local = context->computeLws2D({width, height}, static_cast<int>(context->getMaxWorkGroupSize(kernel)), 32);
  context->enqueueKernel2D(kernel, {width, height}, local, nullptr);
  // A failed assertion returns from run but not from the test that called it.
  ASSERT_EQ(clFinish(context->commandQueue()()), CL_SUCCESS);
}

TEST_F(OpenclContextTest, ConvertsFloatRgbTo16BitShifted) {
  // Strides count elements here, not bytes: 37 x 3 + 5 = 116 floats in the source and 114 values
  // of 16 bits in the output. The buffers are therefore sized with factors 4 and 2.
  constexpr int kWidth = 37, kHeight = 5, kSrcStride = kWidth * 3 + 5, kDstStride = kWidth * 3 + 3, kBit = 2;
  HostMemory src(kSrcStride * kHeight * 4), dst(kDstStride * kHeight * 2);
  // Covers values below 0 and above 1, both ends of the range, and NaN, for which an ordinary
  // clamp gives no defined integer.
  const float specials[] = {-0.5f, 0.0f, 0.5f, 1.0f, 1.5f, std::numeric_limits<float>::quiet_NaN(), 0.99999f, 1e-5f};
  auto* s = src.as<float>();
  for (int i = 0; i < kSrcStride * kHeight; ++i) s[i] = specials[i % 8] * (i % 3 == 0 ? 1.0f : 0.75f);
  std::memset(dst.data, 0xee, dst.size);
  cl::Buffer in = buffer(src), out = buffer(dst);
  cl::Kernel kernel = context_->createKernel("TalaPrism", "clImageRGBF32ConvertRGBU16_Bit");
  const cl_int2 dim = {{kWidth, kHeight}};
  cl_int status = kernel.setArg(0, dim) | kernel.setArg(1, in) | kernel.setArg(2, out);
  // These fill arguments 3 to 9 in this order: source width, height and stride, the same for the
  // output, and the shift.
  const cl_int ints[] = {kWidth, kHeight, kSrcStride, kWidth, kHeight, kDstStride, kBit};
  for (int i = 0; i < 7; ++i) status |= kernel.setArg(3 + i, ints[i]);
  ASSERT_EQ(status, CL_SUCCESS);
  run(context_, kernel, kWidth, kHeight);

  const auto* d = dst.as<uint16_t>();
  for (int y = 0; y < kHeight; ++y) {
    for (int i = 0; i < kWidth * 3; ++i) {
      const float v = s[y * kSrcStride + i] * 65535.0f;
      // NaN is handled first, because it would pass through min and max unchanged and converting
      // it to an integer is undefined. The cast drops the fraction.
      const uint16_t full = std::isnan(v) ? 0 : static_cast<uint16_t>(std::min(std::max(v, 0.0f), 65535.0f));
      // An input of 0.5 gives 32767.5, cut to 32767, and shifted right by 2 that is 8191.
      ASSERT_EQ(d[y * kDstStride + i], full >> kBit) << "row " << y << " item " << i << " value " << v;
    }
    for (int i = kWidth * 3; i < kDstStride; ++i) ASSERT_EQ(d[y * kDstStride + i], 0xeeee);
  }
}

TEST_F(OpenclContextTest, UploadsFloatRgbToUnsigned16Bit) {
  // Strides and the offset are in bytes here: 260 per source row, 136 per output row, and an
  // offset of 3 x 260 + 24 = 804. The offset is not a multiple of the stride, so mixing up the two
  // would show.
  constexpr int kWidth = 21, kHeight = 6, kSs = kWidth * 12 + 8, kOs = kWidth * 6 + 10, kOffset = 3 * kSs + 24;
  HostMemory src(kOffset + kSs * kHeight), dst(kOs * kHeight);
  auto* bytes = src.as<char>();
  for (int y = 0; y < kHeight; ++y) {
    auto* row = reinterpret_cast<float*>(bytes + kOffset + y * kSs);
    // The values run from -8662.5 to 25814.25. After dividing by 0.5 and adding 3 the negative
    // ones fall below 0 and are clamped, while the largest becomes 51631.5.
    for (int i = 0; i < kWidth * 3; ++i) row[i] = static_cast<float>((i * 37 + y * 11) % 200 - 50) * 173.25f;
  }
  std::memset(dst.data, 0xee, dst.size);
  cl::Buffer in = buffer(src), out = buffer(dst);
  cl::Kernel kernel = context_->createKernel("TalaPrism", "clSdUploadRGBF32ToU16_C3");
  const cl_int2 dim = {{kWidth, kHeight}};
  const float scale = 0.5f, zep = 3.0f;
  cl_int status = kernel.setArg(0, dim) | kernel.setArg(1, in) | kernel.setArg(2, cl_int(kWidth)) |
                  kernel.setArg(3, cl_int(kHeight)) | kernel.setArg(4, cl_int(kSs)) |
                  kernel.setArg(5, cl_int(kOffset)) | kernel.setArg(6, out) | kernel.setArg(7, cl_int(kWidth)) |
                  kernel.setArg(8, cl_int(kHeight)) | kernel.setArg(9, cl_int(kOs)) | kernel.setArg(10, scale) |
                  kernel.setArg(11, zep);
  ASSERT_EQ(status, CL_SUCCESS);
  run(context_, kernel, kWidth, kHeight);

  for (int y = 0; y < kHeight; ++y) {
    const auto* row = reinterpret_cast<const float*>(bytes + kOffset + y * kSs);
    const auto* outRow = reinterpret_cast<const uint16_t*>(dst.as<char>() + y * kOs);
    for (int i = 0; i < kWidth * 3; ++i) {
      const float v = std::min(std::max(row[i] / scale + zep, 0.0f), 65535.0f);
      // The fraction is cut off and not rounded, so 51631.5 becomes 51631.
      ASSERT_EQ(outRow[i], static_cast<uint16_t>(v)) << "row " << y << " item " << i;
    }
    // A row has 68 values of 16 bits, of which 63 belong to pixels. The other 5 must keep the
    // marker.
    for (int i = kWidth * 3; i < kOs / 2; ++i) ASSERT_EQ(outRow[i], 0xeeee);
  }
}

// The bands around block (row, col) of a 3 x 3 grid, laid out as the kernel's
// comment describes.
std::vector<float> expectedBands(const float* input, int ss, int workW, int workH, int overlap, int row, int col,
                                 size_t floats) {
  // -7 marks floats that the kernel must leave alone. The test fills the output with the same
  // value, and the input has no negative numbers.
  std::vector<float> out(floats, -7.0f);
  const int fullW = workW + 2 * overlap;
  // The bands follow each other as top, left, right, bottom. With a 9 x 7 block and an overlap of
  // 3, the top has 3 x 15 x 3 = 135 floats and each side 7 x 3 x 3 = 63, so left starts at 135,
  // right at 198 and bottom at 261, and the total is 396.
  const size_t topFloats = static_cast<size_t>(overlap) * fullW * 3;
  const size_t sideFloats = static_cast<size_t>(workH) * overlap * 3;
  auto pixel = [&](int x, int y, size_t at) {
    // ss is in bytes, so the row is found through a char pointer before the step of 3 floats per
    // pixel.
    const float* p = reinterpret_cast<const float*>(reinterpret_cast<const char*>(input) + y * ss) + 3 * x;
    for (int c = 0; c < 3; ++c) out[at + c] = p[c];
  };
  for (int y = 0; y < overlap; ++y)
    for (int x = 0; x < fullW; ++x) {
      // A block in row 0 has no neighbour above and one in row 2 none below. The band keeps its
      // place in the layout and just stays unwritten. The columns work the same way further down.
      if (row != 0) pixel(x, y, (static_cast<size_t>(y) * fullW + x) * 3);
      if (row != 2) pixel(x, overlap + workH + y, topFloats + 2 * sideFloats + (static_cast<size_t>(y) * fullW + x) * 3);
    }
  for (int y = 0; y < workH; ++y)
    for (int x = 0; x < overlap; ++x) {
      // The side bands cover the block's own rows only, since the corners are already part of the
      // top and bottom bands.
      if (col != 0) pixel(x, overlap + y, topFloats + (static_cast<size_t>(y) * overlap + x) * 3);
      if (col != 2) pixel(overlap + workW + x, overlap + y, topFloats + sideFloats + (static_cast<size_t>(y) * overlap + x) * 3);
    }
  return out;
}

TEST_F(OpenclContextTest, SavesTheOverlapBandsAroundABlock) {
  constexpr int kWorkW = 9, kWorkH = 7, kOverlap = 3, kFullW = kWorkW + 2 * kOverlap, kFullH = kWorkH + 2 * kOverlap;
  constexpr int kSs = kFullW * 12 + 20, kBlkSize = 64;
  const size_t floats = static_cast<size_t>(2 * kOverlap * kFullW + 2 * kWorkH * kOverlap) * 3;
  HostMemory src(kSs * kFullH + 4096), dst(kBlkSize + floats * 4 + 4096);
  const int inBlkOft = 128;
  // The image starts 128 bytes into the buffer, which checks that the kernel applies the input
  // offset.
  auto* input = reinterpret_cast<float*>(src.as<char>() + inBlkOft);
  for (int y = 0; y < kFullH; ++y) {
    auto* rowPtr = reinterpret_cast<float*>(reinterpret_cast<char*>(input) + y * kSs);
    // A row has 45 floats, so y * 1000 + i is different for each element, and a wrong source
    // position shows up as a wrong value.
    for (int i = 0; i < kFullW * 3; ++i) rowPtr[i] = static_cast<float>(y * 1000 + i);
  }
  cl::Buffer in = buffer(src), out = buffer(dst);
  cl::Kernel kernel = context_->createKernel("TalaPrism", "clImageGetOverlapRoiInfo_C3");

  // The centre block has all four bands. The others leave out the bands on the grid's edges: two
  // in the corners and one for block (0, 1).
  for (const auto& block : std::vector<std::pair<int, int>>{{1, 1}, {0, 0}, {2, 2}, {0, 1}, {2, 0}}) {
    auto* outFloats = reinterpret_cast<float*>(dst.as<char>() + kBlkSize);
    // Filled again for each block, or bands written for the previous one would look like output of
    // this one. The 16 extra floats guard the end of the bands.
    for (size_t i = 0; i < floats + 16; ++i) outFloats[i] = -7.0f;
    const cl_int2 dim = {{kFullW, kFullH}};
    const cl_int args[] = {3, 3, kWorkW, kWorkH, block.first, block.second, kOverlap};
    cl_int status = kernel.setArg(0, dim) | kernel.setArg(1, in) | kernel.setArg(2, cl_int(kSs)) |
                    kernel.setArg(3, cl_int(inBlkOft)) | kernel.setArg(4, out) | kernel.setArg(5, cl_int(kBlkSize));
    for (int i = 0; i < 7; ++i) status |= kernel.setArg(6 + i, args[i]);
    ASSERT_EQ(status, CL_SUCCESS);
    // The kernel runs over the whole block including its overlap, 15 x 13 pixels, and has to skip
    // the interior itself.
    run(context_, kernel, kFullW, kFullH);

    const auto expected = expectedBands(input, kSs, kWorkW, kWorkH, kOverlap, block.first, block.second, floats);
    for (size_t i = 0; i < floats; ++i) {
      ASSERT_EQ(outFloats[i], expected[i]) << "block " << block.first << "," << block.second << " float " << i;
    }
    for (size_t i = floats; i < floats + 16; ++i) ASSERT_EQ(outFloats[i], -7.0f);
  }
}

// The views that the allocator asks for, over a block made by hand.
class OpenclViewTest : public OpenclContextTest {
 protected:
  void SetUp() override {
    OpenclContextTest::SetUp();
    // 65536 bytes, enough for 64 x 64 pixels of four floats.
    memory_ = std::make_unique<HostMemory>(64 * 64 * 16);
    block_.addr = memory_->data;
    block_.size = memory_->size;
    block_.fd = -1;
    block_.type = prism::DMA;
  }

  // Declared before block_, so it is destroyed after it and the memory outlasts the block that
  // points to it.
  std::unique_ptr<HostMemory> memory_;
  prism::MemBlock block_;
};

TEST_F(OpenclViewTest, ABufferViewIsTheBlocksOwnMemory) {
  prism::MemDesc desc;
  desc.type = prism::CLBUFFER;
  desc.flags = CL_MEM_READ_WRITE;
  context_->importClBuffer(&block_, desc);
  ASSERT_NE(block_.clBuffer, nullptr);
  // The driver reports the block's address as the host pointer, so the view uses that memory and
  // is not a copy.
  EXPECT_EQ(memInfo<void*>(*block_.clBuffer, CL_MEM_HOST_PTR), block_.addr);

  // A kernel's write shows in the block's memory.
  constexpr int kWidth = 16, kHeight = 4, kStride = kWidth * 12;
  HostMemory a(kStride * kHeight), b(kStride * kHeight);
  for (int i = 0; i < kWidth * kHeight * 3; ++i) {
    a.as<float>()[i] = 0.25f * static_cast<float>(i % 5);
    b.as<float>()[i] = 0.125f;
  }
  cl::Buffer bufferA = buffer(a), bufferB = buffer(b);
  cl::Kernel kernel = context_->createKernel("TalaPrism", "clImageRGBF32Sub");
  const cl_int2 dim = {{kWidth, kHeight}};
  const KernelImageInfo info = {kWidth, kHeight, {kStride, 0, 0, 0}, {kHeight, 0, 0, 0}};
  const cl_float2 range = {{0.0f, 1.0f}};
  ASSERT_EQ(kernel.setArg(0, dim) | kernel.setArg(1, bufferA) | kernel.setArg(2, bufferB) |
                kernel.setArg(3, *block_.clBuffer) | kernel.setArg(4, sizeof(info), &info) | kernel.setArg(5, range),
            CL_SUCCESS);
  run(context_, kernel, kWidth, kHeight);
  for (int i = 0; i < kWidth * kHeight * 3; ++i) {
    // Steps of 0.25 less 0.125 are exact in binary, so no tolerance is needed. The element where
    // the first input is 0 would be -0.125 and is clamped to 0.
    ASSERT_EQ(memory_->as<float>()[i], std::max(0.25f * static_cast<float>(i % 5) - 0.125f, 0.0f)) << i;
  }
}

TEST_F(OpenclViewTest, PhoneImportPathsReportTheDriversRefusal) {
  prism::MemDesc desc;
  desc.type = prism::CLBUFFER;
  desc.flags = CL_MEM_READ_WRITE;
  block_.fd = 3;
  // The host driver knows neither vendor's import.
  OpenclContext::setGpuTypeOverrideForTest(0);
  try {
    context_->importClBuffer(&block_, desc);
    ADD_FAILURE() << "Adreno import accepted";
  } catch (const prism::Error& error) {
    EXPECT_EQ(messageOf(error).rfind("Failed to allocate cl::Buffer-", 0), 0u) << messageOf(error);
  }
  // A refused import must leave the block's pointer null, so that the block does not appear to
  // have a view.
  EXPECT_EQ(block_.clBuffer, nullptr);
  OpenclContext::setGpuTypeOverrideForTest(1);
  // -59 is CL_INVALID_OPERATION.
  EXPECT_PRISM_ERROR(context_->importClBuffer(&block_, desc), "Failed to allocate cl::Buffer, err -59");
  EXPECT_EQ(block_.clBuffer, nullptr);
}

TEST_F(OpenclViewTest, AnImageViewChecksTheDeviceLimitsFirst) {
  prism::MemDesc desc;
  desc.type = prism::CLIMAGE;
  desc.flags = CL_MEM_READ_WRITE;
  desc.channelOrder = CL_RGBA;
  desc.channelDataType = CL_FLOAT;
  // One more than the limit, the smallest width that has to be refused. The height is small, so
  // the width check alone can fail.
  desc.width = context_->device_info().maxImage2DWidth + 1;
  desc.height = 4;
  // 64 pixels of four 4-byte floats make 1024 bytes per row.
  desc.rowPitch = 64 * 16;
  EXPECT_PRISM_ERROR(context_->importClImage(&block_, desc),
                     "Expected width <= device_info().maxImage2DWidth to be True, but got False.");
  desc.width = 64;
  desc.height = context_->device_info().maxImage2DHeight + 1;
  EXPECT_PRISM_ERROR(context_->importClImage(&block_, desc),
                     "Expected height <= device_info().maxImage2DHeight to be True, but got False.");
  // Both refusals came before an image was made, so the block is unchanged and can be used for the
  // valid request that follows.
  EXPECT_EQ(block_.clImage, nullptr);

  desc.height = 64;
  context_->importClImage(&block_, desc);
  ASSERT_NE(block_.clImage, nullptr);
  EXPECT_EQ(memInfo<void*>(*block_.clImage, CL_MEM_HOST_PTR), block_.addr);

  // A format the driver lacks is refused with the image error.
  desc.channelOrder = 0x1234;
  EXPECT_PRISM_ERROR(context_->importClImage(&block_, desc), "Failed to allocate cl::Image");
}

TEST_F(OpenclViewTest, AnAllocatedBufferStartsWithTheHostData) {
  std::vector<unsigned char> data(block_.size);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 13);
  prism::MemBlock fresh;
  fresh.size = data.size();
  fresh.type = prism::CLBUFFER;
  // There is no block memory behind this buffer, so unlike an imported view it has to be read back
  // through the queue to see what it contains.
  context_->allocateClBuffer(&fresh, data.data());
  ASSERT_NE(fresh.clBuffer, nullptr);
  EXPECT_EQ(memInfo<size_t>(*fresh.clBuffer, CL_MEM_SIZE), data.size());

  auto read = reinterpret_cast<decltype(&::clEnqueueReadBuffer)>(
      prism::opencl::getOpenclSymbols().slot(prism::opencl::kSlotEnqueueReadBuffer));
  std::vector<unsigned char> back(data.size());
  // CL_TRUE makes the read blocking, so back is complete when the call returns.
  ASSERT_EQ(read(context_->commandQueue()(), (*fresh.clBuffer)(), CL_TRUE, 0, back.size(), back.data(), 0, nullptr,
                 nullptr),
            CL_SUCCESS);
  EXPECT_EQ(back, data);

  prism::MemBlock empty;
  // A buffer of size 0 is refused by OpenCL, which gives a failure that does not depend on the
  // device.
  empty.size = 0;
  EXPECT_PRISM_ERROR(context_->allocateClBuffer(&empty, nullptr), "Failed to allocateClBuffer!");
}

}  // namespace
