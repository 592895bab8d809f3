// The output of a failed frame through the flow node: wherever the conversion
// entry has the pair of the input and output records it is that conversion,
// elsewhere it is what "ByPass" 2 writes for the same records, with 16-bit RGB
// shifted to the output's bit width once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/kezo_convert.h"
#include "frame_view.h"
#include "kezo_ocr_host.h"
#include "kezo_prismflow_node.h"
#include "kezo_sharebuf.h"
#include "photo.h"

namespace {

constexpr int kW = 300, kH = 200;
constexpr int kBits = 10;  // of the 16-bit RGB input and output
constexpr uint8_t kPattern = 0x5A;

const std::string kWork = KEZO_TEST_WORK_DIR;

std::unique_ptr<KPrismFlowNode> MakeFlow(const std::string& xml, const std::string& models) {
  const _KPrismCreateArg_ arg{xml.c_str(), models.c_str()};
  return std::make_unique<KPrismFlowNode>(&arg, 0);
}

std::string WriteConfig(const std::string& name, const std::string& body) {
  const std::string path = kWork + "/" + name + ".xml";
  std::ofstream(path) << "<PrismConfig><ByPass>0</ByPass><SpecialScenes use=\"1\"><NetSelectCondition>"
                         "<SelectType>2</SelectType><MinUIZoom>0</MinUIZoom><MaxUIZoom>5</MaxUIZoom>"
                         "</NetSelectCondition><NetSelectCondition><SelectType>1</SelectType><MinUIZoom>5</MinUIZoom>"
                         "<MaxUIZoom>1000</MaxUIZoom></NetSelectCondition></SpecialScenes>"
                      << body << "</PrismConfig>";
  return path;
}

// A GAN record whose model file is not there: the node's construction fails.
std::string MissingGanConfig() {
  return WriteConfig("failure_missing_gan", "<GanModule><GanInfo><Gan>missing_gan.kdnn</Gan></GanInfo></GanModule>");
}

// A diffusion record whose unet is not there.
std::string MissingUnetConfig() {
  return WriteConfig("failure_missing_unet",
                     "<SDModule><SDInfo><Encoder>sd_encoder_512.kdnn</Encoder><Unet>missing_unet.kdnn</Unet>"
                     "<Decoder>sd_decoder_512.kdnn</Decoder><TimestepEmbed>timestep_embed.bin</TimestepEmbed>"
                     "<ProcTypeType>2</ProcTypeType></SDInfo></SDModule>");
}

std::string DataConfig(const char* name) { return std::string(KEZO_ENGINE_DATA_DIR) + "/" + name; }

// The test photograph in every input format the table reads; 16-bit RGB holds
// kBits significant bits.
FrameImage Input(int32_t format) {
  FrameImage rgb = LoadPhoto("chelsea.png");
  FrameImage crop(2, kW, kH, kW * 3, 0, 0);
  for (int y = 0; y < kH; ++y) std::copy_n(rgb.plane0() + y * rgb.stride0, kW * 3, crop.plane0() + y * crop.stride0);
  switch (format) {
    case 1:
      for (int i = 0; i < kW * kH; ++i) std::swap(crop.bytes[3 * i], crop.bytes[3 * i + 2]);
      crop.format = 1;
      return crop;
    case 17: {
      FrameImage nv = ToNV21(crop);
      for (int i = 0; i + 1 < kW * kH / 2; i += 2) std::swap(nv.plane1()[i], nv.plane1()[i + 1]);
      nv.format = 17;
      return nv;
    }
    case 18:
      return ToNV21(crop);
    case 4100: {
      FrameImage wide(4100, kW, kH, kW * 6, 0, 0);
      for (int i = 0; i < kW * kH * 3; ++i) {
        const auto v = static_cast<uint16_t>((crop.bytes[i] << 2) | (crop.bytes[i] >> 6));
        std::memcpy(wide.bytes.data() + 2 * i, &v, 2);
      }
      return wide;
    }
    case 8193:
      return SemiPlanar16(crop, 8193, 0);
    default:
      return crop;
  }
}

FrameImage Output(int32_t format, int w, int h) {
  if (format == 4102) return FrameImage(format, w, h, w * 12, 0, kPattern);
  return OutputImage(format, w, h, kPattern);
}

struct Frame {
  int status = -1;
  int bypass = -1;
  FrameImage out;
};

// One frame on a fresh copy of the input (16-bit RGB input is shifted in
// place) into an output filled with the pattern.
Frame RunFrame(KPrismFlowNode& flow, const FrameImage& input, int32_t outFormat, int w, int h, float zoom,
               const std::function<void()>& before = nullptr) {
  Frame run{-1, -1, Output(outFormat, w, h)};
  FrameImage src = input;
  _KPrismInArg_ in = FrameInArg(src, zoom);
  in.bitWidth = src.format == 4100 ? kBits : 0;
  _KPrismOutArg_ out{};
  out.image.image = View(run.out);
  out.bitWidth = kBits;
  testing::internal::CaptureStdout();
  if (before) before();
  run.status = flow.Process(&in, &out);
  kezoShareBufHostFailNextAllocs(0);
  kezoOcrHostSetInitStatus(0);
  testing::internal::GetCapturedStdout();
  run.bypass = out.bypassFlag;
  return run;
}

// The conversion entry's result for the records, shifted once.
FrameImage Direct(const FrameImage& input, int32_t outFormat, int w, int h) {
  FrameImage src = input;
  KImage s = View(src);
  if (src.format == 4100) {
    for (size_t i = 0; i < src.bytes.size(); i += 2) {
      uint16_t v;
      std::memcpy(&v, &src.bytes[i], 2);
      v = static_cast<uint16_t>(v << (16 - kBits));
      std::memcpy(&src.bytes[i], &v, 2);
    }
  }
  FrameImage dst = Output(outFormat, w, h);
  KImage d = View(dst);
  EXPECT_EQ(kezoConvertImage(&s, &d, 4, 2), 0);
  kezoShiftRGBU16(&d, kBits);
  return dst;
}

std::string Name(int32_t in, int32_t out, int w, int h) {
  return std::to_string(in) + " " + std::to_string(kW) + "x" + std::to_string(kH) + " -> " + std::to_string(out) + " " +
         std::to_string(w) + "x" + std::to_string(h);
}

class FailureOutputTest : public testing::Test {
 protected:
  void SetUp() override { kezoOcrHostReset(); }
  void TearDown() override {
    kezoShareBufHostFailNextAllocs(0);
    kezoOcrHostReset();
  }
};

// A GAN node whose construction failed, every frame: input format x output
// format x output size. directSame and directResized say, for the output of
// the input's size and for the two others, whether the conversion entry
// converts the input record into the output record itself.
TEST_F(FailureOutputTest, FailedGanConstructionWritesTheInput) {
  struct Pair {
    int32_t in, out;
    bool directSame, directResized;
  };
  const std::vector<Pair> pairs = {
      {2, 2, true, false},      {2, 1, true, false},      {2, 18, true, false},      {2, 17, false, false},
      {2, 4100, false, false},  {2, 4102, true, true},    {1, 2, true, false},       {1, 1, true, false},
      {1, 18, true, false},     {1, 17, false, false},    {1, 4100, false, false},   {1, 4102, false, false},
      {18, 2, true, false},     {18, 1, false, false},    {18, 18, true, false},     {18, 17, false, false},
      {18, 4100, false, false}, {18, 4102, false, false}, {17, 2, true, false},      {17, 1, false, false},
      {17, 18, false, false},   {17, 17, true, false},    {17, 4100, false, false},  {17, 4102, false, false},
      {4100, 2, true, false},   {4100, 1, true, false},   {4100, 18, true, false},   {4100, 17, false, false},
      {4100, 4100, true, true}, {4100, 4102, true, true}, {8193, 2, false, false},   {8193, 1, false, false},
      {8193, 18, true, false},  {8193, 17, false, false}, {8193, 4100, true, false}, {8193, 4102, false, false},
  };
  struct Size {
    int w, h;
  };
  const std::vector<Size> sizes = {{kW, kH}, {2 * kW, 2 * kH}, {kW / 2, kH / 2}};
  auto failing = MakeFlow(MissingGanConfig(), kWork);
  auto bypass = MakeFlow(DataConfig("bypass2.xml"), kWork);
  for (const Pair& p : pairs) {
    const FrameImage input = Input(p.in);
    for (const Size& size : sizes) {
      const std::string name = Name(p.in, p.out, size.w, size.h);
      const bool same = size.w == kW;
      const Frame failed = RunFrame(*failing, input, p.out, size.w, size.h, 1.0f);
      ASSERT_EQ(failed.status, 6) << name;
      EXPECT_EQ(failed.bypass, 1) << name;
      if (same ? p.directSame : p.directResized) {
        EXPECT_TRUE(failed.out.bytes == Direct(input, p.out, size.w, size.h).bytes) << name;
        continue;
      }
      const Frame reference = RunFrame(*bypass, input, p.out, size.w, size.h, 1.0f);
      ASSERT_EQ(reference.status, 0) << name;
      EXPECT_TRUE(failed.out.bytes == reference.out.bytes) << name;
    }
  }
}

// The other roads of a failed frame, each on records that the conversion
// entry has no pair for; a missing runtime has a program of its own.
TEST_F(FailureOutputTest, OtherFailuresWriteWhatByPassTwoWrites) {
  struct Road {
    const char* name;
    std::string config;
    std::string models;
    float zoom;
    std::function<void()> before;
    int status;
    int32_t in, out;
  };
  const std::vector<Road> roads = {
      {"diffusion unet missing", MissingUnetConfig(), KEZO_MODEL_DIR, 10.0f, nullptr, 6, 18, 18},
      // After the work images are built.
      {"text detection fails", DataConfig("plain.xml"), kWork, 1.0f, [] { kezoOcrHostSetInitStatus(7); }, 7, 17, 4100},
      // Before the RGB work image exists: the NV21 input's first allocation is
      // that image's, the RGB888 input's the text-detection image's.
      {"work image allocation fails", DataConfig("plain.xml"), kWork, 1.0f, [] { kezoShareBufHostFailNextAllocs(1); },
       5, 18, 2},
      {"text image allocation fails", DataConfig("plain.xml"), kWork, 1.0f, [] { kezoShareBufHostFailNextAllocs(1); },
       5, 2, 4100},
  };
  auto bypass = MakeFlow(DataConfig("bypass2.xml"), kWork);
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    auto flow = MakeFlow(road.config, road.models);
    const FrameImage input = Input(road.in);
    const Frame failed = RunFrame(*flow, input, road.out, 2 * kW, 2 * kH, road.zoom, road.before);
    EXPECT_EQ(failed.status, road.status);
    const Frame reference = RunFrame(*bypass, input, road.out, 2 * kW, 2 * kH, 1.0f);
    ASSERT_EQ(reference.status, 0);
    EXPECT_TRUE(failed.out.bytes == reference.out.bytes);
  }
}

}  // namespace
