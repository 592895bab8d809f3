/*
 * Picks a road from an image to an output record and hands the first non-zero status back
 * unchanged. kezoCopyInputToOutput tries the direct pair, then falls back to throughFloat, whose
 * last leg is kezoFloatToOutput, also callable alone for a result that is already float. The
 * caller must have set dst's format and size, since they choose the road. Temporaries are released
 * when throughFloat returns.
 */
#include "common/kezo_output_convert.h"

#include <cstdint>

#include "common/kezo_convert.h"
#include "common/kezo_float_semiplanar.h"
#include "kezo_log.h"
#include "util/log.h"
#include "util/memory_allocator.h"
#include "util/node_log.h"

namespace {

constexpr const char* kFunction = "kezoCopyInputToOutput";
// Line numbers of this unit's failure lines, fixed so that logs stay comparable.
constexpr int kLineRgbImage = 41, kLineFloatImage = 55, kLineSemiPlanar = 58;

bool isSemiPlanar8(int format) { return format == kKImageFormatNV12 || format == kKImageFormatNV21; }

// A new image over a new share buffer; null buffer when it cannot be had.
prism::DmaBuffer newImage(KImage* image, int width, int height, uint32_t format, int line) {
  *image = KImage{};
  prism::DmaBuffer buffer = prism::allocateDmaBuffer(kezoImageBufferSize(width, height, format), kFunction, line);
  // The descriptor only points into the buffer, so the returned handle must outlive every use of
  // the image.
  if (buffer != nullptr) kezoImageAttach(image, width, height, format, buffer.get());
  return buffer;
}

// src through its RGB image into a float image of dst's size, then into dst.
int throughFloat(const KImage* src, const KImage* rgb, KImage* dst, int logLevel) {
  KImage own{};
  // Declared outside the block below because rgb may point at own until the float conversion is
  // done.
  prism::DmaBuffer ownBuffer;
  if (rgb == nullptr) {
    if (src->format == kKImageFormatRGB888 || src->format == kKImageFormatRGBU16) {
      rgb = src;
    } else {
      // The RGB image the flow node would have built for this input.
      const bool wide = src->format == kKImageFormatP016 || src->format == kKImageFormatP016Alt;
      const uint32_t format = wide ? kKImageFormatRGBU16 : kKImageFormatRGB888;
      // Only the format matters here: the pair is checked before any buffer is allocated.
      KImage probe = *src;
      probe.format = static_cast<int32_t>(format);
      if (!kezoConvertHasPair(src, &probe)) return 4;
      ownBuffer = newImage(&own, src->width, src->height, format, kLineRgbImage);
      if (ownBuffer == nullptr) return 5;
      const int st = kezoConvertImage(src, &own, logLevel, 2);
      if (st != 0) return st;
      rgb = &own;
    }
  }
  KImage result{};
  result.format = kKImageFormatRGBF32;
  result.width = dst->width;
  result.height = dst->height;
  // Both legs are checked before dst is written; NV12 and NV21 skip the second check because
  // kezoFloatToOutput takes them through RGB888.
  if (!kezoConvertHasPair(rgb, &result) || (!isSemiPlanar8(dst->format) && !kezoConvertHasPair(&result, dst))) {
    return 4;
  }
  const prism::DmaBuffer buffer = newImage(&result, dst->width, dst->height, kKImageFormatRGBF32, kLineFloatImage);
  if (buffer == nullptr) return 5;
  // Any change of size happens in this step, as rgb has src's size and result has dst's.
  const int st = kezoConvertImage(rgb, &result, logLevel, 2);
  if (st != 0) return st;
  return kezoFloatToOutput(&result, dst, kFunction, kLineSemiPlanar);
}

}  // namespace

int kezoFloatToOutput(const KImage* floatImage, KImage* dst, const char* function, int line) {
  if (isSemiPlanar8(dst->format)) return kezoFloatToSemiPlanar(floatImage, dst, function, line);
  return kezoConvertImage(floatImage, dst, 4, 2);
}

int kezoCopyInputToOutput(const KImage* src, const KImage* rgb, KImage* dst, int bits, int logLevel) {
  const int st =
      kezoConvertHasPair(src, dst) ? kezoConvertImage(src, dst, logLevel, 2) : throughFloat(src, rgb, dst, logLevel);
  if (st == 4) {
    PRISM_LOGW(logLevel, "input %d %dx%d has no road into output %d %dx%d", src->format, src->width, src->height,
               dst->format, dst->width, dst->height);
  }
  // Runs after either road, so neither may shift the samples itself.
  if (st == 0) kezoShiftRGBU16(dst, bits);
  return st;
}
