/*
 * Sharpens float RGB rows, smooths their chroma and replaces isolated bright or dark pixels. The
 * sharpening entry checks its arguments and hands over to the RGB step, which wraps the mask in
 * conversions to and from float unless the image is float already. The mask, the plain blur and
 * the chroma filter each build a BoxMean, ask ok() and then take its rows in ascending order.
 * Where dst may be the source, rows are put into a ring before the mean that needs them, ahead of
 * the write that could cover them. The pixel filter works from a grey copy and refuses overlapping
 * images.
 */
#include "common/kezo_image_filter.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "common/kezo_box_mean.h"
#include "common/kezo_convert.h"
#include "common/kezo_filter_kernels.h"
#include "common/kezo_pixel_kernels.h"
#include "common/kezo_pxl_view.h"
#include "kezo_log.h"
#include "util/error.h"
#include "util/log.h"
#include "util/memory_allocator.h"

using prism::reportAllocFailure;

namespace {

// Source lines of the failure lines.
constexpr int kLineSharpRGBAlloc = 118;
constexpr int kLineSharpUSMAlloc = 171;
constexpr int kLineMeanBlurAlloc = 214;
constexpr int kLineCnrAlloc = 262;
constexpr int kLinePepperSaltAlloc = 361;

// Three floats of 4 bytes make 12 bytes per pixel, without row padding. The view does not own the
// buffer, which has to outlive it.
KImage floatRGBView(int width, int height, void* buffer) {
  KImage image{};
  image.format = kKImageFormatRGBF32;
  image.width = width;
  image.height = height;
  image.data[0] = buffer;
  image.stride[0] = width * 12;
  return image;
}

// Whether the samples of the two images share any byte.
bool overlaps(const KImage& a, const KImage& b) {
  // The span ends after the pixels of the last row, without its padding: 2 rows of 10 pixels at
  // stride 128 cover 128 + 120 = 248 bytes. The 12 bytes per pixel hold for float RGB only.
  auto span = [](const KImage& image, uintptr_t& from, uintptr_t& to) {
    from = reinterpret_cast<uintptr_t>(image.data[0]);
    to = from + static_cast<uintptr_t>(image.height - 1) * static_cast<uintptr_t>(image.stride[0]) +
         static_cast<uintptr_t>(image.width) * 12;
  };
  uintptr_t a0, a1, b0, b1;
  span(a, a0, a1);
  span(b, b0, b1);
  // The spans are half-open, so two images that merely touch, one ending where the other begins,
  // do not overlap.
  return a0 < b1 && b0 < a1;
}

// BGR888 is not among them: unlike the sharpening mask, the step to Y, Cr, Cb weighs the channels
// differently, so their order matters.
bool isCnrFormat(int format) {
  return format == kKImageFormatRGB888 || format == kKImageFormatRGBU16 || format == kKImageFormatRGBF32;
}

}  // namespace

int kezoImageSharp(const KImage* src, KImage* dst, const SharpParam* sharp, int logLevel) {
  if (src == nullptr || dst == nullptr || sharp == nullptr) {
    if (logLevel >= 2) {
      __k_android_log_print(prism::kLogWarn, prism::kTagPrism, "src = %p, dst = %p, sharp = %p",
                            static_cast<const void*>(src), static_cast<const void*>(dst),
                            static_cast<const void*>(sharp));
    }
    // The status is 0 here too, so a caller cannot tell from it that dst was left as it was.
    return 0;
  }
  if (src->width != dst->width || src->height != dst->height || src->format != dst->format) {
    if (logLevel >= 2) {
      __k_android_log_print(prism::kLogWarn, prism::kTagPrism, "width = %d-%d, height = %d-%d, format = %d-%d",
                            src->width, dst->width, src->height, dst->height, src->format, dst->format);
    }
    return 0;
  }
  switch (src->format) {
    case kKImageFormatBGR888:
    case kKImageFormatRGB888:
    case kKImageFormatRGBU16:
    case kKImageFormatRGBF32:
      return kezoImageSharpRGB(src, dst, sharp, logLevel);
    case kKImageFormatGray8:
    case kKImageFormatNV12:
    case kKImageFormatNV21:
    case kKImageFormatP016:
    case kKImageFormatP016Alt:
      if (logLevel >= 2) {
        __k_android_log_print(prism::kLogWarn, prism::kTagPrism, "Please call kezoImageSharpGray First");
      }
      return 0;
    default:
      return 0;
  }
}

// Reads its arguments without checking them for null; kezoImageSharp does that before it calls.
int kezoImageSharpRGB(const KImage* src, KImage* dst, const SharpParam* sharp, int logLevel) {
  if (src->format == kKImageFormatRGBF32) {
    if (sharp->SharpType != 1) return 0;
    return kezoImageSharpRGBUSM(src, dst, sharp, logLevel);
  }
  if (src->format != kKImageFormatBGR888 && src->format != kKImageFormatRGB888 &&
      src->format != kKImageFormatRGBU16) {
    return 0;
  }
  const int sw = src->width, sh = src->height, dw = dst->width, dh = dst->height;
  const int64_t srcBytes = static_cast<int64_t>(sw) * sh * 12;
  // One block holds both float images, the source first and the destination from srcBytes on. For
  // 100x10 pixels that is 12000 + 12000 bytes.
  const prism::DmaBuffer buffer = prism::allocateDmaBuffer(srcBytes + static_cast<int64_t>(dw) * dh * 12);
  if (buffer.get() == nullptr) {
    reportAllocFailure("kezoImageSharpRGB", kLineSharpRGBAlloc);
    return 5;
  }
  KImage floatSrc = floatRGBView(sw, sh, buffer.get());
  KImage floatDst = floatRGBView(dw, dh, static_cast<uint8_t*>(buffer.get()) + srcBytes);
  // The mask treats the three channels alike, so BGR888 goes through the
  // RGB888 conversions with its channels where they are.
  KImage srcView = *src;
  KImage dstView = *dst;
  if (srcView.format == kKImageFormatBGR888) srcView.format = kKImageFormatRGB888;
  if (dstView.format == kKImageFormatBGR888) dstView.format = kKImageFormatRGB888;
  int result = kezoConvertImage(&srcView, &floatSrc, logLevel, 2);
  if (sharp->SharpType == 1) {
    result = kezoImageSharpRGBUSM(&floatSrc, &floatDst, sharp, logLevel);
    // This is the one write to dst on the integer path, so a mask that fails with 5 leaves dst as
    // it was.
    if (result == 0) result = kezoConvertImage(&floatDst, &dstView, logLevel, 2);
  }
  return result;
}

int kezoImageSharpRGBUSM(const KImage* src, KImage* dst, const SharpParam* sharp, int logLevel) {
  const int w = src->width, h = src->height;
  const prism::DmaBuffer buffer = prism::allocateDmaBuffer(static_cast<int64_t>(w) * h * 12);
  // The nothrow form turns a failed allocation into the same status 5 as a missing block. The
  // width guard keeps a negative w from turning into a huge size_t.
  std::unique_ptr<float[]> meanRow(new (std::nothrow) float[static_cast<size_t>(w > 0 ? w : 1) * 3]);
  if (buffer.get() == nullptr || meanRow == nullptr) {
    reportAllocFailure("kezoImageSharpRGBUSM", kLineSharpUSMAlloc);
    return 5;
  }
  // The mean is computed row by row and used at once. When dst shares memory
  // with src, the source rows go through a ring in the mean buffer first, so
  // that no row is overwritten while a later mean still reads it.
  const bool shared = overlaps(*src, *dst);
  // Without sharing, the ring is as long as the image and each row stands at its own place; with
  // sharing, ringRows tells how many rows have to be held at once.
  const int ring = shared ? prism::BoxMean::ringRows(h, sharp->BlurRadius) : h;
  const size_t rowBytes = static_cast<size_t>(w) * 12;
  uint8_t* ringBase = static_cast<uint8_t*>(buffer.get());
  // The mean and the copy loop below must agree on the layout: ring rows are packed at w * 12
  // bytes, while the source is read at its own stride.
  prism::BoxMean box(shared ? ringBase : src->data[0], shared ? static_cast<ptrdiff_t>(rowBytes) : src->stride[0], w,
                     h, 3, sharp->BlurRadius, ring);
  if (!box.ok()) {
    reportAllocFailure("kezoImageSharpRGBUSM", kLineSharpUSMAlloc);
    return 5;
  }
  const float alpha = sharp->UsmAlpha, beta = sharp->UsmBeta, gamma = sharp->UsmGamma;
  if (logLevel >= 4) {
    __k_android_log_print(prism::kLogDebug, prism::kTagPrism, "USM alpha = %f, beta = %f, gamma = %f", alpha, beta,
                          gamma);
  }
  // Index of the last source row copied into the ring, -1 before the first.
  int filled = -1;
  for (int y = 0; y < h; ++y) {
    const float* s = kezoRow<const float>(*src, 0, y);
    if (shared) {
      // Since filled lives on across the rows, each source row is copied once. It goes to slot
      // filled % ring, so with a ring of 5 rows, row 7 replaces row 2. All rows that mean y reads
      // must be in before dst row y is written.
      for (const int need = prism::BoxMean::lastRowNeeded(y, h, sharp->BlurRadius); filled < need;) {
        ++filled;
        std::memcpy(ringBase + static_cast<size_t>(filled % ring) * rowBytes, kezoRow<const float>(*src, 0, filled),
                    rowBytes);
      }
      // Row y itself also comes from the ring, which no write to dst touches.
      s = reinterpret_cast<const float*>(ringBase + static_cast<size_t>(y % ring) * rowBytes);
    }
    box.row(y, meanRow.get());
    // The count is in samples, three per pixel, as the mask makes no difference between channels.
    prism::fk::usmF32(s, meanRow.get(), kezoRow<float>(*dst, 0, y), w * 3, alpha, beta, gamma);
  }
  return 0;
}

int meanBlurRGBF32(const KImage* src, KImage* mean, int radius) {
  const int w = src->width, h = src->height;
  // An empty image has no mean to compute and is no failure.
  if (w <= 0 || h <= 0) return 0;
  // The rows are read straight from the source without a ring. That is why mean has to be another
  // buffer: a later window would otherwise average rows that are already means.
  prism::BoxMean box(src->data[0], src->stride[0], w, h, 3, radius, h);
  if (!box.ok()) {
    reportAllocFailure("meanBlurRGBF32", kLineMeanBlurAlloc);
    return 5;
  }
  for (int y = 0; y < h; ++y) box.row(y, kezoRow<float>(*mean, 0, y));
  return 0;
}

int kezoImageCnr(const KImage* src, KImage* dst, const CnrParam* cnr, int /*logLevel*/) {
  if (src == nullptr || dst == nullptr || cnr == nullptr || src->width != dst->width ||
      src->height != dst->height || src->width <= 0 || src->height <= 0) {
    // The sizes go into the message only when all three pointers are set, because they are read
    // through src and dst.
    prism::reportLine(2, prism::kLogWarn,
                      src == nullptr || dst == nullptr || cnr == nullptr
                          ? prism::makeMessage("kezoImageCnr invalid argument src = ", static_cast<const void*>(src),
                                               ", dst = ", static_cast<const void*>(dst),
                                               ", cnr = ", static_cast<const void*>(cnr))
                          : prism::makeMessage("kezoImageCnr invalid size ", src->width, "x", src->height, "-",
                                               dst->width, "x", dst->height));
    return 3;
  }
  if (!isCnrFormat(src->format) || !isCnrFormat(dst->format)) {
    prism::reportLine(2, prism::kLogWarn,
                      prism::makeMessage("kezoImageCnr format ", src->format, "-", dst->format, " not support"));
    return 4;
  }
  const int w = src->width, h = src->height, radius = cnr->BlurRadius;
  const int64_t plane = static_cast<int64_t>(w) * h;
  // 20 bytes per pixel: 4 for luma, 8 for the Cr, Cb pairs and 8 for their mean, so 100x10 pixels
  // take 20000.
  const prism::DmaBuffer buffer = prism::allocateDmaBuffer(plane * 20);
  std::unique_ptr<float[]> rgbRow(new (std::nothrow) float[static_cast<size_t>(w) * 3]);
  if (buffer.get() == nullptr || rgbRow == nullptr) {
    reportAllocFailure("kezoImageCnr", kLineCnrAlloc);
    return 5;
  }
  // Y and (Cr, Cb) of each source row are made just before the first mean that
  // reads them and kept in rings of the planes' first rows; mean row y is
  // turned back into RGB at once. Row y of the source has been read by then
  // and is not read again, so dst may be src.
  const int ring = prism::BoxMean::ringRows(h, radius);
  float* lumaRing = static_cast<float*>(buffer.get());
  float* chromaRing = lumaRing + plane;
  // Only the first row of this part, 2 * w floats, is used, because each mean row is consumed
  // before the next is computed.
  float* chromaMean = chromaRing + 2 * plane;
  // Two interleaved channels of 4 bytes give the stride of w * 8.
  prism::BoxMean box(chromaRing, static_cast<ptrdiff_t>(w) * 8, w, h, 2, radius, ring);
  if (!box.ok()) {
    reportAllocFailure("kezoImageCnr", kLineCnrAlloc);
    return 5;
  }
  int filled = -1;
  for (int y = 0; y < h; ++y) {
    for (const int need = prism::BoxMean::lastRowNeeded(y, h, radius); filled < need;) {
      ++filled;
      // Integer sources are converted into rgbRow; a float source is read where it lies and needs
      // no copy.
      const float* rgb = rgbRow.get();
      if (src->format == kKImageFormatRGBU16) {
        prism::px::u16ToF32(kezoRow<const uint16_t>(*src, 0, filled), rgbRow.get(), w * 3);
      } else if (src->format == kKImageFormatRGB888) {
        prism::px::u8ToF32Div(kezoRow<const uint8_t>(*src, 0, filled), rgbRow.get(), w * 3);
      } else {
        rgb = kezoRow<const float>(*src, 0, filled);
      }
      // Luma and chroma of a row use the same slot number, with w floats per slot in one ring and
      // 2 * w in the other.
      const ptrdiff_t slot = filled % ring;
      prism::fk::rgbToYCrCbF32(rgb, lumaRing + slot * w, chromaRing + slot * 2 * w, w);
    }
    box.row(y, chromaMean);
    // Row y belongs to its own window, so its slot has not been reused yet and still holds the
    // unsmoothed luma.
    const float* luma = lumaRing + static_cast<ptrdiff_t>(y % ring) * w;
    if (dst->format == kKImageFormatRGBF32) {
      prism::fk::yCrCbToRgbF32(luma, chromaMean, kezoRow<float>(*dst, 0, y), w);
      continue;
    }
    // rgbRow is free for the output at this point, since the fill loop for this y has finished
    // with it.
    prism::fk::yCrCbToRgbF32(luma, chromaMean, rgbRow.get(), w);
    if (dst->format == kKImageFormatRGBU16) {
      prism::px::f32ToU16(rgbRow.get(), kezoRow<uint16_t>(*dst, 0, y), w * 3, 0);
    } else {
      prism::px::f32ToU8(rgbRow.get(), kezoRow<uint8_t>(*dst, 0, y), w * 3);
    }
  }
  return 0;
}

namespace {

// Level of a float sample, truncated and held to 0..255: 0.5 gives 127.5 and so 127, 1.2 gives
// 255. The comparisons come before the cast, which is undefined for values an int cannot hold.
inline int channelLevel(float v) {
  const float x = 255.0f * v;
  if (!(x > 0.0f)) return 0;  // also NaN
  return x < 255.0f ? static_cast<int>(x) : 255;
}

}  // namespace

int kezoRemovePepperSalt(const KImage* src, KImage* dst, const PepperSaltRecord* record) {
  if (src == nullptr || dst == nullptr || record == nullptr || src->format != kKImageFormatRGBF32 ||
      dst->format != kKImageFormatRGBF32 || src->width != dst->width || src->height != dst->height ||
      src->width <= 0 || src->height <= 0 || overlaps(*src, *dst)) {
    prism::reportLine(2, prism::kLogWarn,
                      src == nullptr || dst == nullptr || record == nullptr
                          ? prism::makeMessage("kezoRemovePepperSalt invalid argument src = ",
                                               static_cast<const void*>(src), ", dst = ",
                                               static_cast<const void*>(dst), ", record = ",
                                               static_cast<const void*>(record))
                          : prism::makeMessage("kezoRemovePepperSalt invalid images ", src->width, "x", src->height,
                                               " format ", src->format, " data ", src->data[0], " - ", dst->width,
                                               "x", dst->height, " format ", dst->format, " data ", dst->data[0]));
    return 3;
  }
  const int w = src->width, h = src->height;
  float* grey = static_cast<float*>(std::malloc(static_cast<size_t>(w) * h * sizeof(float)));
  if (grey == nullptr) {
    reportAllocFailure("kezoRemovePepperSalt", kLinePepperSaltAlloc);
    return 5;
  }
  // The grey plane is complete before any pixel is judged, because the test of a pixel also needs
  // the row below it. Each channel is cut to a whole level first, so 0.5 in all three weighs 127
  // and not 127.5.
  for (int y = 0; y < h; ++y) {
    const float* s = kezoRow<const float>(*src, 0, y);
    float* g = grey + static_cast<ptrdiff_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      double v = 0.299 * std::floor(255.0 * s[3 * x]) + 0.587 * std::floor(255.0 * s[3 * x + 1]) +
                 0.114 * std::floor(255.0 * s[3 * x + 2]);
      // A NaN passes both tests. Every later comparison with it is false, so neither that pixel
      // nor a neighbour of it is replaced.
      v = v < 0.0 ? 0.0 : (v > 255.0 ? 255.0 : v);
      g[x] = static_cast<float>(v);
    }
  }
  const float luxHigh = record->LuxHighThr, luxLow = record->LuxLowThr;
  const float highDiff = record->HighDiffThr, lowDiff = record->LowDiffThr;
  const size_t rowBytes = static_cast<size_t>(w) * 12;
  for (int y = 0; y < h; ++y) {
    const float* s = kezoRow<const float>(*src, 0, y);
    float* d = kezoRow<float>(*dst, 0, y);
    // The whole row is copied first and only outliers are overwritten, so border rows are finished
    // here. An image less than 3 pixels wide is copied as a whole, since the column loop then has
    // no turn.
    std::memcpy(d, s, rowBytes);
    if (y == 0 || y == h - 1) continue;
    const float* up = kezoRow<const float>(*src, 0, y - 1);
    const float* down = kezoRow<const float>(*src, 0, y + 1);
    const float* g = grey + static_cast<ptrdiff_t>(y) * w;
    for (int x = 1; x < w - 1; ++x) {
      const float c = g[x];
      const bool saltCandidate = c > luxHigh;
      const bool pepperCandidate = c < luxLow;
      if (!saltCandidate && !pepperCandidate) continue;
      bool salt = saltCandidate, pepper = pepperCandidate;
      for (int dy = -1; dy <= 1; ++dy) {
        // Rows y - 1 and y + 1 exist in the grey plane because the first and last row were skipped
        // above.
        const float* gr = g + static_cast<ptrdiff_t>(dy) * w;
        for (int dx = -1; dx <= 1; ++dx) {
          if (dx == 0 && dy == 0) continue;
          const float nb = gr[x + dx];
          // All eight neighbours must pass, and strictly: with highDiff 30 a pixel of 240 needs
          // every neighbour below 210. The test c > nb matters when the threshold is negative, as
          // a pixel no brighter than its neighbour would pass without it.
          salt = salt && c > nb && c - nb > highDiff;
          pepper = pepper && c < nb && nb - c > lowDiff;
        }
      }
      if (!salt && !pepper) continue;
      for (int ch = 0; ch < 3; ++ch) {
        // Starting at 4, half of the divisor, rounds the integer mean: neighbours that add up to
        // 1004 give 1008 / 8 = 126 for a mean of 125.5.
        int sum = 4;
        for (int dx = -1; dx <= 1; ++dx) {
          // The neighbours are read from src, so a pixel replaced a moment ago does not feed the
          // next one. With a shared buffer it would.
          sum += channelLevel(up[3 * (x + dx) + ch]) + channelLevel(down[3 * (x + dx) + ch]);
        }
        sum += channelLevel(s[3 * (x - 1) + ch]) + channelLevel(s[3 * (x + 1) + ch]);
        d[3 * x + ch] = static_cast<float>(sum / 8) / 255.0f;
      }
    }
  }
  std::free(grey);
  return 0;
}
