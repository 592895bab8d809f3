// Rotation of NV21 images: the worked examples, chroma pairs, angles, checks,
// padded strides, vector against scalar, and the pooled path.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cv_test_image.h"
#include "imgproc/pxl_filter.h"
#include "support/log_capture.h"

namespace {

// Source element of destination element (x, y), from the pixel mapping.
void sourceOf(int angle, int ws, int hs, int wd, int x, int y, int* sx, int* sy) {
  // With the 4x2 source 1..4 / 5..8 turned by 90, wd is 2, so destination (0, 0) reads sx = 0, sy
  // = 1, which is the 5. hs matters only for the half turn, which is also the branch any other
  // angle falls into.
  if (angle == 90 || angle == -270) {
    *sx = y;
    *sy = wd - 1 - x;
  } else if (angle == 270 || angle == -90) {
    *sx = ws - 1 - y;
    *sy = x;
  } else {
    *sx = ws - 1 - x;
    *sy = hs - 1 - y;
  }
}

// True for quarter turns, where the destination takes the source height as its width and the
// source width as its height.
bool swaps(int angle) { return angle != 180 && angle != -180; }

// Fills width bytes per row and leaves the padding at its initial value. The chroma plane has half
// the rows but the same byte width, since each pair covers two pixels. A fixed seed makes failures
// repeatable.
void fillRandom(TestImage& img, uint32_t seed) {
  std::mt19937 rng(seed);
  for (int y = 0; y < img.image.height; ++y) {
    for (int x = 0; x < img.image.width; ++x) img.row(0, y)[x] = static_cast<uint8_t>(rng());
  }
  for (int y = 0; y < img.image.height / 2; ++y) {
    for (int x = 0; x < img.image.width; ++x) img.row(1, y)[x] = static_cast<uint8_t>(rng());
  }
}

// Every luma sample and chroma pair of dst against the mapping.
::testing::AssertionResult matchesMapping(TestImage& src, TestImage& dst, int angle) {
  const int ws = src.image.width, hs = src.image.height, wd = dst.image.width, hd = dst.image.height;
  for (int y = 0; y < hd; ++y) {
    for (int x = 0; x < wd; ++x) {
      int sx, sy;
      sourceOf(angle, ws, hs, wd, x, y, &sx, &sy);
      if (dst.row(0, y)[x] != src.row(0, sy)[sx]) {
        return ::testing::AssertionFailure() << "luma " << x << "," << y;
      }
    }
  }
  for (int y = 0; y < hd / 2; ++y) {
    for (int x = 0; x < wd / 2; ++x) {
      int sx, sy;
      // Chroma is mapped in units of pairs, so all dimensions are halved first. The byte index k
      // is the same on both sides, which requires the two bytes of a pair to keep their order.
      sourceOf(angle, ws / 2, hs / 2, wd / 2, x, y, &sx, &sy);
      for (int k = 0; k < 2; ++k) {
        if (dst.row(1, y)[2 * x + k] != src.row(1, sy)[2 * sx + k]) {
          return ::testing::AssertionFailure() << "chroma " << x << "," << y << " byte " << k;
        }
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// Widens the bytes to int so the rows compare directly with the expected tables; padding is left
// out.
std::vector<std::vector<int>> lumaRows(TestImage& img) {
  std::vector<std::vector<int>> rows;
  for (int y = 0; y < img.image.height; ++y) rows.emplace_back(img.row(0, y), img.row(0, y) + img.image.width);
  return rows;
}

// Expected luma rows after turning the 4x2 image 1..4 / 5..8 by the angle.
struct Example {
  int angle;
  std::vector<std::vector<int>> rows;
};

TEST(Rotate, WorkedExamples) {
  const Example examples[] = {
      {90, {{5, 1}, {6, 2}, {7, 3}, {8, 4}}},
      {-270, {{5, 1}, {6, 2}, {7, 3}, {8, 4}}},
      {-90, {{4, 8}, {3, 7}, {2, 6}, {1, 5}}},
      {270, {{4, 8}, {3, 7}, {2, 6}, {1, 5}}},
      {180, {{8, 7, 6, 5}, {4, 3, 2, 1}}},
      {-180, {{8, 7, 6, 5}, {4, 3, 2, 1}}},
  };
  for (const Example& e : examples) {
    SCOPED_TRACE(e.angle);
    TestImage src(18, 4, 2);
    for (int i = 0; i < 4; ++i) {
      src.row(0, 0)[i] = static_cast<uint8_t>(i + 1);
      src.row(0, 1)[i] = static_cast<uint8_t>(i + 5);
    }
    const bool quarter = swaps(e.angle);
    TestImage dst(18, quarter ? 2 : 4, quarter ? 4 : 2);
    EXPECT_EQ(pxlRotateNV21(&src, &dst, e.angle, nullptr, 0), 0);
    EXPECT_EQ(lumaRows(dst), e.rows);
  }
}

TEST(Rotate, TopLeftChromaPairLandsTopRightInOrder) {
  // The destination width is the source height, 18, whatever w is, so the top right pair sits at
  // bytes 16 and 17. By the mapping, pair x = 8 of 9 reads source row 9 - 1 - 8 = 0.
  for (int w : {4, 20, 36}) {
    SCOPED_TRACE(w);
    TestImage src(18, w, 18);
    fillRandom(src, 4);
    src.row(1, 0)[0] = 11;  // V
    src.row(1, 0)[1] = 222; // U
    TestImage dst(18, 18, w);
    ASSERT_EQ(pxlRotateNV21(&src, &dst, 90, nullptr, 0), 0);
    EXPECT_EQ(dst.row(1, 0)[18 - 2], 11);
    EXPECT_EQ(dst.row(1, 0)[18 - 1], 222);
  }
}

TEST(Rotate, AnglesAndSizesMatchTheMapping) {
  // Runs from 2x2, which has a single chroma pair, up to shapes much taller than wide; the other
  // sizes include widths that are not multiples of 16.
  const int sizes[][2] = {{2, 2}, {4, 2}, {16, 8}, {18, 10}, {34, 26}, {66, 40}, {8, 64}};
  for (const auto& size : sizes) {
    for (int angle : {90, 180, 270, -90, -180, -270}) {
      SCOPED_TRACE(testing::Message() << size[0] << "x" << size[1] << " angle " << angle);
      TestImage src(18, size[0], size[1]);
      fillRandom(src, static_cast<uint32_t>(size[0] * 100 + size[1]));
      TestImage dst(18, swaps(angle) ? size[1] : size[0], swaps(angle) ? size[0] : size[1]);
      ASSERT_EQ(pxlRotateNV21(&src, &dst, angle, nullptr, 0), 0);
      EXPECT_TRUE(matchesMapping(src, dst, angle));
    }
  }
}

TEST(Rotate, PaddedAndOddStridesAreLeftUntouched) {
  for (int pad : {3, 8}) {
    for (int angle : {90, 180, -90}) {
      SCOPED_TRACE(testing::Message() << "pad " << pad << " angle " << angle);
      TestImage src(18, 34, 18, pad, 0x11);
      fillRandom(src, 8);
      // One more byte of padding than the source gives the two images different strides and makes
      // one of them odd in each round: 37 and 22 for pad 3 at a quarter turn, 42 and 27 for pad 8.
      TestImage dst(18, swaps(angle) ? 18 : 34, swaps(angle) ? 34 : 18, pad + 1, 0xA5);
      ASSERT_EQ(pxlRotateNV21(&src, &dst, angle, nullptr, 0), 0);
      EXPECT_TRUE(matchesMapping(src, dst, angle));
      for (int plane = 0; plane < 2; ++plane) {
        const int rows = plane == 0 ? dst.image.height : dst.image.height / 2;
        for (int y = 0; y < rows; ++y) {
          // The bytes behind each row must still hold the 0xA5 fill, in both planes, so a kernel
          // that writes whole vectors past the row end fails here.
          for (int k = 0; k < pad + 1; ++k) EXPECT_EQ(dst.row(plane, y)[dst.image.width + k], 0xA5) << plane << "," << y;
        }
      }
    }
  }
}

TEST(Rotate, RefusedAngles) {
  TestImage src(18, 16, 8);
  TestImage dst(18, 8, 16);
  // Each angle is tried with a swapped and an unswapped destination, so the refusal cannot come
  // from the size alone. Even 0 and 360, which would amount to a plain copy, are refused.
  TestImage same(18, 16, 8);
  for (int angle : {0, 45, 360, -360, 1}) {
    SCOPED_TRACE(angle);
    EXPECT_EQ(pxlRotateNV21(&src, &dst, angle, nullptr, 0), 3);
    EXPECT_EQ(pxlRotateNV21(&src, &same, angle, nullptr, 0), 3);
  }
}

TEST(Rotate, SizesThatDoNotFitTheAngle) {
  TestImage src(18, 16, 8);
  TestImage unswapped(18, 16, 8);
  // The copy taken before the call shows that a refused size leaves the luma plane unwritten.
  const auto before = unswapped.plane0;
  EXPECT_EQ(pxlRotateNV21(&src, &unswapped, 90, nullptr, 0), 3);
  EXPECT_EQ(unswapped.plane0, before);
  TestImage swapped(18, 8, 16);
  EXPECT_EQ(pxlRotateNV21(&src, &swapped, 180, nullptr, 0), 3);
  // The sides are swapped, but a 16x8 source needs height 16 here, not 14.
  TestImage other(18, 8, 14);
  EXPECT_EQ(pxlRotateNV21(&src, &other, -90, nullptr, 0), 3);
}

TEST(Rotate, NV21IntoNV12GivesMinusTwoFromTheLuma) {
  TestImage src(18, 16, 8);
  fillRandom(src, 1);
  TestImage dst(17, 8, 16);
  // -2 from the luma kernel OR-ed with the chroma result 0.
  EXPECT_EQ(pxlRotateNV21(&src, &dst, 90, nullptr, 0), -2);
  // NV12 into NV12 rotates like NV21.
  TestImage nv12(17, 16, 8);
  fillRandom(nv12, 1);
  TestImage nv12Out(17, 8, 16);
  EXPECT_EQ(pxlRotateNV21(&nv12, &nv12Out, 90, nullptr, 0), 0);
  EXPECT_TRUE(matchesMapping(nv12, nv12Out, 90));
}

TEST(Rotate, NullImagesGiveFiveWithAPointerLine) {
  TestImage img(18, 8, 8);
  LogCapture log;
  testing::internal::CaptureStdout();
  EXPECT_EQ(pxlRotateNV21(nullptr, &img, 90, nullptr, 0), 5);
  EXPECT_EQ(pxlRotateNV21(&img, nullptr, 90, nullptr, 0), 5);
  char expected[128];
  // %p output differs between C libraries, so the expected text is formatted with the same
  // specifier. The two lines have different numbers, one for the source pointer and one for the
  // destination.
  std::snprintf(expected, sizeof(expected), "src/imgproc/pxl_filter 3623 ptr=%p\nsrc/imgproc/pxl_filter 3624 ptr=%p\n",
                static_cast<void*>(nullptr), static_cast<void*>(nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0].priority, 6);
  EXPECT_EQ(log.lines()[0].tag, "LOG_DBG");
}

TEST(Rotate, ImageCheckFailuresAreLoggedAndReturned) {
  TestImage src(18, 16, 8);
  TestImage dst(18, 8, 16);
  // One byte less than the 16 bytes a chroma row needs.
  src.image.stride[1] = 15;
  testing::internal::CaptureStdout();
  EXPECT_EQ(pxlRotateNV21(&src, &dst, 90, nullptr, 0), 3);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("pxlImageCheck"), std::string::npos);
  EXPECT_NE(out.find("src/imgproc/pxl_filter 3626 ret=3\n"), std::string::npos);
  // The source has to pass again, because its check comes first and would hide the destination
  // failure expected at 3627.
  src.image.stride[1] = 16;
  dst.image.data[0] = nullptr;
  testing::internal::CaptureStdout();
  EXPECT_EQ(pxlRotateNV21(&src, &dst, 90, nullptr, 0), 3);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("src/imgproc/pxl_filter 3627 ret=3\n"), std::string::npos);
}

TEST(Rotate, RowRoutinesRefuseFormatsAndBands) {
  TestImage src(18, 16, 8);
  TestImage dst(18, 8, 16);
  TestImage rgb(2, 16, 8);
  TestImage rgbOut(2, 8, 16);
  EXPECT_EQ(pxlRotatePlaneRows(&rgb, &rgbOut, 90, 0, 16), 4);
  EXPECT_EQ(pxlRotatePlaneRows(&src, &rgbOut, 90, 0, 16), 4);
  EXPECT_EQ(pxlRotatePlaneRows(&src, &dst, 45, 0, 16), 3);
  // Bands are half-open ranges of destination rows. A quarter turn of 16x8 has 16 rows, so an end
  // of 17 is refused, as is a start beyond the end, while the empty band 4..4 succeeds.
  EXPECT_EQ(pxlRotatePlaneRows(&src, &dst, 90, 0, 17), 3);
  EXPECT_EQ(pxlRotatePlaneRows(&src, &dst, 90, 5, 4), 3);
  EXPECT_EQ(pxlRotatePlaneRows(&src, &dst, 90, 4, 4), 0);
  // Grey planes rotate as well.
  TestImage grey(9, 16, 8);
  TestImage greyOut(9, 8, 16);
  EXPECT_EQ(pxlRotatePlaneRows(&grey, &greyOut, 90, 0, 16), 0);

  // The views present the chroma plane as an image of its own; the destination view has 8 rows,
  // which is why 0..8 passes and 0..9 does not.
  pxlImage srcView = pxlImageChromaView(&src.image);
  pxlImage dstView = pxlImageChromaView(&dst.image);
  EXPECT_EQ(pxlRotateUVRows(&srcView, &dstView, 90, 0, 8), 0);
  EXPECT_EQ(pxlRotateUVRows(&srcView, &dstView, 90, 0, 9), 3);
  EXPECT_EQ(pxlRotateUVRows(&srcView, &dstView, 91, 0, 8), 3);
  // Only the format differs from the view accepted above, so the 4 comes from the format check.
  pxlImage grey16 = srcView;
  grey16.format = 24;
  EXPECT_EQ(pxlRotateUVRows(&grey16, &dstView, 90, 0, 8), 4);
  testing::internal::CaptureStdout();
  // A null image gives 3 in the row routines, unlike the 5 from pxlRotateNV21.
  EXPECT_EQ(pxlRotateUVRows(nullptr, &dstView, 90, 0, 8), 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "src/imgproc/pxl_filter 1495 ret=3\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(pxlRotatePlaneRows(&src, nullptr, 90, 0, 8), 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "src/imgproc/pxl_filter 1312 ret=3\n");
}

TEST(Rotate, KernelResults) {
  TestImage src(9, 16, 8);
  TestImage dst(9, 8, 16);
  TestImage nv21Out(18, 8, 16);
  // The kernels take the destination first, the reverse of the row routines. A format mismatch
  // between the two images gives -2 here.
  EXPECT_EQ(pxlRotatePlaneU8(&nv21Out.image, &src.image, 90, 0, 16), -2);
  EXPECT_EQ(pxlRotatePlaneU8(&dst.image, &src.image, 90, -1, 16), 3);
  EXPECT_EQ(pxlRotatePlaneU8(&dst.image, &src.image, 90, 0, 17), 3);
  // The destination is 8x16, but a half turn of 16x8 needs 16x8.
  EXPECT_EQ(pxlRotatePlaneU8(&dst.image, &src.image, 180, 0, 16), 3);
  EXPECT_EQ(pxlRotatePlaneU8(&dst.image, &src.image, 45, 0, 16), 3);
  EXPECT_EQ(pxlRotatePlaneU8(&dst.image, &src.image, -270, 0, 16), 0);
  EXPECT_EQ(pxlRotatePlaneU8Quarter(&dst.image, &src.image, 270, 0, 16), 0);
  EXPECT_EQ(pxlRotatePlaneUV(nullptr, &src.image, 90, 0, 16), 3);
}

// Vector and scalar kernels over widths 2..66, every angle, whole planes and
// bands; then sources tall enough that a quarter turn's destination rows span
// several tile blocks and end in a tail.
TEST(RotateKernels, VectorMatchesScalar) {
  std::mt19937 rng(21);
  std::vector<std::pair<int, int>> sizes;
  // Heights fall in 2..41. Sizes and pixels share one seeded generator, so adding or reordering
  // draws changes all later data.
  for (int w = 2; w <= 66; ++w) sizes.emplace_back(w, 2 + static_cast<int>(rng() % 40));
  for (const auto& tall : {std::pair<int, int>{18, 300}, std::pair<int, int>{35, 533}, std::pair<int, int>{9, 1030}}) {
    sizes.push_back(tall);
  }
  for (int elementBytes : {1, 2}) {
    for (const auto& [w, h] : sizes) {
      for (int angle : {90, 180, -90}) {
        SCOPED_TRACE(testing::Message() << "bytes " << elementBytes << " " << w << "x" << h << " angle " << angle);
        // Format 9 has one byte per element and 41 has two, matching the U8 and UV kernels.
        const int format = elementBytes == 1 ? 9 : 41;
        TestImage src(format, w, h, 3);
        // Random bytes go into the source padding too, so values picked up from beyond a row end
        // would show in the output.
        for (auto& b : src.plane0) b = static_cast<uint8_t>(rng());
        const bool quarter = angle != 180;
        // Both outputs start with the same fill, so comparing the whole buffers also covers
        // padding.
        TestImage vec(format, quarter ? h : w, quarter ? w : h, 5, 0x5C);
        TestImage sca(format, quarter ? h : w, quarter ? w : h, 5, 0x5C);
        const int hd = vec.image.height;
        const int bandStart = static_cast<int>(rng() % (hd + 1));
        // The modulus is at least 1, even when bandStart equals hd; that case gives an empty band
        // at the end, for example 10..10 for hd = 10.
        const int bandEnd = bandStart + static_cast<int>(rng() % (hd - bandStart + 1));
        // The whole plane goes first: it leaves sca complete for the mapping check below, which a
        // random band alone would not.
        for (const auto& band : {std::pair<int, int>{0, hd}, std::pair<int, int>{bandStart, bandEnd}}) {
          if (elementBytes == 1) {
            ASSERT_EQ(pxlRotatePlaneU8Form(&vec.image, &src.image, angle, band.first, band.second, kPxlKernelVector), 0);
            ASSERT_EQ(pxlRotatePlaneU8Form(&sca.image, &src.image, angle, band.first, band.second, kPxlKernelScalar), 0);
          } else {
            ASSERT_EQ(pxlRotatePlaneUVForm(&vec.image, &src.image, angle, band.first, band.second, kPxlKernelVector), 0);
            ASSERT_EQ(pxlRotatePlaneUVForm(&sca.image, &src.image, angle, band.first, band.second, kPxlKernelScalar), 0);
          }
          EXPECT_EQ(vec.plane0, sca.plane0);
        }
        // The scalar form itself follows the mapping.
        for (int y = 0; y < hd; ++y) {
          for (int x = 0; x < vec.image.width; ++x) {
            int sx, sy;
            sourceOf(angle, w, h, vec.image.width, x, y, &sx, &sy);
            for (int k = 0; k < elementBytes; ++k) {
              ASSERT_EQ(sca.row(0, y)[elementBytes * x + k], src.row(0, sy)[elementBytes * sx + k]) << x << "," << y;
            }
          }
        }
      }
    }
  }
}

TEST(RotatePooled, EqualsSingleThreadedForEveryAngle) {
  // Four of the eight entries are set. The 8x6 image has only 3 chroma rows after a half turn,
  // fewer than the set entries, so the split must cope with more workers than rows.
  const unsigned char mask[8] = {0, 0, 0, 0, 1, 1, 1, 1};
  for (int angle : {90, 180, -90}) {
    for (const auto& size : {std::pair<int, int>{66, 38}, std::pair<int, int>{8, 6}, std::pair<int, int>{640, 480}}) {
      SCOPED_TRACE(testing::Message() << size.first << "x" << size.second << " angle " << angle);
      TestImage src(18, size.first, size.second);
      fillRandom(src, 17);
      const int wd = swaps(angle) ? size.second : size.first;
      const int hd = swaps(angle) ? size.first : size.second;
      TestImage single(18, wd, hd, 0, 0x21);
      TestImage pooled(18, wd, hd, 0, 0x21);
      ASSERT_EQ(pxlRotateNV21(&src, &single, angle, nullptr, 0), 0);
      ASSERT_EQ(pxlRotateNV21(&src, &pooled, angle, mask, 8), 0);
      EXPECT_EQ(pooled.plane0, single.plane0);
      EXPECT_EQ(pooled.plane1, single.plane1);
    }
  }
}

// The bad angle is reported by the bands, and 3 OR 3 stays 3. The output holds a single line for
// the combined result, not one per band.
TEST(RotatePooled, FailingBandsAreOredAndLogged) {
  const unsigned char mask[2] = {1, 1};
  TestImage src(18, 16, 8);
  TestImage dst(18, 8, 16);
  testing::internal::CaptureStdout();
  EXPECT_EQ(pxlRotateNV21(&src, &dst, 45, mask, 2), 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "src/imgproc/pxl_filter 3660 ret=3\n");
}

TEST(RotatePooled, MasksThePoolCannotServeGiveThree) {
  TestImage src(18, 16, 8);
  TestImage dst(18, 8, 16);
  const auto before = dst.plane0;
  // A mask that selects nobody is an error, not a request for the single-threaded path; that path
  // is taken with a null mask.
  const std::vector<unsigned char> none(8, 0);
  EXPECT_EQ(pxlRotateNV21(&src, &dst, 90, none.data(), 8), 3);
  const std::vector<unsigned char> many(40, 1);  // 40 workers: above the pool's 32
  EXPECT_EQ(pxlRotateNV21(&src, &dst, 90, many.data(), 40), 3);
  const std::vector<unsigned char> longMask(129, 1);
  EXPECT_EQ(pxlRotateNV21(&src, &dst, 90, longMask.data(), 129), 3);
  // The mask itself is fine here; the negative length alone is refused.
  EXPECT_EQ(pxlRotateNV21(&src, &dst, 90, longMask.data(), -1), 3);
  EXPECT_EQ(dst.plane0, before);
  // 32 selected bytes are still fine.
  const std::vector<unsigned char> full(32, 1);
  // The destination has 16 luma and 8 chroma rows, so 32 workers outnumber the rows and the call
  // must still return 0.
  EXPECT_EQ(pxlRotateNV21(&src, &dst, 90, full.data(), 32), 0);
}

}  // namespace
