// The GAN node driven directly, on per-pixel linear networks whose results
// the tests compute themselves, and on the host runtime's call log and
// failure injection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/kezo_heap_image.h"
#include "gan_models.h"
#include "kdnn_host.h"
#include "kdnn_run_hook.h"
#include "latch.h"
#include "log_capture.h"
#include "common/kezo_dump_info.h"
#include "dot_free_path.h"
#include "kezo_sharebuf.h"
#include "system_properties.h"
#include "net/kezo_gan_node.h"
#include "util/opencl_symbols.h"

namespace {

using gantest::TensorSpec;

std::string tempPath(const std::string& name) { return kezotest::DotFreePath(KEZO_TEST_WORK_DIR) + "/" + name; }

// A frame of `w` x `h` RGB888 with smooth and sharp content.
struct Frame {
  HeapImage in;
  HeapImage out;
  KImageEx outEx{};
  // Red ramps along x and green along y, while blue jumps between 50 levels from 0 to 245.
  // std::max keeps a frame one pixel wide or high from dividing by zero. In a 150-pixel row, x =
  // 10 gives red 2550 / 149 = 17.
  Frame(int w, int h, int outW, int outH, int outFormat = kKImageFormatRGB888)
      : in(w, h, kKImageFormatRGB888), out(outW, outH, outFormat) {
    KImage* image = in.get();
    for (int y = 0; y < h; ++y) {
      uint8_t* row = static_cast<uint8_t*>(image->data[0]) + y * image->stride[0];
      for (int x = 0; x < w; ++x) {
        row[3 * x] = static_cast<uint8_t>((x * 255) / std::max(1, w - 1));
        row[3 * x + 1] = static_cast<uint8_t>((y * 255) / std::max(1, h - 1));
        row[3 * x + 2] = static_cast<uint8_t>(((x * 7 + y * 13) % 50) * 5);
      }
    }
    // Copies the image descriptor, not the pixels: what the node writes through outEx lands in
    // `out`, where the tests read it.
    outEx.image = *out.get();
  }
  float inputValue(int x, int y, int c) {
    const KImage* image = in.get();
    return static_cast<float>(static_cast<uint8_t*>(image->data[0])[y * image->stride[0] + 3 * x + c]) / 255.0f;
  }
};

float netOutAt(const KGanNode& node, int x, int y, int c) {
  const KImage& image = node.netOutImage;
  return reinterpret_cast<const float*>(static_cast<const char*>(image.data[0]) + int64_t{y} * image.stride[0])[3 * x + c];
}

// Packs the rows without their padding, so that two results compare equal exactly when their pixel
// values do, whatever the strides or leftover padding bytes.
std::vector<float> netOutCopy(const KGanNode& node) {
  const KImage& image = node.netOutImage;
  std::vector<float> values;
  for (int y = 0; y < image.height; ++y) {
    const float* row = reinterpret_cast<const float*>(static_cast<const char*>(image.data[0]) + int64_t{y} * image.stride[0]);
    values.insert(values.end(), row, row + 3 * image.width);
  }
  return values;
}

// With both ranges at 0 to 1 the mapping to and from a float tensor is the identity; tests that
// need another mapping overwrite these limits.
GanModelInfo recordFor(const std::string& path) {
  GanModelInfo record;
  record.Gan = path;
  record.condition.InputMin = 0.0f;
  record.condition.InputMax = 1.0f;
  record.condition.OutputMin = 0.0f;
  record.condition.OutputMax = 1.0f;
  return record;
}

// Keeps the parameters and the node together. The node is given the address of `param`, so `param`
// is declared first and destroyed last, and the models are filled in before the node is built
// because its constructor already selects and loads one.
struct Engine {
  GanParam param;
  std::unique_ptr<KGanNode> node;
  explicit Engine(const GanModelInfo& record, int sessions = 1) {
    param.models = {record};
    param.sessnum = sessions;
    node = std::make_unique<KGanNode>(nullptr, &param, 1);
  }
  int run(Frame& frame) {
    return node->Process(frame.in.get(), &frame.outEx, 0, 1, frame.outEx.image.width, frame.outEx.image.height);
  }
};

// The call log, the injected runtime failures and the refused kernel are state shared by the whole
// process. Clearing them in TearDown means that a test which stops early at a failed ASSERT leaves
// nothing armed for the next one.
class GanNodeTest : public testing::Test {
 protected:
  void SetUp() override { kdnnHostReset(); }
  void TearDown() override {
    kdnnHostReset();
    prism::opencl::getOpenclSymbols().setKernelArgFailureForTest("", CL_SUCCESS);
  }
};

// ---- construction ----------------------------------------------------------------

TEST_F(GanNodeTest, ModelNamesFollowTheNetworkPath) {
  struct Row {
    const char* path;
    const char* name;
  };
  // The name is the last path component up to its first dot, with either slash as separator. A dot
  // in a folder name does not count, and a component with no dot, or with nothing before it, gives
  // the fixed default name.
  for (const Row& row : std::vector<Row>{{"/models/gan_hd.kdnn", "gan_hd"},
                                         {"/models/gan.hd.kdnn", "gan"},
                                         {"gan.kdnn", "gan"},
                                         {"C:\\models\\net.kdnn", "net"},
                                         {"/models.d/gan", "tala_prism_gan"},
                                         {"/models/gan", "tala_prism_gan"},
                                         {"/models/.kdnn", "tala_prism_gan"}}) {
    EXPECT_EQ(KGanNode::ModelNameOf(row.path), row.name) << row.path;
  }
}

// The first two records fail one condition each: a minimum zoom of 2 against the frame's 1, and a
// raw Bayer flag of 1 against 0. The last record would also match, so getting id 7 shows that
// order decides. The other paths do not exist, so a wrong choice would also show in the status.
TEST_F(GanNodeTest, TakesTheFirstRecordInRangeWithTheFramesRawBayerFlag) {
  const std::string path = tempPath("pick.kdnn");
  gantest::writeLinearModel(path, 64, 64, 3, {}, {}, 1.0f, 0.0f);
  GanParam param;
  GanModelInfo outOfRange = recordFor("/missing/zoomed.kdnn");
  outOfRange.condition.MinUIZoom = 2.0f;
  GanModelInfo raw = recordFor("/missing/raw.kdnn");
  raw.RawBayer = 1;
  GanModelInfo chosen = recordFor(path);
  chosen.id = 7;
  GanModelInfo later = recordFor("/missing/later.kdnn");
  param.models = {outOfRange, raw, chosen, later};
  param.sceneValues.uiZoom = 1.0f;
  param.rawBayer = 0;
  KGanNode node(nullptr, &param, 1);
  EXPECT_EQ(node.GetStatus(), 0);
  ASSERT_NE(node.selectedModel, nullptr);
  EXPECT_EQ(node.selectedModel->id, 7);
  EXPECT_EQ(node.GetModelName(), "pick");
  EXPECT_EQ(node.inTensor.width, 64);
  EXPECT_EQ(node.outTensor.type, 8);
}

// Two ways to status 6: ISO 100 lies above the record's maximum of 50, so nothing is selected, or
// a record is selected but its file is missing. In both cases the node can still be used, and
// Process copies the frame through while returning 6.
TEST_F(GanNodeTest, NoRecordOrNoNetworkGivesSixAndEveryFramePassesThrough) {
  GanParam none;
  none.models = {recordFor("/missing/a.kdnn")};
  none.models[0].condition.MaxISO = 50.0f;
  none.sceneValues.iso = 100.0f;
  LogCapture log;
  KGanNode unmatched(nullptr, &none, 2);
  EXPECT_EQ(unmatched.GetStatus(), 6);
  EXPECT_TRUE(log.contains("Not found model !!!"));
  EXPECT_EQ(unmatched.GetModelName(), "");

  GanParam missing;
  missing.models = {recordFor(tempPath("does_not_exist.kdnn"))};
  KGanNode unloaded(nullptr, &missing, 1);
  EXPECT_EQ(unloaded.GetStatus(), 6);
  EXPECT_TRUE(log.contains("KGanNode 112 gan init failed ret = "));

  // A frame converts its input, twice, with the status kept.
  for (KGanNode* node : {&unmatched, &unloaded}) {
    for (int frame = 0; frame < 2; ++frame) {
      Frame f(40, 30, 40, 30);
      EXPECT_EQ(node->Process(f.in.get(), &f.outEx, 0, 1, 40, 30), 6);
      EXPECT_EQ(std::memcmp(f.in.get()->data[0], f.out.get()->data[0], 40 * 30 * 3), 0);
    }
  }
}

TEST_F(GanNodeTest, RefusesNetworksTheTransfersCannotServe) {
  struct Row {
    const char* name;
    int inW, inC, k;
    TensorSpec in, out;
    int addInput, overlap;
  };
  const TensorSpec f32, s16{3, 1.0f / 32767.0f, 0};
  // An overlap is taken from both sides of a tile, so 32 on a side of 64 leaves no work region.
  // The residual add needs input and output pixels to match one to one, which the x2 network's 128
  // x 128 output does not. A k of -2 makes a stride-2 network with a 32 x 32 output.
  const std::vector<Row> rows = {
      {"float input of two channels", 64, 2, 1, f32, f32, 0, 8},
      {"residual add on an x2 network", 64, 3, 2, s16, s16, 1, 8},
      {"overlap of half the tile", 64, 3, 1, f32, f32, 0, 32},
      {"half-size output", 64, 3, -2, f32, f32, 0, 8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = tempPath("refused.kdnn");
    gantest::writeLinearModel(path, row.inW, row.inW, row.inC, row.in, row.out, 1.0f, 0.0f, row.k);
    GanModelInfo record = recordFor(path);
    record.AddInput = row.addInput;
    record.condition.Overlap = row.overlap;
    LogCapture log;
    Engine engine(record);
    EXPECT_EQ(engine.node->GetStatus(), 6);
    EXPECT_TRUE(log.contains("gan network refused"));
    EXPECT_TRUE(log.contains("KGanNode 112 gan init failed ret = 6"));
  }
}

TEST_F(GanNodeTest, RefusesScalesThatGiveNoWorkingSize) {
  const std::string path = tempPath("scale.kdnn");
  gantest::writeLinearModel(path, 64, 64, 3, {}, {}, 1.0f, 0.0f);
  struct Row {
    const char* name;
    int procType;
    float resizeScale, netUpResizeScale;
    int netUpscale;
    const char* line;  // empty: the node is built
  };
  // Which scale matters depends on the record: process type 0 uses ResizeScale, or
  // NetUpResizeScale once netUpscale is 2, and process type 1 uses neither. NaN has its own row
  // because every ordered comparison with it is false, so a test for values of zero or less would
  // let it through.
  const std::vector<Row> rows = {
      {"ResizeScale 0", 0, 0.0f, 2.0f, 1, "ResizeScale 0 is no scale"},
      {"negative ResizeScale", 0, -2.0f, 2.0f, 1, "ResizeScale -2 is no scale"},
      {"NaN ResizeScale", 0, NAN, 2.0f, 1, "ResizeScale nan is no scale"},
      {"NetUpResizeScale 0 with a network upscale", 0, 2.0f, 0.0f, 2, "NetUpResizeScale 0 is no scale"},
      // Scales the node does not use.
      {"NetUpResizeScale 0 without a network upscale", 0, 2.0f, 0.0f, 1, ""},
      {"ResizeScale 0 with a network upscale", 0, 0.0f, 2.0f, 2, ""},
      {"ResizeScale 0 on a tiled record", 1, 0.0f, 0.0f, 1, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GanParam param;
    param.models = {recordFor(path)};
    param.models[0].condition.ProcTypeType = row.procType;
    param.models[0].ResizeScale = row.resizeScale;
    param.models[0].NetUpResizeScale = row.netUpResizeScale;
    param.netUpscale = row.netUpscale;
    LogCapture log;
    KGanNode node(nullptr, &param, 1);
    if (row.line[0] == '\0') {
      EXPECT_EQ(node.GetStatus(), 0);
      continue;
    }
    EXPECT_EQ(node.GetStatus(), 6);
    EXPECT_TRUE(log.contains(row.line));
    EXPECT_TRUE(log.contains("KGanNode 112 gan init failed ret = 6"));
  }
}

// ---- working size -------------------------------------------------------------------

TEST_F(GanNodeTest, WorkingSizeFollowsTheProcessType) {
  const std::string path = tempPath("size.kdnn");
  gantest::writeLinearModel(path, 64, 64, 3, {}, {}, 1.0f, 0.0f, 2);
  struct Row {
    const char* name;
    int procType;
    float resizeScale, netUpResizeScale;
    int netUpscale;
    int blockX, blockY, overlap;
    int inW, inH, outW, outH;
    int expectW, expectH;
  };
  // Type 0 divides the frame size by the scale, 400 / 2 = 200, unless the output is smaller, as
  // 100 x 90 is. With a network upscale the divisor is NetUpResizeScale: 400 / 4 = 100. Type 1
  // fits its block counts: three 64-pixel tiles sharing 16 pixels span 3 * 64 - 2 * 16 = 160, and
  // two span 112. Type 2 takes the network's 64 x 64, and the last row keeps 100 x 80.
  const std::vector<Row> rows = {
      {"none, scale 2", 0, 2.0f, 1.0f, 1, 1, 1, 8, 400, 300, 400, 300, 200, 150},
      {"none, narrow output", 0, 2.0f, 1.0f, 1, 1, 1, 8, 400, 300, 100, 90, 100, 90},
      {"none, network upscale", 0, 2.0f, 4.0f, 2, 1, 1, 8, 400, 300, 400, 300, 100, 75},
      {"only block", 1, 1.0f, 1.0f, 1, 3, 2, 16, 100, 80, 100, 80, 160, 112},
      {"not block", 2, 1.0f, 1.0f, 1, 1, 1, 8, 100, 80, 100, 80, 64, 64},
      {"other value", 5, 2.0f, 1.0f, 1, 1, 1, 8, 100, 80, 100, 80, 100, 80},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GanModelInfo record = recordFor(path);
    record.ResizeScale = row.resizeScale;
    record.NetUpResizeScale = row.netUpResizeScale;
    record.condition.ProcTypeType = row.procType;
    record.condition.BlockXNum = row.blockX;
    record.condition.BlockYNum = row.blockY;
    record.condition.Overlap = row.overlap;
    Engine engine(record);
    // Takes effect although the node already exists, because the node reads the parameters through
    // its pointer when BackupImage works out the size.
    engine.param.netUpscale = row.netUpscale;
    Frame frame(row.inW, row.inH, row.outW, row.outH);
    EXPECT_EQ(engine.node->BackupImage(frame.in.get(), 0, 1, row.outW, row.outH), 0);
    EXPECT_EQ(engine.node->backupImage.width, row.expectW);
    EXPECT_EQ(engine.node->backupImage.height, row.expectH);
    // The network's output grid: twice the working size.
    EXPECT_EQ(engine.node->netOutImage.width, 2 * row.expectW);
    EXPECT_EQ(engine.node->netOutImage.height, 2 * row.expectH);
  }
}

// The x2 network's output must fit the image library's largest side; a valid
// frame beyond it is an unsupported combination, not an invalid argument.
TEST_F(GanNodeTest, AFrameWhoseNetworkOutputPassesTheLargestSideIsUnsupported) {
  const std::string path = tempPath("side.kdnn");
  gantest::writeLinearModel(path, 64, 64, 3, {}, {}, 1.0f, 0.0f, 2);
  Engine engine(recordFor(path));
  ASSERT_EQ(engine.node->GetStatus(), 0);
  struct Row {
    int w, h, status;
  };
  // The limit applies after the x2 enlargement: 16380 gives exactly 32760 and is accepted, 16381
  // gives 32762 and is not. Width and height are tried separately.
  for (const Row& row : std::vector<Row>{{16380, 20, 0}, {20, 16380, 0}, {16381, 20, 4}, {20, 16400, 4}}) {
    SCOPED_TRACE(std::to_string(row.w) + " x " + std::to_string(row.h));
    Frame frame(row.w, row.h, row.w, row.h);
    LogCapture log;
    EXPECT_EQ(engine.node->BackupImage(frame.in.get(), 0, 1, row.w, row.h), row.status);
    EXPECT_EQ(log.contains("would exceed the largest image side 32760"), row.status != 0);
    EXPECT_FALSE(log.contains("refused"));
  }
}

// ---- mappings -------------------------------------------------------------------------

// What the linear network makes of input value v, through the engine's
// tensor mappings and the runtime's quantisation; `step` is the result's
// quantisation step.
struct Chain {
  TensorSpec in, out;
  float a, b;
  float inLo, inHi, outLo, outHi;
  double expected(double v, double* step) const {
    double x;
    if (in.type == 3) {
      // The value is spread over the input range, scaled by 32767 and cut toward zero, not
      // rounded. With limits -2 and 2, v = 0.75 gives 32767 and v = 1 gives 65534, which the next
      // line saturates to 32767, so both reach the network as about 2 at a scale of 1 / 16384.
      double t = std::trunc(std::min(32767.0 * inHi, std::max(32767.0 * inLo, 32767.0 * (inLo + v * (inHi - inLo)))));
      t = std::min(32767.0, std::max(-32768.0, t));  // a range beyond [-1, 1] saturates
      x = (t - in.zeroPoint) * in.scale;
    } else if (in.type == 4) {
      // The unsigned path scales v directly and ignores inLo and inHi. With zero point 300, v = 1
      // is stored as 65535 and reaches the network as 65235 / 65535, about 0.9954.
      x = (std::trunc(std::min(65535.0, std::max(0.0, 65535.0 * v))) - in.zeroPoint) * in.scale;
    } else {
      x = std::min<double>(inHi, std::max<double>(inLo, inLo + v * (inHi - inLo)));
    }
    const double y = a * x + b;
    *step = out.type == 8 ? 0.0 : out.scale / (outHi - outLo);
    // Undoes the output range and clips to the image scale. With input limits 0 and 2, a = 1, b =
    // 0 and output limits -0.5 and 2.5, v = 0.5 becomes x = 1 and then 1.5 / 3 = 0.5. The
    // quantisation step shrinks by the same factor of 3.
    return std::min(1.0, std::max(0.0, (y - outLo) / (outHi - outLo)));
  }
};

TEST_F(GanNodeTest, TensorMappingsWithZeroPointsGiveTheLinearNetworksValues) {
  // Between them the rows use float, signed and unsigned tensors on both sides, with zero points
  // other than zero on both integer types, so a transfer that drops or misplaces one shows as a
  // constant offset.
  const std::vector<Chain> rows = {
      {{8, 1.0f, 0}, {8, 1.0f, 0}, 0.5f, 0.25f, 0.0f, 1.0f, 0.0f, 1.0f},
      {{3, 1.0f / 32767.0f, 100}, {3, 1.0f / 16384.0f, -50}, 0.5f, 0.5f, -1.0f, 1.0f, 0.0f, 1.0f},
      {{4, 1.0f / 65535.0f, 300}, {4, 2.0f / 65535.0f, 1000}, 0.8f, 0.1f, 0.0f, 1.0f, 0.0f, 1.0f},
      {{8, 1.0f, 0}, {3, 1.0f / 8192.0f, 7}, 1.0f, 0.0f, 0.0f, 2.0f, -0.5f, 2.5f},
      {{3, 1.0f / 16384.0f, 0}, {8, 1.0f, 0}, 0.25f, 0.5f, -2.0f, 2.0f, 0.0f, 1.0f},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Chain& row = rows[i];
    SCOPED_TRACE("row " + std::to_string(i));
    const std::string path = tempPath("map" + std::to_string(i) + ".kdnn");
    gantest::writeLinearModel(path, 64, 64, 3, row.in, row.out, row.a, row.b);
    GanModelInfo record = recordFor(path);
    record.condition.InputMin = row.inLo;
    record.condition.InputMax = row.inHi;
    record.condition.OutputMin = row.outLo;
    record.condition.OutputMax = row.outHi;
    Engine engine(record);
    ASSERT_EQ(engine.node->GetStatus(), 0);
    Frame frame(150, 110, 150, 110);
    ASSERT_EQ(engine.run(frame), 0);
    ASSERT_EQ(engine.node->blockMode, 1);
    double worst = 0.0;
    for (int y = 0; y < 110; ++y) {
      for (int x = 0; x < 150; ++x) {
        for (int c = 0; c < 3; ++c) {
          double step = 0.0;
          const double want = row.expected(frame.inputValue(x, y, c), &step);
          // One output quantisation step is subtracted from the error, so the limit below allows
          // for rounding in the stored integer but little else. For float outputs the step is 0.
          worst = std::max(worst, std::abs(netOutAt(*engine.node, x, y, c) - want) - step);
        }
      }
    }
    EXPECT_LE(worst, 2e-6);
    // Each GPU step against its CPU form: the same frame to the bit.
    const std::vector<float> gpu = netOutCopy(*engine.node);
    // Refusing one kernel's arguments makes that step fall back to the CPU, and the frame must
    // still succeed. The list spans the tensor types of the whole table, so the same loop serves
    // each row.
    for (const char* kernel : {"clGanUploadRGBF32toS16_C3", "clGanUploadRGBF32toUInt16_C3", "clGanUploadRGBF32toF32_C3",
                               "clGanDownloadMapRGBS16toF32_C3", "clGanDownloadMapRGBU16toF32_C3",
                               "clImageCopyF32toF32_C3"}) {
      prism::opencl::getOpenclSymbols().setKernelArgFailureForTest(kernel, CL_INVALID_ARG_VALUE);
      testing::internal::CaptureStdout();
      ASSERT_EQ(engine.run(frame), 0) << kernel;
      testing::internal::GetCapturedStdout();
      prism::opencl::getOpenclSymbols().setKernelArgFailureForTest("", CL_SUCCESS);
      EXPECT_EQ(netOutCopy(*engine.node), gpu) << kernel;
    }
  }
}

// The order of clipping and adding shows in dark pixels. At v = 0.1 the network gives -0.1, which
// is raised to 0.1 and sums to 0.2; adding before clipping would reach 0 and end at 0.1. At v =
// 0.5 the sum 0.7 + 0.5 is cut to 1.
TEST_F(GanNodeTest, ResidualAddClipsTheNetworkBeforeAddingTheInput) {
  const std::string path = tempPath("residual.kdnn");
  // y = 2 x - 0.3 on an input of v: clipped to [0.1, 0.9], then plus v, into [0, 1].
  gantest::writeLinearModel(path, 64, 64, 3, {}, {}, 2.0f, -0.3f);
  GanModelInfo record = recordFor(path);
  record.AddInput = 1;
  record.condition.OutputMin = 0.1f;
  record.condition.OutputMax = 0.9f;
  Engine engine(record);
  ASSERT_EQ(engine.node->GetStatus(), 0);
  EXPECT_EQ(engine.node->ringFlag, 1);
  Frame frame(130, 100, 130, 100);
  for (bool cpu : {false, true}) {
    SCOPED_TRACE(cpu ? "CPU add" : "GPU add");
    if (cpu) prism::opencl::getOpenclSymbols().setKernelArgFailureForTest("clGanDownloadIAddRGBF32ToF32_C3", 1);
    testing::internal::CaptureStdout();
    ASSERT_EQ(engine.run(frame), 0);
    testing::internal::GetCapturedStdout();
    double worst = 0.0;
    for (int y = 0; y < 100; ++y) {
      for (int x = 0; x < 130; ++x) {
        for (int c = 0; c < 3; ++c) {
          const double v = frame.inputValue(x, y, c);
          const double net = std::min(0.9, std::max(0.1, 2.0 * v - 0.3));
          worst = std::max(worst, std::abs(netOutAt(*engine.node, x, y, c) - std::min(1.0, net + v)));
        }
      }
    }
    EXPECT_LE(worst, 2e-6);
  }
}

// ---- the block loops ---------------------------------------------------------------------

// Records the order and threads of the block steps, holds each at its start
// while `atStart` says, and checks each ring at its download.
class TracedGanNode : public KGanNode {
 public:
  using KGanNode::KGanNode;
  struct Event {
    char step;  // 'u' upload, 'f' forward, 'd' download
    int block;
    const void* ring;
    const void* pair;
    std::thread::id thread;
  };
  static std::string Name(char step, int block) { return std::string(1, step) + std::to_string(block); }
  // The three overrides record the step first and then hand over to the base class, so the event
  // list shows the order in which steps start. The ring pointer may be null, hence the check
  // before its data is read.
  int UpLoadImage(KImage* backup, KImage* ring, TileKitBlock* inBlock, int row, int col, int index) override {
    note({'u', index, ring != nullptr ? ring->data[0] : nullptr, blockPairs[index].input, {}});
    return KGanNode::UpLoadImage(backup, ring, inBlock, row, col, index);
  }
  int Forward(int index) override {
    note({'f', index, nullptr, blockPairs[index].input, {}});
    return KGanNode::Forward(index);
  }
  int DownLoadImage(KImage* netOut, KImage* ring, TileKitBlock* outBlock, _KBlockPrcInfo_* info) override {
    note({'d', info->index, ring != nullptr ? ring->data[0] : nullptr, blockPairs[info->index].input, {}});
    // Checked before the base class uses the ring: by now a later block's upload must not have
    // overwritten it. The counter needs no lock because downloads run on the calling thread, which
    // the test checks as well.
    if (ring != nullptr && !RingHoldsBlock(*ring, *GetInBlock(info->row, info->col))) ++badRings;
    return KGanNode::DownLoadImage(netOut, ring, outBlock, info);
  }
  // Compares the ring with the block's region of the working image row by row, since the strides
  // may differ. 12 is three floats of four bytes, and offsetIn is in bytes.
  bool RingHoldsBlock(const KImage& ring, const TileKitBlock& block) {
    for (int y = 0; y < ring.height; ++y) {
      const char* src = static_cast<const char*>(backupImage.data[0]) + block.offsetIn + int64_t{y} * backupImage.stride[0];
      const char* dst = static_cast<const char*>(ring.data[0]) + int64_t{y} * ring.stride[0];
      if (std::memcmp(src, dst, static_cast<size_t>(ring.width) * 12) != 0) return false;
    }
    return true;
  }
  // Each step reaches the mark of its name ("u3") when it starts.
  void note(Event e) {
    e.thread = std::this_thread::get_id();
    {
      // The lock covers only the list. It must be released before atStart, which can wait for
      // other steps; those have to pass through here to be counted, and would deadlock if it were
      // still held.
      std::lock_guard<std::mutex> lock(mutex_);
      events.push_back(e);
    }
    // The mark is set before the wait. Steps of one pass wait for each other's marks, so waiting
    // first would block them all.
    marks.reach(Name(e.step, e.block));
    if (atStart) atStart(e.step, e.block);
  }
  std::vector<Event> events;
  int badRings = 0;
  kezotest::Marks marks;
  std::function<void(char step, int block)> atStart;

 private:
  std::mutex mutex_;
};

TEST_F(GanNodeTest, SixBlocksOnTheWideNetworkRunInTheThreeStagePipeline) {
  const std::string path = tempPath("wide.kdnn");
  gantest::writeLinearModel(path, 512, 512, 3, {}, {}, 1.0f, 0.0f);
  GanModelInfo record = recordFor(path);
  record.AddInput = 1;  // the ring images are in use
  record.condition.Overlap = 16;
  // Three sessions hold three forwards and the upload task at once.
  if (!kezotest::PoolHolds(4)) GTEST_SKIP() << "fewer than four pool workers";
  std::vector<std::vector<float>> results;
  for (int sessions : {1, 2, 3}) {
    SCOPED_TRACE("sessions " + std::to_string(sessions));
    // Clears the calls of the previous round, which would otherwise add to the six counted below.
    // Recording is switched on after it.
    kdnnHostReset();
    kdnnHostRecordCalls(1);
    GanParam param;
    param.models = {record};
    param.sessnum = sessions;
    TracedGanNode node(nullptr, &param, 1);
    ASSERT_EQ(node.GetStatus(), 0);
    // Pass p runs the forwards of blocks pS to pS + S - 1 on the pool, the
    // uploads of the next pass's blocks on a pool worker and the downloads of
    // the last pass's on the caller. The first step of each of the three
    // stages waits until the others of its pass have started, so they run at
    // once; a loop that uploads on the caller after its downloads leaves a
    // download waiting in vain.
    const int n = 6, s = sessions;
    node.atStart = [&node, n, s](char step, int block) {
      if (step != 'f' && block % s != 0) return;
      // Finds the pass in which this step runs. With two sessions, pass 1 holds the forwards of
      // blocks 2 and 3, the upload of block 4 (4 / 2 - 1) and the download of block 0 (0 / 2 + 1).
      const int pass = step == 'f' ? block / s : step == 'u' ? block / s - 1 : block / s + 1;
      if (pass < 0 || pass * s >= n) return;  // the first uploads and the last downloads
      // Lists the steps expected to overlap, leaving out an upload past the last block and a
      // download before the first. The list includes the waiting step itself, whose mark is
      // already set.
      std::vector<std::string> stages;
      for (int k = pass * s; k < std::min(n, pass * s + s); ++k) stages.push_back(TracedGanNode::Name('f', k));
      if ((pass + 1) * s < n) stages.push_back(TracedGanNode::Name('u', (pass + 1) * s));
      if (pass >= 1) stages.push_back(TracedGanNode::Name('d', (pass - 1) * s));
      node.marks.await(stages, TracedGanNode::Name(step, block));
    };
    // The first two runs wait for each other: the sessions' runs overlap.
    kezotest::Latch twoRuns(sessions == 1 ? 1 : 2);
    kezotest::ScopedRunHook hook([&twoRuns](void*) { twoRuns.arriveAndWait("a run"); });
    // 480-pixel work regions: three columns and two rows.
    Frame frame(1400, 900, 1400, 900);
    ASSERT_EQ(node.Process(frame.in.get(), &frame.outEx, 0, 1, 1400, 900), 0);
    EXPECT_EQ(node.blockCount, 6);
    // The caller uploads the first pass's blocks and downloads every block;
    // the later uploads run on a pool worker, as the forwards do.
    const std::thread::id self = std::this_thread::get_id();
    for (const auto& e : node.events) {
      const bool onCaller = e.step == 'd' || (e.step == 'u' && e.block < sessions);
      EXPECT_EQ(e.thread == self, onCaller) << TracedGanNode::Name(e.step, e.block);
    }
    EXPECT_EQ(node.badRings, 0);
    EXPECT_EQ(kdnnHostCountCalls("kdnnSessionRun"), 6);
    results.push_back(netOutCopy(node));
    if (sessions == 1) {
      // Loop pass b runs forward b-1, the upload of block b and the download of
      // block b-2 side by side, and starts only once pass b-1 is over; within a
      // pass the order is the scheduler's.
      auto pass = [](const TracedGanNode::Event& e) { return e.block + (e.step == 'f' ? 1 : e.step == 'd' ? 2 : 0); };
      std::string order;
      std::vector<std::string> steps;
      std::vector<const void*> rings, pairs;
      int lastPass = 0;
      for (const auto& e : node.events) {
        steps.push_back(e.step + std::to_string(e.block));
        order += steps.back();
        // In pass 4, for example, u4, f3 and d2 may start in any order, but none of them before
        // u3, f2 and d1 have started.
        EXPECT_GE(pass(e), lastPass) << steps.back();
        lastPass = std::max(lastPass, pass(e));
        if (e.step == 'd') {
          rings.push_back(e.ring);
          pairs.push_back(e.pair);
        }
      }
      // Every step of every block, once.
      std::sort(steps.begin(), steps.end());
      EXPECT_EQ(steps, (std::vector<std::string>{"d0", "d1", "d2", "d3", "d4", "d5", "f0", "f1", "f2", "f3", "f4",
                                                 "f5", "u0", "u1", "u2", "u3", "u4", "u5"}))
          << order;
      ASSERT_EQ(rings.size(), 6u);
      // Rings 0, 1, 2, 3, 0, 1 and pairs 0, 1, 0, 1, 0, 1.
      EXPECT_EQ(rings[4], rings[0]);
      // A ring is filled in pass b and read in pass b + 2, so three are in use at once; with four
      // in rotation, block 4 gets ring 0 after block 0 is done with it.
      EXPECT_EQ(rings[5], rings[1]);
      EXPECT_NE(rings[0], rings[1]);
      EXPECT_NE(rings[2], rings[3]);
      EXPECT_NE(rings[0], rings[3]);
      // Two buffer pairs are enough to alternate: while block b is uploaded into one, block b - 1
      // runs from the other.
      for (int k = 2; k < 6; ++k) EXPECT_EQ(pairs[k], pairs[k - 2]);
      EXPECT_NE(pairs[0], pairs[1]);
    } else {
      EXPECT_GE(kdnnHostMaxConcurrentRuns(), 2);
    }
    // Tensor buffers are released at the end of the frame.
    EXPECT_TRUE(node.inputBuffers.empty());
    EXPECT_TRUE(node.blockPairs.empty());
  }
  // The number of sessions changes the schedule and must not change a single value, so the
  // comparison is exact.
  EXPECT_EQ(results[1], results[0]);
  EXPECT_EQ(results[2], results[0]);
}

// The pipelined loop serves every network with a side of 512 or more.
TEST_F(GanNodeTest, TheBaseLoopServesOnlyNetworksBelow512OnBothSides) {
  struct Row {
    int w, h;
    bool pipelined;
  };
  for (const Row& row : std::vector<Row>{{512, 256, true}, {256, 512, true}, {256, 256, false}}) {
    SCOPED_TRACE(std::to_string(row.w) + " x " + std::to_string(row.h));
    const std::string path = tempPath("loop.kdnn");
    gantest::writeLinearModel(path, row.w, row.h, 3, {}, {}, 1.0f, 0.0f);
    GanParam param;
    param.models = {recordFor(path)};
    // Timer lines from level 3 on name the loop that ran.
    KGanNode node(nullptr, &param, 3);
    ASSERT_EQ(node.GetStatus(), 0);
    Frame frame(700, 700, 700, 700);
    LogCapture log;
    ASSERT_EQ(node.Process(frame.in.get(), &frame.outEx, 0, 1, 700, 700), 0);
    EXPECT_GE(node.blockCount, 2);
    EXPECT_EQ(log.contains("----NetParallelProcessUNet cost: "), row.pipelined);
    // The two timer names differ before the word cost, so neither search string can match the
    // other loop's line.
    EXPECT_EQ(log.contains("----NetParallelProcess cost: "), !row.pipelined);
  }
}

TEST_F(GanNodeTest, AFailedForwardFailsItsFrameOnly) {
  const std::string path = tempPath("fail.kdnn");
  gantest::writeLinearModel(path, 64, 64, 3, {}, {}, 1.0f, 0.0f);
  Engine engine(recordFor(path), 2);
  ASSERT_EQ(engine.node->GetStatus(), 0);
  Frame frame(150, 110, 150, 110);
  kdnnHostFailCall("kdnnSessionRun", 2, -7);
  LogCapture log;
  const int st = engine.run(frame);
  EXPECT_LT(st, 0);
  // The runner's code, not overwritten by the later blocks' steps.
  EXPECT_TRUE(log.contains("run kdnn gan failed " + std::to_string(st) + "! session_index "));
  EXPECT_EQ(engine.node->GetStatus(), st);
  // The next frame runs the network again.
  EXPECT_EQ(engine.run(frame), 0);
  // Unlike the 6 of a failed construction, a frame's error does not stick: a good frame sets the
  // status back to 0.
  EXPECT_EQ(engine.node->GetStatus(), 0);
}

TEST_F(GanNodeTest, ALargerSecondFrameGrowsTheFrameBuffers) {
  const std::string path = tempPath("grow.kdnn");
  gantest::writeLinearModel(path, 64, 64, 3, {}, {}, 1.0f, 0.0f, 2);
  Engine engine(recordFor(path));
  // The sizes go up and then down, so the last frame also checks that buffers left from a larger
  // one do not affect its size or pixels.
  for (int side : {100, 180, 90}) {
    SCOPED_TRACE(side);
    Frame frame(side, side / 2 * 2, 2 * side, side / 2 * 4);
    ASSERT_EQ(engine.run(frame), 0);
    EXPECT_EQ(engine.node->netOutImage.width, 2 * side);
    // Nearest x2 of a pointwise map: each output pixel is its input pixel.
    for (int y = 0; y < 2 * (side / 2 * 2); y += 7) {
      for (int x = 0; x < 2 * side; x += 5) {
        EXPECT_NEAR(netOutAt(*engine.node, x, y, 1), frame.inputValue(x / 2, y / 2, 1), 2e-6) << x << "," << y;
      }
    }
  }
}

TEST_F(GanNodeTest, AOneBlockFrameAfterATiledOneReadsOnlyTheImage) {
  const std::string path = tempPath("edge.kdnn");
  gantest::writeLinearModel(path, 64, 64, 3, {}, {}, 1.0f, 0.0f, 2);
  Engine engine(recordFor(path));
  // A one-row grid (the image is lower than the tile), then a frame smaller
  // than one tile with the block mode still on.
  for (const auto& size : std::vector<std::pair<int, int>>{{150, 40}, {50, 30}}) {
    SCOPED_TRACE(size.first);
    Frame frame(size.first, size.second, 2 * size.first, 2 * size.second);
    ASSERT_EQ(engine.run(frame), 0);
    // The block mode is set by the 150-pixel frame and stays on for the 50 x 30 one, so that frame
    // goes through the tiled path with a tile larger than the image.
    EXPECT_EQ(engine.node->blockMode, 1);
    for (int y = 0; y < 2 * size.second; ++y) {
      for (int x = 0; x < 2 * size.first; ++x) {
        ASSERT_NEAR(netOutAt(*engine.node, x, y, 0), frame.inputValue(x / 2, y / 2, 0), 2e-6) << x << "," << y;
      }
    }
  }
}

}  // namespace

namespace {

float pixelOf(HeapImage& image, int x, int y, int c) {
  const KImage* i = image.get();
  return reinterpret_cast<const float*>(static_cast<const char*>(i->data[0]) + int64_t{y} * i->stride[0])[3 * x + c];
}

TEST_F(GanNodeTest, PepperAndSaltOnTheGpuEqualsTheCpu) {
  const std::string path = tempPath("pepper.kdnn");
  gantest::writeLinearModel(path, 64, 64, 3, {}, {}, 1.0f, 0.0f);
  GanModelInfo record = recordFor(path);
  record.condition.pepperSalt.use = 1;
  // The impulses set below lie clear of these limits: 255 is above 200 and 0 below 40, and both
  // differ from the grey of 128 by at least 127, against a limit of 40.
  record.condition.pepperSalt.LuxHighThr = 200.0f;
  record.condition.pepperSalt.LuxLowThr = 40.0f;
  record.condition.pepperSalt.HighDiffThr = 40.0f;
  record.condition.pepperSalt.LowDiffThr = 40.0f;
  Engine engine(record);
  std::vector<std::vector<float>> results;
  for (bool cpu : {false, true}) {
    SCOPED_TRACE(cpu ? "CPU" : "GPU");
    Frame frame(120, 90, 120, 90, kKImageFormatRGBF32);
    // A salt pixel on a mid-grey patch, and a pepper one.
    uint8_t* in = static_cast<uint8_t*>(frame.in.get()->data[0]);
    const int stride = frame.in.get()->stride[0];
    // Thirty bytes from pixel 20 make ten grey pixels in each of ten rows. The salt at (25, 25)
    // and the pepper at (27, 25) are two columns apart, so the eight neighbours of each are all
    // 128.
    for (int y = 20; y < 30; ++y) std::fill_n(in + y * stride + 3 * 20, 30, 128);
    std::fill_n(in + 25 * stride + 3 * 25, 3, 255);
    std::fill_n(in + 25 * stride + 3 * 27, 3, 0);
    if (cpu) prism::opencl::getOpenclSymbols().setKernelArgFailureForTest("clImageRemovePepperSalt_C3", 1);
    LogCapture log;
    testing::internal::CaptureStdout();
    ASSERT_EQ(engine.run(frame), 0);
    testing::internal::GetCapturedStdout();
    // Shows which path ran. Without it, two GPU runs would also satisfy the final comparison.
    EXPECT_EQ(log.contains("clImageRemovePepperSalt_1384 Process Fail Ret="), cpu);
    // Both impulses become the rounded mean of their neighbours (128 here).
    EXPECT_FLOAT_EQ(pixelOf(frame.out, 25, 25, 0) * 255.0f, 128.0f);
    EXPECT_NE(pixelOf(frame.out, 27, 25, 1), 0.0f);
    std::vector<float> values;
    for (int y = 0; y < 90; ++y)
      for (int x = 0; x < 120 * 3; ++x) values.push_back(pixelOf(frame.out, x / 3, y, x % 3));
    results.push_back(values);
  }
  EXPECT_EQ(results[0], results[1]);
}

TEST_F(GanNodeTest, SixteenBitOutputFollowsEachFramesBitDepthOnBothRoads) {
  const std::string path = tempPath("bits.kdnn");
  gantest::writeLinearModel(path, 64, 64, 3, {}, {}, 1.0f, 0.0f, 2);
  Engine engine(recordFor(path));
  struct Row {
    int bits;
    bool refuse;     // the resize kernel's arguments refused: the CPU road
    int outW, outH;  // 200 x 152 is the network's size (the shift road), 150 x 112 resizes
  };
  for (const Row& row : std::vector<Row>{{10, false, 150, 112}, {14, true, 150, 112}, {16, false, 150, 112},
                                         {12, false, 200, 152}, {16, false, 200, 152}}) {
    SCOPED_TRACE("bits " + std::to_string(row.bits) + (row.refuse ? " CPU" : "") + " width " +
                 std::to_string(row.outW));
    // The same node serves all rows, so a depth kept from the frame before would show in the range
    // checks below.
    engine.node->SetBitDepth(row.bits);
    const int outH = row.outH;
    Frame frame(100, 76, row.outW, outH, kKImageFormatRGBU16);
    if (row.refuse) {
      prism::opencl::getOpenclSymbols().setKernelArgFailureForTest("clImageResizeRGBF32ConvertRGBU16_Bit", 1);
    }
    ASSERT_EQ(engine.node->Process(frame.in.get(), &frame.outEx, 0, 1, row.outW, outH), 0);
    prism::opencl::getOpenclSymbols().setKernelArgFailureForTest("", CL_SUCCESS);
    const KImage* out = frame.out.get();
    int top = 0;
    double error = 0;
    for (int y = 0; y < outH; ++y) {
      const uint16_t* line = reinterpret_cast<const uint16_t*>(static_cast<const char*>(out->data[0]) + y * out->stride[0]);
      for (int x = 0; x < row.outW; ++x) {
        // The smooth channels: red runs along x, green along y.
        for (int c = 0; c < 2; ++c) {
          top = std::max<int>(top, line[3 * x + c]);
          const float want = frame.inputValue(x * 100 / row.outW, y * 76 / outH, c) * 255.0f;
          // Brings the stored value back to 8-bit units: at 10 bits it is divided by 4, at 16 bits
          // by 256.
          error += std::abs(line[3 * x + c] / static_cast<float>(1 << (row.bits - 8)) - want);
        }
      }
    }
    EXPECT_LT(top, 1 << row.bits);
    // The brightest value must use the top bit of the chosen depth: at 10 bits it lies between 512
    // and 1023. A frame written with another depth from the table would fall outside.
    EXPECT_GE(top, 1 << (row.bits - 1));
    // Sampling positions of the resizes differ a little from the plain scaling here.
    EXPECT_LT(error / (row.outW * outH * 2), 3.0);
  }
}

TEST_F(GanNodeTest, FailedAllocationsFailTheFrameAndFreeWhatItTook) {
  const std::string path = tempPath("alloc.kdnn");
  gantest::writeLinearModel(path, 64, 64, 3, {}, {}, 1.0f, 0.0f, 2);
  Engine engine(recordFor(path), 2);
  Frame frame(150, 110, 300, 220);
  // The first frame: the backup buffer.
  kezoShareBufHostFailNextAllocs(1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(engine.run(frame), 5);
  const std::string first = testing::internal::GetCapturedStdout();
  EXPECT_NE(first.find("BackupImage_167malloc memory fail !!"), std::string::npos) << first;
  // This good frame sets up the image buffers, so the next injected failure meets a tensor buffer
  // instead.
  ASSERT_EQ(engine.run(frame), 0);
  // Later frames keep their image buffers: the first tensor buffer.
  const int live = kezoShareBufHostLiveCount();
  kezoShareBufHostFailNextAllocs(1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(engine.run(frame), 5);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("InitResource_360malloc memory fail !!"), std::string::npos);
  // Back to the count taken after a good frame: buffers obtained before the failure were released,
  // and the kept image buffers are still there.
  EXPECT_EQ(kezoShareBufHostLiveCount(), live);
  EXPECT_TRUE(engine.node->inputBuffers.empty());
  EXPECT_EQ(engine.run(frame), 0);
  EXPECT_EQ(kezoShareBufHostLiveCount(), live);
}

}  // namespace

namespace {

TEST_F(GanNodeTest, BlockDumpsNameTheirRowAndColumn) {
  const std::string path = tempPath("dump.kdnn");
  gantest::writeLinearModel(path, 64, 64, 3, {}, {}, 1.0f, 0.0f, 2);
  // The property is read while KPrismDumpInfo is constructed, so it is set just before and can be
  // cleared straight after without turning the dumps off.
  kezoPropHostSet("camera.pxl.TalaPrism.dump", "4");
  KPrismDumpInfo dump;
  kezoPropHostClear();
  const std::string dir = tempPath("gan_dumps");
  dump.SetDir(dir);
  dump.SetPrefix("f1");
  GanParam param;
  param.models = {recordFor(path)};
  KGanNode node(&dump, &param, 1);
  ASSERT_EQ(node.GetStatus(), 0);
  Frame frame(100, 60, 200, 120);
  ASSERT_EQ(node.Process(frame.in.get(), &frame.outEx, 0, 1, 200, 120), 0);
  // One row of two 64 tiles (the image is lower than a tile): the input dump
  // is the block's region of the image, the output dump the 128 x 128 block result.
  for (const char* name : {"f1_gan_0x0_in.bmp", "f1_gan_0x1_in.bmp", "f1_gan_0x0_out.bmp", "f1_gan_0x1_out.bmp"}) {
    std::ifstream file(dir + "/" + name, std::ios::binary);
    ASSERT_TRUE(file.good()) << name;
    char header[26] = {};
    file.read(header, sizeof(header));
    int32_t height = 0;
    // A BMP header stores the height as a signed 32-bit number at byte 22, which is why 26 bytes
    // are read. It is negative when rows run from the top down, so the sign is dropped below.
    std::memcpy(&height, header + 22, 4);
    EXPECT_EQ(std::abs(height), std::string(name).find("_in") != std::string::npos ? 60 : 128) << name;
  }
  // The row comes first in the name: the second tile of the single row is 0x1, and a 1x0 file
  // would mean swapped indices or a second row.
  EXPECT_FALSE(std::ifstream(dir + "/f1_gan_1x0_in.bmp").good());
}

}  // namespace
