/*
 * Checks property lookup, the dump settings object, the water record and the text drawing routine.
 * Properties live in process-wide storage, so tests set them before constructing KPrismDumpInfo,
 * then look at its level, its directory and the captured log, and clear them afterwards. The
 * directory tests share a temporary root that the fixture makes and removes. The drawing tests
 * inspect raw pixel buffers to see exactly which bytes were written.
 */
#include "common/kezo_dump_info.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/kezo_property.h"
#include "log_capture.h"
#include "system_properties.h"

namespace {

TEST(PropertyTest, IntegerParsing) {
  struct Case {
    const char* value;  // null: missing
    int expected;
  };
  // Parsing skips leading space and stops at the first non-digit, so "12x" gives 12. Missing,
  // empty and non-numeric values give 0, and so does the negative "-3".
  const Case cases[] = {{"6", 6}, {"-3", 0}, {"abc", 0}, {nullptr, 0}, {" 7", 7}, {"12x", 12}, {"", 0}};
  for (const auto& c : cases) {
    kezoPropHostSet("camera.test.int", c.value);
    EXPECT_EQ(kezoGetPropertyInt("camera.test.int"), c.expected) << (c.value ? c.value : "(missing)");
  }
  kezoPropHostClear();
}

TEST(PropertyTest, EnvironmentVariableOfTheExactName) {
  setenv("camera.pxl.TalaPrism.loglevel", "4", 1);
  EXPECT_EQ(kezoGetLogLevelProperty(), 4);
  kezoPropHostSet("camera.pxl.TalaPrism.loglevel", "2");  // in-process value wins
  EXPECT_EQ(kezoGetLogLevelProperty(), 2);
  kezoPropHostClear();
  unsetenv("camera.pxl.TalaPrism.loglevel");
  // With both sources gone the level drops from 2 to 0, so the value is looked up on each call and
  // not kept from an earlier one.
  EXPECT_EQ(kezoGetLogLevelProperty(), 0);
}

class DumpDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/kezo_dump_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root_ = name;
    // Only named here, not created, so a test can tell whether SetDir made it.
    target_ = root_ + "/dumps";
  }
  void TearDown() override {
    // rmdir removes only empty directories, so the child goes before the root. If the test never
    // created it, the first call fails and the result is ignored.
    rmdir(target_.c_str());
    rmdir(root_.c_str());
    kezoPropHostClear();
  }
  std::string root_, target_;
};

TEST_F(DumpDirTest, LevelZeroOnlyChecks) {
  kezoPropHostSet("camera.pxl.TalaPrism.dump", "0");
  LogCapture log;
  KPrismDumpInfo info;
  info.SetDir(target_);
  EXPECT_EQ(info.GetDir(), target_);
  EXPECT_EQ(info.IsDirSet(), 1);
  EXPECT_FALSE(kezoPathExists(target_.c_str()));
  EXPECT_TRUE(log.contains("check dir of " + target_ + " ...."));
  EXPECT_FALSE(log.contains("Make dir"));
}

TEST_F(DumpDirTest, DumpingOnCreatesMissingDirectory) {
  kezoPropHostSet("camera.pxl.TalaPrism.dump", "6");
  LogCapture log;
  KPrismDumpInfo info;
  EXPECT_EQ(info.GetLevel(), 6);
  // The level is a bit mask. 6 is 110 in binary, so the segmentation mask shares no bit with it
  // while the other two do.
  EXPECT_EQ(info.GetLevel() & kDumpSegmentation, 0);
  EXPECT_NE(info.GetLevel() & kDumpTextDetection, 0);
  EXPECT_NE(info.GetLevel() & kDumpNodeImages, 0);
  EXPECT_EQ(info.GetDir(), "/data/vendor/camera/dump/");  // default untouched until set
  info.SetDir(target_);
  struct stat st {};
  ASSERT_EQ(stat(target_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(log.contains("Make dir of " + target_ + " ...."));
  EXPECT_TRUE(log.contains("Permissions of " + target_ + " : "));
  EXPECT_TRUE(log.contains("Create KPrismDumpInfo success, dump level = 6"));
}

TEST_F(DumpDirTest, MissingParentLogsErrorPath) {
  kezoPropHostSet("camera.pxl.TalaPrism.dump", "4");
  LogCapture log;
  KPrismDumpInfo info;
  // Two parents are missing here. SetDir does not build the chain and reports the path instead.
  info.SetDir(root_ + "/no/such/parent");
  EXPECT_TRUE(log.contains("error path"));
}

TEST(WaterInfoTest, FreshRecordAndKeys) {
  KPrismDumpInfo info;
  KPrismWaterInfo* water = info.GetWaterInfo();
  ASSERT_NE(water, nullptr);
  EXPECT_EQ(water->formatWaterText(), "id=-1, ft=-1, pt=-1, dz=-1.0, ui=-1.0, lux=-1, model=SD");

  float zoom = 1.5f;
  // The key decides how the untyped pointer is read: 5 and 6 as float, 1 to 4 and 7 as int, 8 as a
  // C string. A pointer to the wrong type would be misread.
  info.SetWaterValue(5, &zoom);
  int ignored = 42;
  // Keys 0 and 9 lie just outside the range 1 to 8 and leave the record as it was.
  info.SetWaterValue(0, &ignored);
  info.SetWaterValue(9, &ignored);
  info.SetWaterValue(2, nullptr);  // no value: nothing changes
  EXPECT_EQ(water->formatWaterText(), "id=-1, ft=-1, pt=-1, dz=1.5, ui=-1.0, lux=-1, model=SD");

  int id = 3, flow = 2, type = 1, iso = 800, lux = 250;
  float ui = 2.25f;
  const char* model = "gan_x4";
  info.SetWaterValue(1, &id);
  info.SetWaterValue(2, &flow);
  info.SetWaterValue(3, &type);
  info.SetWaterValue(4, &iso);
  info.SetWaterValue(6, &ui);
  info.SetWaterValue(7, &lux);
  info.SetWaterValue(8, const_cast<char*>(model));
  // The formatted text has no iso field, so key 4 is checked on the record itself.
  EXPECT_EQ(water->iso, 800);
  // 2.25 is exact in binary, so printing one decimal meets a tie, which goes to the even digit:
  // 2.2.
  EXPECT_EQ(water->formatWaterText(), "id=3, ft=2, pt=1, dz=1.5, ui=2.2, lux=250, model=gan_x4");
}

TEST(DrawTextTest, StaysInsideSmallImages) {
  // Tightly sized buffers with guard bytes after them: nothing may be written past the image.
  struct Case {
    int format, w, h, bytesPerPixel;
  };
  const Case cases[] = {{9, 20, 10, 1}, {2, 33, 40, 3}, {4100, 17, 5, 6}, {4102, 40, 36, 12}, {18, 18, 6, 1}};
  // bytesPerPixel counts plane 0 only (the luma plane of NV21).
  for (const auto& c : cases) {
    // For 4100 at 17 by 5 this is 17 x 5 x 6 = 510 bytes, followed by 64 guard bytes.
    const size_t size = static_cast<size_t>(c.w) * c.h * c.bytesPerPixel;
    std::vector<uint8_t> buffer(size + 64, 0xA5);
    KImage image{};
    kezoImageAttachPlanes(&image, c.w, c.h, static_cast<uint32_t>(c.format), buffer.data());
    image.data[1] = nullptr;  // chroma is never drawn
    KPrismWaterInfo water;
    EXPECT_EQ(water.drawText(&image, 16), 0);
    for (size_t i = size; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xA5) << c.format << " byte " << i;
  }
}

TEST(DrawTextTest, CellsAreOverwrittenWholeFromTheOrigin) {
  const int w = 64, h = 64;
  std::vector<uint8_t> pixels(w * h, 77);
  KImage image{};
  kezoImageAttach(&image, w, h, kKImageFormatGray8, pixels.data());
  KPrismWaterInfo water;
  ASSERT_EQ(kezoDrawText(&water, "\x1f", &image, 8), 0);  // code 31 draws blank
  // 64 / 16 = 4, doubled to 8, so the cell covers x 8 to 23 and y 8 to 39.
  const int left = 2 * (w / 16), top = 2 * (h / 16);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool inCell = x >= left && x < left + 16 && y >= top && y < top + 32;
      ASSERT_EQ(pixels[y * w + x], inCell ? 0 : 77) << x << "," << y;
    }
  }
  ASSERT_EQ(kezoDrawText(&water, "H", &image, 8), 0);
  int bright = 0;
  for (uint8_t v : pixels) bright += v == 255;
  // The background is 77 and blank cell pixels are 0, so 255 can come only from the glyph.
  EXPECT_GT(bright, 0);
  EXPECT_EQ(bright % 4, 0);  // glyph bits doubled in both directions
}

}  // namespace
