// The conversion entry and its same-size converters: every supported pair with
// its arithmetic, the unsupported pairs, odd sizes, padding and failures.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/kezo_convert.h"
#include "kezo_sharebuf.h"
#include "log_capture.h"
#include "test_image.h"

namespace {

// Source sample for the float converters, which must turn it into 0. Comparisons with NaN are
// false, so a clamp built from plain < and > tests can let it through, and converting NaN to an
// integer is undefined in C++.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// What a 16-bit sample reads as where nothing was written.
constexpr double kUnwritten16 = 0xCDCD;

// The division is done in float and only then widened, because samples are compared exactly. 128 /
// 255 computed in double differs from the float a converter stores, so a double expectation would
// fail.
double d255(int v) { return static_cast<float>(v) / 255.0f; }
double d65535(int v) { return static_cast<float>(v) / 65535.0f; }

// One row of the conversion table, with samples listed row by row for planes 0 and 1. A source
// list shorter than its plane leaves the remaining samples at the fill value. An expected list
// must have the plane's exact length, so an empty want1 also states that the destination has no
// chroma samples, as with one-plane formats or height 1.
struct ConvertCase {
  const char* name;
  int srcFormat, dstFormat, width, height;
  std::vector<double> src0, src1;
  std::vector<double> want0, want1;
};

// Lets gtest print a failing parameter by its case name; without it gtest falls back to dumping
// the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const ConvertCase& c) { return out << c.name; }

// The table is a function-local static, built on the first call, so using it does not depend on
// the order in which globals are initialised. Callers share it by reference.
const std::vector<ConvertCase>& supportedCases() {
  // NV21 chroma from 8-bit RGB averages the four pixels of a block: two red and two black give Cr
  // (255 + 255 + 128 + 128 + 2) >> 2 = 192 and Cb (85 + 85 + 128 + 128 + 2) >> 2 = 107. The 16-bit
  // targets take chroma from the top-left pixel instead: in the 8193 case the second block starts
  // with red, and its 65535, 21708 is red's own Cr, Cb. Coming back, luma 1000 with Cr 65535 gives
  // R = 1000 + 1.402 * 32767 = 46939, while G falls below zero and clamps to 0.
  static const std::vector<ConvertCase> cases = {
      {"BGR888 to RGB888 swaps bytes 0 and 2", 1, 2, 2, 1, {1, 2, 3, 4, 5, 6}, {}, {3, 2, 1, 6, 5, 4}, {}},
      {"RGB888 to BGR888 swaps bytes 0 and 2", 2, 1, 2, 1, {1, 2, 3, 4, 5, 6}, {}, {3, 2, 1, 6, 5, 4}, {}},
      {"BGR888 red to NV21", 1, 18, 2, 2, {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255}, {}, {76, 76, 76, 76}, {255, 85}},
      {"RGB888 two red two black to NV21", 2, 18, 2, 2, {255, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0}, {},
       {76, 76, 0, 0}, {192, 107}},  // (255 + 255 + 128 + 128 + 2) >> 2
      {"RGB888 to float divides by 255", 2, 4102, 2, 1, {0, 255, 128, 1, 2, 254}, {},
       {0, 1, d255(128), d255(1), d255(2), d255(254)}, {}},
      {"NV12 to RGB888 reads U first", 17, 2, 2, 2, {76, 76, 76, 76}, {85, 255}, {254, 0, 0, 254, 0, 0, 254, 0, 0, 254, 0, 0}, {}},
      {"NV21 to RGB888", 18, 2, 2, 2, {255, 0, 0, 255}, {128, 128},
       {255, 255, 255, 0, 0, 0, 0, 0, 0, 255, 255, 255}, {}},
      {"16-bit RGB to RGB888 takes the high byte", 4100, 2, 2, 1, {1023, 0x1234, 65535, 0, 255, 256}, {},
       {3, 0x12, 255, 0, 0, 1}, {}},
      {"16-bit RGB to BGR888 takes the high byte and swaps", 4100, 1, 2, 1, {1023, 0x1234, 65535, 0, 255, 256}, {},
       {255, 0x12, 3, 1, 0, 0}, {}},
      {"16-bit RGB to float divides by 65535", 4100, 4102, 2, 1, {0, 65535, 1000, 1, 2, 3}, {},
       {0, 1, d65535(1000), d65535(1), d65535(2), d65535(3)}, {}},
      {"16-bit RGB red to NV21 through its high bytes", 4100, 18, 2, 2,
       {65535, 0, 0, 65535, 0, 0, 65535, 0, 0, 65535, 0, 0}, {}, {76, 76, 76, 76}, {255, 85}},
      {"16-bit RGB to 8193", 4100, 8193, 4, 2,
       {1000, 1000, 1000, 65535, 65535, 65535, 65535, 0, 0, 1000, 2000, 3000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       {}, {1000, 65534, 19594, 1815, 0, 0, 0, 0}, {32768, 32767, 65535, 21708}},
      {"16-bit RGB to 8194", 4100, 8194, 2, 2, {1000, 2000, 3000, 0, 0, 0, 65535, 65535, 65535, 1000, 1000, 1000}, {},
       {1815, 0, 65534, 1000}, {32186, 33436}},
      {"float to RGB888 clamps and truncates", 4102, 2, 2, 1, {1.5, -0.2, kNaN, 0.5, 1.0, 0.0}, {},
       {255, 0, 0, 127, 255, 0}, {}},
      {"float to BGR888 clamps, truncates and swaps", 4102, 1, 2, 1, {1.5, -0.2, kNaN, 0.5, 1.0, 0.0}, {},
       {0, 0, 255, 0, 255, 127}, {}},
      {"float to 16-bit RGB clamps and truncates", 4102, 4100, 2, 1, {1.5, -0.2, kNaN, 0.5, 1.0, 0.0}, {},
       {65535, 0, 0, 32767, 65535, 0}, {}},
      {"8193 to NV21 takes the high bytes, pairs kept", 8193, 18, 2, 2, {0x1234, 0xFF00, 0x00FF, 0x8000},
       {0xABCD, 0x1234}, {0x12, 0xFF, 0x00, 0x80}, {0xAB, 0x12}},
      {"8194 to NV21", 8194, 18, 2, 2, {0x1234, 0xFF00, 0x00FF, 0x8000}, {0xABCD, 0x1234}, {0x12, 0xFF, 0x00, 0x80},
       {0xAB, 0x12}},
      {"8193 to 16-bit RGB", 8193, 4100, 4, 2, {1000, 1000, 65535, 65535, 1000, 1000, 65535, 65535},
       {32768, 32768, 65535, 32768},
       {1000, 1000, 1000, 1000, 1000, 1000, 65535, 42134, 65535, 65535, 42134, 65535,
        1000, 1000, 1000, 1000, 1000, 1000, 65535, 42134, 65535, 65535, 42134, 65535},
       {}},
      {"8194 to 16-bit RGB", 8194, 4100, 2, 2, {65535, 1000, 1000, 65535}, {65535, 32768},
       {65535, 42134, 65535, 46939, 0, 1000, 46939, 0, 1000, 65535, 42134, 65535}, {}},
      // Odd heights: height / 2 chroma rows; height 1 has none.
      {"8193 to NV21 of height 3", 8193, 18, 2, 3, {0x100, 0x200, 0x300, 0x400, 0x500, 0x600}, {0x700, 0x800},
       {1, 2, 3, 4, 5, 6}, {7, 8}},
      {"8193 to NV21 of height 1", 8193, 18, 2, 1, {0x100, 0x200}, {}, {1, 2}, {}},
      {"16-bit RGB to 8193 of odd width and height", 4100, 8193, 3, 3,
       {1000, 2000, 3000, 1000, 1000, 1000, 1000, 1000, 1000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1000, 1000, 1000, 1000, 1000,
        1000, 65535, 0, 0},
       {}, {1815, 1000, 1000, 0, 0, 0, 1000, 1000, 19594}, {32186, 33436, kUnwritten16}},
      {"16-bit RGB to 8193 of height 1", 4100, 8193, 2, 1, {1000, 2000, 3000, 0, 0, 0}, {}, {1815, 0}, {}},
      {"8193 to 16-bit RGB of height 3: the last row shares the chroma above", 8193, 4100, 2, 3,
       {65535, 65535, 1000, 1000, 65535, 1000}, {65535, 32768},
       {65535, 42134, 65535, 65535, 42134, 65535, 46939, 0, 1000, 46939, 0, 1000, 65535, 42134, 65535, 46939, 0, 1000},
       {}},
      {"8193 to 16-bit RGB of height 1: neutral chroma", 8193, 4100, 2, 1, {1234, 65535}, {},
       {1234, 1234, 1234, 65535, 65535, 65535}, {}},
  };
  return cases;
}

class SupportedPairs : public testing::TestWithParam<ConvertCase> {};

TEST_P(SupportedPairs, ConvertsEachSampleAndNothingElse) {
  const ConvertCase& c = GetParam();
  TestImage src(c.srcFormat, c.width, c.height);
  TestImage dst(c.dstFormat, c.width, c.height);
  src.set(0, c.src0);
  // For a one-plane format plane 1 has no rows, so this call writes nothing and needs no check for
  // the format.
  src.set(1, c.src1);
  LogCapture log;
  EXPECT_EQ(0, kezoImageOnlyConvert(src.get(), dst.get(), 4));
  EXPECT_TRUE(samplesEqual(c.want0, dst.get(0))) << testing::PrintToString(dst.get(0));
  EXPECT_TRUE(samplesEqual(c.want1, dst.get(1))) << testing::PrintToString(dst.get(1));
  EXPECT_TRUE(dst.paddingIntact());
  // An unsupported pair also returns 0, so the return value alone cannot tell a conversion from a
  // skipped one. The sample checks and the missing warning do that together.
  EXPECT_FALSE(log.contains("not support"));
  // The entry routes equal sizes with different formats here.
  TestImage again(c.dstFormat, c.width, c.height);
  EXPECT_EQ(0, kezoConvertImage(src.get(), again.get(), 4, 2));
  EXPECT_TRUE(samplesEqual(dst.get(0), again.get(0)));
  EXPECT_TRUE(samplesEqual(dst.get(1), again.get(1)));
}

// Instances are numbered by their position in the table, so inserting a case in the middle
// renumbers those after it; adding at the end keeps existing test filters valid.
INSTANTIATE_TEST_SUITE_P(Table, SupportedPairs, testing::ValuesIn(supportedCases()));

// An unsupported pair is not an error to the caller: the result is 0, the destination keeps its
// fill bytes and the log line is the only sign.
TEST(ImageOnlyConvert, UnsupportedPairsWarnAndLeaveTheDestination) {
  struct Pair {
    int src, dst;
  };
  // Support has a direction. 17 to 2 and 1 to 18 are in the table of supported cases, while their
  // reverses 2 to 17 and 18 to 1 belong here.
  const Pair pairs[] = {{2, 17},    {1, 4102}, {18, 1},   {17, 18},   {18, 17}, {9, 2},     {2, 9},
                        {24, 4100}, {4100, 24}, {25, 4102}, {4103, 2}, {2, 4103}, {4102, 18}, {4102, 8193},
                        {8193, 2},  {18, 8193}, {4102, 4103}, {8193, 8194}};
  for (const Pair& p : pairs) {
    SCOPED_TRACE(testing::Message() << p.src << " -> " << p.dst);
    TestImage src(p.src, 2, 2);
    TestImage dst(p.dst, 2, 2);
    // Created anew for each pair, so the count of exactly one line below covers this call alone.
    LogCapture log;
    EXPECT_EQ(0, kezoImageOnlyConvert(src.get(), dst.get(), 2));
    EXPECT_TRUE(dst.untouched());
    const std::string want = "----This Color convert " + std::to_string(p.src) + " =====> " + std::to_string(p.dst) +
                             " not support";
    // ASSERT rather than EXPECT, because the checks after it index the first line and would read
    // past the end of an empty list.
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_EQ(want, log.lines()[0].text);
    EXPECT_EQ(5, log.lines()[0].priority);
    EXPECT_EQ("LOG_TALA_PRISM", log.lines()[0].tag);
  }
  // At log level 1 the same call is silent.
  TestImage src(2, 2, 2), dst(17, 2, 2);
  LogCapture log;
  EXPECT_EQ(0, kezoImageOnlyConvert(src.get(), dst.get(), 1));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(dst.untouched());
}

// kezoConvertHasPair says of every pair of the engine's formats, at the same
// size and resized either way, what the conversion entry does with it: a
// destination written, or one left as it was.
TEST(ConvertHasPair, AgreesWithWhatTheEntryWrites) {
  const int formats[] = {1, 2, 9, 17, 18, 24, 25, 4100, 4102, 4103, 8193, 8194};
  struct Size {
    int w, h;
  };
  // The source is 8x8, so these are the same size, an enlargement and a reduction.
  const Size sizes[] = {{8, 8}, {16, 12}, {4, 4}};
  for (int sf : formats) {
    TestImage src(sf, 8, 8);
    for (int plane = 0; plane < 2; ++plane) {
      if (src.rows(plane) == 0) continue;
      std::vector<double> samples(static_cast<size_t>(src.rows(plane)) * src.rowSamples(plane));
      for (size_t i = 0; i < samples.size(); ++i) {
        // 37 is odd, so the sequence 11, 48, 85, ... goes through all 256 values before it
        // repeats. Varied samples matter because a written destination is recognised only by bytes
        // that differ from the fill value.
        const int v = static_cast<int>((i * 37 + 11) % 256);
        const int bits = kezoFormatBitDepth(static_cast<uint32_t>(sf));
        // Scales 0..255 to the full range of the format: 0..1 for float and 0..65535 for 16 bits,
        // since 255 * 257 = 65535. Staying in range matters because TestImage casts the double to
        // the sample type, which is undefined for values that do not fit.
        samples[i] = bits == 32 ? v / 255.0 : bits == 16 ? v * 257.0 : v;
      }
      src.set(plane, samples);
    }
    for (int df : formats) {
      for (const Size& size : sizes) {
        SCOPED_TRACE(testing::Message() << sf << " -> " << df << " " << size.w << "x" << size.h);
        // A fresh destination for each combination: untouched() means something only if no earlier
        // conversion has written to the buffer.
        TestImage dst(df, size.w, size.h);
        LogCapture log;
        // Keeps anything printed during the call out of the test output. gtest allows one stdout
        // capture at a time, so each one must be fetched before the next begins.
        testing::internal::CaptureStdout();
        // The result is ignored on purpose, since 0 is also returned when nothing is converted.
        // The destination bytes are the evidence.
        kezoConvertImage(src.get(), dst.get(), 1, 2);
        testing::internal::GetCapturedStdout();
        // Fails in both directions: when a pair is claimed but nothing is written, and when a pair
        // is denied but the destination changes.
        EXPECT_EQ(kezoConvertHasPair(src.get(), dst.get()), !dst.untouched());
      }
    }
  }
}

// The library refuses 8-bit colour images of odd size; that must not come
// back as a success over a destination it never wrote.
TEST(ImageOnlyConvert, LibraryRefusalIsReportedNotHidden) {
  struct Pair {
    int src, dst, width, height;
  };
  // Each size has at least one odd side. 4100 to 18 belongs here too, because it reaches NV21
  // through an 8-bit temporary. 8193 to 18 does not: the table above converts it at heights 3 and
  // 1.
  for (const Pair& p : {Pair{18, 2, 4, 3}, Pair{17, 2, 3, 2}, Pair{2, 18, 4, 3}, Pair{1, 18, 2, 1}, Pair{4100, 18, 3, 2}}) {
    SCOPED_TRACE(testing::Message() << p.src << " -> " << p.dst << " " << p.width << "x" << p.height);
    TestImage src(p.src, p.width, p.height);
    TestImage dst(p.dst, p.width, p.height);
    testing::internal::CaptureStdout();
    // 3 sets a refused size apart from an unsupported pair, which gives 0 with an equally
    // untouched destination.
    EXPECT_EQ(3, kezoImageOnlyConvert(src.get(), dst.get(), 4));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(dst.untouched());
  }
}

TEST(ImageOnlyConvert, TemporaryAllocationFailureGives5AndItsLine) {
  TestImage src(4100, 4, 2);
  TestImage dst(18, 4, 2);
  LogCapture log;
  // Arms a failure for the next share buffer allocation. The test images live in ordinary vectors,
  // so the failure is left for the temporary that 4100 to 18 needs.
  kezoShareBufHostFailNextAllocs(1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(5, kezoImageOnlyConvert(src.get(), dst.get(), 4));
  const std::string out = testing::internal::GetCapturedStdout();
  // Disarms the hook, so a failure that was not used up cannot reach the second conversion or a
  // later test.
  kezoShareBufHostFailNextAllocs(0);
  EXPECT_TRUE(dst.untouched());
  bool found = false;
  // Searches all lines instead of indexing the first, so other messages logged at level 4 do not
  // matter. The same text must also appear on stdout, there with a newline.
  for (const auto& line : log.lines()) {
    if (line.text == "kezoImageOnlyConvert_187malloc memory fail !!") {
      found = true;
      EXPECT_EQ(6, line.priority);
    }
  }
  EXPECT_TRUE(found);
  EXPECT_NE(std::string::npos, out.find("kezoImageOnlyConvert_187malloc memory fail !!\n"));
  // The next conversion succeeds and returns its temporary.
  const int live = kezoShareBufHostLiveCount();
  EXPECT_EQ(0, kezoImageOnlyConvert(src.get(), dst.get(), 4));
  // An equal live count before and after shows that the temporary was released on the success
  // path.
  EXPECT_EQ(live, kezoShareBufHostLiveCount());
}

TEST(ImageCopy, CopiesTheRowsOfEveryFormatThroughTheirStrides) {
  struct Copy {
    int format, width, height;
  };
  // Odd widths and heights are included. For the semi-planar formats height 3 has one chroma row
  // and height 1 has none, so the copy must use height / 2 rows there.
  for (const Copy& c : {Copy{1, 3, 2}, Copy{2, 5, 1}, Copy{4100, 3, 2}, Copy{4102, 2, 2}, Copy{4103, 2, 3},
                        Copy{17, 4, 2}, Copy{18, 4, 3}, Copy{18, 2, 1}, Copy{8193, 2, 3}, Copy{8194, 4, 1}}) {
    SCOPED_TRACE(testing::Message() << c.format << " " << c.width << "x" << c.height);
    TestImage src(c.format, c.width, c.height, 4);
    TestImage dst(c.format, c.width, c.height, 20);  // strides differ
    for (int p = 0; p < 2; ++p) {
      std::vector<double> v;
      // Gives 0, 37, 74, ... for integer formats and the same values divided by 250 for float. The
      // p * 11 term starts plane 1 at 11, so mixed-up planes show. Rounding in the scaling does no
      // harm, as the copy is compared with what the source reads back.
      for (int i = 0; i < src.rowSamples(p) * src.rows(p); ++i) v.push_back((i * 37 + p * 11) % 250 / 250.0 * (c.format >= 4102 && c.format <= 4103 ? 1 : 250));
      src.set(p, v);
    }
    LogCapture log;
    EXPECT_EQ(0, kezoImageCopy(src.get(), dst.get(), 4));
    EXPECT_EQ(src.get(0), dst.get(0));
    EXPECT_EQ(src.get(1), dst.get(1));
    EXPECT_TRUE(dst.paddingIntact());
    EXPECT_TRUE(log.lines().empty());
    TestImage viaEntry(c.format, c.width, c.height);
    EXPECT_EQ(0, kezoConvertImage(src.get(), viaEntry.get(), 4, 0));
    EXPECT_EQ(src.get(0), viaEntry.get(0));
  }
}

TEST(ImageCopy, OtherFormatsCopyNothingAndWarn) {
  for (int format : {9, 24, 25, 0, 4101}) {
    TestImage src(format, 2, 2), dst(format, 2, 2);
    // Makes the source differ from the fill value; if both images held only fill bytes, a stray
    // copy would go unnoticed.
    src.set(0, {1, 2, 3, 4});
    LogCapture log;
    EXPECT_EQ(0, kezoImageCopy(src.get(), dst.get(), 2));
    EXPECT_TRUE(dst.untouched());
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_EQ("format = " + std::to_string(format) + " not support", log.lines()[0].text);
    EXPECT_EQ(5, log.lines()[0].priority);
    // The entry reports 0 for them too.
    log.clear();
    EXPECT_EQ(0, kezoConvertImage(src.get(), dst.get(), 1, 0));
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(ImageArithmetic, AddAndSubtractClampAsAsked) {
  // The three images get different row padding, so an implementation that applied one stride to
  // all of them would read or write the wrong samples in the second row of a taller image, and
  // here would at least disturb the padding if it ran on past a row.
  TestImage a(4102, 2, 1, 4), b(4102, 2, 1, 16);
  a.set(0, {0.7, 0.2, 0.5, -0.25, 1.0, 0.0});
  b.set(0, {0.6, 0.5, 0.5, 0.25, 0.25, 0.0});
  struct Op {
    bool add;
    int clamp;
    std::vector<double> want;
  };
  // Float copies of the operands, so the expected sums carry the same float rounding as the
  // result; the comparison below is exact.
  const float f7 = 0.7f, f2 = 0.2f, f6 = 0.6f, f5 = 0.5f;
  // A clamp of 1 limits the result to 0..1, while 0 leaves ordinary overshoot alone: 0.7 + 0.6
  // becomes 1.0 or stays near 1.3, and -0.25 - 0.25 becomes 0 or stays -0.5.
  for (const Op& op : {Op{true, 1, {1.0, f2 + f5, 1.0, 0.0, 1.0, 0.0}},
                       Op{true, 0, {f7 + f6, f2 + f5, 1.0, 0.0, 1.25, 0.0}},
                       Op{false, 0, {f7 - f6, f2 - f5, 0.0, -0.5, 0.75, 0.0}},
                       Op{false, 1, {f7 - f6, 0.0, 0.0, 0.0, 0.75, 0.0}}}) {
    TestImage out(4102, 2, 1, 8);
    EXPECT_EQ(0, op.add ? kezoImageAddF32(a.get(), b.get(), out.get(), op.clamp, 4)
                        : kezoImageSubF32(a.get(), b.get(), out.get(), op.clamp, 4));
    EXPECT_EQ(op.want, out.get(0));
    EXPECT_TRUE(out.paddingIntact());
  }
  // In place: the output may be the first operand.
  TestImage acc(4102, 2, 1);
  acc.set(0, {0.5, 0.5, 0.5, 0.5, 0.5, 0.5});
  EXPECT_EQ(0, kezoImageAddF32(acc.get(), acc.get(), acc.get(), 0, 4));
  EXPECT_EQ((std::vector<double>{1, 1, 1, 1, 1, 1}), acc.get(0));
  // Large values hold at the wide clamp.
  TestImage big(4102, 1, 1);
  // 9e6 + 9e6 is cut to 9999999, while 5e6 + 1 passes as 5000001. Both lie below 2^24, where a
  // float holds every integer exactly, so exact comparison works.
  big.set(0, {9e6, -9e6, 5e6});
  TestImage big2(4102, 1, 1);
  big2.set(0, {9e6, -9e6, 1});
  TestImage wide(4102, 1, 1);
  EXPECT_EQ(0, kezoImageAddF32(big.get(), big2.get(), wide.get(), 0, 4));
  EXPECT_EQ((std::vector<double>{9999999, -9999999, 5000001}), wide.get(0));
}

TEST(ImageArithmetic, NonFloatImagesAreRefusedWithTheirCodes) {
  // One image of another format is enough for a refusal: first the second operand, then the
  // output. The message lists both operands and the output in that order.
  TestImage a(4102, 2, 1), b(4100, 2, 1), out(4102, 2, 1);
  LogCapture log;
  EXPECT_EQ(0, kezoImageSubF32(a.get(), b.get(), out.get(), 1, 2));
  EXPECT_TRUE(out.untouched());
  ASSERT_EQ(1u, log.lines().size());
  EXPECT_EQ("format 4102->4100->4102 not support", log.lines()[0].text);
  TestImage rgb(2, 2, 1);
  log.clear();
  EXPECT_EQ(0, kezoImageAddF32(a.get(), a.get(), rgb.get(), 0, 2));
  EXPECT_TRUE(rgb.untouched());
  EXPECT_EQ("format 4102->4102->2 not support", log.lines().at(0).text);
}

TEST(RGBU16ToU8, ShiftsByTheBitDepthDifferenceKeptInRange) {
  TestImage src(4100, 2, 2, 6);
  src.set(0, {65535, 0x1234, 1023, 256, 255, 0, 4095, 1024, 3, 0x8000, 0x7FFF, 1});
  struct Bits {
    int srcBits, dstBits;
    std::vector<double> want;
  };
  // The shift is srcBits - dstBits and the low byte is kept without saturation: with 10 to 8 bits,
  // 0x1234 >> 2 = 0x48D is stored as 0x8D, and 1024 >> 2 = 256 as 0. A negative difference, as in
  // 8 to 10, counts as 0. For 40 to 8 the result must be 0, although shifting a 32-bit value by 32
  // is undefined in C++, so the count has to be limited first.
  for (const Bits& b : {Bits{16, 8, {255, 0x12, 3, 1, 0, 0, 15, 4, 0, 0x80, 0x7F, 0}},
                        Bits{10, 8, {255, 0x8D, 255, 64, 63, 0, 255, 0, 0, 0, 255, 0}},
                        Bits{8, 8, {255, 0x34, 255, 0, 255, 0, 255, 0, 3, 0, 255, 1}},
                        Bits{8, 10, {255, 0x34, 255, 0, 255, 0, 255, 0, 3, 0, 255, 1}},
                        Bits{40, 8, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}}) {
    SCOPED_TRACE(testing::Message() << b.srcBits << " -> " << b.dstBits);
    TestImage dst(2, 2, 2, 5);
    EXPECT_EQ(0, kezoRGBU16ToU8(src.get(), dst.get(), b.srcBits, b.dstBits));
    EXPECT_EQ(b.want, dst.get(0));
    EXPECT_TRUE(dst.paddingIntact());
  }
}

TEST(RGBU16ToYUV16, HonoursChannelIndicesSlotsAndBitDepth) {
  // Channels stored B, G, R; chroma written Cb first.
  TestImage src(4100, 2, 2);
  src.set(0, {3000, 2000, 1000, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  TestImage dst(8193, 2, 2);
  KImage* s = src.get();
  KImage* d = dst.get();
  // Strides are in bytes, even for the uint16_t pointers, and the chroma plane is passed as
  // uint8_t* though it holds 16-bit samples. After width and height come the positions of R, G and
  // B in a pixel (2, 1, 0), then the slots of Cr and Cb (1, 0), then the bit depth.
  EXPECT_EQ(0, kezoRGBU16ToYUV16(static_cast<uint16_t*>(s->data[0]), s->stride[0], static_cast<uint16_t*>(d->data[0]),
                                 d->stride[0], static_cast<uint8_t*>(d->data[1]), d->stride[1], 2, 2, 2, 1, 0, 1, 0,
                                 16));
  // 0.299 * 1000 + 0.587 * 2000 + 0.114 * 3000 = 1815, which comes out only if the channel indices
  // are followed.
  EXPECT_EQ((std::vector<double>{1815, 0, 0, 0}), dst.get(0));
  EXPECT_EQ((std::vector<double>{33436, 32186}), dst.get(1));

  // 10 bits: maximum 1023 and offset 512.
  TestImage src10(4100, 2, 2);
  src10.set(0, {1023, 1023, 1023, 1023, 0, 0, 0, 0, 0, 0, 0, 0});
  TestImage dst10(8193, 2, 2);
  s = src10.get();
  d = dst10.get();
  kezoRGBU16ToYUV16(static_cast<uint16_t*>(s->data[0]), s->stride[0], static_cast<uint16_t*>(d->data[0]), d->stride[0],
                    static_cast<uint8_t*>(d->data[1]), d->stride[1], 2, 2, 0, 1, 2, 0, 1, 10);
  // Results are truncated: red gives 0.299 * 1023 = 305.9, stored as 305, and white ends at 1022
  // rather than 1023.
  EXPECT_EQ((std::vector<double>{1022, 305, 0, 0}), dst10.get(0));
  // The block holds a white and a red pixel, yet the chroma is the neutral pair of the white one,
  // since only the top-left pixel is sampled.
  EXPECT_EQ((std::vector<double>{512, 511}), dst10.get(1));

  // A bit depth beyond 16 is taken as 16.
  TestImage dst40(8193, 2, 2);
  d = dst40.get();
  s = src10.get();
  kezoRGBU16ToYUV16(static_cast<uint16_t*>(s->data[0]), s->stride[0], static_cast<uint16_t*>(d->data[0]), d->stride[0],
                    static_cast<uint8_t*>(d->data[1]), d->stride[1], 2, 2, 0, 1, 2, 0, 1, 40);
  // Luma is 1022 at 10 bits as well, so it cannot show which depth was used. The chroma offset
  // can: 32768 here against 512 above.
  EXPECT_EQ(1022, dst40.at(0, 0, 0));
  EXPECT_EQ(32768, dst40.at(1, 0, 0));  // Cr of grey is the offset
  EXPECT_TRUE(dst40.paddingIntact());
}

}  // namespace
