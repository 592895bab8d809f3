// The latent-diffusion flow through the flow node on photographs and the
// 512-pixel generated models: the frame against the models' arithmetic done
// here in double and colour-fixed, tiles against the whole photograph, the
// run information, the output records, and the failures of the flow.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "color/kezo_color_node.h"
#include "common/kezo_convert.h"
#include "common/kezo_heap_image.h"
#include "dot_free_path.h"
#include "frame_view.h"
#include "kdnn_host.h"
#include "kezo_prism_xml_node.h"
#include "kezo_prismflow_node.h"
#include "log_capture.h"
#include "net/kezo_sd_node.h"
#include "photo.h"
#include "sd_node_support.h"
#include "util/error.h"
#include "flow_node_probe.h"

namespace {

// The defaults describe one session without tile fusion, noise reduction or sharpening, so a test
// sets just the fields it is about. The zoom bands are fixed in WriteConfig: `zoomType` applies
// from 0 to 5 and type 2 from 5 to 1000.
struct Config {
  int procType = 2;
  int fusion = 0;
  int cnr = 0;
  int sharp = 0;
  int sessions = 1;
  // Null makes WriteConfig build the name from `set`: "_u16" gives sd_unet_64_u16.kdnn. A test
  // names a file here to replace the U-Net alone, while encoder and decoder still follow `set`.
  const char* unet = nullptr;  // the set's own
  std::string set;             // "" float, "_u16" 16-bit
  const char* zoomType = "1";
};

// The stream is closed when the function returns, so the file is complete before a node reads it.
// Each test passes its own name, because a second call with the same name overwrites the first
// file.
std::string WriteConfig(const Config& c, const std::string& name) {
  const std::string path = std::string(KEZO_TEST_WORK_DIR) + "/" + name + ".xml";
  std::ofstream out(path);
  out << "<PrismConfig><ByPass>0</ByPass>"
      << "<CNR use=\"" << c.cnr << "\"><BlurRadius>2</BlurRadius></CNR>"
      << "<Sharp use=\"1\"><SpecialScene><use>" << c.sharp << "</use><BlurRadius>2</BlurRadius>"
      << "<MinUIZoom>0</MinUIZoom><MaxUIZoom>1000</MaxUIZoom></SpecialScene></Sharp>"
      << "<SpecialScenes use=\"1\">"
      << "<NetSelectCondition><SelectType>" << c.zoomType << "</SelectType><MinUIZoom>0</MinUIZoom>"
      << "<MaxUIZoom>5</MaxUIZoom></NetSelectCondition>"
      << "<NetSelectCondition><SelectType>2</SelectType><MinUIZoom>5</MinUIZoom>"
      << "<MaxUIZoom>1000</MaxUIZoom></NetSelectCondition></SpecialScenes>"
      << "<SDModule><InferenceType>7</InferenceType><sessnum>" << c.sessions << "</sessnum><SDInfo id=\"3\">"
      << "<Encoder>sd_encoder_512" << c.set << ".kdnn</Encoder><Unet>"
      << (c.unet != nullptr ? c.unet : "sd_unet_64" + c.set + ".kdnn") << "</Unet>"
      << "<Decoder>sd_decoder_512" << c.set << ".kdnn</Decoder><TimestepEmbed>timestep_embed.bin</TimestepEmbed>"
      << "<ProcTypeType>" << c.procType << "</ProcTypeType><Overlap>16</Overlap>"
      << "<FusionEnable>" << c.fusion << "</FusionEnable>"
      << "<InputMin>-1</InputMin><InputMax>1</InputMax><OutputMin>-1</OutputMin><OutputMax>1</OutputMax>"
      << "<EncoderScalingFactor>0.5</EncoderScalingFactor><DecoderScalingFactor>0.5</DecoderScalingFactor>"
      << "<AlphaProdT>0.5</AlphaProdT><AlphaProdTPrev>1</AlphaProdTPrev>"
      << "<ColorFixType use=\"1\">2</ColorFixType></SDInfo></SDModule></PrismConfig>\n";
  return path;
}

// The node comes back whatever its status; a test that needs a sound construction asserts
// GetStatus() itself.
std::unique_ptr<KPrismFlowNode> MakeFlow(const Config& c, const std::string& name) {
  const std::string xml = WriteConfig(c, name);
  const _KPrismCreateArg_ arg{xml.c_str(), kezotest::DotFreePath(KEZO_MODEL_DIR).c_str()};
  return std::make_unique<KPrismFlowNode>(&arg, 0);
}

// Owns the output pixels, so a result stays usable after later frames have run through the same
// node.
struct FrameRun {
  int status;
  int bypass;
  FrameImage out;
};

// The buffer starts filled with 0x5A, so an output the flow never wrote does not pass for a
// converted photograph. The default zoom of 1 falls in the 0 to 5 band of the configuration; 6
// falls in the upper one.
FrameRun RunFrame(KPrismFlowNode& flow, FrameImage& src, int32_t format, int w, int h, int bits = 16,
                  float zoom = 1.0f) {
  FrameRun run{0, 0, OutputImage(format, w, h)};
  _KPrismInArg_ in = FrameInArg(src, zoom);
  _KPrismOutArg_ out{};
  // The view points into `run.out`, so Process writes straight into the buffer that is returned.
  out.image.image = View(run.out);
  out.bitWidth = bits;
  run.status = flow.Process(&in, &out);
  run.bypass = out.bypassFlag;
  return run;
}

// The whole photograph through the models' arithmetic: 8 x 8 cells from the
// top-left corner, each drawn with the noise of its place in a 512 tile, then
// the colour fix of the record, as RGB888.
FrameImage Reference(FrameImage& photo, const SDModelInfo& record, bool u16 = false) {
  // The photograph as the node's float backup.
  HeapImage in(photo.width, photo.height, 4102);
  KImage src = View(photo);
  EXPECT_EQ(kezoConvertImage(&src, in.get(), 1, 2), 0);
  const int W = photo.width, H = photo.height;
  HeapImage result(W, H, 4102);
  // The arithmetic is local to a cell: a 512 tile around each cell sees the
  // same cell and the same noise index when tiles sit on the 512 grid.
  for (int ty = 0; ty < H; ty += 512)
    for (int tx = 0; tx < W; tx += 512) {
      // Tiles step by 512 without overlap. For a photograph 600 pixels wide, tx takes 0 and 512,
      // and the std::min bounds below keep 88 columns of the second tile.
      const std::vector<double> b =
          sdtest::BlockReference(sdtest::CutBlock(*in.get(), tx, ty, 512), record, nullptr, 512, u16);
      for (int y = ty; y < std::min(H, ty + 512); ++y)
        for (int x = tx; x < std::min(W, tx + 512); ++x)
          for (int c = 0; c < 3; ++c) {
            // The stride counts bytes, so the row is found through a char pointer before the cast
            // to float; the 64-bit product keeps large images from overflowing.
            float* p = reinterpret_cast<float*>(static_cast<char*>(result.get()->data[0]) +
                                                int64_t{y} * result.get()->stride[0]) +
                       3 * x;
            // The block is packed RGB with 512 pixels a row: the pixel 3 right and 2 down from the
            // tile corner starts at (2 * 512 + 3) * 3 = 3081.
            p[c] = static_cast<float>(b[(static_cast<size_t>(y - ty) * 512 + x - tx) * 3 + c]);
          }
    }
  // The colour node takes an array of record pointers, here of length one. `result` is passed as
  // both the second and the third image, so the fix replaces the pixels in place.
  const ColorFixRecord* fix = &record.condition.colorFix;
  KColorNode color(nullptr, &fix, 1);
  EXPECT_EQ(color.Process(in.get(), result.get(), result.get()), 0);
  FrameImage rgb(2, W, H, W * 3, 0, 0);
  KImage out = View(rgb);
  EXPECT_EQ(kezoConvertImage(result.get(), &out, 1, 2), 0);
  return rgb;
}

// Peak signal-to-noise ratio in decibels over all bytes. Both images need the same layout, since
// `b` is read up to the size of `a`. Bytes that all differ by 1 give about 48.1 dB; the floor of
// 1e-9 keeps identical images finite.
double Psnr(const FrameImage& a, const FrameImage& b) {
  double sum = 0;
  for (size_t i = 0; i < a.bytes.size(); ++i) sum += std::pow(a.bytes[i] - b.bytes[i], 2);
  return 10 * std::log10(255.0 * 255.0 * a.bytes.size() / std::max(sum, 1e-9));
}

TEST(SdFlow, OneBlockEqualsTheArithmeticAndTheColourFix) {
  struct Row {
    const char* set;
    const char* unetName;
    int levels;  // the 16-bit boundaries' rounding may move a level more
  };
  for (const Row& row : {Row{"", "sd_unet_64", 1}, Row{"_u16", "sd_unet_64_u16", 2}}) {
    SCOPED_TRACE(row.unetName);
    kdnnHostReset();
    FrameImage photo = LoadPhoto("astronaut.png");
    // The output is requested at 512 x 512 while Reference keeps the photograph's own size, so the
    // two line up byte for byte only at this width.
    ASSERT_EQ(photo.width, 512);
    Config c;
    c.set = row.set;
    auto flow = MakeFlow(c, std::string("sd_one_block") + row.set);
    ASSERT_EQ(flow->GetStatus(), 0);
    const FrameRun run = RunFrame(*flow, photo, 2, 512, 512);
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.bypass, 0);
    EXPECT_EQ(Probe(*flow).modelName, row.unetName);
    // The record comes from the flow's own parsed configuration, so the reference uses the same
    // scaling and colour settings as the frame.
    const FrameImage expected = Reference(photo, Probe(*flow).xmlNode->sdParam.models[0], row.set[0] != '\0');
    EXPECT_LE(MaxDifference(run.out, expected), row.levels);
    // A frame that merely passed the photograph through would also look plausible; this demands
    // that the models changed it.
    EXPECT_GT(MaxDifference(run.out, photo), 10);
  }
}

// Overlapping tiles are blended where they meet, while the reference has no overlap, so the frames
// are compared by PSNR instead of by a limit on each sample. 35 dB corresponds to a root mean
// square error of about 4.5 levels.
TEST(SdFlow, FusedTilesAreCloseToTheWholePhotograph) {
  kdnnHostReset();
  FrameImage photo = LoadPhoto("coffee.png");
  Config c;
  c.procType = 0;
  c.fusion = 1;
  c.sessions = 2;
  auto flow = MakeFlow(c, "sd_tiles");
  ASSERT_EQ(flow->GetStatus(), 0);
  const FrameRun run = RunFrame(*flow, photo, 2, photo.width, photo.height);
  ASSERT_EQ(run.status, 0);
  // The cast also proves that the flow built the diffusion node, whose block count shows that the
  // photograph really was split.
  auto* node = dynamic_cast<KStableDiffusionNode*>(Probe(*flow).netNode.get());
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->blockCount, 2);
  const double db = Psnr(run.out, Reference(photo, Probe(*flow).xmlNode->sdParam.models[0]));
  EXPECT_GT(db, 35.0);
  // EXPECT does not end the test, so the value is recorded even when the limit above is missed.
  RecordProperty("psnr_db", std::to_string(db));
}

TEST(SdFlow, OutputRecordsAndBitDepthsOfLaterFrames) {
  kdnnHostReset();
  FrameImage photo = LoadPhoto("astronaut.png");
  auto flow = MakeFlow(Config{}, "sd_outputs");
  const FrameRun rgb = RunFrame(*flow, photo, 2, 512, 512);
  ASSERT_EQ(rgb.status, 0);
  // Another size at 10 bits, then the full 16: the bit depth follows each frame.
  for (int bits : {10, 16}) {
    SCOPED_TRACE(bits);
    const FrameRun wide = RunFrame(*flow, photo, 4100, 300, 200, bits);
    ASSERT_EQ(wide.status, 0);
    int top = 0;
    // Samples are little-endian: bytes 0xFF and 0x03 give 0x03FF = 1023, the largest 10-bit value.
    for (size_t i = 0; i < wide.out.bytes.size(); i += 2)
      top = std::max(top, wide.out.bytes[i] | wide.out.bytes[i + 1] << 8);
    // Ten bits must peak within 512 to 1023. At 16 bits any two bytes meet the upper bound, so the
    // lower one, 32768, is what catches a depth left over from the 10-bit frame.
    EXPECT_LT(top, 1 << bits);
    EXPECT_GE(top, 1 << (bits - 1));
  }
  const FrameRun nv21 = RunFrame(*flow, photo, 18, 512, 512);
  ASSERT_EQ(nv21.status, 0);
  FrameImage expected(18, 512, 512, 512, 512, 0);
  // `rgb` is const and the plane accessors are not, so the view needs a mutable copy.
  FrameImage rgbOut = rgb.out;
  KImage from = View(rgbOut), to = View(expected);
  ASSERT_EQ(kezoConvertImage(&from, &to, 1, 2), 0);
  // The expected frame is converted from samples already rounded to 8 bits, so small rounding
  // differences are allowed.
  EXPECT_LE(MaxDifference(nv21.out, expected), 2);
}

TEST(SdFlow, AFailedBlockFailsItsFrameAndTheNextFrameRuns) {
  kdnnHostReset();
  FrameImage photo = LoadPhoto("coffee.png");
  Config c;
  c.procType = 0;
  c.sessions = 2;
  auto flow = MakeFlow(c, "sd_failing");
  // Set once before the first frame and not reset afterwards: the second frame has to succeed on
  // the same node without any help from the test.
  kdnnHostFailCall("kdnnSessionRun", 5, -3);
  LogCapture log;
  testing::internal::CaptureStdout();
  const FrameRun failed = RunFrame(*flow, photo, 2, photo.width, photo.height);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(failed.status, 0);
  EXPECT_EQ(failed.bypass, 1);
  EXPECT_NE(printed.find("GanProcess_621 Process Fail Ret="), std::string::npos) << printed;
  EXPECT_LE(MaxDifference(failed.out, photo), 1);  // the input, copied
  const FrameRun next = RunFrame(*flow, photo, 2, photo.width, photo.height);
  EXPECT_EQ(next.status, 0);
  EXPECT_EQ(next.bypass, 0);
  // Status and bypass flag alone would not show that the models ran again; the changed pixels do.
  EXPECT_GT(MaxDifference(next.out, photo), 10);
}

TEST(SdFlow, AFailedConstructionPassesEveryFrameThrough) {
  kdnnHostReset();
  FrameImage photo = LoadPhoto("chelsea.png");
  Config c;
  c.unet = "missing_unet.kdnn";
  auto flow = MakeFlow(c, "sd_missing");
  // The capture begins after MakeFlow and still has to contain the InitSD message, because the
  // network is built while a frame is processed and not in the flow's constructor.
  testing::internal::CaptureStdout();
  const FrameRun first = RunFrame(*flow, photo, 2, photo.width, photo.height);
  const FrameRun second = RunFrame(*flow, photo, 2, photo.width, photo.height);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(first.status, 6);
  EXPECT_EQ(second.status, 6);
  EXPECT_EQ(first.bypass, 1);
  EXPECT_NE(printed.find("InitSD_557 Process Fail Ret=6"), std::string::npos) << printed;
  // The name is set from the configured U-Net file, without its extension, even though loading
  // failed.
  EXPECT_EQ(Probe(*flow).modelName, "missing_unet");
  EXPECT_LE(MaxDifference(second.out, photo), 1);
}

// A handle keeps the one network node it built: a later frame whose zoom asks
// for the GAN flow runs the diffusion node again and gives the same frame.
TEST(SdFlow, ALaterGanZoomFrameRunsTheSameNode) {
  kdnnHostReset();
  FrameImage photo = LoadPhoto("chelsea.png");
  auto flow = MakeFlow(Config{}, "sd_then_gan");
  const FrameRun sd = RunFrame(*flow, photo, 2, photo.width, photo.height);
  ASSERT_EQ(sd.status, 0);
  // A borrowed pointer, kept only to compare identity; the flow still owns the node.
  const KBlockNode* node = Probe(*flow).netNode.get();
  ASSERT_NE(node, nullptr);
  // Zoom 6 selects type 2, though this configuration has no GanModule section to build such a
  // network from.
  const FrameRun gan = RunFrame(*flow, photo, 2, photo.width, photo.height, 16, 6.0f);
  EXPECT_EQ(gan.status, 0);
  EXPECT_EQ(gan.bypass, 0);
  EXPECT_EQ(Probe(*flow).netNode.get(), node);
  EXPECT_EQ(Probe(*flow).modelName, "sd_unet_64");
  // Byte equality also requires the noise to be the same from frame to frame.
  EXPECT_EQ(gan.out.bytes, sd.out.bytes);
}

TEST(SdFlow, AnAbortReachesTheDiffusionNode) {
  kdnnHostReset();
  FrameImage photo = LoadPhoto("chelsea.png");
  auto flow = MakeFlow(Config{}, "sd_abort");
  // A frame has to run first, since the network node that receives the abort does not exist before
  // it.
  ASSERT_EQ(RunFrame(*flow, photo, 2, photo.width, photo.height).status, 0);
  ASSERT_NE(Probe(*flow).netNode, nullptr);
  EXPECT_FALSE(Probe(*flow).netNode->abortFlag.load());
  flow->Abort();
  EXPECT_TRUE(Probe(*flow).netNode->abortFlag.load());
  // An abort leaves Process as an exception, not as a status, and the flag raised between frames
  // still stops the next one.
  EXPECT_THROW(RunFrame(*flow, photo, 2, photo.width, photo.height), prism::AbortError);
}

}  // namespace
