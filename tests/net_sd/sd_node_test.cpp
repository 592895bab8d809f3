// The diffusion node on the generated models: frames against the documented
// arithmetic computed here in double, the block loop over the buffer sets and
// the runners, and the failures a frame or a construction can meet.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/kezo_convert.h"
#include "common/kezo_dump_info.h"
#include "common/kezo_heap_image.h"
#include "common/kezo_image_filter.h"
#include "kdnn_host.h"
#include "kdnn_run_hook.h"
#include "kezo_sharebuf.h"
#include "latch.h"
#include "log_capture.h"
#include "net/kezo_kdnn_runner.h"
#include "sd_node_support.h"
#include "system_properties.h"
#include "util/memory_allocator.h"
#include "util/opencl_context.h"
#include "util/opencl_symbols.h"

namespace {

using sdtest::Frame;
using sdtest::Output;
using sdtest::Params;
using sdtest::Record;

// Float results agree with the double reference to float rounding.
constexpr double kTolerance = 2e-5;

// Tests declare this ahead of their nodes. Locals are destroyed in reverse order, so a node is
// torn down before the runtime's recorded calls and armed failures are cleared. The destructor
// also disarms the kernel failure, which the constructor leaves alone; without that, a failure
// armed by one test or row would carry over into the next.
struct Reset {
  Reset() { kdnnHostReset(); }
  ~Reset() {
    kdnnHostReset();
    prism::opencl::getOpenclSymbols().setKernelArgFailureForTest("", CL_SUCCESS);
  }
};

// Each row runs one frame on a fresh node and compares netOutImage, not the output record, with
// the reference, so the finishing steps after the networks play no part in the error. Rows that
// name a failing kernel must meet the same tolerance as the others, because the CPU form has to
// compute the same values.
TEST(SdNodeFrame, EqualsTheDocumentedArithmetic) {
  struct Row {
    const char* name;
    int procType, blocksX, blocksY, w, h;
    int outW, outH;  // the network-output image
    int blocks;
    int sample;
    const char* failingKernel;  // sends that GPU step to its CPU form
    int colorFix = 0;           // each block fixed against its own ring
  };
  // A fixed block contributes 48x48 pixels whatever the frame's size: 3x2 blocks give 144x96 and
  // 1x2 give 48x96. The not-block rows give the network's own 64x64, and the tiled rows keep the
  // frame's 120x100.
  const std::vector<Row> rows = {
      {"not-block resizes into the network", 2, 1, 1, 100, 80, 64, 64, 1, 1, ""},
      {"six blocks", 1, 3, 2, 150, 100, 144, 96, 6, 1, ""},
      {"six blocks, CPU upload", 1, 3, 2, 150, 100, 144, 96, 6, 1, "clSdUploadRGBF32toF32_C3"},
      {"six blocks, CPU copies", 1, 3, 2, 150, 100, 144, 96, 6, 1, "clImageCopyF32toF32_C3"},
      {"one column: blocks wider than the image", 1, 1, 2, 70, 90, 48, 96, 2, 1, ""},
      {"one row: blocks taller than the image", 1, 2, 1, 70, 90, 96, 48, 2, 0, ""},
      {"no-block tiling of the input", 0, 1, 1, 120, 100, 120, 100, 6, 1, ""},
      {"copy of the encoder output", 2, 1, 1, 64, 64, 64, 64, 1, 0, ""},
      {"six blocks, colour fix", 1, 3, 2, 150, 100, 144, 96, 6, 1, "", 1},
      // Blocks past the image's edge: their rings are clipped, the edge repeated.
      {"one column, colour fix", 1, 1, 2, 70, 90, 48, 96, 2, 1, "", 1},
      {"no-block tiling, colour fix", 0, 1, 1, 120, 100, 120, 100, 6, 1, "", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset reset;
    SDModelInfo record = Record(row.procType, row.blocksX, row.blocksY);
    record.UseEncoderSample = row.sample;
    record.condition.colorFix.use = row.colorFix;
    Params params(record);
    KStableDiffusionNode node(nullptr, &params.sd, 1);
    ASSERT_EQ(node.GetStatus(), 0);
    node.SetBitDepth(16);
    // The failure is armed after construction, so it is the frame's kernel that meets it and not
    // the node's set-up.
    prism::opencl::getOpenclSymbols().setKernelArgFailureForTest(row.failingKernel, CL_INVALID_ARG_VALUE);
    Frame frame(row.w, row.h);
    Output out(4102, row.w, row.h);
    ASSERT_EQ(sdtest::Run(node, frame, out), 0);
    EXPECT_EQ(node.blockCount, row.blocks);
    EXPECT_EQ(node.netOutImage.width, row.outW);
    EXPECT_EQ(node.netOutImage.height, row.outH);
    EXPECT_LT(sdtest::MaxError(node.netOutImage, sdtest::FrameReference(node)), kTolerance);
  }
}

// Uniform noise that records how often the step asked for it.
class FixedNoise : public prism::sd::UniformNoise {
 public:
  explicit FixedNoise(double u) : u_(u) {}
  // The same value comes back on every call, so a frame is repeatable and two frames of the same
  // input differ only through the chosen value.
  double next() override { return u_; }

 private:
  double u_;
};

// Runs the same frame with the noise source held at 0 and then at 1 and measures the widest gap
// between the two outputs. That gap has to be large enough to show that the noise reaches the
// image and no larger than the variance allows.
TEST(SdNodeFrame, SchedulerNoiseIsBoundedByItsVariance) {
  Reset reset;
  SDModelInfo record = Record(2, 1, 1);
  record.AlphaProdTPrev = 0.9f;  // the variance term is on
  Params params(record);
  KStableDiffusionNode node(nullptr, &params.sd, 1);
  ASSERT_EQ(node.GetStatus(), 0);
  Frame frame(64, 64);
  Output out(4102, 64, 64);
  FixedNoise none(0.0), full(1.0);
  node.SetSchedulerNoiseForTest(&none);
  ASSERT_EQ(sdtest::Run(node, frame, out), 0);
  // The values are copied out because the next run writes its result over the same image. The
  // single copy of 64 * 64 * 3 = 12288 floats relies on rows that follow each other without
  // padding.
  std::vector<float> quiet(node.netOutImage.width * node.netOutImage.height * 3);
  std::copy_n(static_cast<float*>(node.netOutImage.data[0]), quiet.size(), quiet.data());
  node.SetSchedulerNoiseForTest(&full);
  ASSERT_EQ(sdtest::Run(node, frame, out), 0);
  // sqrt(v) with v = (1 - ap) / (1 - at) (1 - at / ap), through the decoder's
  // scaling, its map (absolute row sums at most 4/3) and the clip's halving.
  const double at = 0.5, ap = 0.9;
  // With these numbers v = 0.1 / 0.5 * (1 - 0.5 / 0.9) = 0.0889, so sigma is about 0.298 and the
  // bound below about 0.398. The value of at has to agree with the AlphaProdT that Record sets,
  // since this test changes only AlphaProdTPrev.
  const double sigma = std::sqrt((1 - ap) / (1 - at) * (1 - at / ap));
  const double bound = sigma / 0.5 * (4.0 / 3.0) / 2 + 1e-5;
  double widest = 0;
  // This pointer is read again after the third run. That works because a frame of the same size
  // writes into the network-output buffer the node kept from the frame before.
  const float* loud = static_cast<float*>(node.netOutImage.data[0]);
  for (size_t i = 0; i < quiet.size(); ++i) widest = std::max(widest, std::fabs(double{loud[i]} - quiet[i]));
  // The lower limit, about 0.03, catches a step that ignores its noise source: two equal outputs
  // would satisfy the upper bound alone.
  EXPECT_GT(widest, sigma * 0.1);
  EXPECT_LE(widest, bound);
  // The process-wide generator stays within the same bound.
  node.SetSchedulerNoiseForTest(nullptr);
  ASSERT_EQ(sdtest::Run(node, frame, out), 0);
  widest = 0;
  for (size_t i = 0; i < quiet.size(); ++i) widest = std::max(widest, std::fabs(double{loud[i]} - quiet[i]));
  EXPECT_LE(widest, bound);
}

// Returns the recorded runtime calls that begin with the prefix, in the order they were recorded,
// which the block tests use to tell the blocks apart. Recording has to be switched on before the
// frame runs, or the result is empty.
std::vector<std::string> Calls(const std::string& prefix) {
  std::vector<std::string> found;
  char text[512];
  for (int i = 0; i < kdnnHostCallCount(); ++i) {
    if (kdnnHostGetCall(i, text, sizeof(text)) < 0) continue;
    // A search limited to position 0 matches only the start of the text, so a handle that turns up
    // later among a call's arguments does not count.
    if (std::string(text).rfind(prefix, 0) == 0) found.emplace_back(text);
  }
  return found;
}

// Prints a pointer the way the recorded calls show their handles. The comparisons hold only while
// the stream and the runtime's log write pointers in the same form.
std::string Handle(const void* p) {
  std::ostringstream out;
  out << p;
  return out.str();
}

// Copies row by row, so any padding at the end of a row stays out and two images of different
// strides can still be compared value by value.
std::vector<float> NetOut(const KStableDiffusionNode& node) {
  const KImage& o = node.netOutImage;
  std::vector<float> v;
  for (int y = 0; y < o.height; ++y) {
    const float* row = sdtest::PixelOf(o, 0, y);
    v.insert(v.end(), row, row + o.width * 3);
  }
  return v;
}

// Block i uses buffer set i modulo 2: blocks 0, 2 and 4 share one input buffer, and blocks 1 and 3
// the other. The frame is 5 * 48 = 240 pixels wide, one 48-pixel step for each block. The final
// comparison shows that reusing a set does not let one block's data leak into another's result.
TEST(SdNodeBlocks, FiveBlocksShareTwoBufferSets) {
  Reset reset;
  Params params(Record(1, 5, 1), 1);
  KStableDiffusionNode node(nullptr, &params.sd, 1);
  ASSERT_EQ(node.GetStatus(), 0);
  Frame frame(240, 48);
  Output out(4102, 240, 48);
  // Resetting here drops the calls made during construction, so the log that follows holds the
  // frame's bindings alone.
  kdnnHostReset();
  kdnnHostRecordCalls(1);
  ASSERT_EQ(sdtest::Run(node, frame, out), 0);
  ASSERT_EQ(node.blockCount, 5);
  // The encoder's input tensor is bound once per block, to its set's buffer.
  const std::string prefix = "kdnnTensorSetOffsetedHostBuffer(" + Handle(node.encoderRunner->hostInputs[0][0]) + ", ";
  // The buffer is the argument straight after the tensor handle, cut out between the end of the
  // prefix and the next comma. The first recorded binding belongs to the first block.
  std::vector<std::string> buffers;
  for (const std::string& call : Calls(prefix))
    buffers.push_back(call.substr(prefix.size(), call.find(',', prefix.size()) - prefix.size()));
  ASSERT_EQ(buffers.size(), 5u);
  EXPECT_NE(buffers[0], buffers[1]);
  EXPECT_EQ(buffers[2], buffers[0]);
  EXPECT_EQ(buffers[4], buffers[0]);
  EXPECT_EQ(buffers[3], buffers[1]);
  EXPECT_LT(sdtest::MaxError(node.netOutImage, sdtest::FrameReference(node)), kTolerance);
}

// A one-session node first produces the expected image; a two-session node then has to match it
// while its networks are made to overlap. The hook proves the overlap, and the recorded calls
// prove that the second session of each runner stays idle.
TEST(SdNodeBlocks, TwoSessionsRunEveryNetworkOnItsFirstSessionOneBlockAtATime) {
  Reset reset;
  Frame frame(150, 100);
  Output out(4102, 150, 100);
  Params one(Record(1, 3, 2), 1);
  KStableDiffusionNode single(nullptr, &one.sd, 1);
  ASSERT_EQ(sdtest::Run(single, frame, out), 0);
  const std::vector<float> expected = NetOut(single);

  Params two(Record(1, 3, 2), 2);
  KStableDiffusionNode node(nullptr, &two.sd, 1);
  ASSERT_EQ(node.GetStatus(), 0);
  kdnnHostReset();
  kdnnHostRecordCalls(1);
  {
    // The second block's encoder run and the first unet run wait for each
    // other, so two blocks' networks run at once; a node that ran one block at
    // a time would leave them waiting in vain.
    kezotest::Marks marks;
    // The counter and the marks are declared before the hook, which uses both by reference, so the
    // hook is removed before they go away. The counter is atomic because runs may enter the hook
    // from different threads.
    std::atomic<int> encoderRuns{0};
    kezotest::ScopedRunHook hook([&](void* session) {
      if (session == node.encoderRunner->sessions[0]) {
        const int run = encoderRuns++;
        marks.reach("encoder run " + std::to_string(run));
        // Only the second encoder run waits. The first must pass freely, since the unet needs a
        // finished encoder output before it can start, and holding that run would stop the frame
        // for good.
        if (run == 1) marks.await({"unet run"}, "the second encoder run");
      }
      if (session == node.unetRunner->sessions[0]) {
        marks.reach("unet run");
        // Every unet run awaits this mark, but only the first can be held by it; the later ones
        // find that the second encoder run has already arrived.
        marks.await({"encoder run 1"}, "a unet run");
      }
    });
    ASSERT_EQ(sdtest::Run(node, frame, out), 0);
  }
  // A second run entering a running session is refused, so a frame that
  // succeeded ran no network twice at once; the networks did overlap.
  EXPECT_GE(kdnnHostMaxConcurrentRuns(), 2);
  const std::set<std::string> firstSessions = {"kdnnSessionRun(" + Handle(node.encoderRunner->sessions[0]) + ")",
                                               "kdnnSessionRun(" + Handle(node.unetRunner->sessions[0]) + ")",
                                               "kdnnSessionRun(" + Handle(node.decoderRunner->sessions[0]) + ")"};
  const std::vector<std::string> runs = Calls("kdnnSessionRun(");
  // Six blocks with three networks each make 18 runs. The reset after construction keeps warm-up
  // work out of this count.
  EXPECT_EQ(runs.size(), 18u);
  for (const std::string& run : runs) EXPECT_EQ(firstSessions.count(run), 1u) << run;
  // The comparison is exact, without a tolerance: the number of sessions may change the timing but
  // not a single bit of the image.
  EXPECT_EQ(NetOut(node), expected);
}

// Drives the upload by hand rather than through a whole frame, so the encoder's input tensor can
// be read before a network runs. The first pass takes the GPU path and the second makes the upload
// kernel fail, and both must store the same values.
TEST(SdNodeUpload, MapsTheInputRangeOnTheGpuAndOnTheCpu) {
  Reset reset;
  Params params(Record(2, 1, 1));
  KStableDiffusionNode node(nullptr, &params.sd, 1);
  ASSERT_EQ(node.GetStatus(), 0);
  std::vector<float> quarter(64 * 64 * 3, 0.25f);
  KImage in{};
  in.format = 4102;
  in.width = in.height = 64;
  in.data[0] = quarter.data();
  in.stride[0] = 64 * 12;
  Output out(4102, 64, 64);
  for (const char* failing : {"", "clSdUploadRGBF32toF32_C3"}) {
    SCOPED_TRACE(failing);
    prism::opencl::getOpenclSymbols().setKernelArgFailureForTest(failing, CL_INVALID_ARG_VALUE);
    // The order matters: the backup fills the image that the upload reads, and InitResource
    // provides the buffer set that the upload writes into.
    ASSERT_EQ(node.BackupImage(&in, 0, 1, 64, 64), 0);
    ASSERT_EQ(node.InitResource(&in, &out.record), 0);
    ASSERT_EQ(node.UpLoadImage(&node.backupImage, nullptr, nullptr, 0, 0, 0), 0);
    const float* tensor = static_cast<const float*>(node.bufferSets[0].encoderInput);
    // The value 0.25 maps to 0.25 * 2 - 1 = -0.5. Both numbers are exact in binary floating point,
    // so plain equality is justified here.
    for (int i = 0; i < 64 * 64 * 3; ++i) ASSERT_EQ(tensor[i], -0.5f) << i;
    // Releases this pass's resources, so the second pass sets up its own and cannot read values
    // the first one left in the tensor.
    node.UnInit();
  }
}

TEST(SdNodeConstruction, ModelNamesFollowTheUnetPath) {
  Reset reset;
  struct Row {
    const char* unet;
    const char* name;
  };
  const std::vector<Row> rows = {
      {"/vendor/camera3rd/pxl/tala_prism/tala_prism_base_unet_dynamic.kdnn", "tala_prism_base_unet_dynamic"},
      {"/models/v1.2/unet", "tala_prism_sd_unet"},
      {"/models/unet", "tala_prism_sd_unet"},
      {"unet.kdnn", "unet"},
      {"C:\\models\\denoise.v2.kdnn", "denoise"},
      {"/models/.kdnn", "tala_prism_sd_unet"},
      {"", "tala_prism_sd_unet"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.unet);
    SDModelInfo record = Record(2, 1, 1);
    record.Unet = row.unet;
    Params params(record);
    KStableDiffusionNode node(nullptr, &params.sd, 1);
    EXPECT_EQ(node.GetModelName(), row.name);
    // The name is set even though the model fails to load, so a caller can read it from a node
    // that was refused.
    EXPECT_EQ(node.GetStatus(), 6);  // none of these loads
  }
}

// A node whose records do not match the frame's conditions still constructs, but without runners.
// Each frame then returns status 6 and has its pixels copied to the output, so a nonzero status
// here does not mean that the output was left unwritten.
TEST(SdNodeConstruction, WithoutAMatchingRecordEveryFramePassesThrough) {
  Reset reset;
  SDModelInfo record = Record(2, 1, 1);
  record.condition.MinISO = 100;  // the frame's 1 is below it
  Params params(record);
  LogCapture log;
  KStableDiffusionNode node(nullptr, &params.sd, 1);
  EXPECT_EQ(node.GetStatus(), 6);
  EXPECT_EQ(node.record, nullptr);
  EXPECT_EQ(node.encoderRunner, nullptr);
  EXPECT_EQ(node.unetRunner, nullptr);
  EXPECT_EQ(node.decoderRunner, nullptr);
  EXPECT_NE(node.gpuNode, nullptr);
  EXPECT_EQ(node.GetModelName(), "");
  EXPECT_TRUE(log.contains("unet = (nil), decoder = (nil), encoder = (nil)"));
  Frame frame(40, 30);
  // The output has the frame's size and pixel format, which is what lets the bytes be compared
  // directly. The loop runs two frames to show that the first leaves nothing behind that changes
  // the second.
  Output out(2, 40, 30);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(sdtest::Run(node, frame, out), 6);
    EXPECT_EQ(out.bytes, frame.pixels);
  }
}

// Each row changes one valid record in a single respect. The refusal has to happen in the
// constructor and leave a line that names the offending value, so a mismatch never reaches a
// network run. The rows that are accepted mark where the limits lie.
TEST(SdNodeConstruction, RefusesNetworksAndRecordsThatDoNotFit) {
  Reset reset;
  struct Row {
    const char* name;
    void (*change)(SDModelInfo&);
    const char* line;  // empty: the node is built
  };
  const std::vector<Row> rows = {
      {"as generated", [](SDModelInfo&) {}, ""},
      {"AlphaProdT 0", [](SDModelInfo& m) { m.AlphaProdT = 0.0f; }, "AlphaProdT 0"},
      {"AlphaProdT above its predecessor", [](SDModelInfo& m) { m.AlphaProdT = 0.6f, m.AlphaProdTPrev = 0.5f; },
       "AlphaProdT 0.6"},
      {"AlphaProdT 1", [](SDModelInfo& m) { m.AlphaProdT = 1.0f; }, "AlphaProdT 1"},
      {"AlphaProdTPrev above 1", [](SDModelInfo& m) { m.AlphaProdTPrev = 1.5f; }, "AlphaProdTPrev 1.5"},
      {"NaN AlphaProdT", [](SDModelInfo& m) { m.AlphaProdT = NAN; }, "AlphaProdT nan"},
      {"one output level", [](SDModelInfo& m) { m.condition.OutputMin = m.condition.OutputMax = 1.0f; },
       "OutputMin equals OutputMax"},
      {"decoder of another size",
       [](SDModelInfo& m) {
         m.condition.ProcTypeType = 1;
         // A 512-pixel decoder expects a 64x64 latent of 4 channels, 16384 elements, while the
         // 64-pixel networks use 8 * 8 * 4 = 256. Replacing the decoder changes only the last
         // count in the message; replacing the unet changes the first two.
         m.Decoder = sdtest::ModelPath("sd_decoder_512.kdnn");
       },
       "latents of 256, 256 and 16384 elements"},
      {"unet of another latent", [](SDModelInfo& m) { m.Unet = sdtest::ModelPath("sd_unet_64.kdnn"); },
       "latents of 16384, 16384 and 256 elements"},
      {"no embedding input: the encoder as unet", [](SDModelInfo& m) { m.Unet = m.Encoder; },
       "need one count with 4 channels"},
      {"tiles without an inner block",
       [](SDModelInfo& m) {
         m.condition.ProcTypeType = 0;
         // An overlap is taken from both sides of a tile: 64 - 2 * 32 = 0 leaves nothing to write.
         // An overlap of 31 leaves 2 pixels and is accepted below. A frame processed as one whole
         // block has no neighbours, so 32 is allowed there.
         m.condition.Overlap = 32;
       },
       "overlap 32 leaves no inner block in a 64x64 tile"},
      {"a negative overlap on fixed blocks",
       [](SDModelInfo& m) {
         m.condition.ProcTypeType = 1;
         m.condition.Overlap = -1;
       },
       "overlap -1 leaves no inner block"},
      {"the largest overlap that tiles",
       [](SDModelInfo& m) {
         m.condition.ProcTypeType = 0;
         m.condition.Overlap = 31;
       },
       ""},
      {"an overlap of half the tile on one whole block", [](SDModelInfo& m) { m.condition.Overlap = 32; }, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SDModelInfo record = Record(2, 1, 1);
    row.change(record);
    Params params(record);
    LogCapture log;
    KStableDiffusionNode node(nullptr, &params.sd, 1);
    if (row.line[0] == '\0') {
      EXPECT_EQ(node.GetStatus(), 0);
      continue;
    }
    EXPECT_EQ(node.GetStatus(), 6);
    // Both texts are needed: the first shows that the record check refused the node, the second
    // that it did so for this row's reason and not for another.
    EXPECT_TRUE(log.contains(std::string("SD model refused: "))) << row.line;
    EXPECT_TRUE(log.contains(row.line)) << row.line;
    // A node refused at construction passes its frames through.
    Frame frame(64, 64);
    Output out(2, 64, 64);
    EXPECT_EQ(sdtest::Run(node, frame, out), 6);
    EXPECT_EQ(out.bytes, frame.pixels);
  }
}

// A failure in any of the three networks gives the same status 6, whether it comes from loading,
// creating or warming up. The unet runner object remains after the failure, so callers must go by
// the status and not by whether a runner pointer is set.
TEST(SdNodeConstruction, AFailedRunnerInitFailsTheNode) {
  struct Row {
    const char* call;
    int nth;
  };
  // Each network loads once: the unet first, then the encoder and the decoder.
  const std::vector<Row> rows = {{"kdnnNetLoadModelFromPath", 1},
                                 {"kdnnNetLoadModelFromPath", 2},
                                 {"kdnnNetLoadModelFromPath", 3},
                                 {"kdnnSessionWarmup", 1},
                                 {"kdnnNetCreate", 3}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.call) + " " + std::to_string(row.nth));
    Reset reset;
    // The failure has to be armed between the reset and the construction: a reset clears what is
    // armed, and the constructor is where these calls are made.
    kdnnHostFailCall(row.call, row.nth, -7);
    Params params(Record(2, 1, 1));
    LogCapture log;
    KStableDiffusionNode node(nullptr, &params.sd, 1);
    EXPECT_EQ(node.GetStatus(), 6);
    EXPECT_NE(node.unetRunner, nullptr);
    EXPECT_TRUE(log.contains("unet = 0x"));
  }
}

// A session count below one runs as one, on the node and on its three runners.
TEST(SdNodeConstruction, ASessionCountBelowOneRunsOneSession) {
  for (int sessions : {0, -3}) {
    SCOPED_TRACE(sessions);
    Reset reset;
    Params params(Record(1, 3, 2), sessions);
    LogCapture log;
    KStableDiffusionNode node(nullptr, &params.sd, 1);
    ASSERT_EQ(node.GetStatus(), 0);
    EXPECT_FALSE(log.contains("SD model refused"));
    EXPECT_EQ(node.sessionCount, 1);
    Frame frame(150, 100);
    Output out(4102, 150, 100);
    ASSERT_EQ(sdtest::Run(node, frame, out), 0);
    // All six blocks still run; only the number of sessions is raised to one. A count used as
    // given would leave no session to run them on.
    EXPECT_EQ(node.blockCount, 6);
    EXPECT_LT(sdtest::MaxError(node.netOutImage, sdtest::FrameReference(node)), kTolerance);
  }
}

// The noise table bounds only a latent that is drawn: one copied from the
// encoder output may have any size.
TEST(SdNodeConstruction, TheNoiseTableBoundsOnlyADrawnLatent) {
  struct Row {
    int sample;
    const char* line;  // empty: the node is built and runs
  };
  for (const Row& row : std::vector<Row>{{0, ""}, {1, "latent of 65536 elements is over 16384"}}) {
    SCOPED_TRACE(row.sample);
    Reset reset;
    SDModelInfo record = Record(2, 1, 1);
    // Networks for 1024 pixels have a latent of 128 * 128 * 4 = 65536 elements, four times the
    // 16384 the noise table holds. All three are replaced together, because their latent sizes
    // have to agree for the node to get as far as the noise check.
    record.Encoder = sdtest::ModelPath("sd_encoder_1024.kdnn");
    record.Unet = sdtest::ModelPath("sd_unet_128.kdnn");
    record.Decoder = sdtest::ModelPath("sd_decoder_1024.kdnn");
    record.UseEncoderSample = row.sample;
    Params params(record);
    LogCapture log;
    KStableDiffusionNode node(nullptr, &params.sd, 1);
    if (row.line[0] != '\0') {
      EXPECT_EQ(node.GetStatus(), 6);
      EXPECT_TRUE(log.contains(row.line));
      continue;
    }
    ASSERT_EQ(node.GetStatus(), 0);
    EXPECT_EQ(node.unetIn.count(), 65536);
    Frame frame(200, 150);
    Output out(4102, 1024, 1024);
    ASSERT_EQ(sdtest::Run(node, frame, out), 0);
    // One block covers the whole frame, so the reference for that single block, computed at 1024
    // pixels, is the complete expected image.
    const std::vector<double> expected =
        sdtest::BlockReference(sdtest::CutBlock(node.backupImage, 0, 0, 1024), record, nullptr, 1024);
    EXPECT_LT(sdtest::MaxError(node.netOutImage, expected), kTolerance);
  }
}

// The embedding file is read when a frame needs it, not at construction: the node reports status 0
// with a bad file in place, and the frame fails instead. The failure must not be remembered, so
// that the same node recovers once the file is good.
TEST(SdNodeFaults, ABadTimestepFileFailsTheFrameUntilItIsMended) {
  Reset reset;
  const std::string path = std::string(KEZO_TEST_WORK_DIR) + "/sd_timestep.bin";
  struct Row {
    const char* name;
    // The sizes sit on either side of the accepted range: 100 is below the 1280 bytes needed, and
    // 20971521 is a single byte over the limit of 20971520.
    size_t bytes;  // 0: no file
    const char* line;
  };
  const std::vector<Row> rows = {
      {"missing", 0, "timestep_embed file "},
      {"shorter than the embedding", 100, "is under the embedding's 1280 bytes"},
      {"larger than its buffer", 20971521, "is over 20971520 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Removes what the previous row left behind; otherwise the row without a file would find the
    // good one copied there earlier.
    std::remove(path.c_str());
    if (row.bytes > 0) {
      std::ofstream f(path, std::ios::binary);
      f.write(std::string(row.bytes, '\1').data(), static_cast<std::streamsize>(row.bytes));
    }
    SDModelInfo record = Record(2, 1, 1);
    record.TimestepEmbed = path;
    Params params(record);
    KStableDiffusionNode node(nullptr, &params.sd, 2);
    ASSERT_EQ(node.GetStatus(), 0);
    Frame frame(64, 64);
    Output out(4102, 64, 64);
    LogCapture log;
    EXPECT_EQ(sdtest::Run(node, frame, out), 6);
    EXPECT_TRUE(log.contains(row.line));
    EXPECT_TRUE(log.contains("Forward 703 GetTimeStep failed!"));
    // The next frame loads the mended file.
    std::ifstream good(sdtest::ModelPath("timestep_embed.bin"), std::ios::binary);
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before the next frame opens it. Opening it also truncates the old contents, which matters
    // after the oversized row.
    std::ofstream(path, std::ios::binary) << good.rdbuf();
    EXPECT_EQ(sdtest::Run(node, frame, out), 0);
    EXPECT_LT(sdtest::MaxError(node.netOutImage, sdtest::FrameReference(node)), kTolerance);
  }
  std::remove(path.c_str());
}

// Each failure is met by one frame on a node that has several blocks under way. The frame must
// return an error after its outstanding work has ended, and the same node must then produce a
// correct image, which shows that no session or buffer set was left in a half-used state.
TEST(SdNodeFaults, AFailedStepFailsThatFrameOnly) {
  struct Row {
    const char* name;
    const char* call;  // a runtime call that fails
    int nth;
    int allocFailures;  // share-buffer allocations that fail
    int status;
  };
  // With three runs to a block, counted in block order, run 4 is the second block's encoder and
  // run 18 the sixth block's decoder. The runtime fails with -9, but the frame returns the
  // engine's own status for the step, such as -4 for a run and -2 for a binding.
  const std::vector<Row> rows = {
      {"the second block's encoder run", "kdnnSessionRun", 4, 0, -4},
      {"the last block's decoder run", "kdnnSessionRun", 18, 0, -4},
      {"a tensor binding of the fourth block", "kdnnTensorSetOffsetedHostBuffer", 11, 0, -2},
      {"the backup buffers", nullptr, 0, 1, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset reset;
    Params params(Record(1, 3, 2), 2);
    KStableDiffusionNode node(nullptr, &params.sd, 1);
    ASSERT_EQ(node.GetStatus(), 0);
    Frame frame(150, 100);
    Output out(4102, 150, 100);
    if (row.call != nullptr) kdnnHostFailCall(row.call, row.nth, -9);
    kezoShareBufHostFailNextAllocs(row.allocFailures);
    EXPECT_EQ(sdtest::Run(node, frame, out), row.status);
    // Cancels allocation failures the frame did not use up, so they cannot strike the next frame,
    // which has to succeed.
    kezoShareBufHostFailNextAllocs(0);
    // The next frame is whole again.
    EXPECT_EQ(sdtest::Run(node, frame, out), 0);
    EXPECT_LT(sdtest::MaxError(node.netOutImage, sdtest::FrameReference(node)), kTolerance);
  }
}

// One node takes three frames of rising size, so each needs more than the buffers kept from the
// one before. At 12 bytes a pixel, 64x54 takes 41472 bytes, 130x120 takes 187200 and 200x190 takes
// 456000; a buffer kept at its first size would be overrun.
TEST(SdNodeFaults, BuffersGrowWithTheFrame) {
  Reset reset;
  Params params(Record(0, 1, 1));
  KStableDiffusionNode node(nullptr, &params.sd, 1);
  ASSERT_EQ(node.GetStatus(), 0);
  for (int size : {64, 130, 200}) {
    SCOPED_TRACE(size);
    Frame frame(size, size - 10);
    Output out(4102, size, size - 10);
    ASSERT_EQ(sdtest::Run(node, frame, out), 0);
    EXPECT_EQ(node.netOutImage.width, size);
    if (node.blockMode != 0) {
      EXPECT_LT(sdtest::MaxError(node.netOutImage, sdtest::FrameReference(node)), kTolerance);
    }
  }
}

// Samples of two bytes are joined, low byte first, before they are compared. Taken byte by byte,
// 0x00FF against 0x0100 would differ by 255, though the levels are only 1 apart. The loop is
// bounded by the first vector alone, so the second must be at least as long.
int MaxLevelDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int bytesPerSample) {
  int worst = 0;
  for (size_t i = 0; i + bytesPerSample <= a.size(); i += bytesPerSample) {
    int va = a[i], vb = b[i];
    if (bytesPerSample == 2) {
      va |= a[i + 1] << 8;
      vb |= b[i + 1] << 8;
    }
    worst = std::max(worst, std::abs(va - vb));
  }
  return worst;
}

// The plain frame's network output, finished here by the engine's own CPU
// steps into an output record.
Output Finish(KStableDiffusionNode& plain, int format, int w, int h, const CnrParam* cnr, const SharpParam* sharp,
              int bits) {
  // The steps work on a float copy, so the plain node's own image stays as the network left it.
  HeapImage f(plain.netOutImage.width, plain.netOutImage.height, 4102);
  EXPECT_EQ(kezoConvertImage(&plain.netOutImage, f.get(), 1, 2), 0);
  // Noise reduction comes before sharpening, and both run at the network's size before the resize.
  // Changing this order changes the pixels the node's output is compared with.
  if (cnr != nullptr) {
    EXPECT_EQ(kezoImageCnr(f.get(), f.get(), cnr, 1), 0);
  }
  if (sharp != nullptr) {
    EXPECT_EQ(kezoImageSharp(f.get(), f.get(), sharp, 1), 0);
  }
  Output out(format, w, h);
  HeapImage sized(w, h, 4102);
  EXPECT_EQ(kezoConvertImage(f.get(), sized.get(), 1, 2), 0);
  if (format == 18) {
    // The engine converts into NV21 only from RGB888.
    HeapImage rgb(w, h, 2);
    EXPECT_EQ(kezoConvertImage(sized.get(), rgb.get(), 1, 2), 0);
    EXPECT_EQ(kezoConvertImage(rgb.get(), &out.record.image, 1, 2), 0);
  } else {
    EXPECT_EQ(kezoConvertImage(sized.get(), &out.record.image, 1, 2), 0);
  }
  // Every sample was written.
  EXPECT_EQ(std::count(out.bytes.begin(), out.bytes.end(), 0x5A) * 50 < static_cast<long>(out.bytes.size()), true);
  if (format == 4100) {
    for (size_t i = 0; i < out.bytes.size(); i += 2) {
      // The conversion fills all 16 bits, and the shift brings a sample down to the node's bit
      // depth: at 10 bits, 65535 >> 6 = 1023.
      const int v = (out.bytes[i] | (out.bytes[i + 1] << 8)) >> (16 - bits);
      out.bytes[i] = static_cast<uint8_t>(v & 0xff);
      out.bytes[i + 1] = static_cast<uint8_t>(v >> 8);
    }
  }
  return out;
}

// The GPU's bilinear resize of a float RGB image into 16-bit RGB at `bits`,
// sampled at x * (source / output) from the top-left corner.
std::vector<uint8_t> GpuResizeToU16(const KImage& src, int w, int h, int bits) {
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 6);
  const float sx = static_cast<float>(src.width) / static_cast<float>(w);
  const float sy = static_cast<float>(src.height) / static_cast<float>(h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float px = static_cast<float>(x) * sx, py = static_cast<float>(y) * sy;
      // The left column is held at width - 2 so that its right neighbour always exists, which
      // needs a source at least 2 pixels wide. Going from 64 to 50 pixels, x = 49 lies at 62.72,
      // which gives column 62 and a weight of 0.72.
      const int ix = std::min(std::max(static_cast<int>(std::floor(px)), 0), src.width - 2);
      const int iy = std::min(std::max(static_cast<int>(std::floor(py)), 0), src.height - 2);
      // The weights are taken from the clamped position. A sample at 63 in a 64-pixel row gets
      // column 62 with weight 1, which is exactly the last pixel.
      const float fx = px - static_cast<float>(ix), fy = py - static_cast<float>(iy);
      auto at = [&](int dx, int dy, int c) { return sdtest::PixelOf(src, ix + dx, iy + dy)[c]; };
      for (int c = 0; c < 3; ++c) {
        const float top = at(0, 0, c) + (at(1, 0, c) - at(0, 0, c)) * fx;
        const float bottom = at(0, 1, c) + (at(1, 1, c) - at(0, 1, c)) * fx;
        const float v = std::min(std::max(65535.0f * (top + (bottom - top) * fy), 0.0f), 65535.0f);
        // The value is truncated and then shifted, not rounded: 0.5 becomes 32767.5, then 32767,
        // and at 10 bits 511. Rounding here would move some samples by a level.
        const int u = static_cast<int>(v) >> (16 - bits);
        const size_t i = (static_cast<size_t>(y) * w + x) * 6 + 2 * c;
        out[i] = static_cast<uint8_t>(u & 0xff);
        out[i + 1] = static_cast<uint8_t>(u >> 8);
      }
    }
  return out;
}

// A plain node supplies the network output, which Finish turns into the expected record on the
// CPU. A second node, with the filters, bit depth and failing kernel of the row, does the same
// work by its own path, and the two may differ by at most the row's levels.
TEST(SdNodePost, FinishesTheNetworkOutputIntoEveryOutputRecord) {
  const char* resizeKernel = "clImageResizeRGBF32ConvertRGBU16_Bit";
  struct Row {
    const char* name;
    int format, w, h, bits;
    bool cnr, sharp;
    const char* failingKernel;
    // The tolerance in output levels. Zero asks for identical bytes, which the row that falls back
    // to the CPU for noise reduction has to reach against Finish.
    int levels;
  };
  const std::vector<Row> rows = {
      {"noise reduction and sharpening", 2, 64, 64, 16, true, true, "", 2},
      {"noise reduction on the CPU", 2, 64, 64, 16, true, false, "clImageUVMeanBlurF32_HOR", 0},
      {"16-bit at 10 bits, another size", 4100, 50, 40, 10, false, false, "", 1},
      {"16-bit at 10 bits, another size, on the CPU", 4100, 50, 40, 10, false, false, resizeKernel, 1},
      {"16-bit at 10 bits, same size", 4100, 64, 64, 10, false, true, "", 1},
      {"NV21", 18, 64, 48, 16, false, false, "", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset reset;
    Params plainParams(Record(2, 1, 1));
    KStableDiffusionNode plain(nullptr, &plainParams.sd, 1);
    Frame frame(64, 64);
    Output plainOut(4102, 64, 64);
    ASSERT_EQ(sdtest::Run(plain, frame, plainOut), 0);

    Params params(Record(2, 1, 1));
    params.cnr.use = row.cnr ? 1 : 0;
    params.cnr.BlurRadius = 2;
    params.sharp.use = row.sharp ? 1 : 0;
    params.sharp.BlurRadius = 2;
    KStableDiffusionNode node(nullptr, &params.sd, 1);
    node.SetBitDepth(row.bits);
    // Armed only after the plain node has run, so the source of the expected image is not affected
    // by the failure.
    prism::opencl::getOpenclSymbols().setKernelArgFailureForTest(row.failingKernel, CL_INVALID_ARG_VALUE);
    Output out(row.format, row.w, row.h);
    LogCapture log;
    ASSERT_EQ(sdtest::Run(node, frame, out), 0);
    EXPECT_EQ(out.record.image.width, row.w);
    // The caller's buffer is no GPU failure; a refused kernel is, and the CPU takes over.
    const bool resizeFails = std::string(row.failingKernel) == resizeKernel;
    EXPECT_EQ(log.contains("PostImage_833 Process Fail Ret="), resizeFails);
    EXPECT_EQ(log.contains("imageResizeBilinearRGBF32ToRGB16_246 Process Fail Ret="), resizeFails);
    // The GPU resize samples from the top-left corner and so lands on other pixels than the CPU
    // conversion. It needs its own reference, and only when the size really changes and the kernel
    // is not refused. GpuResizeToU16 applies neither filter, so a row that takes this path must
    // keep cnr and sharp off.
    const bool gpuResize = row.format == 4100 && row.w != 64 && !resizeFails;
    const Output expected = Finish(plain, row.format, row.w, row.h, row.cnr ? &params.cnr : nullptr,
                                   row.sharp ? &params.sharp : nullptr, row.bits);
    EXPECT_LE(MaxLevelDifference(out.bytes,
                                 gpuResize ? GpuResizeToU16(node.netOutImage, row.w, row.h, row.bits) : expected.bytes,
                                 row.format == 4100 ? 2 : 1),
              row.levels);
    if (row.format == 4100) {
      int top = 0;
      for (size_t i = 0; i < out.bytes.size(); i += 2) top = std::max(top, out.bytes[i] | (out.bytes[i + 1] << 8));
      // At 10 bits the brightest sample has to lie between 257 and 1023. The upper limit catches
      // samples left in the high bits of the word, the lower one an almost black image that would
      // pass it trivially.
      EXPECT_LT(top, 1 << row.bits);
      EXPECT_GT(top, 1 << (row.bits - 2));
    }
  }
}

TEST(SdNodeMali, StaticWeightsAreTheUnetsThirdInput) {
  Reset reset;
  prism::opencl::OpenclContext::setGpuTypeOverrideForTest(prism::opencl::kGpuMali);
  // A failed ASSERT leaves the test at once, so the override is undone by a destructor; otherwise
  // the tests that follow would see the wrong GPU type.
  struct Restore {
    ~Restore() { prism::opencl::OpenclContext::setGpuTypeOverrideForTest(-1); }
  } restore;
  SDModelInfo record = Record(1, 3, 2);
  record.Unet = sdtest::ModelPath("sd_unet_static_8.kdnn");
  record.UnetStatic = sdtest::ModelPath("sd_unet_static_weights.bin");
  record.IonMemSize = 1 << 20;
  Params params(record, 2);
  KStableDiffusionNode node(nullptr, &params.sd, 1);
  // Buffer views on this host's driver follow its own device type.
  prism::opencl::OpenclContext::setGpuTypeOverrideForTest(-1);
  ASSERT_EQ(node.GetStatus(), 0);
  EXPECT_EQ(node.gpuType, prism::opencl::kGpuMali);
  EXPECT_NE(node.sharedBufferAddr, nullptr);
  // The node allocated this buffer itself, at the 1 MiB the record asks for, as the caller gave
  // none.
  EXPECT_EQ(node.sharedBufferSize, 1 << 20);
  EXPECT_GE(node.sharedBufferFd, 0);
  Frame frame(150, 100);
  Output out(4102, 150, 100);
  ASSERT_EQ(sdtest::Run(node, frame, out), 0);
  ASSERT_NE(node.staticWeights, nullptr);
  // The reference gets the static weights as an argument, so these four values have to agree with
  // the contents of sd_unet_static_weights.bin.
  const double weights[4] = {1.0, 0.5, 2.0, -1.0};
  EXPECT_LT(sdtest::MaxError(node.netOutImage, sdtest::FrameReference(node, weights)), kTolerance);

  // A caller's buffer larger than the record asks for is used as it is.
  prism::MemoryAllocator* allocator = prism::MemoryAllocator::getInstance(nullptr);
  void* given = allocator->allocate(2 << 20, prism::DMA, 1, nullptr);
  SharedIonBuffer shared;
  shared.addr = given;
  shared.fd = allocator->getFd(given);
  shared.size = 2 << 20;
  params.sd.sharedIonBuffer = &shared;
  // The override is set again because a node picks up the GPU type while it is constructed. It
  // stays on until the last node of this test has been built as well.
  prism::opencl::OpenclContext::setGpuTypeOverrideForTest(prism::opencl::kGpuMali);
  {
    // The inner scope ends this node's life before the buffer is freed. The node marks the memory
    // as not its own, so releasing it remains the caller's task. At 2 MiB, the buffer is twice
    // what the record asks for.
    KStableDiffusionNode borrowing(nullptr, &params.sd, 1);
    EXPECT_EQ(borrowing.GetStatus(), 0);
    EXPECT_EQ(borrowing.sharedBufferAddr, given);
    EXPECT_EQ(borrowing.sharedBufferNotOwned, 1);
  }
  prism::freeBuffer(given);

  // Without the file the unet lacks its third input and the frame fails.
  record.UnetStatic = sdtest::ModelPath("missing_static.bin");
  Params missing(record, 1);
  LogCapture log;
  KStableDiffusionNode without(nullptr, &missing.sd, 1);
  prism::opencl::OpenclContext::setGpuTypeOverrideForTest(-1);
  // A missing weights file does not stop the construction; it shows only in the frame's status.
  ASSERT_EQ(without.GetStatus(), 0);
  EXPECT_NE(sdtest::Run(without, frame, out), 0);
  EXPECT_TRUE(log.contains("LoadUnetStaticWeightPath 291 fopen file failed: "));
}

TEST(SdNode16Bit, QuantisedModelsFollowTheArithmetic) {
  struct Row {
    const char* name;
    int procType, blocksX, blocksY, w, h;
    int sample;
    int sessions;
  };
  const std::vector<Row> rows = {
      {"not-block", 2, 1, 1, 100, 80, 1, 1},
      {"six blocks on two sessions", 1, 3, 2, 150, 100, 1, 2},
      {"one column", 1, 1, 2, 70, 90, 1, 1},
      {"copy of the encoder output", 2, 1, 1, 64, 64, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset reset;
    SDModelInfo record = Record(row.procType, row.blocksX, row.blocksY, "_u16");
    record.UseEncoderSample = row.sample;
    Params params(record, row.sessions);
    LogCapture log;
    KStableDiffusionNode node(nullptr, &params.sd, 1);
    ASSERT_EQ(node.GetStatus(), 0);
    EXPECT_EQ(node.encoderOut.type, 4);
    EXPECT_EQ(node.decoderOut.type, 4);
    Frame frame(row.w, row.h);
    Output out(4102, row.w, row.h);
    ASSERT_EQ(sdtest::Run(node, frame, out), 0);
    // The buffer holds 64 * 64 * 3 = 12288 samples. The scale is 2^-13, or 1 / 8192, printed to
    // six decimals; with the zero point at 32768 the 16-bit codes run from -4 to just under 4.
    EXPECT_TRUE(log.contains("clipBuf U16 size 12288 decoderOutputZep 32768 decoderOutputScale 0.000122"));
    // Every 16-bit boundary rounds to its step (2^-12 for latents, 2^-13 for
    // the image); a handful of those steps bound the result.
    const double error = sdtest::MaxError(node.netOutImage, sdtest::FrameReference(node));
    // The limit amounts to about 12 latent steps of 2^-12, or about 25 image steps of 2^-13.
    EXPECT_LT(error, 3e-3);
    // An error of exactly zero would mean that no value had been rounded to 16 bits, so the
    // quantised path had not been tested.
    EXPECT_GT(error, 0.0);
  }
}

// A negative size accepts any file that is not empty; otherwise the length has to match exactly. A
// file that cannot be opened counts as a mismatch, and so does a failed ftell, since its -1 is
// neither above zero nor equal to a requested size.
bool FileOfSize(const std::string& path, long bytes) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fclose(f);
  return bytes < 0 ? size > 0 : size == bytes;
}

TEST(SdNodeDumps, WriteTheBlocksAndTheOverlayValues) {
  Reset reset;
  const std::string dir = std::string(KEZO_TEST_WORK_DIR) + "/sd_dumps";
  // The directory is emptied first, so files from an earlier run cannot satisfy the checks below.
  ASSERT_EQ(std::system(("rm -rf " + dir + " && mkdir -p " + dir).c_str()), 0);
  kezoPropHostSet("camera.pxl.TalaPrism.dump", "4");
  KPrismDumpInfo dump;
  // The property is needed only while the dump object is being constructed. Clearing it at once
  // keeps dumping from being switched on for later tests.
  kezoPropHostSet("camera.pxl.TalaPrism.dump", nullptr);
  dump.SetDir(dir);
  dump.SetPrefix("p");
  Params params(Record(1, 3, 2));
  KStableDiffusionNode node(&dump, &params.sd, 1);
  ASSERT_EQ(node.GetStatus(), 0);
  EXPECT_EQ(dump.GetWaterInfo()->id, 5);
  EXPECT_EQ(dump.GetWaterInfo()->pt, 1);
  Frame frame(150, 100);
  Output out(4102, 150, 100);
  ASSERT_EQ(sdtest::Run(node, frame, out), 0);
  // Blocks are labelled row by column, and the output names add the running index: row 1, column 2
  // in a grid three blocks wide is 1 * 3 + 2 = 5. The first and last blocks stand for the whole
  // grid.
  for (const char* name :
       {"p_sd_0x0_in.bmp", "p_sd_1x2_in.bmp", "p_sd_0x0_0_out.bmp", "p_sd_1x2_5_out.bmp", "p_sd_sd_backup_0x0.bmp"}) {
    EXPECT_TRUE(FileOfSize(dir + "/" + name, -1)) << name;
  }
  // The input tensor of every block as it went to the encoder.
  EXPECT_TRUE(FileOfSize(dir + "/p_sd_net_input_w64xh64xc3_1x2_in.bin", 64 * 64 * 3 * 4));
}

TEST(SdNodeBlocks, AFrameReleasesItsBufferSets) {
  Reset reset;
  Params params(Record(1, 3, 2), 2);
  KStableDiffusionNode node(nullptr, &params.sd, 1);
  ASSERT_EQ(node.GetStatus(), 0);
  Frame frame(150, 100);
  Output out(4102, 150, 100);
  ASSERT_EQ(sdtest::Run(node, frame, out), 0);
  // Counted after one frame, when the buffers that are kept between frames already exist. Three
  // more frames of the same size must end at this same count; a single buffer lost in each would
  // leave it 3 higher.
  const int held = kezoShareBufHostLiveCount();
  EXPECT_TRUE(node.bufferSets.empty());
  EXPECT_TRUE(node.inputBuffers.empty());
  EXPECT_TRUE(node.embeddingBuffers.empty());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(sdtest::Run(node, frame, out), 0);
  // Only the backup and network-output buffers stay between frames.
  EXPECT_EQ(kezoShareBufHostLiveCount(), held);
}

}  // namespace
