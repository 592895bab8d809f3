// The GAN flow through kezoPrismProcess: the model record and its name in the
// run information, the output formats and bit depths on both block loops,
// session counts, thin grids, growing frames, failures and the output size
// rule, on linear networks whose result the tests know and on ESRGAN-slim.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dot_free_path.h"
#include "gan_models.h"
#include "kdnn_host.h"
#include "kdnn_run_hook.h"
#include "latch.h"
#include "log_capture.h"
#include "photo.h"
#include "prism_loader.h"

namespace {

using gantest::TensorSpec;

// Create uses this directory as its models directory by default, so the bare file names returned
// by linearModel are found there. Configurations and generated networks are both written to it.
const std::string kWork = KEZO_TEST_WORK_DIR;

// One GanInfo record of a test configuration.
struct GanRecord {
  // Model comes first so that a record can be built from it alone, as in GanRecord{name}, with the
  // other fields keeping their defaults. It is a file name in the models directory, or a full path
  // when Create is given "/" as that directory.
  std::string model;
  float minZoom = 0.0f, maxZoom = 1000.0f;
  int overlap = 8;
  int fusion = 1;
  int colorFix = 0;
  int pepperSalt = 0;
  int addInput = 0;
  float inMax = 255.0f, outMin = 0.0f, outMax = 255.0f;
  float minIso = 0.0f;
  int procType = 0;
};

// The records are written in the order given. The same name overwrites the earlier file, so
// configurations that differ within a test get different names, such as "sessions1" and
// "sessions2".
std::string writeConfig(const std::string& name, const std::vector<GanRecord>& records, int sessions,
                        int useModifyOutSize = 1) {
  std::string xml = "<PrismConfig><ByPass>0</ByPass><UseModifyOutSize>" + std::to_string(useModifyOutSize) +
                    "</UseModifyOutSize><SpecialScenes use=\"1\"><NetSelectCondition><SelectType>2</SelectType>"
                    "<MinUIZoom>0</MinUIZoom><MaxUIZoom>1000</MaxUIZoom></NetSelectCondition></SpecialScenes>"
                    "<GanModule><sessnum>" +
                    std::to_string(sessions) + "</sessnum>";
  for (const GanRecord& r : records) {
    char text[1024];
    // The arguments must follow the order of the tags, which is not the order of the fields:
    // procType comes second, addInput after the value ranges. The buffer takes 1023 characters for
    // a record, model path included, and snprintf cuts the rest.
    std::snprintf(text, sizeof(text),
                  "<GanInfo><Gan>%s</Gan><ProcTypeType>%d</ProcTypeType><ResizeScale>1</ResizeScale>"
                  "<MinUIZoom>%g</MinUIZoom><MaxUIZoom>%g</MaxUIZoom><MinISO>%g</MinISO>"
                  "<InputMin>0</InputMin><InputMax>%g</InputMax><OutputMin>%g</OutputMin><OutputMax>%g</OutputMax>"
                  "<AddInput>%d</AddInput><Overlap>%d</Overlap><FusionEnable>%d</FusionEnable>"
                  "<ColorFixType use=\"%d\">2</ColorFixType><RemovePepperSalt use=\"%d\"/></GanInfo>",
                  r.model.c_str(), r.procType, r.minZoom, r.maxZoom, r.minIso, r.inMax, r.outMin, r.outMax, r.addInput,
                  r.overlap, r.fusion, r.colorFix, r.pepperSalt);
    xml += text;
  }
  xml += "</GanModule></PrismConfig>";
  const std::string path = kWork + "/" + name + ".xml";
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before its path goes to the engine.
  std::ofstream(path) << xml;
  return path;
}

// x2 (or size-keeping) pointwise networks at a tile side, written once.
std::string linearModel(int tile, int k, float a = 1.0f, float b = 0.0f) {
  // The name carries every parameter that shapes the network, so two different networks do not
  // share a file: linearModel(64, 2) gives lin_x2_64_1_0.kdnn. The tests also look for this name,
  // without its extension, in the run information.
  char name[128];
  std::snprintf(name, sizeof(name), "lin_x%d_%d_%g_%g.kdnn", k, tile, a, b);
  const std::string path = kWork + "/" + name;
  // An existing file is taken as it is, even from an earlier run. After a change to how the
  // networks are written, the old files must be removed from the work directory.
  if (!std::ifstream(path).good()) gantest::writeLinearModel(path, tile, tile, 3, {}, {}, a, b, k);
  return name;
}

// The three sample photographs side by side, repeated over w x h.
FrameImage mosaic(int w, int h) {
  std::vector<FrameImage> photos = {LoadPhoto("chelsea.png"), LoadPhoto("coffee.png"), LoadPhoto("astronaut.png")};
  FrameImage out(2, w, h, w * 3, 0, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Cells are 540 x 400 pixels and step through the photographs diagonally: pixel (600, 450)
      // lies in column 1, row 1, so it takes photo 2. The remainders below wrap a photograph that
      // is smaller than its cell.
      FrameImage& p = photos[static_cast<size_t>((x / 540 + y / 400) % 3)];
      std::copy_n(p.plane0() + (y % p.height) * p.stride0 + 3 * (x % p.width), 3, out.plane0() + y * out.stride0 + 3 * x);
    }
  }
  return out;
}

// The rectangle must lie inside the source, as nothing is clamped here. The source may have padded
// rows; the copy is packed at 3 * w bytes per row.
FrameImage crop(FrameImage& src, int x0, int y0, int w, int h) {
  FrameImage out(2, w, h, w * 3, 0, 0);
  for (int y = 0; y < h; ++y) std::copy_n(src.plane0() + (y0 + y) * src.stride0 + 3 * x0, 3 * w, out.plane0() + y * out.stride0);
  return out;
}

// The photograph needs a name of its own because crop takes a non-const reference, which a
// temporary cannot bind to.
FrameImage photoCrop(const std::string& name, int x0, int y0, int w, int h) {
  FrameImage photo = LoadPhoto(name);
  return crop(photo, x0, y0, w, h);
}

// Width and height are read back from the output record after the call, since the engine may lower
// them when UseModifyOutSize is set. The -1 values only stand until Run fills them in.
struct Result {
  int status = -1;
  int bypass = -1;
  int width = 0, height = 0;
};

class GanFlowTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(api().Load()) << dlerror(); }
  static PrismLibrary& api() {
    static PrismLibrary library;
    return library;
  }
  void SetUp() override { kdnnHostReset(); }
  void TearDown() override {
    kdnnHostReset();
    for (void* h : handles_) api().destroy(h);
  }
  void* Create(const std::string& xml, const std::string& models = kezotest::DotFreePath(kWork)) {
    const char* record[2] = {xml.c_str(), models.c_str()};
    void* h = api().create(record);
    EXPECT_NE(h, nullptr) << xml;
    if (h != nullptr) handles_.push_back(h);
    return h;
  }
  static Result Run(void* h, FrameImage& src, FrameImage& dst, int outBits = 0, float zoom = 1.0f, int inBits = 0) {
    InRecord in;
    src.Describe(in);
    in.Put<int32_t>(rec::kInBitWidth, inBits);
    in.Put<float>(rec::kUiZoom, zoom);
    OutRecord out;
    dst.Describe(out);
    out.Put<int32_t>(rec::kOutBitWidth, outBits);
    testing::internal::CaptureStdout();
    Result r;
    r.status = api().process(h, in.data(), out.data());
    testing::internal::GetCapturedStdout();
    r.bypass = out.Get<int32_t>(rec::kBypass);
    r.width = out.Get<int32_t>(rec::kWidth);
    r.height = out.Get<int32_t>(rec::kHeight);
    return r;
  }
  static std::string RunInfo(void* h) {
    struct {
      char* text;
      int32_t length;
    } info{nullptr, -1};
    api().getParam(h, 4103, &info);
    return info.text != nullptr ? std::string(info.text, static_cast<size_t>(info.length)) : std::string();
  }
  std::vector<void*> handles_;
};

// Largest difference between an x2 RGB888 output and its input pixel.
int MaxNearestX2Difference(FrameImage& in, FrameImage& out) {
  int worst = 0;
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width * 3; ++x) {
      // x counts bytes, so x / 6 is the input pixel and x % 3 the channel. Output byte x = 10 of
      // row 5 is channel 1 of output pixel 3 and is compared with channel 1 of input pixel 1 in
      // row 2.
      const int want = in.plane0()[(y / 2) * in.stride0 + 3 * (x / 6) + x % 3];
      worst = std::max(worst, std::abs(out.plane0()[y * out.stride0 + x] - want));
    }
  }
  return worst;
}

// Averages over all bytes of a, row padding included, so both frames need the same size and
// layout, and a must not be empty.
double MeanDifference(FrameImage& a, FrameImage& b) {
  double sum = 0;
  for (size_t i = 0; i < a.bytes.size(); ++i) sum += std::abs(a.bytes[i] - b.bytes[i]);
  return sum / static_cast<double>(a.bytes.size());
}

// The two records meet at zoom 2, and the test stays away from that limit: 1 fits only the x2
// network and 3 only the size-keeping one. Each zoom gets a new handle, because a handle keeps the
// record its first frame chose.
TEST_F(GanFlowTest, TheRecordFollowsTheCaptureValuesAndNamesTheModel) {
  GanRecord near{linearModel(64, 2)};
  near.maxZoom = 2.0f;
  GanRecord far{linearModel(64, 1)};
  far.minZoom = 2.0f;
  const std::string xml = writeConfig("zoomed", {near, far}, 1);
  struct Row {
    float zoom;
    const char* model;
    int outScale;
  };
  for (const Row& row : std::vector<Row>{{1.0f, "lin_x2_64_1_0", 2}, {3.0f, "lin_x1_64_1_0", 1}}) {
    SCOPED_TRACE(row.zoom);
    void* h = Create(xml);
    FrameImage src = photoCrop("chelsea.png", 0, 0, 120, 90);
    FrameImage dst = OutputImage(2, 120 * row.outScale, 90 * row.outScale);
    const Result r = Run(h, src, dst, 0, row.zoom);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.bypass, 0);
    EXPECT_NE(RunInfo(h).find(std::string("\"c_pr_model\": \"") + row.model + "\""), std::string::npos) << RunInfo(h);
    // A later frame at the other zoom keeps the record of the first.
    const Result again = Run(h, src, dst, 0, row.zoom == 1.0f ? 3.0f : 1.0f);
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(RunInfo(h).find(row.model), std::string::npos);
    // At this point dst holds the second frame, so the check also shows that the x2 network still
    // ran after the zoom had moved into the other record's range.
    if (row.outScale == 2) {
      EXPECT_LE(MaxNearestX2Difference(src, dst), 1);
    }
  }
}

TEST_F(GanFlowTest, OutputFormatsAndBitDepthsAgreeOnBothBlockLoops) {
  FrameImage rgb = LoadPhoto("coffee.png");  // 600 x 400: two 512 tiles, or many 64 ones
  FrameImage nv21 = ToNV21(rgb);  // the luma the NV21 output should carry
  struct Row {
    const char* name;
    FrameImage* src;
    int outFormat;
    int bits;
  };
  const std::vector<Row> rows = {{"RGB888", &rgb, 2, 0},      {"NV21 out", &rgb, 18, 0},
                                 {"16-bit at 10", &rgb, 4100, 10}, {"16-bit at 16", &rgb, 4100, 16}};
  std::vector<std::vector<uint8_t>> firstRoad;
  // Tile 64 must come first: it fills firstRoad, which the 512 pass reads by the same row index. A
  // failed status is fatal so that the indices cannot get out of step.
  for (int tile : {64, 512}) {
    SCOPED_TRACE("tile " + std::to_string(tile));
    void* h = Create(writeConfig("road" + std::to_string(tile), {GanRecord{linearModel(tile, 2)}}, 2));
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row& row = rows[i];
      SCOPED_TRACE(row.name);
      FrameImage dst = OutputImage(row.outFormat, 1200, 800);
      const Result r = Run(h, *row.src, dst, row.bits);
      ASSERT_EQ(r.status, 0);
      EXPECT_EQ(r.bypass, 0);
      if (row.outFormat == 2) {
        EXPECT_LE(MaxNearestX2Difference(rgb, dst), 1);
      }
      if (row.outFormat == 4100) {
        // The high bits of each sample are the input's sample, shifted once.
        int worst = 0, top = 0;
        for (int y = 0; y < 800; ++y) {
          const uint16_t* line = reinterpret_cast<const uint16_t*>(dst.plane0() + y * dst.stride0);
          for (int x = 0; x < 3600; ++x) {
            top = std::max<int>(top, line[x]);
            const int want = rgb.plane0()[(y / 2) * rgb.stride0 + 3 * (x / 6) + x % 3];
            // At 10 bits the shift is 2, so an input sample of 200 should arrive near 800 and come
            // back as 200. The limits on top then require the brightest sample to lie in
            // 512..1023, which values left at 8 bits would miss.
            worst = std::max(worst, std::abs((line[x] >> (row.bits - 8)) - want));
          }
        }
        EXPECT_LE(worst, 1);
        EXPECT_LT(top, 1 << row.bits);
        EXPECT_GE(top, 1 << (row.bits - 1));
      }
      if (row.outFormat == 18) {
        // Luma of the x2 result against the input's luma at each pixel.
        int worst = 0;
        for (int y = 0; y < 800; ++y) {
          for (int x = 0; x < 1200; ++x) {
            // Both luma planes are packed, so their widths of 1200 and 600 serve as strides.
            // Chroma is not checked here, only in the comparison of the two tile sizes below.
            worst = std::max(worst, std::abs(dst.plane0()[y * 1200 + x] - nv21.plane0()[(y / 2) * 600 + x / 2]));
          }
        }
        EXPECT_LE(worst, 2);
      }
      if (tile == 64) {
        firstRoad.push_back(dst.bytes);
      } else {
        // The float download rounds by row position: a level at most.
        int worst = 0;
        const size_t width = row.outFormat == 4100 ? 2 : 1;
        for (size_t b = 0; b + width <= dst.bytes.size(); b += width) {
          int a = dst.bytes[b], c = firstRoad[i][b];
          // 16-bit samples are joined, low byte first, before they are compared. Byte by byte,
          // 0x0100 against 0x00FF would look like a difference of 255, though the samples are one
          // level apart.
          if (width == 2) {
            a |= dst.bytes[b + 1] << 8;
            c |= firstRoad[i][b + 1] << 8;
          }
          worst = std::max(worst, std::abs(a - c));
        }
        EXPECT_LE(worst, 1) << "the two block loops differ";
      }
    }
  }
}

TEST_F(GanFlowTest, SessionCountsGiveIdenticalBytes) {
  // Twelve 512 tiles; the residual add reads every block's ring.
  FrameImage src = mosaic(1600, 1200);
  GanRecord record{linearModel(512, 1, 0.5f, -20.0f)};
  record.addInput = 1;
  record.inMax = 255.0f;
  record.outMin = -0.5f;
  record.outMax = 0.5f;
  std::vector<uint8_t> first;
  for (int sessions : {1, 2, 3}) {
    SCOPED_TRACE(sessions);
    kdnnHostReset();
    kdnnHostRecordCalls(1);
    void* h = Create(writeConfig("sessions" + std::to_string(sessions), {record}, sessions));
    FrameImage dst = OutputImage(2, 1600, 1200);
    {
      // The first two runs wait for each other: the sessions' runs overlap.
      kezotest::Latch twoRuns(sessions == 1 ? 1 : 2);
      kezotest::ScopedRunHook hook([&twoRuns](void*) { twoRuns.arriveAndWait("a run"); });
      ASSERT_EQ(Run(h, src, dst).status, 0);
    }
    EXPECT_EQ(kdnnHostCountCalls("kdnnSessionRun"), 12);
    if (sessions == 1) {
      first = dst.bytes;
      // The result differs from the input, so a ring that held another block would show.
      EXPECT_NE(dst.bytes, src.bytes);
    } else {
      EXPECT_EQ(dst.bytes, first);
      EXPECT_GE(kdnnHostMaxConcurrentRuns(), 2);
    }
  }
}

TEST_F(GanFlowTest, OneColumnAndOneRowGridsWithFusion) {
  FrameImage photo = LoadPhoto("astronaut.png");
  void* h = Create(writeConfig("thin", {GanRecord{linearModel(64, 2)}}, 2));
  // With 64-pixel tiles, 60 x 300 gives a single column, 300 x 60 a single row and 40 x 30 a
  // single tile. All three use one handle, so the grid also changes shape between frames. The
  // crops start at (100, 100), so the photograph must be at least 400 pixels each way.
  for (const auto& size : std::vector<std::pair<int, int>>{{60, 300}, {300, 60}, {40, 30}}) {
    SCOPED_TRACE(std::to_string(size.first) + "x" + std::to_string(size.second));
    FrameImage src = crop(photo, 100, 100, size.first, size.second);
    FrameImage dst = OutputImage(2, 2 * size.first, 2 * size.second);
    ASSERT_EQ(Run(h, src, dst).status, 0);
    EXPECT_LE(MaxNearestX2Difference(src, dst), 1);
  }
}

TEST_F(GanFlowTest, ALargerSecondFrameRunsOnGrownBuffers) {
  FrameImage photo = LoadPhoto("coffee.png");
  void* h = Create(writeConfig("grow", {GanRecord{linearModel(64, 2)}}, 2));
  // The small frame must come first, since the point is that buffers sized for 160 x 120 have to
  // grow for 400 x 300 on the same handle.
  for (const auto& size : std::vector<std::pair<int, int>>{{160, 120}, {400, 300}}) {
    FrameImage src = crop(photo, 0, 0, size.first, size.second);
    FrameImage dst = OutputImage(2, 2 * size.first, 2 * size.second);
    ASSERT_EQ(Run(h, src, dst).status, 0);
    EXPECT_LE(MaxNearestX2Difference(src, dst), 1);
  }
}

TEST_F(GanFlowTest, AFailedForwardFailsThatFrameOnly) {
  FrameImage src = photoCrop("coffee.png", 0, 0, 200, 150);
  void* h = Create(writeConfig("failing", {GanRecord{linearModel(64, 2)}}, 2));
  // A 200 x 150 frame needs more than three 64-pixel tiles, so the failure lands in the middle of
  // the frame, after other blocks have run.
  kdnnHostFailCall("kdnnSessionRun", 3, -7);
  // An output of the input's size: the network's x2 result is brought down to it.
  FrameImage failed = OutputImage(2, 200, 150);
  LogCapture log;
  const Result r = Run(h, src, failed);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.bypass, 1);
  EXPECT_TRUE(log.contains("GanProcess_634 Process Fail Ret=" + std::to_string(r.status)));
  // A failed frame is bypassed: the output is an exact copy of the input, which can be compared
  // byte for byte only because both have the same size.
  EXPECT_EQ(failed.bytes, src.bytes);
  FrameImage dst = OutputImage(2, 200, 150);
  const Result next = Run(h, src, dst);
  EXPECT_EQ(next.status, 0);
  EXPECT_EQ(next.bypass, 0);
  // The bytes must differ from the input to show that this frame was processed and not bypassed,
  // while the mean keeps it within two levels of the input.
  EXPECT_NE(dst.bytes, src.bytes);
  EXPECT_LE(MeanDifference(dst, src), 2.0);
}

// Valid frames whose x2 result would pass the image library's largest side.
TEST_F(GanFlowTest, AFrameTooWideForTheNetworksOutputIsUnsupported) {
  void* h = Create(writeConfig("too_wide", {GanRecord{linearModel(64, 2)}}, 1));
  for (const auto& size : std::vector<std::pair<int, int>>{{16400, 20}, {20, 16400}}) {
    SCOPED_TRACE(std::to_string(size.first) + " x " + std::to_string(size.second));
    FrameImage src = mosaic(size.first, size.second);
    FrameImage dst = OutputImage(2, size.first, size.second);
    LogCapture log;
    const Result r = Run(h, src, dst);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.bypass, 1);
    EXPECT_TRUE(log.contains("the network's output 32800 x 40 would exceed the largest image side 32760") ||
                log.contains("the network's output 40 x 32800 would exceed the largest image side 32760"));
    EXPECT_TRUE(log.contains("GanProcess_634 Process Fail Ret=4"));
    EXPECT_FALSE(log.contains("refused"));
    // The failed frame's output is its input.
    EXPECT_TRUE(dst.bytes == src.bytes);
  }
  // The handle serves the next frame.
  FrameImage src = photoCrop("coffee.png", 0, 0, 100, 80);
  FrameImage dst = OutputImage(2, 200, 160);
  EXPECT_EQ(Run(h, src, dst).status, 0);
  EXPECT_LE(MaxNearestX2Difference(src, dst), 1);
}

TEST_F(GanFlowTest, NoMatchingRecordFailsEveryFrameWithSix) {
  GanRecord record{linearModel(64, 2)};
  // Run sets no ISO, so the one the input record starts with has to lie below 5000 for the record
  // not to match.
  record.minIso = 5000.0f;
  void* h = Create(writeConfig("unmatched", {record}, 1));
  FrameImage src = photoCrop("chelsea.png", 0, 0, 100, 80);
  for (int frame = 0; frame < 2; ++frame) {
    SCOPED_TRACE(frame);
    // A new capture for each frame keeps the first frame's lines from satisfying the checks of the
    // second, which must fail with 6 and bypass again.
    LogCapture log;
    FrameImage dst = OutputImage(2, 100, 80);
    const Result r = Run(h, src, dst);
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.bypass, 1);
    if (frame == 0) {
      EXPECT_TRUE(log.contains("Not found model !!!"));
    }
    EXPECT_TRUE(log.contains("GanProcess_634 Process Fail Ret=6"));
    EXPECT_EQ(dst.bytes, src.bytes);
  }
}

TEST_F(GanFlowTest, UseModifyOutSizeDecidesWhetherTheRecordShrinks) {
  FrameImage src = photoCrop("coffee.png", 0, 0, 100, 80);
  for (int modify : {0, 1}) {
    SCOPED_TRACE(modify);
    // ResizeScale 1 with a 64 x 64 x1 network: the network output is 100 x 80,
    // below the 150 x 120 record.
    void* h = Create(writeConfig("modify" + std::to_string(modify), {GanRecord{linearModel(64, 1)}}, 1, modify));
    // Rows of this output are 450 bytes and keep that stride even when the record shrinks to 100 x
    // 80. Byte 79 * 450 + 299 is thus the last one written, and 119 * 450 + 449 the last of the
    // buffer, which must keep its fill value 0x5A.
    FrameImage dst = OutputImage(2, 150, 120);
    const Result r = Run(h, src, dst);
    ASSERT_EQ(r.status, 0);
    if (modify == 1) {
      EXPECT_EQ(r.width, 100);
      EXPECT_EQ(r.height, 80);
      // Written at the lowered size: rows of 100 pixels, the rest untouched.
      EXPECT_NEAR(dst.plane0()[79 * 450 + 299], src.plane0()[79 * 300 + 299], 1);
      EXPECT_EQ(dst.plane0()[119 * 450 + 449], 0x5A);
    } else {
      EXPECT_EQ(r.width, 150);
      EXPECT_EQ(r.height, 120);
      // The whole record, its last rows too.
      EXPECT_LT(std::count(dst.bytes.begin() + 100 * 450, dst.bytes.end(), 0x5A), 20 * 450 / 2);
    }
  }
}

// ---- ESRGAN-slim: the result must not depend on the tiling -------------------------------

#if KEZO_HAVE_ESRGAN
// 16-bit RGB outputs as 8-bit levels.
std::vector<double> levels(FrameImage& image) {
  std::vector<double> out;
  for (int y = 0; y < image.height; ++y) {
    const uint16_t* line = reinterpret_cast<const uint16_t*>(image.plane0() + y * image.stride0);
    // 257 is 65535 / 255, so full scale gives exactly 255.0 and one 16-bit step is about 0.004 of
    // a level. This fits only outputs made at 16 bits.
    for (int x = 0; x < image.width * 3; ++x) out.push_back(line[x] / 257.0);
  }
  return out;
}

// Equal inputs would divide by zero, so they give 200 instead. For scale, 60 dB is an RMS
// difference of 0.255 levels and 100 dB one of 0.00255, less than a 16-bit step. b must be at
// least as long as a.
double psnr(const std::vector<double>& a, const std::vector<double>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return sum == 0 ? 200.0 : 10.0 * std::log10(255.0 * 255.0 * a.size() / sum);
}

TEST_F(GanFlowTest, TiledEsrganMatchesTheWholeImageRun) {
  const int w = 150, h = 110;
  FrameImage src = photoCrop("astronaut.png", 180, 60, w, h);
  const std::string whole = kWork + "/esrgan_whole.kdnn";
  ASSERT_TRUE(gantest::writeEsrgan(KEZO_ESRGAN_DIR, whole, w, h, 2));
  // Tiles of 64 with 48-pixel work regions: a 4 x 3 grid, every tile inside the image.
  const std::vector<int> seamsX = {2 * 48, 2 * 96, 2 * 144}, seamsY = {2 * 48, 2 * 96};
  struct Row {
    const char* name;
    int fusion, colorFix;
  };
  for (const Row& row : std::vector<Row>{{"plain", 0, 0}, {"fusion", 1, 0}, {"fusion and colour fix", 1, 1}}) {
    SCOPED_TRACE(row.name);
    GanRecord tiled{std::string(KEZO_MODEL_DIR) + "/esrgan_slim_x2_64_f32.kdnn"};
    tiled.fusion = row.fusion;
    tiled.colorFix = row.colorFix;
    GanRecord once{whole};
    once.colorFix = row.colorFix;
    once.procType = 2;  // the working size is the network's, which is the image's
    FrameImage a = OutputImage(4100, 2 * w, 2 * h), b = OutputImage(4100, 2 * w, 2 * h);
    // The two models lie in different directories, so their records hold full paths and the models
    // directory is "/".
    ASSERT_EQ(Run(Create(writeConfig("tiled", {tiled}, 2), "/"), src, a, 16).status, 0);
    ASSERT_EQ(Run(Create(writeConfig("once", {once}, 1), "/"), src, b, 16).status, 0);
    const std::vector<double> la = levels(a), lb = levels(b);
    double seam = 0, interior = 0;
    for (int y = 0; y < 2 * h; ++y) {
      for (int x = 0; x < 2 * w; ++x) {
        bool nearSeam = false;
        for (int s : seamsX) nearSeam = nearSeam || std::abs(x - s) <= 2;
        for (int s : seamsY) nearSeam = nearSeam || std::abs(y - s) <= 2;
        for (int c = 0; c < 3; ++c) {
          const size_t i = (static_cast<size_t>(y) * 2 * w + x) * 3 + c;
          double& worst = nearSeam ? seam : interior;
          worst = std::max(worst, std::abs(la[i] - lb[i]));
        }
      }
    }
    const double db = psnr(la, lb);
    RecordProperty(std::string("psnr_") + row.name, std::to_string(db));
    RecordProperty(std::string("seam_levels_") + row.name, std::to_string(seam));
    std::printf("%s: %.1f dB, worst %.3f levels near seams, %.3f elsewhere\n", row.name, db, seam, interior);
    if (row.colorFix == 0) {
      EXPECT_GE(db, 60.0);
    }
    if (row.fusion == 0) {
      // Without blending every output pixel comes from one tile with context enough.
      EXPECT_GE(db, 100.0);
      EXPECT_LE(seam, 0.5);
    } else if (row.colorFix == 0) {
      // Blending may take a neighbour's prediction only where it had context
      // enough; its tile edge, where the network sees padding, stays out.
      EXPECT_LE(seam, 0.5);
      EXPECT_LE(interior, 0.5);
    } else {
      // With the colour fix, no fixed closeness to the whole run is asked for, only that seams are
      // not much worse than the rest. The extra half level keeps the limit usable when the
      // interior difference is close to zero.
      EXPECT_LE(seam, 2 * interior + 0.5);
      // Each channel's mean stays within a level of the input's.
      for (int c = 0; c < 3; ++c) {
        double in = 0, out = 0;
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) in += src.plane0()[y * src.stride0 + 3 * x + c];
        for (size_t i = c; i < la.size(); i += 3) out += la[i];
        EXPECT_NEAR(out / (la.size() / 3), in / (w * h), 1.0) << c;
      }
    }
  }
}

// Keys' cubic (a = -0.5) x2 of an RGB888 image, edges clamped, pixel centres aligned.
std::vector<double> bicubicX2(FrameImage& in) {
  // At x2 the distances are 0.25, 0.75, 1.25 and 1.75, with weights of about 0.867, 0.227, -0.070
  // and -0.023. They add up to 1, so flat areas keep their level.
  auto weight = [](double t) {
    t = std::abs(t);
    if (t < 1) return 1.5 * t * t * t - 2.5 * t * t + 1;
    if (t < 2) return -0.5 * t * t * t + 2.5 * t * t - 4 * t + 2;
    return 0.0;
  };
  const int w = in.width, h = in.height;
  std::vector<double> out;
  for (int y = 0; y < 2 * h; ++y) {
    const double sy = (y + 0.5) / 2 - 0.5;
    // Floor is needed because the first position is negative: y = 0 gives sy = -0.25 and y0 = -1,
    // where a plain cast would give 0.
    const int y0 = static_cast<int>(std::floor(sy));
    for (int x = 0; x < 2 * w; ++x) {
      const double sx = (x + 0.5) / 2 - 0.5;
      const int x0 = static_cast<int>(std::floor(sx));
      for (int c = 0; c < 3; ++c) {
        double v = 0;
        for (int j = -1; j <= 2; ++j) {
          for (int i = -1; i <= 2; ++i) {
            const int px = std::min(w - 1, std::max(0, x0 + i)), py = std::min(h - 1, std::max(0, y0 + j));
            // The weight uses the unclamped position and only the pixel read is clamped, so an
            // edge pixel stands in for its missing neighbours at their own distances.
            v += weight(sx - (x0 + i)) * weight(sy - (y0 + j)) * in.plane0()[py * in.stride0 + 3 * px + c];
          }
        }
        // The negative weights can overshoot next to strong edges, so the sum is limited to
        // 0..255.
        out.push_back(std::min(255.0, std::max(0.0, v)));
      }
    }
  }
  return out;
}

// The 2 x 2 mean of an RGB888 photograph, rounded.
FrameImage halved(FrameImage& original) {
  const int w = original.width / 2, h = original.height / 2;
  FrameImage half(2, w, h, w * 3, 0, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w * 3; ++x) {
      const uint8_t* p = original.plane0() + 2 * y * original.stride0 + 6 * (x / 3) + x % 3;
      half.plane0()[y * half.stride0 + x] =
          static_cast<uint8_t>((p[0] + p[3] + p[original.stride0] + p[original.stride0 + 3] + 2) / 4);
    }
  }
  return half;
}

std::vector<double> samplesOf(FrameImage& image) {
  std::vector<double> out;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < 3 * image.width; ++x) out.push_back(image.plane0()[y * image.stride0 + x]);
  return out;
}

// How far the x2 flow and a bicubic x2 get back to a photograph from its
// half-size copy: the network, given its input as it was trained to read it,
// comes within a decibel of bicubic (about half of one on this crop).
TEST_F(GanFlowTest, ReportsTheX2FlowAgainstBicubicOnAHalvedPhotograph) {
  const int w = 192, h = 160;
  FrameImage original = photoCrop("astronaut.png", 160, 40, w, h);
  FrameImage half = halved(original);
  GanRecord record{std::string(KEZO_MODEL_DIR) + "/esrgan_slim_x2_64_f32.kdnn"};
  FrameImage x2 = OutputImage(4100, w, h);
  ASSERT_EQ(Run(Create(writeConfig("halved", {record}, 2), "/"), half, x2, 16).status, 0);
  const std::vector<double> truth = samplesOf(original);
  const double flow = psnr(levels(x2), truth), bicubic = psnr(bicubicX2(half), truth);
  RecordProperty("psnr_x2_flow", std::to_string(flow));
  RecordProperty("psnr_bicubic", std::to_string(bicubic));
  std::printf("x2 flow %.2f dB, bicubic %.2f dB against the original\n", flow, bicubic);
  EXPECT_GE(flow, bicubic - 1.0);
}

// The two sample configurations of the x2 network, float and signed 16-bit
// tensors, each with the ranges its wrap expects, restore a halved photograph
// alike: the 16-bit upload must not saturate.
TEST_F(GanFlowTest, TheSampleS16WrapRestoresAHalvedPhotographAsTheFloatWrapDoes) {
  const int w = 320, h = 240;
  FrameImage original = photoCrop("coffee.png", 120, 80, w, h);
  FrameImage half = halved(original);
  const std::vector<double> truth = samplesOf(original);
  double db[2] = {0, 0};
  const char* configs[2] = {"gan_x2.xml", "gan_x2_s16.xml"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(configs[i]);
    FrameImage x2 = OutputImage(4100, w, h);
    const Result r = Run(Create(std::string(KEZO_SAMPLES_DIR) + "/config/" + configs[i], KEZO_MODEL_DIR), half, x2, 16);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.bypass, 0);
    db[i] = psnr(levels(x2), truth);
    RecordProperty(std::string("psnr_") + configs[i], std::to_string(db[i]));
  }
  std::printf("float wrap %.2f dB, signed 16-bit wrap %.2f dB against the original\n", db[0], db[1]);
  EXPECT_NEAR(db[1], db[0], 0.5);
}
#endif

}  // namespace
