/*
 * Checks the image dump and drawing functions by their results. The dump tests write small images
 * with known samples, read the files back as bytes and compare sizes, header fields and single
 * pixels. Their fixture gives each test its own temporary folder and removes the files whose names
 * came from path, so a test asks for a name before it writes. BMP files go through parseBmp, while
 * raw files are checked as plain bytes. The drawing tests need no files: they paint into a buffer
 * filled with one value and look at which samples changed.
 */
#include "common/kezo_dump.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <limits>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"

namespace {

// A file that cannot be opened gives an empty vector, so a missing dump shows up as a wrong size
// in the test and not as an error here.
std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Joins up to four bytes, lowest first: D6 05 00 00 gives 0x05D6, which is 1494. The length is not
// checked here, so the caller must make sure that at + bytes lies inside b.
uint32_t le(const std::vector<uint8_t>& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
  return v;
}

struct Bmp {
  uint32_t fileSize = 0, offset = 0, infoSize = 0, width = 0, height = 0, planes = 0, bpp = 0;
  std::vector<uint8_t> pixels;  // rows as stored, bottom row first
};

// Takes what follows byte 54 as pixels, without using the offset field it reads. No row padding is
// removed: the stored widths in these tests give rows of 72 or 144 bytes, already multiples of the
// four bytes that BMP rows are aligned to.
Bmp parseBmp(const std::vector<uint8_t>& b) {
  Bmp bmp;
  // The size test comes first because the signature test and le index without bounds checks. A
  // rejected file comes back with zero fields and no pixels, so a zero width alone does not prove
  // that a header was written.
  if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') return bmp;
  bmp.fileSize = le(b, 2, 4);
  bmp.offset = le(b, 10, 4);
  bmp.infoSize = le(b, 14, 4);
  bmp.width = le(b, 18, 4);
  bmp.height = le(b, 22, 4);
  bmp.planes = le(b, 26, 2);
  bmp.bpp = le(b, 28, 2);
  bmp.pixels.assign(b.begin() + 54, b.end());
  return bmp;
}

class DumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
    // array and the copy into dir_ must come after the call.
    char name[] = "/tmp/kezo_dumpw_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    // rmdir removes only an empty folder, so the files go first. For names that were never written
    // unlink just fails, and for a symbolic link it removes the link and not its target.
    for (const auto& f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  // Records the name for TearDown but creates nothing, so it also serves for files that must not
  // appear.
  std::string path(const std::string& name) {
    files_.push_back(dir_ + "/" + name);
    return files_.back();
  }
  std::string dir_;
  std::vector<std::string> files_;
};

// Of the 50 columns 48 are stored. A row is then 48 * 3 = 144 bytes, ten rows are 1440, and the 54
// header bytes bring the file to 1494.
TEST_F(DumpTest, BgrImageStoredWidthRowsBottomFirst) {
  const int w = 50, h = 10;
  std::vector<uint8_t> pixels(w * h * 3);
  // The step of 7 makes neighbouring bytes differ, so a shifted row or column would break the
  // comparisons below.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7);
  KImage image{};
  kezoImageAttach(&image, w, h, kKImageFormatBGR888, pixels.data());
  const std::string file = path("a.bmp");
  kezoDumpImage(file.c_str(), &image, 1);
  const Bmp bmp = parseBmp(readBytes(file));
  EXPECT_EQ(bmp.width, 48u);
  EXPECT_EQ(bmp.height, 10u);
  EXPECT_EQ(bmp.fileSize, 1494u);
  EXPECT_EQ(readBytes(file).size(), 1494u);
  EXPECT_EQ(bmp.offset, 54u);
  EXPECT_EQ(bmp.infoSize, 40u);
  EXPECT_EQ(bmp.planes, 1u);
  EXPECT_EQ(bmp.bpp, 24u);
  ASSERT_EQ(bmp.pixels.size(), 1440u);
  // First stored row is the last image row, columns 0..47.
  EXPECT_TRUE(std::equal(bmp.pixels.begin(), bmp.pixels.begin() + 144, pixels.begin() + (h - 1) * w * 3));
  // The last stored row is image row 0. It has 150 bytes in the source, of which the final two
  // columns, 6 bytes, are left out.
  EXPECT_TRUE(std::equal(bmp.pixels.end() - 144, bmp.pixels.end(), pixels.begin()));
}

// Twenty columns are too few for a stored pixel, so that file is the bare header with width 0,
// while 24 columns are kept whole. An RGB pixel 10, 20, 30 must come out as 30, 20, 10, since BMP
// stores blue first.
TEST_F(DumpTest, NarrowImageIsHeaderOnlyAndRgbIsSwapped) {
  std::vector<uint8_t> narrow(20 * 2 * 3, 9);
  KImage image{};
  kezoImageAttach(&image, 20, 2, kKImageFormatRGB888, narrow.data());
  const std::string small = path("narrow.bmp");
  kezoDumpImage(small.c_str(), &image, 1);
  EXPECT_EQ(readBytes(small).size(), 54u);
  EXPECT_EQ(parseBmp(readBytes(small)).width, 0u);

  std::vector<uint8_t> rgb(24 * 1 * 3);
  for (int x = 0; x < 24; ++x) {
    rgb[3 * x] = 10;
    rgb[3 * x + 1] = 20;
    rgb[3 * x + 2] = 30;
  }
  kezoImageAttach(&image, 24, 1, kKImageFormatRGB888, rgb.data());
  const std::string file = path("rgb.bmp");
  kezoDumpImage(file.c_str(), &image, 1);
  const Bmp bmp = parseBmp(readBytes(file));
  ASSERT_EQ(bmp.pixels.size(), 72u);
  EXPECT_EQ(bmp.pixels[0], 30);
  EXPECT_EQ(bmp.pixels[1], 20);
  EXPECT_EQ(bmp.pixels[2], 10);
}

// Each grey sample fills three output bytes, so a stored row has 72. Index 5 is the last byte of
// the second pixel, from x = 1, y = 1: 100 + 1. Index 72 + 69 begins the last pixel of the top
// row, with value 23. A writer that ignored the stride would pick up the 0xEE padding.
TEST_F(DumpTest, GreyAndPaddedStride) {
  const int w = 24, h = 2, stride = 32;
  std::vector<uint8_t> grey(stride * h, 0xEE);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) grey[y * stride + x] = static_cast<uint8_t>(y * 100 + x);
  KImage image{};
  kezoImageAttach(&image, w, h, kKImageFormatGray8, grey.data());
  // The attach call is given only the width, so the longer row step is set by hand after it.
  image.stride[0] = stride;
  const std::string file = path("grey.bmp");
  kezoDumpImage(file.c_str(), &image, 1);
  const Bmp bmp = parseBmp(readBytes(file));
  ASSERT_EQ(bmp.pixels.size(), 144u);
  EXPECT_EQ(bmp.pixels[0], 100);  // bottom row first
  EXPECT_EQ(bmp.pixels[5], 101);
  EXPECT_EQ(bmp.pixels[72 + 3 * 23], 23);
}

// The NV21 file has three luma rows and one chroma row: 12 + 4 = 16 bytes. The odd height is
// halved downwards, so the second chroma row of the 20-byte buffer is not written. The float dump
// keeps four bytes a sample: 2 * 2 * 3 * 4 = 48.
TEST_F(DumpTest, RawLayouts) {
  std::vector<uint8_t> nv21(4 * 3 + 4 * 2, 0);
  for (size_t i = 0; i < nv21.size(); ++i) nv21[i] = static_cast<uint8_t>(i);
  KImage image{};
  kezoImageAttachPlanes(&image, 4, 3, kKImageFormatNV21, nv21.data());
  const std::string yuv = path("a.yuv");
  kezoDumpImage(yuv.c_str(), &image, 0);
  const auto bytes = readBytes(yuv);
  ASSERT_EQ(bytes.size(), 16u);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), nv21.begin()));

  std::vector<float> rgbf(2 * 2 * 3, 0.25f);
  kezoImageAttach(&image, 2, 2, kKImageFormatRGBF32, rgbf.data());
  const std::string bin = path("a.bin");
  kezoDumpRaw(bin.c_str(), &image);
  EXPECT_EQ(readBytes(bin).size(), 48u);
}

// Values are clamped and then cut, not rounded: 0.5 * 255 = 127.5 gives 127. Ten-bit samples scale
// by 255 / 1023, so 512 becomes 127.6 and is stored as 127, where a plain shift by two would give
// 128.
TEST_F(DumpTest, HighBitScaling) {
  // A pixel row of 24 so one whole row is stored.
  std::vector<float> f(24 * 3, 0.0f);
  f[0] = 1.5f;
  f[1] = -0.2f;
  f[2] = 0.5f;
  KImage image{};
  kezoImageAttach(&image, 24, 1, kKImageFormatRGBF32, f.data());
  const std::string a = path("f.bmp");
  kezoDumpImage(a.c_str(), &image, 1);
  Bmp bmp = parseBmp(readBytes(a));
  ASSERT_EQ(bmp.pixels.size(), 72u);
  EXPECT_EQ(bmp.pixels[2], 255);  // R = 1.5 -> 255 (stored B, G, R)
  EXPECT_EQ(bmp.pixels[1], 0);    // G = -0.2 -> 0
  EXPECT_EQ(bmp.pixels[0], 127);  // B = 0.5 -> 127

  std::vector<uint16_t> u16(24 * 3, 0);
  u16[0] = 1023;
  u16[1] = 512;
  kezoImageAttach(&image, 24, 1, 4112 /* 10-bit RGB */, u16.data());
  const std::string b = path("u16.bmp");
  kezoDumpImage(b.c_str(), &image, 1);
  bmp = parseBmp(readBytes(b));
  ASSERT_EQ(bmp.pixels.size(), 72u);
  EXPECT_EQ(bmp.pixels[2], 255);
  EXPECT_EQ(bmp.pixels[1], 127);
}

// Covers a format without a conversion and a folder that does not exist. Both must be logged and
// leave nothing on disk.
TEST_F(DumpTest, FailuresLeaveNoFile) {
  LogCapture log;
  std::vector<uint8_t> pixels(48 * 2 * 2);
  KImage image{};
  kezoImageAttach(&image, 48, 2, 22, pixels.data());
  const std::string file = path("bad.bmp");
  kezoGetImageBGR(file.c_str(), &image, 1);
  EXPECT_TRUE(log.contains("This format 22 is not support in kezoGetImageBGR"));
  EXPECT_NE(access(file.c_str(), F_OK), 0);

  kezoImageAttach(&image, 48, 2, kKImageFormatGray8, pixels.data());
  // Built without path, because nothing can be created there and TearDown has nothing to remove.
  const std::string nowhere = dir_ + "/missing/x.bmp";
  kezoDumpImage(nowhere.c_str(), &image, 1);
  EXPECT_TRUE(log.contains("Not open file " + nowhere));
  EXPECT_EQ(kezoDumpRaw(nowhere.c_str(), &image), 0);
  EXPECT_NE(access(nowhere.c_str(), F_OK), 0);
}

// Both writers are pointed at a link to an existing file, and the check is on the target: writing
// through the link would replace its text.
TEST_F(DumpTest, PlantedSymbolicLinkIsNotFollowed) {
  // The stream below sits in its own block so that it is closed, and the text is on disk, before
  // the dumps run.
  const std::string victim = path("victim.txt");
  { std::ofstream(victim) << "keep"; }
  const std::string link = path("link.bmp");
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  std::vector<uint8_t> pixels(24 * 3, 1);
  KImage image{};
  kezoImageAttach(&image, 24, 1, kKImageFormatGray8, pixels.data());
  kezoDumpImage(link.c_str(), &image, 1);
  kezoDumpRaw(link.c_str(), &image);
  const auto kept = readBytes(victim);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep");
}

// A directory that ends in a slash keeps it, so the path has two. Text that is too long gives
// false, leaves the output string as it was and logs one line.
TEST(DumpPathTest, BoundedFormatting) {
  std::string path;
  EXPECT_TRUE(kezoFormatDumpPath(&path, "%s/%s_%s_seg.bin", "/d/", "pre", "spe"));
  EXPECT_EQ(path, "/d//pre_spe_seg.bin");
  // Created after the successful call, so the single line counted below belongs to the failed one.
  LogCapture log;
  const std::string longDir(2000, 'd');
  path = "unchanged";
  EXPECT_FALSE(kezoFormatDumpPath(&path, "%s/%s_%s_in.bmp", longDir.c_str(), "p", "ocd"));
  EXPECT_EQ(path, "unchanged");
  EXPECT_EQ(log.lines().size(), 1u);
}

// Each edge becomes a band of eight pixels, from edge - 4 to edge + 3: edge 10 covers 6 to 13 and
// edge 20 covers 16 to 23. The bands run along the whole outer span, 6 to 23, so the corners are
// filled and only 14 and 15 stay as the hollow middle.
TEST(DrawBoxTest, BandsAroundTheRectangle) {
  const int w = 100, h = 100;
  std::vector<uint8_t> pixels(w * h * 3, 7);
  KImage image{};
  kezoImageAttach(&image, w, h, kKImageFormatRGB888, pixels.data());
  const int32_t rect[4] = {10, 10, 20, 20};
  kezoDrawBox(&image, rect, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool rows = (y >= 6 && y <= 13) || (y >= 16 && y <= 23);
      const bool cols = (x >= 6 && x <= 13) || (x >= 16 && x <= 23);
      const bool painted = (rows && x >= 6 && x <= 23) || (cols && y >= 6 && y <= 23);
      ASSERT_EQ(pixels[(y * w + x) * 3], painted ? 255 : 7) << x << "," << y;
    }
  }
}

// Edges 0 and 15 give bands -4 to 3 and 11 to 18, which are cut to 0 to 3 and 11 to 14. The two
// samples expected to keep 50 lie inside the uncut bands, so they show that the last column and
// row are spared on purpose.
TEST(DrawBoxTest, ColourIndexClampedAndEdgesNeverPainted) {
  const int w = 16, h = 16;
  std::vector<uint8_t> nv21(w * h * 3 / 2, 50);
  KImage image{};
  kezoImageAttachPlanes(&image, w, h, kKImageFormatNV21, nv21.data());
  const int32_t rect[4] = {0, 0, 15, 15};
  kezoDrawBox(&image, rect, 12);  // treated as 9: all zero
  EXPECT_EQ(nv21[0], 0);
  EXPECT_EQ(nv21[w * h], 0);          // chroma of the top-left block
  EXPECT_EQ(nv21[15], 50);            // last column never painted
  EXPECT_EQ(nv21[15 * w + 3], 50);    // last row never painted
  // Paints over the first box, whose zeros make the new values visible. NV21 stores V before U, so
  // 107 is V and 255 is U.
  kezoDrawBox(&image, rect, 2);
  EXPECT_EQ(nv21[0], 29);
  EXPECT_EQ(nv21[w * h], 107);
  EXPECT_EQ(nv21[w * h + 1], 255);
}

// Face rectangles come from the caller: edges at the ends of the 32-bit range
// are clipped, never wrapped.
TEST(DrawBoxTest, RectanglesAtTheEndsOfTheIntegerRange) {
  // With these values edge - 4 or edge + 3 can leave the 32-bit range, so band limits worked out
  // in 32 bits would overflow.
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  // The rect entries are left, top, right and bottom, and painted tells for a pixel x, y whether
  // the box must cover it. For example, {kMin, 4, kMax, 12} puts bands on rows 0 to 7 and 8 to 15,
  // the second cut at 14.
  struct Case {
    const char* name;
    int32_t rect[4];
    std::function<bool(int, int)> painted;
  };
  const int w = 16, h = 16;
  const std::vector<Case> cases = {
      {"far right and below", {kMax - 2, kMax - 2, kMax, kMax}, [](int, int) { return false; }},
      {"far left and above", {kMin, kMin, kMin + 3, kMin + 3}, [](int, int) { return false; }},
      {"edges beyond every side", {kMin, kMin, kMax, kMax}, [](int, int) { return false; }},
      // Only the top and bottom bands reach the image; the last row and column stay.
      {"rows inside, columns beyond", {kMin, 4, kMax, 12},
       [](int x, int y) { return x < 15 && y < 15; }},
      // Right and bottom bands only: columns and rows 1 to 8, and row or column 0 beside them.
      {"corner above the left", {-10, -10, 5, 5},
       [](int x, int y) { return x < 9 && y < 9 && (x >= 1 || y >= 1); }},
  };
  for (const Case& c : cases) {
    // A fresh buffer for each case, so paint from one cannot hide a miss in the next.
    std::vector<uint8_t> pixels(w * h * 3, 7);
    KImage image{};
    kezoImageAttach(&image, w, h, kKImageFormatRGB888, pixels.data());
    kezoDrawBox(&image, c.rect, 0);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        ASSERT_EQ(pixels[(y * w + x) * 3], c.painted(x, y) ? 255 : 7) << c.name << " " << x << "," << y;
      }
    }
  }
}

// The arguments are two start and end pairs. Here -5 to 20 and -3 to 30 are both cut to 0 to 8, so
// 64 pixels become 9, and the 16 spare bytes behind them catch writes past the end.
TEST(FillRectTest, RectangleOutsideTheImageIsClipped) {
  std::vector<uint8_t> grey(8 * 8 + 16, 1);
  KImage image{};
  kezoImageAttach(&image, 8, 8, kKImageFormatGray8, grey.data());
  kezoFillRect(&image, -5, 20, -3, 30, 9, 0, 0);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(grey[i], 9);
  for (size_t i = 64; i < grey.size(); ++i) ASSERT_EQ(grey[i], 1);
  // The end is not included, so 5 to 5 holds nothing, although the other range, 0 to 8, is valid.
  kezoFillRect(&image, 5, 5, 0, 8, 3, 0, 0);  // empty range
  EXPECT_EQ(grey[5], 9);
}

}  // namespace

namespace {

// With one sample for each pixel, grey[24] starts the second image row, which is stored first, so
// its 1.0 lands at index 0. The 0.5 of grey[0] lands one stored row later, at 24 * 3 = 72.
TEST_F(DumpTest, OneChannelAndUnknownLayoutsStayInsideTheirRows) {
  // Exact-size buffers: a writer reading three samples per pixel would run past them.
  std::vector<float> grey(24 * 2);
  grey[0] = 0.5f;
  grey[24] = 1.0f;
  KImage image{};
  kezoImageAttach(&image, 24, 2, kKImageFormatGrayF32, grey.data());
  const std::string a = path("greyf.bmp");
  kezoDumpImage(a.c_str(), &image, 1);
  const Bmp bmp = parseBmp(readBytes(a));
  ASSERT_EQ(bmp.pixels.size(), 144u);
  EXPECT_EQ(bmp.pixels[0], 255);   // bottom row first: grey 1.0 in all three
  EXPECT_EQ(bmp.pixels[72], 127);  // top row: 0.5

  LogCapture log;
  std::vector<uint16_t> twelve(24 * 2, 4095);
  kezoImageAttach(&image, 24, 2, 4098 /* multi-plane colour */, twelve.data());
  const std::string b = path("planar.bmp");
  kezoDumpImage(b.c_str(), &image, 1);
  EXPECT_TRUE(log.contains("This format 4098 is not support in kezoGetImageBGR"));
  EXPECT_NE(access(b.c_str(), F_OK), 0);

  // A negative width must leave no file from either writer. The name can be used again because the
  // unsupported format left nothing under it.
  image.width = -24;
  kezoDumpImage(b.c_str(), &image, 1);
  kezoDumpRaw(b.c_str(), &image);
  EXPECT_NE(access(b.c_str(), F_OK), 0);
}

// Each file has 8 luma bytes and one row of two chroma pairs, 12 bytes in all. The NV12 pair 10,
// 20 is U, V and is written as V, U: 20, 10.
TEST_F(DumpTest, RawNV21OfEachSourceFormat) {
  // Mode 0 writes NV21: grey gets neutral chroma, NV12 pairs are exchanged.
  std::vector<uint8_t> grey(4 * 2, 50);
  KImage image{};
  kezoImageAttach(&image, 4, 2, kKImageFormatGray8, grey.data());
  const std::string a = path("grey.yuv");
  kezoGetImageBGR(a.c_str(), &image, 0);
  EXPECT_EQ(readBytes(a), (std::vector<uint8_t>{50, 50, 50, 50, 50, 50, 50, 50, 128, 128, 128, 128}));

  std::vector<uint8_t> nv12 = {1, 2, 3, 4, 5, 6, 7, 8, 10, 20, 30, 40};
  kezoImageAttachPlanes(&image, 4, 2, kKImageFormatNV12, nv12.data());
  const std::string b = path("nv12.yuv");
  kezoGetImageBGR(b.c_str(), &image, 0);
  EXPECT_EQ(readBytes(b), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 20, 10, 40, 30}));
}

// P016 holds its samples in 16 bits, so 90 becomes 90 << 8 = 23040 and 128 becomes 32768. Chroma
// of 128 is neutral, which leaves blue, green and red equal to the luma, and the 90 must come
// through unscaled.
TEST_F(DumpTest, SemiPlanarPictures) {
  // A grey NV21 frame and the same frame as P016 give the same grey picture.
  const int w = 24, h = 2;
  std::vector<uint8_t> nv21(w * h * 3 / 2, 128);
  std::fill(nv21.begin(), nv21.begin() + w * h, 90);
  std::vector<uint16_t> p016(w * h * 3 / 2, 32768);
  std::fill(p016.begin(), p016.begin() + w * h, 90 << 8);
  KImage image{};
  kezoImageAttachPlanes(&image, w, h, kKImageFormatNV21, nv21.data());
  const std::string a = path("nv21.bmp");
  kezoDumpImage(a.c_str(), &image, 1);
  kezoImageAttachPlanes(&image, w, h, kKImageFormatP016, p016.data());
  const std::string b = path("p016.bmp");
  kezoDumpImage(b.c_str(), &image, 1);
  const Bmp fromNv21 = parseBmp(readBytes(a)), fromP016 = parseBmp(readBytes(b));
  ASSERT_EQ(fromNv21.pixels.size(), 144u);
  EXPECT_EQ(fromNv21.pixels, fromP016.pixels);
  EXPECT_EQ(fromNv21.pixels[0], 90);
}

}  // namespace
