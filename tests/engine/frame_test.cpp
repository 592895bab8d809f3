// Frames through kezoPrismProcess: the argument checks, "ByPass" 1 and 2, the
// failure copy, 16-bit RGB bit widths, the flow without a network and the
// network flows that cannot be set up.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kezo_sharebuf.h"
#include "log_capture.h"
#include "photo.h"
#include "prism_loader.h"

namespace {

// The tests share one loaded library but not their handles: each handle made through Create is
// kept in handles_ and destroyed after the test, even when an ASSERT ends the body early.
class FrameTest : public testing::Test {
 protected:
  // A fatal failure here names the loader's reason through dlerror, so a library that does not
  // load shows up once with its cause and not as a crash in the first call.
  static void SetUpTestSuite() { ASSERT_TRUE(api().Load()) << dlerror(); }

  // The function-local static is built on first use and lives until the process exits, so the
  // entry points stay valid for every TearDown of the suite.
  static PrismLibrary& api() {
    static PrismLibrary library;
    return library;
  }

  // The injected allocation failure is cleared first: a test that stopped between arming it and
  // resetting it would otherwise pass the failure on to the next test.
  void TearDown() override {
    kezoShareBufHostFailNextAllocs(0);
    for (void* h : handles_) api().destroy(h);
  }

  // A null handle is reported but still returned, because a function with a return value cannot
  // use ASSERT. It is not stored, so TearDown does not hand null to destroy.
  void* Create(const std::string& config) {
    void* h = api().CreateFromData(config);
    EXPECT_NE(h, nullptr) << config;
    if (h != nullptr) handles_.push_back(h);
    return h;
  }

  static int Run(void* handle, InRecord& in, OutRecord& out) { return api().process(handle, in.data(), out.data()); }

  // The query fills a pointer and a 32-bit length, in that order, so the local struct must keep
  // this layout. Text that stays null gives an empty string, and a find on it then fails the
  // caller's check. The text is copied, so the result does not depend on the engine's buffer.
  static std::string RunInfoText(void* handle) {
    struct {
      char* text;
      int32_t length;
    } info{nullptr, -1};
    api().getParam(handle, 4103, &info);
    return info.text != nullptr ? std::string(info.text, static_cast<size_t>(info.length)) : std::string();
  }

  std::vector<void*> handles_;
};

// The engine's float round trip of one 8-bit sample.
uint8_t RoundTrip8(uint8_t v) {
  const float f = static_cast<float>(v) / 255.0f;
  const float s = f * 255.0f;
  // The cast drops the fraction and does not round, so a product that lands just under v would
  // come out as v - 1. Tests compare with this function and not with v itself for that reason.
  // 0x40 comes back as 0x40, which the argument checks rely on.
  return static_cast<uint8_t>(std::min(255.0f, std::max(0.0f, s)));
}

// Every sample of dst is the float round trip of the one of src.
void ExpectRoundTrip(FrameImage& src, FrameImage& dst) {
  // The size comes from src and each image is stepped by its own stride, so padding is skipped and
  // may differ. Both need three bytes per pixel. The ASSERT leaves this helper at the first bad
  // sample, but the calling test goes on.
  for (int y = 0; y < src.height; ++y) {
    for (int x = 0; x < src.width * 3; ++x) {
      ASSERT_EQ(dst.plane0()[y * dst.stride0 + x], RoundTrip8(src.plane0()[y * src.stride0 + x])) << x << "," << y;
    }
  }
}

// Mean absolute difference of the rows of two images of equal layout.
double MeanRowDifference(FrameImage& a, FrameImage& b, int rowBytes) {
  // Plane 0 alone is read, so for semi-planar images this is a luma difference. The 8-bit samples
  // are promoted to int before the subtraction, so a negative difference is not wrapped. The
  // height is taken from a; b must have at least as many rows.
  double sum = 0;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < rowBytes; ++x) sum += std::abs(a.plane0()[y * a.stride0 + x] - b.plane0()[y * b.stride0 + x]);
  }
  return sum / (static_cast<double>(a.height) * rowBytes);
}

// Largest absolute difference of the rows of two images of equal layout.
int MaxRowDifference(FrameImage& a, FrameImage& b, int rowBytes) {
  // One strongly changed sample is enough to raise this value, where a mean over a whole photo
  // would hide it.
  int worst = 0;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < rowBytes; ++x) {
      worst = std::max(worst, std::abs(a.plane0()[y * a.stride0 + x] - b.plane0()[y * b.stride0 + x]));
    }
  }
  return worst;
}

TEST_F(FrameTest, ByPassOneReturnsAtOnceWhateverTheRecords) {
  void* h = Create("bypass1.xml");
  // Each of these values is refused with status 3 on a plain.xml handle, so a status of 0 shows
  // that the return comes before the record checks.
  InRecord in;
  in.Put<int32_t>(rec::kWidth, -5);
  in.Put<int32_t>(rec::kFd0, -1);
  in.Put<uint32_t>(rec::kOrientation, 999);
  OutRecord out;
  // A known pattern over the whole output record makes a write to any field visible in the
  // comparison below.
  std::fill_n(static_cast<uint8_t*>(out.data()), rec::kOutSize, 0x5A);
  const std::vector<uint8_t> before = out.bytes();
  EXPECT_EQ(Run(h, in, out), 0);
  EXPECT_EQ(out.bytes(), before);
  // Null records give 3 on a plain.xml handle, so this road must return before it looks at the
  // pointers.
  EXPECT_EQ(api().process(h, nullptr, nullptr), 0);
}

// One valid RGB888 frame, one field broken per row: 3, the row's line, and
// neither the output record nor its pixels touched.
TEST_F(FrameTest, ArgumentChecks) {
  void* h = Create("plain.xml");
  struct Row {
    const char* name;
    // The callback gets both records and both images, so a row can break a field of either side or
    // point a plane into the pixel buffer.
    std::function<void(InRecord&, OutRecord&, FrameImage&, FrameImage&)> breakIt;
    std::string line;  // empty: the frame passes the checks
  };
  // Comparisons with NaN are false, so a test for a value below zero lets it through. The two NaN
  // rows pin that such frames are processed.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::string inSize = "Process_1107 input image size error !!!";
  const std::string outSize = "Process_1134 output image size error !!!";
  const std::vector<Row> rows = {
      {"negative width", [](InRecord& i, OutRecord&, FrameImage&, FrameImage&) { i.Put<int32_t>(rec::kWidth, -1); },
       inSize + " w=-1 h=8 fmt=2 stride=24 fd=0"},
      {"negative height", [](InRecord& i, OutRecord&, FrameImage&, FrameImage&) { i.Put<int32_t>(rec::kHeight, -2); },
       inSize + " w=8 h=-2 fmt=2 stride=24 fd=0"},
      {"negative descriptor", [](InRecord& i, OutRecord&, FrameImage&, FrameImage&) { i.Put<int32_t>(rec::kFd0, -1); },
       inSize + " w=8 h=8 fmt=2 stride=24 fd=-1"},
      {"negative format", [](InRecord& i, OutRecord&, FrameImage&, FrameImage&) { i.Put<int32_t>(rec::kFormat, -2); },
       inSize + " w=8 h=8 fmt=-2 stride=24 fd=0"},
      {"negative stride", [](InRecord& i, OutRecord&, FrameImage&, FrameImage&) { i.Put<int32_t>(rec::kStride0, -24); },
       inSize + " w=8 h=8 fmt=2 stride=-24 fd=0"},
      {"width above the stride", [](InRecord& i, OutRecord&, FrameImage&, FrameImage&) { i.Put<int32_t>(rec::kStride0, 7); },
       inSize + " w=8 h=8 fmt=2 stride=7 fd=0"},
      // The stride must hold the row's bytes, not only its pixels.
      {"stride one byte short", [](InRecord& i, OutRecord&, FrameImage&, FrameImage&) { i.Put<int32_t>(rec::kStride0, 23); },
       inSize + " w=8 h=8 fmt=2 stride=23 fd=0"},
      {"stride of exactly the row", [](InRecord&, OutRecord&, FrameImage&, FrameImage&) {}, ""},
      {"unknown input format", [](InRecord& i, OutRecord&, FrameImage&, FrameImage&) { i.Put<int32_t>(rec::kFormat, 4103); },
       inSize + " w=8 h=8 fmt=4103 stride=24 fd=0"},
      {"grey input", [](InRecord& i, OutRecord&, FrameImage&, FrameImage&) { i.Put<int32_t>(rec::kFormat, 9); },
       inSize + " w=8 h=8 fmt=9 stride=24 fd=0"},
      {"width above 32760",
       [](InRecord& i, OutRecord&, FrameImage&, FrameImage&) {
         // The stride grows with the width, 32761 * 3 = 98283, so the row still fits and the side
         // limit is what refuses the frame.
         i.Put<int32_t>(rec::kWidth, 32761);
         i.Put<int32_t>(rec::kStride0, 32761 * 3);
       },
       inSize + " w=32761 h=8 fmt=2 stride=98283 fd=0"},
      {"height above 32760", [](InRecord& i, OutRecord&, FrameImage&, FrameImage&) { i.Put<int32_t>(rec::kHeight, 32761); },
       inSize + " w=8 h=32761 fmt=2 stride=24 fd=0"},
      {"orientation 360", [](InRecord& i, OutRecord&, FrameImage&, FrameImage&) { i.Put<uint32_t>(rec::kOrientation, 360); }, ""},
      {"orientation 361", [](InRecord& i, OutRecord&, FrameImage&, FrameImage&) { i.Put<uint32_t>(rec::kOrientation, 361); },
       "Process_1117 input params error !!!  orientation =361"},
      {"orientation -1", [](InRecord& i, OutRecord&, FrameImage&, FrameImage&) { i.Put<int32_t>(rec::kOrientation, -1); },
       "Process_1117 input params error !!!  orientation =4294967295"},
      {"negative iso", [](InRecord& i, OutRecord&, FrameImage&, FrameImage&) { i.Put<int32_t>(rec::kIso, -1); },
       "Process_1123 input params error !!! iso=-1 luxIndex=200 bitWidth=0 netUpscale=0 digitalZoom=1 uiZoomRatio=1"},
      {"negative lux", [](InRecord& i, OutRecord&, FrameImage&, FrameImage&) { i.Put<int32_t>(rec::kLux, -3); },
       "Process_1123 input params error !!! iso=100 luxIndex=-3 bitWidth=0 netUpscale=0 digitalZoom=1 uiZoomRatio=1"},
      {"negative bit width", [](InRecord& i, OutRecord&, FrameImage&, FrameImage&) { i.Put<int32_t>(rec::kInBitWidth, -1); },
       "Process_1123 input params error !!! iso=100 luxIndex=200 bitWidth=-1 netUpscale=0 digitalZoom=1 uiZoomRatio=1"},
      {"negative upscale", [](InRecord& i, OutRecord&, FrameImage&, FrameImage&) { i.Put<int32_t>(rec::kNetUpscale, -4); },
       "Process_1123 input params error !!! iso=100 luxIndex=200 bitWidth=0 netUpscale=-4 digitalZoom=1 uiZoomRatio=1"},
      {"negative digital zoom", [](InRecord& i, OutRecord&, FrameImage&, FrameImage&) { i.Put<float>(rec::kDigitalZoom, -0.5f); },
       "Process_1123 input params error !!! iso=100 luxIndex=200 bitWidth=0 netUpscale=0 digitalZoom=-0.5 uiZoomRatio=1"},
      {"negative zoom ratio", [](InRecord& i, OutRecord&, FrameImage&, FrameImage&) { i.Put<float>(rec::kUiZoom, -0.5f); },
       "Process_1123 input params error !!! iso=100 luxIndex=200 bitWidth=0 netUpscale=0 digitalZoom=1 uiZoomRatio=-0.5"},
      {"NaN zoom ratio", [nan](InRecord& i, OutRecord&, FrameImage&, FrameImage&) { i.Put<float>(rec::kUiZoom, nan); }, ""},
      {"NaN digital zoom", [nan](InRecord& i, OutRecord&, FrameImage&, FrameImage&) { i.Put<float>(rec::kDigitalZoom, nan); }, ""},
      {"negative output width", [](InRecord&, OutRecord& o, FrameImage&, FrameImage&) { o.Put<int32_t>(rec::kWidth, -1); },
       outSize + " w=-1 h=8 fmt=2 stride=24 fd=0 bitWidth=0"},
      {"negative output descriptor", [](InRecord&, OutRecord& o, FrameImage&, FrameImage&) { o.Put<int32_t>(rec::kFd0, -9); },
       outSize + " w=8 h=8 fmt=2 stride=24 fd=-9 bitWidth=0"},
      {"short output stride", [](InRecord&, OutRecord& o, FrameImage&, FrameImage&) { o.Put<int32_t>(rec::kStride0, 20); },
       outSize + " w=8 h=8 fmt=2 stride=20 fd=0 bitWidth=0"},
      {"negative output bit width", [](InRecord&, OutRecord& o, FrameImage&, FrameImage&) { o.Put<int32_t>(rec::kOutBitWidth, -1); },
       outSize + " w=8 h=8 fmt=2 stride=24 fd=0 bitWidth=-1"},
      {"output format the engine cannot write",
       [](InRecord&, OutRecord& o, FrameImage&, FrameImage&) { o.Put<int32_t>(rec::kFormat, 8193); },
       outSize + " w=8 h=8 fmt=8193 stride=24 fd=0 bitWidth=0"},
      // 16-bit samples are read in place, so rows and planes start on whole samples.
      {"odd stride of 16-bit samples",
       [](InRecord& i, OutRecord&, FrameImage&, FrameImage&) {
         // Three pixels of 4100 need 18 bytes, so a stride of 19 is long enough and is refused for
         // being odd.
         i.Put<int32_t>(rec::kFormat, 4100);
         i.Put<int32_t>(rec::kWidth, 3);
         i.Put<int32_t>(rec::kStride0, 19);
       },
       inSize + " w=3 h=8 fmt=4100 stride=19 fd=0"},
      {"16-bit plane at an odd address",
       [](InRecord& i, OutRecord&, FrameImage& s, FrameImage&) {
         // Width 3 needs 18 of the 24 stride bytes, so size and stride are valid and the shifted
         // plane pointer is the sole fault. The last row would end at byte 1 + 7 * 24 + 18 = 187
         // of 192, still inside the buffer.
         i.Put<int32_t>(rec::kFormat, 4100);
         i.Put<int32_t>(rec::kWidth, 3);
         i.Put<void*>(rec::kPlane0, s.bytes.data() + 1);
       },
       inSize + " w=3 h=8 fmt=4100 stride=24 fd=0"},
      {"null input plane", [](InRecord& i, OutRecord&, FrameImage&, FrameImage&) { i.Put<void*>(rec::kPlane0, nullptr); },
       "Process_1145 input image buffer is nullptr !!"},
      {"null output plane", [](InRecord&, OutRecord& o, FrameImage&, FrameImage&) { o.Put<void*>(rec::kPlane0, nullptr); },
       "Process_1150 output image buffer is nullptr !!"},
  };

  // Images and records are built anew for each row, since a row that passes the checks writes its
  // output and a broken field must not reach the next row.
  for (const Row& row : rows) {
    // Eight RGB pixels fill the 24-byte stride exactly. The fills differ, 0x40 against 0x5A, so
    // one output byte tells whether the frame was written.
    FrameImage src(2, 8, 8, 24, 0, 0x40);
    FrameImage dst(2, 8, 8, 24, 0, 0x5A);
    InRecord in;
    OutRecord out;
    src.Describe(in);
    dst.Describe(out);
    // The field is broken after Describe, which would otherwise overwrite it with the valid value.
    row.breakIt(in, out, src, dst);
    // The snapshot follows breakIt because some rows change the output record themselves; what is
    // compared later is the engine's own writing.
    const std::vector<uint8_t> recordBefore = out.bytes();
    LogCapture log;
    testing::internal::CaptureStdout();
    const int status = Run(h, in, out);
    // The capture is closed before the branch below. Leaving it open on the path that continues
    // would make the next CaptureStdout abort, as gtest allows one stdout capture at a time.
    const std::string stdoutText = testing::internal::GetCapturedStdout();
    if (row.line.empty()) {
      EXPECT_EQ(status, 0) << row.name;
      EXPECT_EQ(dst.bytes[0], 0x40) << row.name;
      continue;
    }
    EXPECT_EQ(status, 3) << row.name;
    EXPECT_TRUE(log.contains(row.line)) << row.name << "\n  want: " << row.line << "\n  got:  "
                                        << (log.texts().empty() ? "" : log.texts().back());
    // The added newline pins the end of the line, so extra text after the expected fields fails
    // here.
    EXPECT_NE(stdoutText.find(row.line + "\n"), std::string::npos) << row.name;
    EXPECT_EQ(out.bytes(), recordBefore) << row.name;
    EXPECT_TRUE(std::all_of(dst.bytes.begin(), dst.bytes.end(), [](uint8_t b) { return b == 0x5A; })) << row.name;
    EXPECT_TRUE(std::all_of(src.bytes.begin(), src.bytes.end(), [](uint8_t b) { return b == 0x40; })) << row.name;
  }
}

// Semi-planar records need a chroma plane whose stride covers the row.
TEST_F(FrameTest, SemiPlanarChecks) {
  void* h = Create("plain.xml");
  struct Row {
    const char* name;
    bool output;
    // InRecord and OutRecord share this base, so one callback type can break either side; the
    // output flag says which one it receives.
    std::function<void(ByteRecord&)> breakIt;
    std::string line;
  };
  // The chroma strides of 15 and 8 are below the 16 bytes of a row, yet the expected lines print
  // stride=16: they report the stride of the first plane, not the one that failed.
  const std::vector<Row> rows = {
      {"short input chroma stride", false, [](ByteRecord& r) { r.Put<int32_t>(rec::kStride1, 15); },
       "Process_1107 input image size error !!! w=16 h=16 fmt=18 stride=16 fd=0"},
      {"null input chroma plane", false, [](ByteRecord& r) { r.Put<void*>(rec::kPlane1, nullptr); },
       "Process_1145 input image buffer is nullptr !!"},
      {"short output chroma stride", true, [](ByteRecord& r) { r.Put<int32_t>(rec::kStride1, 8); },
       "Process_1134 output image size error !!! w=16 h=16 fmt=17 stride=16 fd=0 bitWidth=0"},
      {"null output chroma plane", true, [](ByteRecord& r) { r.Put<void*>(rec::kPlane1, nullptr); },
       "Process_1150 output image buffer is nullptr !!"},
  };
  for (const Row& row : rows) {
    FrameImage src(18, 16, 16, 16, 16, 0x80);
    FrameImage dst(17, 16, 16, 16, 16, 0x5A);
    InRecord in;
    OutRecord out;
    src.Describe(in);
    dst.Describe(out);
    // Both branches are cast to the base because the conditional operator needs one common type,
    // and two sibling record types have none.
    row.breakIt(row.output ? static_cast<ByteRecord&>(out) : static_cast<ByteRecord&>(in));
    LogCapture log;
    EXPECT_EQ(Run(h, in, out), 3) << row.name;
    EXPECT_TRUE(log.contains(row.line)) << row.name;
    EXPECT_TRUE(std::all_of(dst.bytes.begin(), dst.bytes.end(), [](uint8_t b) { return b == 0x5A; })) << row.name;
  }
}

// 32760 is the largest side the checks let through.
TEST_F(FrameTest, SidesOf32760Pass) {
  void* h = Create("plain.xml");
  // The height stays at 4, which keeps each image at 32760 * 3 * 4 = 393120 bytes while the width
  // sits on the limit.
  FrameImage src(2, 32760, 4, 32760 * 3, 0, 0x40);
  FrameImage dst(2, 32760, 4, 32760 * 3, 0, 0x5A);
  InRecord in;
  OutRecord out;
  src.Describe(in);
  dst.Describe(out);
  LogCapture log;
  EXPECT_EQ(Run(h, in, out), 0);
  EXPECT_FALSE(log.contains("Process_1107"));
  // The last byte of the last row is checked, so a frame cut short at the right edge or at the
  // bottom would still show 0x5A here.
  EXPECT_EQ(dst.bytes.back(), RoundTrip8(0x40));
}

TEST_F(FrameTest, NullRecordsAreInvalid) {
  void* h = Create("plain.xml");
  FrameImage src(2, 8, 8, 24, 0, 1);
  InRecord in;
  src.Describe(in);
  OutRecord out;
  // The same valid image describes both records, so in each call the null pointer is the one thing
  // wrong.
  src.Describe(out);
  EXPECT_EQ(api().process(h, nullptr, out.data()), 3);
  EXPECT_EQ(api().process(h, in.data(), nullptr), 3);
}

TEST_F(FrameTest, ByPassTwoWritesTheConvertedInputAndSetsTheFlag) {
  void* h = Create("bypass2.xml");
  FrameImage src = LoadPhoto("coffee.png", 8);
  // Ends the test when the photo gives no pixels, so a missing test image is not mistaken for an
  // engine fault.
  ASSERT_FALSE(src.bytes.empty());
  FrameImage dst(2, src.width, src.height, src.width * 3, 0, 0x5A);
  InRecord in;
  OutRecord out;
  src.Describe(in);
  dst.Describe(out);
  EXPECT_EQ(Run(h, in, out), 0);
  EXPECT_EQ(out.Get<int32_t>(rec::kBypass), 1);
  ExpectRoundTrip(src, dst);
  // The comma after the number is part of the search, so cause 1 does not match 10 or 17.
  EXPECT_NE(RunInfoText(h).find("\"c_pr_skip_cause\": 1,"), std::string::npos);
}

// NV21 input has no float conversion of its own: the RGB work image carries
// it, and an NV21 or NV12 output is reached through RGB888.
TEST_F(FrameTest, ByPassTwoCarriesSemiPlanarFrames) {
  void* h = Create("bypass2.xml");
  FrameImage rgb = LoadPhoto("chelsea.png");
  FrameImage src = ToNV21(rgb);
  // The same NV21 source is written in both chroma orders, so an output that ignores its format
  // fails in one of the two passes.
  for (int32_t outFormat : {18, 17}) {
    FrameImage dst(outFormat, src.width, src.height, src.width, src.width, 0x5A);
    InRecord in;
    OutRecord out;
    src.Describe(in);
    dst.Describe(out);
    EXPECT_EQ(Run(h, in, out), 0) << outFormat;
    EXPECT_EQ(out.Get<int32_t>(rec::kBypass), 1);
    // Luma survives the round trip within a few levels; chroma pairs keep
    // their order (V first for NV21, U first for NV12).
    int worstLuma = 0, worstChroma = 0;
    for (int y = 0; y < src.height; ++y) {
      for (int x = 0; x < src.width; ++x) {
        worstLuma = std::max(worstLuma, std::abs(src.plane0()[y * src.width + x] - dst.plane0()[y * src.width + x]));
      }
    }
    for (int y = 0; y < src.height / 2; ++y) {
      for (int x = 0; x < src.width; x += 2) {
        // The source pair is V then U. Stepping by the width is enough for the output, whose two
        // strides were set to the width above.
        const uint8_t* s = src.plane1() + y * src.width + x;
        const uint8_t* d = dst.plane1() + y * src.width + x;
        // V and U are picked by the output's own order, 18 with V first and 17 with U first, and
        // then compared with the source's s[0] and s[1]. A swapped pair shows up wherever the two
        // values differ by more than the limit.
        const int v = outFormat == 18 ? d[0] : d[1];
        const int u = outFormat == 18 ? d[1] : d[0];
        worstChroma = std::max({worstChroma, std::abs(s[0] - v), std::abs(s[1] - u)});
      }
    }
    // Two colour conversions with 8-bit values between them lose a little, so the limits are a few
    // levels and not zero.
    EXPECT_LE(worstLuma, 6) << outFormat;
    EXPECT_LE(worstChroma, 8) << outFormat;
  }
}

TEST_F(FrameTest, ByPassTwoResizesToTheOutputSize) {
  void* h = Create("bypass2.xml");
  FrameImage src = LoadPhoto("coffee.png");
  // The halves are integer divisions; with an odd source side the last column or row belongs to no
  // 2 x 2 block and is not compared.
  FrameImage dst(2, src.width / 2, src.height / 2, src.width / 2 * 3, 0, 0x5A);
  InRecord in;
  OutRecord out;
  src.Describe(in);
  dst.Describe(out);
  EXPECT_EQ(Run(h, in, out), 0);
  EXPECT_EQ(out.Get<int32_t>(rec::kBypass), 1);
  // Each output pixel is near the mean of its 2 x 2 source block.
  double error = 0;
  for (int y = 0; y < dst.height; ++y) {
    for (int x = 0; x < dst.width * 3; ++x) {
      // x counts samples, not pixels: x = 7 gives channel 1 of output pixel 2, whose block covers
      // source columns 4 and 5.
      const int c = x % 3, px = x / 3;
      double mean = 0;
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) mean += src.plane0()[(2 * y + dy) * src.stride0 + 3 * (2 * px + dx) + c];
      error += std::abs(mean / 4 - dst.plane0()[y * dst.stride0 + x]);
    }
  }
  // The average over all samples is limited, not the single sample, so the test does not depend on
  // the exact resize filter and tolerates differences at sharp edges.
  EXPECT_LT(error / (dst.width * dst.height * 3), 6.0);
}

// A failure after the checks converts the input into the output and returns
// the failing status.
TEST_F(FrameTest, AFailedStepWritesTheConvertedInput) {
  void* h = Create("plain.xml");
  FrameImage src = LoadPhoto("chelsea.png", 4);
  // Format 1 for the output makes the failure copy a real conversion; a plain copy of the bytes
  // would leave red and blue in place and fail below.
  FrameImage dst(1, src.width, src.height, src.width * 3, 0, 0x5A);
  InRecord in;
  OutRecord out;
  src.Describe(in);
  dst.Describe(out);
  LogCapture log;
  // One refused allocation is enough: it makes InitResource fail with 5, and that status must come
  // back from the frame call.
  kezoShareBufHostFailNextAllocs(1);
  EXPECT_EQ(Run(h, in, out), 5);
  kezoShareBufHostFailNextAllocs(0);
  EXPECT_TRUE(log.contains("InitResource_265malloc memory fail !!"));
  EXPECT_TRUE(log.contains("Process 1175 InitResource fail 5,copy srcToDst"));
  // BGR888 output: the input with red and blue exchanged.
  for (int y = 0; y < src.height; ++y) {
    for (int x = 0; x < src.width; ++x) {
      const uint8_t* s = src.plane0() + y * src.stride0 + 3 * x;
      const uint8_t* d = dst.plane0() + y * dst.stride0 + 3 * x;
      // The bytes must match exactly, so this copy exchanges the channels without any loss from a
      // float round trip.
      ASSERT_TRUE(d[0] == s[2] && d[1] == s[1] && d[2] == s[0]) << x << "," << y;
    }
  }
  // A failure in InitResource leaves the flag at 0, unlike a failed network set-up, which returns
  // the input copy with the flag at 1.
  EXPECT_EQ(out.Get<int32_t>(rec::kBypass), 0);
}

// Builds a 4100 frame of repeatable pseudo-random samples. The seed is advanced in place, so a
// second call with the same variable continues the sequence. Bits must lie in 1 to 16; 0 would
// shift every sample to zero.
FrameImage Rgb16Frame(int w, int h, int bits, uint16_t* seed) {
  FrameImage image(4100, w, h, w * 6, 0, 0);
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<uint16_t*>(image.plane0() + y * image.stride0);
    for (int x = 0; x < w * 3; ++x) {
      *seed = static_cast<uint16_t>(*seed * 25173u + 13849u);
      // The upper bits are kept, as the low bits of such a generator repeat after a short period.
      // With bits = 10 the shift is 6 and samples lie in 0 to 1023.
      row[x] = static_cast<uint16_t>(*seed >> (16 - bits));
    }
  }
  return image;
}

// x counts 16-bit samples, not pixels, so it runs to three times the width; channel k of pixel p
// is x = 3 * p + k.
uint16_t Sample16(FrameImage& image, int x, int y) {
  return reinterpret_cast<uint16_t*>(image.plane0() + y * image.stride0)[x];
}

// 10 significant bits in, 12 wanted out: the input is shifted up by 6 in place,
// and the failure copy shifts the output down by 4.
TEST_F(FrameTest, SixteenBitRgbBitWidths) {
  void* h = Create("plain.xml");
  uint16_t seed = 7;
  FrameImage src = Rgb16Frame(64, 32, 10, &seed);
  // The engine shifts the input buffer itself, so the samples before the call have to be kept in a
  // copy of their own.
  const FrameImage original = src;
  FrameImage dst(4100, 64, 32, 64 * 6, 0, 0x5A);
  InRecord in;
  OutRecord out;
  src.Describe(in);
  dst.Describe(out);
  in.Put<int32_t>(rec::kInBitWidth, 10);
  out.Put<int32_t>(rec::kOutBitWidth, 12);
  // The forced failure leads to the copy road, where the output bit width can be checked to the
  // bit without any frame processing in between.
  kezoShareBufHostFailNextAllocs(1);
  EXPECT_EQ(Run(h, in, out), 5);
  kezoShareBufHostFailNextAllocs(0);
  // Sample16 takes a non-const image, so the const original is copied once more for reading.
  FrameImage orig = original;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 64 * 3; ++x) {
      const uint16_t v = Sample16(orig, x, y);
      // The largest 10-bit sample, 1023, becomes 1023 << 6 = 65472, which still fits in 16 bits.
      ASSERT_EQ(Sample16(src, x, y), static_cast<uint16_t>(v << 6)) << x << "," << y;
      // The same sample continues to 65472 >> 4 = 4092, which is 1023 * 4, inside the 12-bit range
      // that ends at 4095.
      ASSERT_EQ(Sample16(dst, x, y), static_cast<uint16_t>((v << 6) >> 4)) << x << "," << y;
    }
  }
}

// A bit width of 0 reads as 16: nothing is shifted to zero.
TEST_F(FrameTest, SixteenBitRgbBitWidthZeroIsFullScale) {
  void* h = Create("plain.xml");
  uint16_t seed = 11;
  FrameImage src = Rgb16Frame(32, 16, 16, &seed);
  FrameImage orig = src;
  FrameImage dst(4100, 32, 16, 32 * 6, 0, 0x5A);
  InRecord in;
  OutRecord out;
  src.Describe(in);
  dst.Describe(out);
  EXPECT_EQ(Run(h, in, out), 0);
  // With full-scale input there is nothing to shift, so the source buffer must stay the same byte
  // for byte.
  EXPECT_EQ(src.bytes, orig.bytes);
  for (int y = 0; y < 16; ++y) {
    // One level of difference is allowed because the samples pass through the float work image on
    // this road.
    for (int x = 0; x < 32 * 3; ++x) ASSERT_LE(std::abs(Sample16(dst, x, y) - Sample16(orig, x, y)), 1) << x;
  }

  // Above 16 bits is not a 16-bit image.
  in.Put<int32_t>(rec::kInBitWidth, 17);
  EXPECT_EQ(Run(h, in, out), 3);
  // The input width is set back to a valid value first, so the second refusal can come from the
  // output width alone.
  in.Put<int32_t>(rec::kInBitWidth, 16);
  out.Put<int32_t>(rec::kOutBitWidth, 17);
  EXPECT_EQ(Run(h, in, out), 3);
}

// Without special scenes every frame takes the flow without a network.
TEST_F(FrameTest, FlowWithoutANetworkWritesTheFrameAndSetsTheFlag) {
  void* h = Create("plain.xml");
  FrameImage src = LoadPhoto("astronaut.png", 12);
  FrameImage dst(2, src.width, src.height, src.width * 3, 0, 0x5A);
  InRecord in;
  OutRecord out;
  src.Describe(in);
  dst.Describe(out);
  // A zoom this far above 1 must not matter here: zoom.xml tries to set up a network at 15.0,
  // while this configuration still writes the frame without one.
  in.Put<float>(rec::kUiZoom, 20.0f);
  EXPECT_EQ(Run(h, in, out), 0);
  EXPECT_EQ(out.Get<int32_t>(rec::kBypass), 1);
  ExpectRoundTrip(src, dst);

  // NV21 in and out: the enhanced frame is written, not left out.
  FrameImage nv21 = ToNV21(src);
  FrameImage nvOut(18, nv21.width, nv21.height, nv21.width, nv21.width, 0x5A);
  InRecord in2;
  OutRecord out2;
  nv21.Describe(in2);
  nvOut.Describe(out2);
  EXPECT_EQ(Run(h, in2, out2), 0);
  // The row length is the width, so this compares luma. A frame that was flagged but not written
  // would leave a flat 0x5A plane, which a photo does not match this closely.
  EXPECT_LT(MeanRowDifference(nv21, nvOut, nv21.width), 1.5);
}

TEST_F(FrameTest, NoiseReductionAndSharpeningChangeTheFrame) {
  void* plain = Create("plain.xml");
  void* finish = Create("finish.xml");
  FrameImage src = LoadPhoto("astronaut.png");
  FrameImage a(2, src.width, src.height, src.width * 3, 0, 0x5A);
  FrameImage b(2, src.width, src.height, src.width * 3, 0, 0x5A);
  // One input record serves both runs, so differences between the two outputs come from the
  // configurations.
  InRecord in;
  OutRecord outA, outB;
  src.Describe(in);
  a.Describe(outA);
  b.Describe(outB);
  ASSERT_EQ(Run(plain, in, outA), 0);
  // The capture starts after the plain run, so the two lines looked for must come from the
  // finish.xml handle.
  LogCapture log;
  ASSERT_EQ(Run(finish, in, outB), 0);
  EXPECT_EQ(outB.Get<int32_t>(rec::kBypass), 1);
  EXPECT_TRUE(log.contains("Prism: cnr use = 1, BlurRadius = 2"));
  EXPECT_TRUE(log.contains("Prism: use = 1, SharpType = 1, BlurRadius = 2"));
  const int diff = MaxRowDifference(a, b, src.width * 3);
  // The log lines show that the steps were configured; a difference above 10 levels shows that
  // they also reached the pixels, beyond what rounding could cause.
  EXPECT_GT(diff, 10);
}

// Without their models a network frame ends as a failed set-up, flagged, with
// the input copied into the output. A handle keeps the first network node it
// builds, so each flow gets a handle of its own.
TEST_F(FrameTest, NetworkFlowsEndWithTheFailedSetUp) {
  struct Row {
    float zoom;
    std::vector<std::string> lines;
  };
  // A zoom of 2 goes to InitGan and a zoom of 15 to InitSD. Both report through GanProcess with
  // status 6, so the first line of each row is what tells the two flows apart.
  const std::vector<Row> rows = {
      {2.0f, {"InitGan_583 Process Fail Ret=6", "GanProcess_634 Process Fail Ret=6", "Process 1218 GanProcess fail 6,copy srcToDst"}},
      {15.0f, {"InitSD_557 Process Fail Ret=6", "GanProcess_621 Process Fail Ret=6", "Process 1218 GanProcess fail 6,copy srcToDst"}},
  };
  FrameImage src = LoadPhoto("chelsea.png");
  for (const Row& row : rows) {
    void* h = Create("zoom.xml");
    FrameImage dst(2, src.width, src.height, src.width * 3, 0, 0x5A);
    InRecord in;
    OutRecord out;
    src.Describe(in);
    dst.Describe(out);
    in.Put<float>(rec::kUiZoom, row.zoom);
    LogCapture log;
    EXPECT_EQ(Run(h, in, out), 6) << row.zoom;
    for (const std::string& line : row.lines) EXPECT_TRUE(log.contains(line)) << line;
    EXPECT_EQ(out.Get<int32_t>(rec::kBypass), 1);
    // Whole buffers are compared, which needs equal layouts: the output is packed at three bytes
    // per pixel, so the photo must be loaded without row padding.
    EXPECT_EQ(dst.bytes, src.bytes);
  }

  // No zoom entry: skip cause 7, and the flow without a network.
  void* h = Create("zoom.xml");
  FrameImage dst(2, src.width, src.height, src.width * 3, 0, 0x5A);
  InRecord in;
  OutRecord out;
  src.Describe(in);
  dst.Describe(out);
  // A zoom of 50 matches no entry of this configuration, so no network is set up and the frame
  // succeeds with 0 where the rows above end with 6.
  in.Put<float>(rec::kUiZoom, 50.0f);
  EXPECT_EQ(Run(h, in, out), 0);
  EXPECT_EQ(out.Get<int32_t>(rec::kBypass), 1);
  EXPECT_NE(RunInfoText(h).find("\"c_pr_skip_cause\": 7,"), std::string::npos);
}

}  // namespace

namespace {

// Sizes that pass the record checks but that no work image can hold are
// refused by the size lines before anything is written, on every road; odd
// sizes that the engine can process go through.
TEST_F(FrameTest, FrameSizesOnEveryRoad) {
  struct Road {
    const char* config;
    float zoom;
    // The network road still counts as processed with status 6, since its failure copy fills the
    // output.
    int okStatus;  // status of a frame that is processed
  };
  // ByPass 2; the flow without a network; a network that cannot be set up,
  // whose failure copy writes the output.
  const std::vector<Road> roads = {{"bypass2.xml", 1.0f, 0}, {"plain.xml", 1.0f, 0}, {"zoom.xml", 2.0f, 6}};
  struct Row {
    int32_t inFormat, inW, inH, outFormat, outW, outH;
    int checkLine;  // 0: processed
  };
  // The limits depend on the format: a 2 x 2 frame is refused as format 2 but processed as format
  // 18. For RGB888 a side of 3 rounds down to 0 and is refused, while 5 rounds down to 4 and
  // passes.
  const std::vector<Row> rows = {
      // Below the text-detection work image (sides rounded down to 4).
      {2, 2, 2, 2, 2, 2, 1107},
      {2, 3, 8, 2, 3, 8, 1107},
      {2, 8, 3, 2, 8, 3, 1107},
      {2, 0, 0, 2, 8, 8, 1107},
      {4100, 3, 4, 2, 3, 4, 1107},
      // Odd sides of 4:2:0 images.
      {18, 9, 8, 2, 9, 8, 1107},
      {18, 8, 9, 18, 8, 8, 1107},
      {17, 7, 7, 2, 8, 8, 1107},
      {8193, 9, 8, 2, 8, 8, 1107},
      {2, 8, 8, 18, 9, 8, 1134},
      {2, 8, 8, 17, 8, 7, 1134},
      // Empty outputs.
      {2, 8, 8, 2, 0, 8, 1134},
      {2, 8, 8, 2, 8, 0, 1134},
      {18, 0, 0, 2, 8, 8, 1107},
      // Processed; on the failing road the failure copy writes the output
      // too, resized between 8-bit images and from 16-bit 4:2:0 as well.
      {2, 4, 4, 2, 4, 4, 0},
      {2, 5, 5, 2, 5, 5, 0},
      {2, 7, 9, 2, 3, 1, 0},
      {1, 9, 7, 18, 6, 4, 0},
      {2, 8, 8, 2, 1, 1, 0},
      {18, 2, 2, 2, 2, 2, 0},
      {18, 10, 6, 18, 4, 2, 0},
      {4100, 5, 7, 4100, 5, 7, 0},
      {8193, 4, 4, 2, 4, 4, 0},
  };
  // Bytes of one row of the first plane: three 8-bit samples per pixel, three 16-bit ones, one
  // 16-bit luma sample, or one byte of luma for 17 and 18. For even widths a chroma row has the
  // same length, so the value serves both planes.
  auto rowBytes = [](int32_t format, int32_t w) {
    switch (format) {
      case 1:
      case 2:
        return w * 3;
      case 4100:
        return w * 6;
      case 8193:
      case 8194:
        return w * 2;
      default:
        return w;
    }
  };
  auto semiPlanar = [](int32_t format) { return format == 17 || format == 18 || format == 8193 || format == 8194; };
  for (const Road& road : roads) {
    // One handle takes all rows of its road, so sizes and formats change from frame to frame and a
    // refused frame must not spoil the next one.
    void* h = Create(road.config);
    for (const Row& row : rows) {
      const std::string name = std::string(road.config) + " " + std::to_string(row.inFormat) + " " +
                               std::to_string(row.inW) + "x" + std::to_string(row.inH) + " -> " +
                               std::to_string(row.outFormat) + " " + std::to_string(row.outW) + "x" +
                               std::to_string(row.outH);
      // The lower bound of 2 keeps the stride above zero for a width of 0, so an empty image is
      // described with a usable stride and is refused for its size.
      const int inStride = std::max(rowBytes(row.inFormat, row.inW), 2);
      const int outStride = std::max(rowBytes(row.outFormat, row.outW), 2);
      FrameImage src(row.inFormat, row.inW, row.inH, inStride, semiPlanar(row.inFormat) ? inStride : 0, 0x40);
      FrameImage dst(row.outFormat, row.outW, row.outH, outStride, semiPlanar(row.outFormat) ? outStride : 0, 0x5A);
      InRecord in;
      OutRecord out;
      src.Describe(in);
      dst.Describe(out);
      if (src.bytes.empty()) in.Put<void*>(rec::kPlane0, &src);  // any non-null plane: nothing may read it
      if (dst.bytes.empty()) out.Put<void*>(rec::kPlane0, &dst);
      in.Put<float>(rec::kUiZoom, road.zoom);
      LogCapture log;
      const int status = Run(h, in, out);
      const bool untouched = std::all_of(dst.bytes.begin(), dst.bytes.end(), [](uint8_t b) { return b == 0x5A; });
      if (row.checkLine != 0) {
        EXPECT_EQ(status, 3) << name;
        const std::string line = row.checkLine == 1107 ? "Process_1107 input image size error !!!"
                                                       : "Process_1134 output image size error !!!";
        EXPECT_TRUE(log.contains(line)) << name;
        EXPECT_TRUE(untouched) << name;
        EXPECT_EQ(out.Get<int32_t>(rec::kBypass), 0) << name;
        // Refused rows stop here: some of them have an empty output, and the sample checks below
        // would index outside it.
        continue;
      }
      EXPECT_EQ(status, road.okStatus) << name;
      EXPECT_EQ(out.Get<int32_t>(rec::kBypass), 1) << name;
      // The first and the last sample of the image are written.
      const size_t last = static_cast<size_t>(outStride) * (row.outH - 1) + rowBytes(row.outFormat, row.outW) - 1;
      EXPECT_NE(dst.bytes[0], 0x5A) << name;
      EXPECT_NE(dst.bytes[last], 0x5A) << name;
      if (semiPlanar(row.outFormat)) {
        // The chroma plane has half the rows: for the same 6 x 4 output the index is 6 * (2 - 1) +
        // 6 - 1 = 11, the last of its 12 bytes.
        EXPECT_NE(dst.plane1()[static_cast<size_t>(outStride) * (row.outH / 2 - 1) + row.outW - 1], 0x5A) << name;
      }
    }
  }
}

}  // namespace

namespace {

// Copying the two bytes works at any address, so the reader does not depend on the alignment of a
// plane or a row.
uint16_t Sample16At(const uint8_t* at) {
  uint16_t v;
  std::memcpy(&v, at, 2);
  return v;
}

// 16-bit semi-planar input through the whole frame on the roads that write the
// frame: each output sample is the input's YCbCr read back as RGB, at 16 bits
// or its high byte.
TEST_F(FrameTest, SixteenBitSemiPlanarFullFrame) {
  FrameImage photo = LoadPhoto("chelsea.png");
  ASSERT_FALSE(photo.bytes.empty());
  for (const char* config : {"plain.xml", "bypass2.xml"}) {
    void* h = Create(config);
    for (int32_t format : {8193, 8194}) {
      // 8194 with rows of a whole number of samples but not of chroma pairs.
      FrameImage src = SemiPlanar16(photo, format, format == 8194 ? 2 : 0);
      const int w = src.width, hh = src.height;
      // The documented conversion, in double precision.
      std::vector<double> want(static_cast<size_t>(w) * hh * 3);
      for (int y = 0; y < hh; ++y) {
        for (int x = 0; x < w; ++x) {
          const double Y = Sample16At(src.plane0() + y * src.stride0 + 2 * x);
          // Two rows share a chroma row and two columns share a 4-byte pair: x = 5 reads the pair
          // at byte 8, the same as x = 4. Both formats are read with V first and U two bytes
          // later.
          const uint8_t* c = src.plane1() + (y / 2) * src.stride1 + 4 * (x / 2);
          const double v = Sample16At(c) - 32768.0, u = Sample16At(c + 2) - 32768.0;
          // Subtracting 32768 makes neutral chroma zero, so a grey pixel gives R = G = B = Y
          // without any scaling of luma.
          const double rgb[3] = {Y + 1.402 * v, Y - 0.71414 * v - 0.34413 * u, Y + 1.772 * u};
          for (int k = 0; k < 3; ++k) {
            // Strong colours leave the 16-bit range and are clamped: Y = 60000 with v = 10000
            // gives a red of 74020, stored as 65535.
            want[(static_cast<size_t>(y) * w + x) * 3 + k] = std::min(65535.0, std::max(0.0, rgb[k]));
          }
        }
      }
      for (int32_t outFormat : {4100, 2}) {
        const std::string name =
            std::string(config) + " " + std::to_string(format) + " -> " + std::to_string(outFormat);
        const int bytes = outFormat == 4100 ? 2 : 1;
        FrameImage dst(outFormat, w, hh, w * 3 * bytes, 0, 0x5A);
        InRecord in;
        OutRecord out;
        src.Describe(in);
        dst.Describe(out);
        // A failed frame ends the test here, since the comparison below would then only measure
        // the untouched fill.
        ASSERT_EQ(Run(h, in, out), 0) << name;
        EXPECT_EQ(out.Get<int32_t>(rec::kBypass), 1) << name;
        double worst = 0;
        for (int y = 0; y < hh; ++y) {
          for (int i = 0; i < w * 3; ++i) {
            const uint8_t* at = dst.plane0() + y * dst.stride0 + i * bytes;
            const double got = bytes == 2 ? Sample16At(at) : at[0];
            // 65535 / 257 is 255, so the division brings the expected value to the 8-bit scale.
            const double expected = want[static_cast<size_t>(y) * w * 3 + i] / (bytes == 2 ? 1.0 : 257.0);
            worst = std::max(worst, std::abs(got - expected));
          }
        }
        // An 8-bit result is the high byte, which drops a fraction: 16639 gives 64 against an
        // expected 64.74. That difference stays below 1 for every 16-bit value; 16-bit results may
        // be off by 2 of 65535.
        EXPECT_LE(worst, bytes == 2 ? 2.0 : 1.0) << name;
      }
    }
  }
}

}  // namespace
