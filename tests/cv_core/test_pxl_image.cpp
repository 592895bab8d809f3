// Descriptor tables, checks, attach layouts, create/release and plane views.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/kezo_image.h"
#include "pxlBase/pxl_image.h"
#include "pxlBase/pxl_mem.h"
#include "support/log_capture.h"

// The engine hands its KImage to the library unchanged.
static_assert(sizeof(pxlImage) == sizeof(KImage), "same size as KImage");
// Equal size alone would let two members swap places unnoticed, so the offsets of the members used
// here are pinned too.
static_assert(offsetof(pxlImage, format) == offsetof(KImage, format), "format");
static_assert(offsetof(pxlImage, width) == offsetof(KImage, width), "width");
static_assert(offsetof(pxlImage, height) == offsetof(KImage, height), "height");
static_assert(offsetof(pxlImage, data) == offsetof(KImage, data), "data");
static_assert(offsetof(pxlImage, stride) == offsetof(KImage, stride), "stride");

namespace {

// Lets pointer differences be taken in bytes, the unit of the expected plane offsets and strides.
uint8_t* bytes(void* p) { return static_cast<uint8_t*>(p); }

// A pointer that is never dereferenced by the checks.
void* fakePlane() {
  // Static storage keeps the address non-null and valid after the return. Every plane that uses it
  // gets the same address.
  static uint8_t storage[16];
  return storage;
}

// The total size is width * height * bytes * factor. The factor covers the extra planes: 1.5 for
// 4:2:0 and 3 for three full planes.
struct SizeCase {
  int32_t format;
  int32_t bytes;
  float factor;
};

class SizeTable : public testing::TestWithParam<SizeCase> {};

TEST_P(SizeTable, BytesFactorAndSize) {
  const SizeCase c = GetParam();
  int32_t pw = 0, rows = 0, b = 0;
  float factor = 0;
  const int32_t size = pxlImageGetSize(40, 20, c.format, 0, 0, &pw, &rows, &b, &factor);
  EXPECT_EQ(b, c.bytes);
  EXPECT_EQ(factor, c.factor);
  EXPECT_EQ(pw, 40);
  EXPECT_EQ(rows, 20);
  // For a code with 1 byte and factor 1.5 this is 800 * 1.5 = 1200. Both dimensions are even
  // because the 1.5 codes give no size for odd ones.
  EXPECT_EQ(size, static_cast<int32_t>(40 * 20 * c.bytes * c.factor));
}

// The last two entries, 0 and 999, show that a code can get 1 byte and factor 1, the same as grey
// code 9, without being rejected. A non-zero size therefore doesn't prove that a code has a plane
// layout.
INSTANTIATE_TEST_SUITE_P(
    Codes, SizeTable,
    testing::Values(SizeCase{1, 3, 1}, SizeCase{2, 3, 1}, SizeCase{33, 3, 1}, SizeCase{4, 4, 1}, SizeCase{6, 4, 1},
                    SizeCase{7, 4, 1}, SizeCase{21, 4, 1}, SizeCase{23, 4, 1}, SizeCase{25, 4, 1},
                    SizeCase{43, 4, 1}, SizeCase{9, 1, 1}, SizeCase{22, 2, 1}, SizeCase{24, 2, 1},
                    SizeCase{41, 2, 1}, SizeCase{44, 2, 1}, SizeCase{12289, 2, 1}, SizeCase{26, 8, 1},
                    SizeCase{36, 8, 1}, SizeCase{42, 8, 1}, SizeCase{47, 8, 1}, SizeCase{52, 8, 1},
                    SizeCase{53, 8, 1}, SizeCase{16387, 8, 1}, SizeCase{38, 12, 1}, SizeCase{45, 12, 1},
                    SizeCase{39, 16, 1}, SizeCase{54, 6, 1}, SizeCase{55, 6, 1}, SizeCase{8, 1, 1.5f},
                    SizeCase{20, 1, 1.5f}, SizeCase{17, 1, 1.5f}, SizeCase{18, 1, 1.5f}, SizeCase{10, 2, 1.5f},
                    SizeCase{11, 2, 1.5f}, SizeCase{8193, 2, 1.5f}, SizeCase{8194, 2, 1.5f},
                    SizeCase{40, 4, 1.5f}, SizeCase{19, 1, 3}, SizeCase{34, 1, 3}, SizeCase{35, 1, 3},
                    SizeCase{46, 2, 3}, SizeCase{37, 4, 3}, SizeCase{3, 1, 1}, SizeCase{5, 1, 1},
                    SizeCase{12, 1, 1}, SizeCase{16, 1, 1}, SizeCase{27, 1, 1}, SizeCase{32, 1, 1},
                    SizeCase{48, 1, 1}, SizeCase{51, 1, 1}, SizeCase{0, 1, 1}, SizeCase{999, 1, 1}));

TEST(ImageSize, CameraFrameAndOddSemiPlanar) {
  // 4000 * 3000 * 1.5 = 18000000. The four output pointers are optional and may be null.
  EXPECT_EQ(pxlImageGetSize(4000, 3000, 18, 0, 0, nullptr, nullptr, nullptr, nullptr), 18000000);
  EXPECT_EQ(pxlImageGetSize(4001, 3000, 17, 0, 0, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(pxlImageGetSize(4000, 3001, 8, 0, 0, nullptr, nullptr, nullptr, nullptr), 0);
  // Odd sizes are fine where the factor is not 1.5.
  EXPECT_EQ(pxlImageGetSize(3, 5, 9, 0, 0, nullptr, nullptr, nullptr, nullptr), 15);
}

TEST(ImageSize, Padding) {
  int32_t pw = 0, rows = 0;
  // Padding counts on both sides: 10 + 2 * 3 = 16 elements of 2 bytes give 32 bytes per row, and 7
  // + 2 * 2 = 11 rows.
  EXPECT_EQ(pxlImageGetSize(10, 7, 24, 3, 2, &pw, &rows, nullptr, nullptr), 32 * (7 + 4));
  EXPECT_EQ(pw, 16);
  EXPECT_EQ(rows, 11);
  // Without horizontal padding the width is not rounded.
  EXPECT_EQ(pxlImageGetSize(10, 7, 24, 0, 2, &pw, &rows, nullptr, nullptr), 20 * 11);
  // The width stays 10, so a row takes 20 bytes; the vertical padding still adds its 4 rows.
  EXPECT_EQ(pw, 10);
}

TEST(ImageSize, SizesBeyondThe32BitRangeHaveNoSize) {
  // 32760 x 16390 x 4 bytes is just above 2^31 - 1; 32-bit arithmetic would wrap.
  EXPECT_EQ(pxlImageGetSize(32760, 16390, 4, 0, 0, nullptr, nullptr, nullptr, nullptr), 0);
  // 32760 * 16380 * 4 = 2146435200, still below 2^31 - 1 = 2147483647.
  EXPECT_GT(pxlImageGetSize(32760, 16380, 4, 0, 0, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(pxlImageGetSize(32760, 32760, 39, 0, 0, nullptr, nullptr, nullptr, nullptr), 0);
  // With padding this is 32776 * 32776 * 12 = 12891194112. Cut to 32 bits it would be 6292224, a
  // positive number that looks like a usable size, so testing the sign of a wrapped result can't
  // replace wider arithmetic.
  EXPECT_EQ(pxlImageGetSize(32760, 32760, 37, 8, 8, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST(ImageSize, DimensionsBelowOneAndNegativePaddingHaveNoSize) {
  EXPECT_EQ(pxlImageGetSize(0, 10, 9, 0, 0, nullptr, nullptr, nullptr, nullptr), 0);
  // The product of two negative dimensions is positive, so each dimension has to be tested by
  // itself.
  EXPECT_EQ(pxlImageGetSize(-4, -4, 9, 0, 0, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(pxlImageGetSize(16, 16, 9, -1, 0, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(pxlImageGetSize(16, 16, 9, 0, -1, nullptr, nullptr, nullptr, nullptr), 0);
}

// A descriptor that passes the check for its code, at the given size.
pxlImage validImage(int32_t format, int32_t width, int32_t height) {
  pxlImage image{};
  image.format = format;
  image.width = width;
  image.height = height;
  const int32_t b = pxlFormatBytesPerElement(format);
  // Filling three planes serves one-plane and multi-plane codes alike. A full-width stride is also
  // enough for half-width chroma, as the check sets a lower bound only. The planes share one
  // address, so the descriptor is for checks and views, not for pixel access.
  for (int i = 0; i < 3; ++i) {
    image.data[i] = fakePlane();
    image.stride[i] = width * b;
  }
  return image;
}

// The range 0 to 60 deliberately takes in codes that other tests don't list; the larger values
// follow separately. The vector is built on the first call and the reference stays valid
// afterwards.
const std::vector<int32_t>& allCodes() {
  static const std::vector<int32_t> codes = [] {
    std::vector<int32_t> c;
    for (int32_t i = 0; i <= 60; ++i) c.push_back(i);
    for (int32_t i : {8193, 8194, 12289, 16387, 20000}) c.push_back(i);
    return c;
  }();
  return codes;
}

TEST(ImageCheck, DimensionsOutsideTheRangeFailForEveryCode) {
  for (int32_t code : allCodes()) {
    SCOPED_TRACE(code);
    EXPECT_EQ(pxlImageValidate(nullptr), 3);
    // 32761 is one above the largest accepted dimension, 32760.
    for (int32_t bad : {0, -1, 32761}) {
      pxlImage w = validImage(code, 32, 32);
      w.width = bad;
      EXPECT_EQ(pxlImageValidate(&w), 3);
      pxlImage h = validImage(code, 32, 32);
      h.height = bad;
      EXPECT_EQ(pxlImageValidate(&h), 3);
    }
    // Validation doesn't limit the total size: code 39 passes here at 32760 x 32760, although
    // pxlImageGetSize returns 0 for it. 32760 is even, so the 4:2:0 codes pass as well.
    pxlImage large = validImage(code, 32760, 32760);
    EXPECT_EQ(pxlImageValidate(&large), 0);
  }
}

// A null descriptor has no fields to print, so it gets the error code alone, unlike a descriptor
// that fails on its stride.
TEST(ImageCheck, NullDescriptorGivesThreeWithoutALine) {
  LogCapture log;
  testing::internal::CaptureStdout();
  EXPECT_EQ(pxlImageCheck(nullptr), 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(log.lines().empty());
}

TEST(ImageCheck, GreyStrideAtWidthPassesOneLessFailsWithTheDescriptorLine) {
  uint8_t buffer[64];
  pxlImage image{};
  image.format = 9;
  image.width = 8;
  image.height = 4;
  image.data[0] = buffer;
  image.stride[0] = 8;
  EXPECT_EQ(pxlImageCheck(&image), 0);

  // Grey takes one byte per element, so a width of 8 needs a stride of at least 8.
  image.stride[0] = 7;
  LogCapture log;
  testing::internal::CaptureStdout();
  EXPECT_EQ(pxlImageCheck(&image), 3);
  const std::string out = testing::internal::GetCapturedStdout();
  char expected[512];
  // The expected text is formatted at run time because the buffer address changes and the way %p
  // prints null depends on the C library. The same text must reach both stdout and the log.
  std::snprintf(expected, sizeof(expected),
                "pxlImageCheck %d,pxlImage.format = 9,width = 8,height = 4,stride[0]=7,stride[1]=0,stride[2]=0,"
                "data[0]=%p,data[1]=%p,data[2]=%p\n",
                118, static_cast<void*>(buffer), static_cast<void*>(nullptr), static_cast<void*>(nullptr));
  EXPECT_EQ(out, expected);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, 6);
  EXPECT_EQ(lines[0].tag, "LOG_DBG");
  EXPECT_EQ(lines[0].text, expected);
}

TEST(ImageCheck, SizeOnlyCodesNeedValidDimensionsOnly) {
  for (int32_t code : {3, 5, 12, 16, 27, 32, 37, 46, 48, 51, 54, 55, 12289, 20000}) {
    SCOPED_TRACE(code);
    pxlImage image{};
    image.format = code;
    image.width = 7;
    image.height = 3;
    // The planes are null and the stride is negative, yet the result is 0. For these codes,
    // passing the check says nothing about whether the planes can be used.
    image.stride[0] = -5;
    EXPECT_EQ(pxlImageValidate(&image), 0);
  }
}

// Each family's requirements: the valid descriptor passes and each single
// violation fails.
struct FamilyCase {
  // The codes in one case share the same requirements, so each mutation is tried on each of them.
  std::vector<int32_t> codes;
  // Mutations that must each fail.
  std::vector<void (*)(pxlImage&)> breaks;
};

TEST(ImageCheck, FamilyRequirements) {
  using M = void (*)(pxlImage&);
  // Lambdas without captures convert to plain function pointers, which lets them sit in the breaks
  // vector.
  const M stride0 = [](pxlImage& i) { i.stride[0] -= 1; };
  const M data0 = [](pxlImage& i) { i.data[0] = nullptr; };
  const M data1 = [](pxlImage& i) { i.data[1] = nullptr; };
  const M data2 = [](pxlImage& i) { i.data[2] = nullptr; };
  // One below the smallest interleaved chroma stride, which spans the full row: for code 8193 at
  // width 16 that is 16 * 2 - 1 = 31.
  const M stride1Full = [](pxlImage& i) { i.stride[1] = i.width * pxlFormatBytesPerElement(i.format) - 1; };
  // One below the smallest stride of a half-width chroma plane: 16 / 2 - 1 = 7 for code 8.
  const M stride1Half = [](pxlImage& i) { i.stride[1] = i.width * pxlFormatBytesPerElement(i.format) / 2 - 1; };
  const M stride2Half = [](pxlImage& i) { i.stride[2] = i.width * pxlFormatBytesPerElement(i.format) / 2 - 1; };
  const M stride1Width = [](pxlImage& i) { i.stride[1] = i.width - 1; };
  const M stride2Width = [](pxlImage& i) { i.stride[2] = i.width - 1; };
  // A smaller width only lowers the stride requirement, so going from 16 to 15 can fail on parity
  // alone.
  const M oddWidth = [](pxlImage& i) { i.width -= 1; };
  const M oddHeight = [](pxlImage& i) { i.height -= 1; };
  const std::vector<FamilyCase> cases = {
      {{1, 2, 4, 6, 7, 9, 21, 22, 23, 24, 25, 26, 33, 36, 38, 39, 41, 42, 43, 44, 45, 47, 52, 53, 16387},
       {stride0, data0}},
      {{8, 20}, {stride0, stride1Half, stride2Half, data0, data1, data2, oddWidth, oddHeight}},
      {{10, 11, 17, 18, 40, 8193, 8194}, {stride0, stride1Full, data0, data1, oddWidth, oddHeight}},
      {{19, 34, 35}, {stride0, stride1Width, stride2Width, data0, data1, data2}},
  };
  for (const FamilyCase& family : cases) {
    for (int32_t code : family.codes) {
      SCOPED_TRACE(code);
      pxlImage good = validImage(code, 16, 8);
      // validImage sets full-width chroma strides. Lowering them to 8, the exact minimum for width
      // 16, proves that the limit itself passes before the mutation tries 7.
      if (code == 8 || code == 20) good.stride[1] = good.stride[2] = good.stride[0] / 2;
      if (code == 19 || code == 34 || code == 35) good.stride[0] = good.stride[1] = good.stride[2] = 16;
      EXPECT_EQ(pxlImageValidate(&good), 0);
      for (size_t k = 0; k < family.breaks.size(); ++k) {
        SCOPED_TRACE(k);
        // Each mutation starts from a fresh copy, so a failure comes from that single change and
        // not from earlier ones.
        pxlImage bad = good;
        family.breaks[k](bad);
        EXPECT_EQ(pxlImageValidate(&bad), 3);
      }
    }
  }
  // One-plane codes ignore the other planes.
  pxlImage grey = validImage(9, 16, 8);
  // This matters for callers that fill in only plane 0 and leave the others zeroed.
  grey.data[1] = grey.data[2] = nullptr;
  grey.stride[1] = grey.stride[2] = 0;
  EXPECT_EQ(pxlImageValidate(&grey), 0);
  // Odd sizes are fine for one-plane codes.
  pxlImage odd = validImage(2, 15, 7);
  EXPECT_EQ(pxlImageValidate(&odd), 0);
}

struct RowRangeCase {
  int32_t height, start, end, expected;
};

// Rows form a half-open range: 99 to 100 is the last row of 100, while 100 to 100 is empty and
// fails. The end may not exceed 32760 even when the image is taller, but the height of 40000 is
// not refused by itself.
TEST(RowRange, Table) {
  const RowRangeCase cases[] = {
      {100, 0, 100, 0}, {100, 99, 100, 0}, {100, 0, 1, 0},       {100, 100, 100, 3}, {100, -1, 5, 3},
      {100, 5, 101, 3}, {100, 5, 5, 3},    {100, 6, 5, 3},       {40000, 0, 32761, 3}, {40000, 0, 32760, 0},
  };
  for (const RowRangeCase& c : cases) {
    EXPECT_EQ(pxlCheckRowRange(c.height, c.start, c.end), c.expected) << c.height << " " << c.start << " " << c.end;
  }
}

struct AttachCase {
  int32_t format, width, height, padX, padY;
  // Offsets from the buffer start of data[0..2] (-1: null) and strides.
  int64_t offset[3];
  // Strides are in bytes; a plane that the layout doesn't use has stride 0.
  int32_t stride[3];
};

// Code 24 at 10 x 6 with padding 3 and 2 has rows of 16 * 2 = 32 bytes, so its content starts at 6
// + 64 = 70. For code 8 the luma takes 16 * 10 = 160 bytes and each chroma plane 8 * 5 = 40. The
// chroma padding is halved, so those planes start at 160 + 1 + 8 = 169 and 209.
TEST(Attach, LayoutsAndPaddingOffsets) {
  const AttachCase cases[] = {
      // one plane
      {9, 10, 6, 0, 0, {0, -1, -1}, {10, 0, 0}},
      {2, 10, 6, 0, 0, {0, -1, -1}, {30, 0, 0}},
      {24, 10, 6, 3, 2, {2 * 3 + 32 * 2, -1, -1}, {32, 0, 0}},
      {55, 4, 2, 0, 0, {0, -1, -1}, {24, 0, 0}},
      {12289, 4, 2, 0, 0, {0, -1, -1}, {8, 0, 0}},
      // semi-planar 4:2:0: pw 16, rows 12, chroma after 12 rows, moved by padY/2 rows
      {18, 10, 6, 3, 3, {3 + 16 * 3, 16 * 12 + 3 + 16 * 1, -1}, {16, 16, 0}},
      {17, 10, 6, 0, 0, {0, 60, -1}, {10, 10, 0}},
      {8193, 4, 2, 1, 1, {2 * 1 + 16 * 1, 16 * 4 + 2, -1}, {16, 16, 0}},
      // three-plane 4:2:0: pw 16, rows 10, chroma stride 8
      {8, 10, 6, 3, 2, {3 + 16 * 2, 160 + 1 + 8 * 1, 160 + 40 + 1 + 8 * 1}, {16, 8, 8}},
      {20, 4, 2, 0, 0, {0, 8, 10}, {4, 2, 2}},
      // three full planes
      {19, 4, 2, 0, 0, {0, 8, 16}, {4, 4, 4}},
      {46, 4, 2, 2, 1, {2 * 2 + 16 * 1, 64 + 4 + 16, 128 + 4 + 16}, {16, 16, 16}},
  };
  for (const AttachCase& c : cases) {
    SCOPED_TRACE(c.format);
    std::vector<uint8_t> buffer(4096);
    pxlImage padded{};
    // The returned descriptor views the content inside the padding, while padded describes the
    // whole buffer. Both refer to the same memory.
    const pxlImage image =
        pxlImageAttach(c.width, c.height, c.format, c.padX, c.padY, &padded, buffer.data(), buffer.size());
    EXPECT_EQ(image.format, c.format);
    EXPECT_EQ(image.width, c.width);
    EXPECT_EQ(image.height, c.height);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      if (c.offset[i] < 0) {
        EXPECT_EQ(image.data[i], nullptr);
      } else {
        EXPECT_EQ(bytes(image.data[i]) - buffer.data(), c.offset[i]);
      }
      EXPECT_EQ(image.stride[i], c.stride[i]);
      // Both descriptors step through rows with the same stride, padding included.
      EXPECT_EQ(padded.stride[i], c.stride[i]);
    }
    EXPECT_EQ(padded.data[0], buffer.data());
    // The padded width is not rounded even when the stride is. Code 8193 at width 4 with padding 1
    // reports 6, but its stride is 8 * 2 = 16 bytes.
    EXPECT_EQ(padded.width, c.width + 2 * c.padX);
    EXPECT_EQ(padded.height, c.height + 2 * c.padY);
    EXPECT_EQ(padded.format, c.format);
  }
}

TEST(Attach, ShortBufferAndNoSizeGiveNullPlanes) {
  std::vector<uint8_t> buffer(100);
  pxlImage padded{};
  // A stale pointer is planted so that the test can tell whether the failed attach clears it.
  padded.data[0] = fakePlane();
  // The image needs 10 * 10 = 100 bytes and the buffer is declared as 99. Format and dimensions
  // are still filled in, so a caller has to look at data[0] to detect the failure.
  pxlImage image = pxlImageAttach(10, 10, 9, 0, 0, &padded, buffer.data(), 99);
  EXPECT_EQ(image.format, 9);
  EXPECT_EQ(image.width, 10);
  EXPECT_EQ(image.height, 10);
  EXPECT_EQ(image.data[0], nullptr);
  EXPECT_EQ(image.stride[0], 0);
  EXPECT_EQ(padded.data[0], nullptr);
  EXPECT_EQ(padded.width, 10);

  // An odd width has no size under 4:2:0. The padded output may also be null.
  image = pxlImageAttach(11, 10, 18, 0, 0, nullptr, buffer.data(), 100);
  EXPECT_EQ(image.data[0], nullptr);
  EXPECT_EQ(image.format, 18);
}

// Codes 37 and 16387 have a size in the table above but no layout here. Format 0 tells this case
// apart from a short buffer, which keeps the requested format.
TEST(Attach, CodesWithoutLayoutGiveAnAllZeroDescriptor) {
  for (int32_t code : {3, 5, 37, 16387}) {
    SCOPED_TRACE(code);
    std::vector<uint8_t> buffer(4096);
    pxlImage padded{};
    padded.format = 77;
    const pxlImage image = pxlImageAttach(8, 4, code, 2, 1, &padded, buffer.data(), buffer.size());
    EXPECT_EQ(image.format, 0);
    EXPECT_EQ(image.width, 0);
    EXPECT_EQ(image.data[0], nullptr);
    EXPECT_EQ(padded.format, 0);
    EXPECT_EQ(padded.data[0], nullptr);
    // The padded dimensions survive even so: 8 + 2 * 2 = 12 and 4 + 2 * 1 = 6.
    EXPECT_EQ(padded.width, 12);
    EXPECT_EQ(padded.height, 6);
    // Without a buffer nothing is allocated either (the leak checker would see it).
    EXPECT_EQ(pxlImageAttach(8, 4, code, 0, 0, nullptr, nullptr, 0).data[0], nullptr);
  }
}

// With no buffer given, the caller owns the new block and must free it through padded.data[0].
TEST(Attach, WithoutBufferAllocatesAGuardedBlock) {
  pxlImage padded{};
  const pxlImage image = pxlImageAttach(6, 4, 18, 1, 1, &padded, nullptr, 0);
  ASSERT_NE(padded.data[0], nullptr);
  // Rows are 6 + 2 = 8 bytes, so the content starts 9 bytes into the block. That address can't be
  // passed to pxlGuardedFree, which finds its header 32 bytes before the pointer it gets.
  EXPECT_EQ(bytes(image.data[0]), bytes(padded.data[0]) + 1 + 8 * 1);
  // Guard bytes sit right before the payload.
  EXPECT_EQ(bytes(padded.data[0])[-16], 2);
  EXPECT_EQ(bytes(padded.data[0])[-1], 32);
  pxlGuardedFree(padded.data[0]);
}

TEST(Create, CreateWriteReleaseAndDoubleRelease) {
  pxlImage image = pxlImageCreate(nullptr, 64, 32, 18);
  ASSERT_NE(image.data[0], nullptr);
  EXPECT_EQ(image.stride[0], 64);
  EXPECT_EQ(image.stride[1], 64);
  EXPECT_EQ(bytes(image.data[1]) - bytes(image.data[0]), 64 * 32);
  // Luma takes 64 * 32 = 2048 bytes and chroma half of that, 3072 in total.
  std::memset(image.data[0], 7, 64 * 32 * 3 / 2);  // the whole block is writable
  EXPECT_EQ(pxlImageRelease(nullptr, &image), 0);
  // Release clears the pointer in the caller's descriptor. That is why the second call returns 3
  // instead of freeing the block twice, and why a copy of the descriptor made earlier would not
  // have this protection.
  EXPECT_EQ(image.data[0], nullptr);
  EXPECT_EQ(pxlImageRelease(nullptr, &image), 3);
  EXPECT_EQ(pxlImageRelease(nullptr, nullptr), 3);
}

TEST(Create, PaddedImageIsReleasedThroughItsWholeBufferDescriptor) {
  pxlImage padded{};
  pxlImage image = kezoCV_3_1_38_pxlImageCreateV2(nullptr, 10, 6, 9, 3, 2, &padded);
  ASSERT_NE(padded.data[0], nullptr);
  EXPECT_EQ(padded.width, 16);
  EXPECT_EQ(padded.height, 10);
  EXPECT_EQ(image.stride[0], 16);
  // The content starts 3 + 32 = 35 bytes into the block, so only padded holds the address that can
  // be released. After that release, image still points into freed memory.
  EXPECT_EQ(bytes(image.data[0]), bytes(padded.data[0]) + 3 + 16 * 2);
  std::memset(padded.data[0], 1, 16 * 10);
  EXPECT_EQ(pxlImageRelease(nullptr, &padded), 0);
}

TEST(Create, WithoutUsableSizeGivesNullPlanes) {
  struct Case {
    int32_t w, h, format;
  };
  const Case cases[] = {
      {0, 10, 9},         {10, -1, 9},      {-4, -4, 9},  // dimensions
      {11, 10, 18},                                     // odd 4:2:0
      {32760, 16390, 4},  {32760, 32760, 39},           // beyond the 32-bit range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " " << c.format);
    pxlImage padded{};
    padded.data[0] = fakePlane();
    const pxlImage image = kezoCV_3_1_38_pxlImageCreateV2(nullptr, c.w, c.h, c.format, 0, 0, &padded);
    // The requested values come back unchanged, so null planes are the only sign of failure.
    EXPECT_EQ(image.format, c.format);
    EXPECT_EQ(image.width, c.w);
    EXPECT_EQ(image.height, c.h);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(image.data[i], nullptr);
      EXPECT_EQ(image.stride[i], 0);
    }
    EXPECT_EQ(padded.data[0], nullptr);
  }
}

// Code 5 has a size, 8 * 8 * 1 = 64 bytes, so a block can be allocated before the missing layout
// is noticed.
TEST(Create, CodeWithoutLayoutFreesItsBlock) {
  // The block is freed again; the leak checker sees it otherwise.
  const pxlImage image = pxlImageCreate(nullptr, 8, 8, 5);
  EXPECT_EQ(image.data[0], nullptr);
}

struct GuardedCase {
  int32_t format;
  int32_t stride[3];
  int64_t offset[3];  // -1: null
};

// There is no padding, so strides are exactly width * bytes. Code 10 at 6 x 4 has rows of 12 bytes
// and chroma at 12 * 4 = 48; code 8 has chroma planes of 3 * 2 = 6 bytes at 24 and 30. Code 16387
// has a layout here, although pxlImageAttach gives it none.
TEST(CreateGuarded, Layouts) {
  const int w = 6, h = 4;
  const GuardedCase cases[] = {
      {1, {18, 0, 0}, {0, -1, -1}},          {33, {18, 0, 0}, {0, -1, -1}},
      {25, {24, 0, 0}, {0, -1, -1}},         {9, {6, 0, 0}, {0, -1, -1}},
      {44, {12, 0, 0}, {0, -1, -1}},         {16387, {48, 0, 0}, {0, -1, -1}},
      {8, {6, 3, 3}, {0, 24, 30}},           {10, {12, 12, 0}, {0, 48, -1}},
      {18, {6, 6, 0}, {0, 24, -1}},          {19, {6, 6, 6}, {0, 24, 48}},
      {50, {6, 6, 0}, {0, 24, -1}},
  };
  for (const GuardedCase& c : cases) {
    SCOPED_TRACE(c.format);
    pxlImage image = pxlImageCreateGuarded(w, h, c.format);
    ASSERT_NE(image.data[0], nullptr);
    EXPECT_EQ(image.format, c.format);
    EXPECT_EQ(image.width, w);
    EXPECT_EQ(image.height, h);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(image.stride[i], c.stride[i]);
      if (c.offset[i] < 0) {
        EXPECT_EQ(image.data[i], nullptr);
      } else {
        EXPECT_EQ(bytes(image.data[i]) - bytes(image.data[0]), c.offset[i]);
      }
    }
    // data[0] is the start of the block and the later planes lie inside it, so one release covers
    // them. It also clears data[0], which makes a repeated call return 3.
    EXPECT_EQ(pxlImageReleaseGuarded(&image), 0);
    EXPECT_EQ(image.data[0], nullptr);
    EXPECT_EQ(pxlImageReleaseGuarded(&image), 3);
  }
}

TEST(CreateGuarded, OddSizesAndUnlistedCodes) {
  // A listed code with an unsuitable size keeps its format and dimensions but gets no planes.
  pxlImage odd = pxlImageCreateGuarded(5, 4, 17);
  EXPECT_EQ(odd.format, 17);
  EXPECT_EQ(odd.width, 5);
  EXPECT_EQ(odd.data[0], nullptr);
  odd = pxlImageCreateGuarded(4, 5, 20);
  EXPECT_EQ(odd.format, 20);
  EXPECT_EQ(odd.data[0], nullptr);
  // 4:2:2 needs an even width only.
  pxlImage semi422 = pxlImageCreateGuarded(4, 5, 51);
  ASSERT_NE(semi422.data[0], nullptr);
  EXPECT_EQ(pxlImageReleaseGuarded(&semi422), 0);
  odd = pxlImageCreateGuarded(5, 4, 51);
  EXPECT_EQ(odd.format, 51);
  EXPECT_EQ(odd.data[0], nullptr);
  // Codes without a layout in this function come back with format 0. Code 41 is among them,
  // although pxlImageValidate accepts it as a one-plane code.
  for (int32_t code : {3, 5, 37, 41}) {
    const pxlImage none = pxlImageCreateGuarded(4, 4, code);
    EXPECT_EQ(none.format, 0);
    EXPECT_EQ(none.data[0], nullptr);
  }
  // 32760 * 32760 * 8 is about 8.6 billion bytes, beyond the 32-bit range.
  EXPECT_EQ(pxlImageCreateGuarded(32760, 32760, 26).data[0], nullptr);
  EXPECT_EQ(pxlImageReleaseGuarded(nullptr), 3);
}

TEST(PlaneViews, ChromaViewUsesTheChromaStrideEvenWhenOdd) {
  std::vector<uint8_t> buffer(2000);
  pxlImage image{};
  image.format = 18;
  image.width = 10;
  image.height = 6;
  image.data[0] = buffer.data();
  image.data[1] = buffer.data() + 1000;
  image.stride[0] = 11;
  // The two strides differ and are both odd, so a view that took the luma stride or rounded the
  // chroma stride would be noticed.
  image.stride[1] = 13;
  const pxlImage view = pxlImageChromaView(&image);
  // Each element of the view is one chroma pair, 2 bytes under code 41. The 10 x 6 image becomes 5
  // x 3, and a row needs 10 of the 13 stride bytes.
  EXPECT_EQ(view.format, 41);
  EXPECT_EQ(view.width, 5);
  EXPECT_EQ(view.height, 3);
  // The view aliases the source plane and copies no pixels, so it must not be released or outlive
  // the image.
  EXPECT_EQ(view.data[0], image.data[1]);
  EXPECT_EQ(view.stride[0], 13);
  EXPECT_EQ(pxlImageValidate(&view), 0);

  image.format = 8193;
  image.stride[1] = 21;
  const pxlImage wide = pxlImageChromaView(&image);
  // Code 8193 has 2-byte samples, so a chroma pair takes 4 bytes and 5 pairs need 20 of the 21
  // stride bytes.
  EXPECT_EQ(wide.format, 43);
  EXPECT_EQ(wide.width, 5);
  EXPECT_EQ(wide.stride[0], 21);
  EXPECT_EQ(pxlImageValidate(&wide), 0);

  // Code 2 is a one-plane code with no chroma plane to view, so the result has a null plane, just
  // as for a null image.
  image.format = 2;
  EXPECT_EQ(pxlImageChromaView(&image).data[0], nullptr);
  EXPECT_EQ(pxlImageChromaView(nullptr).data[0], nullptr);
}

// The luma view keeps the full width and relabels plane 0 as grey code 9, again sharing the source
// memory.
TEST(PlaneViews, LumaView) {
  pxlImage image = validImage(17, 8, 4);
  const pxlImage luma = pxlImageLumaView(&image);
  EXPECT_EQ(luma.format, 9);
  EXPECT_EQ(luma.data[0], image.data[0]);
  EXPECT_EQ(luma.stride[0], image.stride[0]);
  EXPECT_EQ(luma.width, 8);
}

}  // namespace
