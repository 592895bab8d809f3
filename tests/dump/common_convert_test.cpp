/*
 * Checks image conversion, copying, resizing and plane splitting on tiny images whose results can
 * be worked out by hand. Img places the planes one after another in a single buffer, so tests
 * write and read samples by one running index: in a 2x2 semi-planar image, elements 0 to 3 are
 * luma and 4 and 5 the chroma pair. Refused conversions are recognised by their captured log text,
 * and bytes beyond an image reveal writes that run too far. Tests about reads past odd-sized
 * planes use vectors of exact size instead, so that a sanitizer can see them.
 */
#include "common/kezo_common_convert.h"

#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"

namespace {

// A tightly packed test image owning its bytes, with guard bytes after it.
struct Img {
  // Sixteen zero bytes follow the pixels as guards. `image` holds pointers into `bytes`, so the
  // vector must keep its size while the image is in use.
  Img(int w, int h, int format) : bytes(static_cast<size_t>(kezoImageBufferSize(w, h, format)) + 16, 0) {
    image = KImage{};
    kezoImageAttachPlanes(&image, w, h, static_cast<uint32_t>(format), bytes.data());
  }
  // i counts elements of type T from the start of the buffer, across planes, and not pixels or
  // bytes. memcpy reads any type from the byte array without alignment or aliasing trouble.
  template <typename T>
  T at(size_t i) const {
    T v;
    std::memcpy(&v, bytes.data() + i * sizeof(T), sizeof(T));
    return v;
  }
  template <typename T>
  void set(size_t i, T v) {
    std::memcpy(bytes.data() + i * sizeof(T), &v, sizeof(T));
  }
  template <typename T>
  void fill(T v) {
    // Stops before the guard bytes: a 2x2 image of 16-bit grey has 8 bytes, so four elements are
    // written and the guards stay zero.
    for (size_t i = 0; i + 16 < bytes.size() && (i + 1) * sizeof(T) <= bytes.size() - 16; ++i) set<T>(i, v);
  }
  bool guardIntact() const {
    for (size_t i = bytes.size() - 16; i < bytes.size(); ++i)
      if (bytes[i] != 0) return false;
    return true;
  }
  std::vector<uint8_t> bytes;
  KImage image;
};

TEST(CommonConvertTest, Gray16To8) {
  struct Case {
    uint16_t in;
    uint8_t out;
  };
  // The levels are divided by 255, truncated and clamped: 1000 / 255 = 3.92 gives 3, 65535 / 255 =
  // 257 gives 255, and 64770 / 255 is exactly 254.
  for (const Case c : {Case{1000, 3}, Case{65535, 255}, Case{65025, 255}, Case{64770, 254}, Case{0, 0}}) {
    Img src(2, 2, kKImageFormatGray16), dst(2, 2, kKImageFormatGray8);
    src.fill<uint16_t>(c.in);
    EXPECT_EQ(TalaCommon::kezoConvertImage(&src.image, &dst.image, 1, 0), 0);
    EXPECT_EQ(dst.at<uint8_t>(3), c.out) << c.in;
    EXPECT_TRUE(dst.guardIntact());
  }
}

TEST(CommonConvertTest, P016ToRGB16AndNV21) {
  struct Case {
    uint16_t y, u, v;
    uint16_t r, g, b;
  };
  // 32768 is neutral chroma, so the first case is grey. In the second, V lies 32767 above neutral:
  // red overflows and clamps, green drops to 16599, and blue, which depends on U alone, stays.
  const Case cases[] = {{40000, 32768, 32768, 40000, 40000, 40000}, {40000, 32768, 65535, 65535, 16599, 40000}};
  for (const auto& c : cases) {
    Img src(2, 2, kKImageFormatP016), rgb(2, 2, kKImageFormatRGBU16);
    for (int i = 0; i < 4; ++i) src.set<uint16_t>(i, c.y);
    src.set<uint16_t>(4, c.u);
    src.set<uint16_t>(5, c.v);
    TalaCommon::kezoImageOnlyConvert(&src.image, &rgb.image, 1);
    EXPECT_EQ(rgb.at<uint16_t>(0), c.r);
    EXPECT_EQ(rgb.at<uint16_t>(1), c.g);
    EXPECT_EQ(rgb.at<uint16_t>(2), c.b);

    // Pair order against NV21: (high byte of V, high byte of U).
    Img nv21(2, 2, kKImageFormatNV21);
    TalaCommon::kezoConvertImage(&src.image, &nv21.image, 1, 0);
    EXPECT_EQ(nv21.at<uint8_t>(0), c.y >> 8);
    EXPECT_EQ(nv21.at<uint8_t>(4), c.v >> 8);
    EXPECT_EQ(nv21.at<uint8_t>(5), c.u >> 8);
  }
}

TEST(CommonConvertTest, YUVPairOrders) {
  Img nv12(2, 2, kKImageFormatNV12), nv21(2, 2, kKImageFormatNV21), p016(2, 2, kKImageFormatP016);
  for (int i = 0; i < 4; ++i) nv12.set<uint8_t>(i, static_cast<uint8_t>(10 + i));
  nv12.set<uint8_t>(4, 100);  // U
  nv12.set<uint8_t>(5, 200);  // V
  // The chroma pair changes places on the way to NV21 and changes back on the way to P016, so a
  // missing swap in either direction shows up in elements 4 and 5.
  kezoYUVConvert(&nv12.image, &nv21.image, 1);
  EXPECT_EQ(nv21.at<uint8_t>(2), 12);
  EXPECT_EQ(nv21.at<uint8_t>(4), 200);
  EXPECT_EQ(nv21.at<uint8_t>(5), 100);
  kezoYUVConvert(&nv21.image, &p016.image, 1);
  EXPECT_EQ(p016.at<uint16_t>(1), 11 << 8);
  EXPECT_EQ(p016.at<uint16_t>(4), 100 << 8);  // U first again
  EXPECT_EQ(p016.at<uint16_t>(5), 200 << 8);
}

TEST(CommonConvertTest, InterleavedConverters) {
  struct Case {
    int srcFormat, dstFormat;
    double in;   // first sample (R) of the source
    double out;  // first sample of the destination
    int (*fn)(const KImage*, KImage*, int);
  };
  // 10-bit full scale comes back to 16 bits as 1023 * 64 = 65472, not 65535. From float, 1.5
  // clamps to 255 and 0.5 * 65535 = 32767.5 truncates; to float, 51 / 255 is 0.2.
  const Case cases[] = {
      {kKImageFormatRGB888, 4112, 255, 765, kezoRGBConvertU8In},     // 8 -> 10 bits: 3 v
      {kKImageFormatRGB888, 4112, 100, 300, kezoRGBConvertU8In},
      {4112, kKImageFormatRGB888, 765, 255, kezoRGBConvertU8Out},    // 10 -> 8 bits: v / 3
      {kKImageFormatRGBU16, 4112, 65535, 1023, kezoRGBConvertShort}, // 16 -> 10
      {4112, kKImageFormatRGBU16, 1023, 65472, kezoRGBConvertShort}, // 10 -> 16
      {kKImageFormatRGBF32, kKImageFormatRGB888, 1.5, 255, kezoRGBConvertFloatIn},
      {kKImageFormatRGBF32, kKImageFormatRGBU16, 0.5, 32767, kezoRGBConvertFloatIn},
      {kKImageFormatRGB888, kKImageFormatRGBF32, 51, 0.2, kezoRGBConvertFloatOut},
  };
  // Writes only the first sample, in the type its format stores; the other samples keep the zeros
  // Img starts with.
  auto put = [](Img& img, int format, double v) {
    if (kezoFormatIsFloat(format)) img.set<float>(0, static_cast<float>(v));
    else if (kezoFormatBytesPerElement(format) == 2) img.set<uint16_t>(0, static_cast<uint16_t>(v));
    else img.set<uint8_t>(0, static_cast<uint8_t>(v));
  };
  auto get = [](const Img& img, int format, size_t i) -> double {
    if (kezoFormatIsFloat(format)) return img.at<float>(i);
    if (kezoFormatBytesPerElement(format) == 2) return img.at<uint16_t>(i);
    return img.at<uint8_t>(i);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.srcFormat << " -> " << c.dstFormat << " v=" << c.in);
    Img src(2, 1, c.srcFormat), dst(2, 1, c.dstFormat);
    put(src, c.srcFormat, c.in);
    c.fn(&src.image, &dst.image, 1);
    EXPECT_NEAR(get(dst, c.dstFormat, 0), c.out, 1e-6);
    // The router picks the same converter.
    Img routed(2, 1, c.dstFormat);
    kezoRGBConvert(&src.image, &routed.image, 1);
    // Compares whole buffers, so the untouched zero samples and the guard bytes have to match as
    // well.
    EXPECT_EQ(routed.bytes, dst.bytes);
  }
}

TEST(CommonConvertTest, ChannelOrderAndRefusedPairs) {
  Img rgb(2, 1, kKImageFormatRGB888), bgrf(2, 1, kKImageFormatBGRF32);
  rgb.set<uint8_t>(0, 255);
  kezoRGBConvert(&rgb.image, &bgrf.image, 1);
  EXPECT_EQ(bgrf.at<float>(2), 1.0f);  // R lands in the last slot of a BGR pixel
  EXPECT_EQ(bgrf.at<float>(0), 0.0f);

  LogCapture log;
  Img grey(2, 1, kKImageFormatGray8);
  // Kept so that the end of the test can show that the refused calls left the grey image as it
  // was.
  const auto before = grey.bytes;
  kezoRGBConvert(&rgb.image, &grey.image, 2);
  EXPECT_TRUE(log.contains("kezoRGBConvert not Support 2 ===> 9"));
  Img f1(2, 1, kKImageFormatRGBF32);
  kezoRGBConvertFloatIn(&bgrf.image, &f1.image, 2);
  EXPECT_TRUE(log.contains("kezoRGBConvertFloatIn not Support 4103 ===> 4102"));
  Img nv(2, 2, kKImageFormatNV21);
  TalaCommon::kezoImageOnlyConvert(&grey.image, &nv.image, 2);  // different sizes
  EXPECT_TRUE(log.contains("src w = 2, h = 1, dst w = 2, h = 2"));
  // The same size as nv, so this refusal is about the pair of formats and not about the
  // dimensions.
  Img g2(2, 2, kKImageFormatGray8);
  TalaCommon::kezoImageOnlyConvert(&g2.image, &nv.image, 2);
  EXPECT_TRUE(log.contains("This Color convert 9 =====> 18 not support"));
  EXPECT_EQ(grey.bytes, before);
}

TEST(CommonConvertTest, GreyFamily) {
  Img g8(2, 1, kKImageFormatGray8), rgb16(2, 1, kKImageFormatRGBU16), gf(2, 1, kKImageFormatGrayF32);
  g8.set<uint8_t>(0, 200);
  TalaCommon::kezoImageOnlyConvert(&g8.image, &rgb16.image, 1);
  // 8-bit levels widen by 255, not 257: 200 * 255 = 51000, copied to all three channels.
  for (int c = 0; c < 3; ++c) EXPECT_EQ(rgb16.at<uint16_t>(c), 51000);
  TalaCommon::kezoImageOnlyConvert(&rgb16.image, &gf.image, 1);
  EXPECT_FLOAT_EQ(gf.at<float>(0), 51000.0f / 65535.0f);
  Img g16(2, 1, kKImageFormatGray16);
  gf.set<float>(1, 2.0f);
  TalaCommon::kezoImageOnlyConvert(&gf.image, &g16.image, 1);
  // 51000 / 65535 is not exact in float, so multiplying back can land just below 51000 and
  // truncate to 50999. The second pixel, 2.0, saturates.
  EXPECT_NEAR(g16.at<uint16_t>(0), 51000, 1);
  EXPECT_EQ(g16.at<uint16_t>(1), 65535);
}

TEST(CommonConvertTest, CopyOntoItselfWritesDebugLines) {
  for (const int format : {kKImageFormatRGB888, kKImageFormatNV21}) {
    LogCapture log;
    Img img(4, 2, format);
    kezoCopy(&img.image, &img.image, 4);
    int same = 0;
    // rfind with position 0 tests for a prefix. The copy logs one line for each plane, so NV21,
    // with luma and chroma, gives two.
    for (const auto& t : log.texts()) same += t.rfind("kezoCopy input and output are the same", 0) == 0;
    EXPECT_EQ(same, format == kKImageFormatNV21 ? 2 : 1);
  }
  Img a(4, 2, kKImageFormatNV21), b(4, 2, kKImageFormatNV21);
  for (size_t i = 0; i < 12; ++i) a.set<uint8_t>(i, static_cast<uint8_t>(i + 1));
  kezoCopy(&a.image, &b.image, 1);
  EXPECT_EQ(a.bytes, b.bytes);
}

TEST(CommonConvertTest, RGBU16ToP016) {
  Img src(2, 2, kKImageFormatRGBU16), dst(2, 2, kKImageFormatP016);
  src.fill<uint16_t>(65535);
  kezoRGBU16toP016(src.image.data[0], 2, 2, src.image.stride[0], 16, &dst.image, 1);
  // The weights sum to just below 1 in double precision, and values truncate.
  EXPECT_EQ(dst.at<uint16_t>(0), 65534);
  EXPECT_EQ(dst.at<uint16_t>(4), 32766);  // U of white: 0.49999, truncated
  EXPECT_EQ(dst.at<uint16_t>(5), 32767);

  // Odd sizes read only inside the source (checked by the sanitizers on exact buffers).
  std::vector<uint16_t> odd(3 * 3 * 3, 1000);
  // The 4x4 output is larger than the 3x3 source, so source row 2, column 2 lands in element 2 * 4
  // + 2 = 10.
  Img out(4, 4, kKImageFormatP016);
  kezoRGBU16toP016(odd.data(), 3, 3, 3 * 6, 10, &out.image, 1);
  EXPECT_GT(out.at<uint16_t>(2 * 4 + 2), 0);  // the odd last pixel still gets its luma
}

TEST(CommonConvertTest, FloatBilinear) {
  // 2x1 -> 4x1: the last columns extrapolate from the last two samples.
  Img src(2, 2, kKImageFormatGrayF32), dst(4, 2, kKImageFormatGrayF32);
  src.set<float>(0, 0.0f);
  src.set<float>(1, 1.0f);
  src.set<float>(2, 0.0f);
  src.set<float>(3, 1.0f);
  kezoResizeFloatBilinear(&src.image, &dst.image, 0);
  // Each output column advances half a source sample. Column 3 sits at 1.5 but still uses samples
  // 0 and 1, so the line through them continues to 1.5.
  const float expected[4] = {0.0f, 0.5f, 1.0f, 1.5f};
  for (int j = 0; j < 4; ++j) EXPECT_FLOAT_EQ(dst.at<float>(j), expected[j]);

  // One-row sources: the aligned form leaves the destination as it was; the
  // plain form reads only the one row.
  Img row(3, 1, kKImageFormatGrayF32), big(6, 2, kKImageFormatGrayF32);
  // 7 marks untouched pixels. The source row is all zeros, so a 0 in element 5, the end of the
  // first row, shows that the plain form did write.
  big.fill<float>(7.0f);
  kezoResizeFloatBilinearAligned(&row.image, &big.image);
  EXPECT_EQ(big.at<float>(5), 7.0f);
  kezoResizeFloatBilinear(&row.image, &big.image, 0);
  EXPECT_EQ(big.at<float>(5), 0.0f);
}

TEST(CommonConvertTest, FloatBilinearAlignedCells) {
  Img src(2, 2, kKImageFormatGrayF32), dst(4, 4, kKImageFormatGrayF32);
  src.set<float>(0, 0.0f);
  src.set<float>(1, 4.0f);
  src.set<float>(2, 8.0f);
  src.set<float>(3, 12.0f);
  // The last pixel has weight 3/4 both ways: the top row gives 3, the bottom 8 + 3 = 11, and 3 +
  // 3/4 * 8 = 9.
  kezoResizeFloatBilinearAligned(&src.image, &dst.image);
  // hx = hy = 4: weights 0, 1/4, 2/4, 3/4 towards the second row and column.
  EXPECT_FLOAT_EQ(dst.at<float>(0), 0.0f);
  EXPECT_FLOAT_EQ(dst.at<float>(3), 3.0f);
  EXPECT_FLOAT_EQ(dst.at<float>(12), 6.0f);
  EXPECT_FLOAT_EQ(dst.at<float>(15), 9.0f);
}

}  // namespace

namespace {

TEST(CommonConvertTest, OddSemiPlanarToRGBReadsInsideThePlanes) {
  // Exact-size planes (checked by the sanitizers): the last row and column
  // reuse the last chroma row and pair.
  for (const auto& size : {std::pair<int, int>{4, 3}, {5, 2}, {3, 1}}) {
    const int w = size.first, h = size.second;
    std::vector<uint16_t> luma(static_cast<size_t>(w) * h, 40000);
    // h / 2 chroma rows of w elements: 4x3 has one row for three luma rows, 5x2 has an unpaired
    // fifth element, and 3x1 has no chroma at all.
    std::vector<uint16_t> chroma(static_cast<size_t>(w) * (h / 2), 32768);
    if (!chroma.empty()) chroma[2 * ((w / 2) - 1) + 1] = 65535;  // V of the last whole pair
    KImage src{};
    src.format = kKImageFormatP016;
    src.width = w;
    src.height = h;
    src.data[0] = luma.data();
    src.data[1] = chroma.empty() ? nullptr : chroma.data();
    src.stride[0] = src.stride[1] = w * 2;
    std::vector<uint16_t> rgb(static_cast<size_t>(w) * h * 3, 0);
    KImage dst{};
    kezoImageAttach(&dst, w, h, kKImageFormatRGBU16, rgb.data());
    TalaCommon::kezoImageOnlyConvert(&src, &dst, 1);
    const size_t last = (static_cast<size_t>(h - 1) * w + (w - 1)) * 3;
    // The last pixel borrows the last whole pair, whose V of 65535 drives red to the limit. With
    // one row there is no chroma, and the pixel stays grey at 40000.
    EXPECT_EQ(rgb[last], h >= 2 ? 65535 : 40000) << w << "x" << h;
    EXPECT_EQ(rgb[last + 2], 40000);
  }
}

TEST(CommonConvertTest, SixteenBitColourResizesThroughPlanes) {
  // 4100 at 2x: each plane goes through the library's resize and is merged back.
  Img src(4, 2, kKImageFormatRGBU16), dst(8, 4, kKImageFormatRGBU16);
  // Each channel is constant, and interpolation keeps a constant, so any other value would mean
  // that planes were mixed up or padding was read.
  for (int i = 0; i < 8; ++i) {
    src.set<uint16_t>(3 * i, 1000);
    src.set<uint16_t>(3 * i + 1, 2000);
    src.set<uint16_t>(3 * i + 2, 3000);
  }
  for (const int interpolation : {0, 1, 2}) {
    EXPECT_EQ(TalaCommon::kezoResize(&src.image, &dst.image, interpolation, 1), 0);
    for (int i = 0; i < 32; ++i) {
      ASSERT_EQ(dst.at<uint16_t>(3 * i), 1000) << interpolation;
      ASSERT_EQ(dst.at<uint16_t>(3 * i + 2), 3000) << interpolation;
    }
    EXPECT_TRUE(dst.guardIntact());
  }
  // Resize then convert: 16-bit colour into a larger 8-bit image.
  Img rgb(8, 4, kKImageFormatRGB888);
  EXPECT_EQ(TalaCommon::kezoConvertImage(&src.image, &rgb.image, 1, 1), 0);
  // Going to 8 bits divides by 255 and truncates: 1000 gives 3 and 3000 gives 11.
  EXPECT_EQ(rgb.at<uint8_t>(0), 1000 / 255);
  EXPECT_EQ(rgb.at<uint8_t>(2), 3000 / 255);
}

TEST(CommonConvertTest, SplitAndMerge) {
  Img f(2, 1, kKImageFormatRGBF32), p0(2, 1, kKImageFormatGray16), p1(2, 1, kKImageFormatGray16),
      p2(2, 1, kKImageFormatGray16);
  f.set<float>(0, 1.0f);
  f.set<float>(1, 0.5f);
  f.set<float>(2, 2.0f);  // saturates
  f.set<float>(3, NAN);   // gives 0
  // Samples are multiplied by 65535 and truncated, so 0.5 becomes 32767. Merging divides by 65535
  // again and returns slightly less than 0.5, which is why the last check compares with 32767 /
  // 65535.
  TalaCommon::kezoSplitToRGBU16(&f.image, &p0.image, &p1.image, &p2.image);
  EXPECT_EQ(p0.at<uint16_t>(0), 65535);
  EXPECT_EQ(p1.at<uint16_t>(0), 32767);
  EXPECT_EQ(p2.at<uint16_t>(0), 65535);
  EXPECT_EQ(p0.at<uint16_t>(1), 0);
  Img back(2, 1, kKImageFormatRGBF32);
  TalaCommon::kezoMergeRGBU16(&p0.image, &p1.image, &p2.image, &back.image);
  EXPECT_FLOAT_EQ(back.at<float>(0), 1.0f);
  EXPECT_FLOAT_EQ(back.at<float>(1), 32767.0f / 65535.0f);
}

}  // namespace
