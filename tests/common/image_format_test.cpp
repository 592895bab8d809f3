/*
 * Checks the helpers that describe pixel formats and lay out image planes. A table holds the
 * expected answer of each query helper for a range of format codes, and one test runs them all
 * over every row. The remaining tests compare buffer sizes, strides and plane addresses with
 * values worked out by hand. Those for attaching buffers fill unused plane slots with markers
 * first, which shows what the calls leave unwritten.
 */
#include "common/kezo_image.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct FormatRow {
  // Signed so the table can hold negative codes. The cast to uint32_t turns -2 into 4294967294,
  // which gets the same fallback as other unknown codes: 1 byte, 1 channel, no flags, 8 bits.
  int code;
  // bytes counts one element of one channel, not a pixel: 4102 has 4 bytes and 3 channels, so 12
  // per pixel. bits can be smaller than the storage, as for 4099 with 12 bits in 2 bytes.
  int bytes, channels, semi, gray, multi, rgb, bgr, isFloat, bits;
};

// Every engine format, a sample of the classified-only codes, and codes outside every set.
const FormatRow kRows[] = {
    // code   by ch sp gr mp rgb bgr fl bits
    {1, 1, 3, 0, 0, 0, 0, 1, 0, 8},
    {2, 1, 3, 0, 0, 0, 1, 0, 0, 8},
    {9, 1, 1, 0, 1, 0, 0, 0, 0, 8},
    {17, 1, 2, 1, 0, 1, 0, 0, 0, 8},
    {18, 1, 2, 1, 0, 1, 0, 0, 0, 8},
    {24, 2, 1, 0, 1, 0, 0, 0, 0, 16},
    {25, 4, 1, 0, 1, 0, 0, 0, 1, 32},
    {4100, 2, 3, 0, 0, 0, 1, 0, 0, 16},
    {4102, 4, 3, 0, 0, 0, 1, 0, 1, 32},
    {4103, 4, 3, 0, 0, 0, 0, 1, 1, 32},
    {8193, 2, 2, 1, 0, 1, 0, 0, 0, 16},
    {8194, 2, 2, 1, 0, 1, 0, 0, 0, 16},
    {4, 1, 1, 0, 0, 0, 0, 1, 0, 8},
    {8, 1, 1, 0, 0, 1, 0, 0, 0, 8},
    {20, 1, 2, 0, 0, 1, 0, 0, 0, 8},
    {21, 4, 1, 0, 0, 0, 0, 0, 0, 32},
    {22, 2, 1, 0, 0, 0, 0, 0, 0, 8},
    {4096, 1, 1, 0, 0, 1, 0, 1, 0, 8},
    {4097, 1, 1, 0, 0, 1, 1, 0, 0, 8},
    {4099, 2, 1, 0, 0, 1, 0, 0, 0, 12},
    {4101, 2, 3, 0, 0, 0, 0, 0, 0, 14},
    {4112, 2, 3, 0, 0, 0, 1, 0, 0, 10},
    {4124, 2, 3, 0, 0, 0, 0, 1, 0, 16},
    {4125, 2, 3, 0, 0, 1, 0, 1, 0, 16},
    {4127, 2, 3, 0, 0, 0, 0, 1, 0, 14},
    {4352, 1, 2, 0, 0, 1, 0, 0, 0, 8},
    {8204, 1, 1, 0, 0, 0, 0, 0, 0, 12},
    {12289, 2, 1, 0, 0, 0, 0, 0, 0, 10},
    {12291, 2, 1, 0, 0, 0, 0, 0, 0, 14},
    {0, 1, 1, 0, 0, 0, 0, 0, 0, 8},
    {3, 1, 1, 0, 0, 0, 0, 0, 0, 8},
    {99999, 1, 1, 0, 0, 0, 0, 0, 0, 8},
    {-2, 1, 1, 0, 0, 0, 0, 0, 0, 8},
    {-4100, 1, 1, 0, 0, 0, 0, 0, 0, 8},
};

TEST(FormatTest, EveryHelperOverTheTable) {
  for (const auto& r : kRows) {
    const auto f = static_cast<uint32_t>(r.code);
    // Adds the format code to each failure message, since the checks themselves do not name the
    // row.
    SCOPED_TRACE(r.code);
    EXPECT_EQ(kezoFormatBytesPerElement(f), r.bytes);
    EXPECT_EQ(kezoFormatChannels(f), r.channels);
    EXPECT_EQ(kezoFormatIsSemiPlanar420(f), r.semi);
    EXPECT_EQ(kezoFormatIsGray(f), r.gray);
    EXPECT_EQ(kezoFormatIsMultiPlane(f), r.multi);
    EXPECT_EQ(kezoFormatIsRGB(f), r.rgb);
    EXPECT_EQ(kezoFormatIsBGR(f), r.bgr);
    EXPECT_EQ(kezoFormatIsFloat(f), r.isFloat);
    EXPECT_EQ(kezoFormatBitDepth(f), r.bits);
  }
}

TEST(FormatTest, BufferSizes) {
  struct Case {
    int w, h, format;
    int64_t size;
  };
  // Semi-planar sizes add half the luma size for chroma: 8193 at 4 by 2 is 16 + 8 = 24 bytes. Odd
  // sizes round down, so 18 at 3 by 3 is 9 + 4 = 13.
  const Case cases[] = {
      {4, 2, 8193, 24}, {3, 3, 18, 13}, {8, 4, 18, 48}, {5, 3, 2, 45}, {5, 3, 4102, 180}, {7, 1, 24, 14},
      {4000, 3000, 4102, 144000000LL},
      // Beyond 32 bits: must not wrap.
      {32760, 32760, 4102, 32760LL * 32760 * 12}, {32760, 32760, 8193, 32760LL * 32760 * 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kezoImageBufferSize(c.w, c.h, static_cast<uint32_t>(c.format)), c.size) << c.w << "x" << c.h << " " << c.format;
  }
}

TEST(FormatTest, AttachSinglePlane) {
  std::vector<uint8_t> buffer(8 * 4 * 12);
  KImage image{};
  image.data[1] = reinterpret_cast<void*>(0x55);
  image.stride[1] = 77;
  kezoImageAttach(&image, 8, 4, kKImageFormatRGBF32, buffer.data());
  EXPECT_EQ(image.format, 4102);
  EXPECT_EQ(image.width, 8);
  EXPECT_EQ(image.height, 4);
  EXPECT_EQ(image.data[0], buffer.data());
  // Strides are in bytes: 8 pixels x 3 channels x 4 bytes = 96.
  EXPECT_EQ(image.stride[0], 96);
  EXPECT_EQ(image.data[1], reinterpret_cast<void*>(0x55));
  EXPECT_EQ(image.stride[1], 77);
}

TEST(FormatTest, AttachPlanes) {
  std::vector<uint8_t> buffer(1024);
  uint8_t* base = buffer.data();
  void* const sentinel = reinterpret_cast<void*>(0x99);
  struct Case {
    int format, w, h;
    int stride0, stride1;
    // Byte offset from the base, equal to stride0 times the height: 16 x 4 = 64 for format 8193.
    ptrdiff_t plane1;  // -1: untouched
  };
  const Case cases[] = {
      {18, 8, 4, 8, 8, 32},
      {8193, 8, 4, 16, 16, 64},
      {4102, 8, 4, 96, -1, -1},
      {2, 5, 3, 15, -1, -1},
  };
  for (const auto& c : cases) {
    KImage image{};
    for (int i = 0; i < 4; ++i) {
      // The marker is only compared, never dereferenced. Slots a format does not use must keep it,
      // so a reused KImage still carries old values there.
      image.data[i] = sentinel;
      image.stride[i] = -7;
    }
    EXPECT_EQ(kezoImageAttachPlanes(&image, c.w, c.h, static_cast<uint32_t>(c.format), base), 0);
    EXPECT_EQ(image.data[0], base);
    EXPECT_EQ(image.stride[0], c.stride0);
    if (c.plane1 < 0) {
      EXPECT_EQ(image.data[1], sentinel);
      EXPECT_EQ(image.stride[1], -7);
    } else {
      EXPECT_EQ(image.data[1], base + c.plane1);
      EXPECT_EQ(image.stride[1], c.stride1);
    }
    EXPECT_EQ(image.data[2], sentinel);
    EXPECT_EQ(image.stride[2], -7);
  }
}

TEST(FormatTest, AttachPlanesThreePlaneFormat) {
  // 4098 is a multi-plane three-channel code: one plane per channel.
  std::vector<uint8_t> buffer(6 * 2 * 2 * 3);
  KImage image{};
  kezoImageAttachPlanes(&image, 6, 2, 4098, buffer.data());
  // 6 pixels x 2 bytes = 12 per row and 2 rows = 24 per plane, so the planes start at 0, 24 and 48
  // and fill the 72 bytes.
  EXPECT_EQ(image.stride[0], 12);
  EXPECT_EQ(image.data[1], buffer.data() + 24);
  EXPECT_EQ(image.data[2], buffer.data() + 48);
  EXPECT_EQ(image.stride[2], 12);
}

}  // namespace
