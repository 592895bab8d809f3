/*
 * Converts, copies and combines images whose rows are addressed through per-plane byte strides.
 * kezoConvertImage compares sizes first and formats second, then hands the pair to the resize
 * node, to kezoImageOnlyConvert or to kezoImageCopy; kezoConvertHasPair repeats the same decisions
 * without touching pixels. Same-size conversion picks a row kernel by the two formats and runs it
 * over the rows, or passes 8-bit colour pairs to the colour library. The float add and subtract
 * share one loop, and the remaining routines change bit depth. No state is kept between calls.
 */
#include "common/kezo_convert.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/kezo_prism_resize.h"
#include "common/kezo_image.h"
#include "common/kezo_pixel_kernels.h"
#include "common/kezo_pxl_view.h"
#include "imgproc/pxl_color.h"
#include "kezo_log.h"
#include "util/error.h"
#include "util/log.h"
#include "util/memory_allocator.h"

namespace {

// Source line of the failure line of the 16-bit RGB to NV21 temporary.
constexpr int kLineOnlyConvertAlloc = 187;

// Callers still return 0 after this, so at a logLevel of 1 or below an unhandled pair leaves no
// trace at all.
void warnPair(int logLevel, int srcFormat, int dstFormat) {
  if (logLevel > 1) {
    __k_android_log_print(prism::kLogWarn, prism::kTagPrism, "----This Color convert %d =====> %d not support",
                          srcFormat, dstFormat);
  }
}

// Calls a per-row kernel for `rows` rows of plane `plane` of both images.
template <typename S, typename D, typename Fn>
void forRows(const KImage& src, const KImage& dst, int plane, int rows, Fn&& fn) {
  // Row pointers are computed afresh from the strides, so padding is neither read nor written, and
  // zero or negative `rows` makes no call. The const on dst covers the descriptor, not the pixels.
  for (int y = 0; y < rows; ++y) fn(kezoRow<const S>(src, plane, y), kezoRow<D>(dst, plane, y));
}

// Runs one library conversion on local descriptors, so a change the library makes to d itself does
// not reach dst. The library's status goes back unchanged, which makes these pairs able to return
// non-zero.
int colorByLibrary(int32_t (*fn)(const pxlImage*, pxlImage*), const KImage& src, KImage& dst) {
  const pxlImage s = kezoToPxl(src);
  pxlImage d = kezoToPxl(dst);
  return fn(&s, &d);
}

// Works in two stages, because the library entry used here starts from 8-bit RGB: the samples are
// first narrowed into a temporary RGB888 image, which is then converted to NV21.
int rgbU16ToNV21(const KImage& src, KImage& dst) {
  const int w = src.width, h = src.height;
  // Widened before multiplying: 40000 x 20000 x 3 is 2400000000, which no longer fits a 32-bit
  // int.
  const int64_t bytes = static_cast<int64_t>(w) * h * 3;
  const prism::DmaBuffer buffer = prism::allocateDmaBuffer(bytes, "kezoImageOnlyConvert", kLineOnlyConvertAlloc);
  // Leaves before dst is written, so a failed allocation keeps the old picture.
  if (buffer == nullptr) return 5;
  KImage rgb{};
  kezoImageAttach(&rgb, w, h, kKImageFormatRGB888, buffer.get());
  forRows<uint16_t, uint8_t>(src, rgb, 0, h,
                             [w](const uint16_t* s, uint8_t* d) { prism::px::highByte16(s, d, w * 3); });
  // The temporary is owned by `buffer`, which must stay in scope until this call has finished
  // reading rgb.
  return colorByLibrary(kezoColorRGB888toNV21u8V1, rgb, dst);
}

// Luma row y takes chroma row y / 2; the last row of an odd height, which has
// no chroma row of its own, takes the one above it.
void p016ToRgbU16(const KImage& src, KImage& dst) {
  const int w = src.width, h = src.height;
  const int chromaRows = h / 2;
  for (int y = 0; y < h; ++y) {
    const uint16_t* chroma = nullptr;
    // With height 5 there are 2 chroma rows, and luma rows 0 to 4 take chroma rows 0, 0, 1, 1, 1.
    // With height 1 there are none and the kernel is handed a null chroma pointer.
    if (chromaRows > 0) chroma = kezoRow<const uint16_t>(src, 1, y / 2 < chromaRows ? y / 2 : chromaRows - 1);
    prism::px::yuv16ToRgb16Row(kezoRow<const uint16_t>(src, 0, y), chroma, kezoRow<uint16_t>(dst, 0, y), w, w / 2);
  }
}

// Common body of the add and subtract entries. The loop bounds come from out alone, so a and b
// must be at least as wide and as high as out; their sizes are not compared.
int arithmeticF32(const KImage* a, const KImage* b, KImage* out, int clampToUnit, int logLevel, bool add) {
  if (a->format != kKImageFormatRGBF32 || b->format != kKImageFormatRGBF32 || out->format != kKImageFormatRGBF32) {
    if (logLevel > 1) {
      __k_android_log_print(prism::kLogWarn, prism::kTagPrism, "format %d->%d->%d not support", a->format,
                            b->format, out->format);
    }
    // A refused format gives the same 0 as success, so the result does not tell the caller whether
    // out was written.
    return 0;
  }
  const float lo = clampToUnit != 0 ? 0.0f : -9999999.0f;
  const float hi = clampToUnit != 0 ? 1.0f : 9999999.0f;
  const int samples = out->width * 3;
  if (samples <= 0) return 0;
  for (int y = 0; y < out->height; ++y) {
    const float* ra = kezoRow<const float>(*a, 0, y);
    const float* rb = kezoRow<const float>(*b, 0, y);
    float* ro = kezoRow<float>(*out, 0, y);
    if (add) {
      prism::px::addF32(ra, rb, ro, samples, lo, hi);
    } else {
      prism::px::subF32(ra, rb, ro, samples, lo, hi);
    }
  }
  return 0;
}

// Bytes a copied row of each plane holds, and whether plane 1 is copied too;
// false for a format kezoImageCopy does not copy.
bool copyLayout(int format, int width, int* rowBytes, bool* chroma) {
  *chroma = false;
  // One rowBytes serves both planes, since a chroma row at half width holds two samples per pair:
  // width 1920 gives 1920 bytes for NV12 luma and chroma alike, and 3840 for P016. The default
  // case leaves *rowBytes unset, so callers must test the result first.
  switch (format) {
    case kKImageFormatBGR888:
    case kKImageFormatRGB888:
      *rowBytes = width * 3;
      return true;
    case kKImageFormatRGBU16:
      *rowBytes = width * 6;
      return true;
    case kKImageFormatRGBF32:
    case kKImageFormatBGRF32:
      *rowBytes = width * 12;
      return true;
    case kKImageFormatNV12:
    case kKImageFormatNV21:
      *rowBytes = width;
      *chroma = true;
      return true;
    case kKImageFormatP016:
    case kKImageFormatP016Alt:
      *rowBytes = width * 2;
      *chroma = true;
      return true;
    default:
      return false;
  }
}

// The pairs of different formats that kezoImageOnlyConvert converts.
bool onlyConvertHandles(int sf, int df) {
  // Must list the same pairs as the switch in kezoImageOnlyConvert. A pair added to just one of
  // them makes kezoConvertHasPair disagree with what the conversion does.
  switch (sf) {
    case kKImageFormatBGR888:
      return df == kKImageFormatRGB888 || df == kKImageFormatNV21;
    case kKImageFormatRGB888:
      return df == kKImageFormatBGR888 || df == kKImageFormatNV21 || df == kKImageFormatRGBF32;
    case kKImageFormatNV12:
    case kKImageFormatNV21:
      return df == kKImageFormatRGB888;
    case kKImageFormatRGBU16:
      return df == kKImageFormatRGB888 || df == kKImageFormatBGR888 || df == kKImageFormatRGBF32 ||
             df == kKImageFormatNV21 || df == kKImageFormatP016 || df == kKImageFormatP016Alt;
    case kKImageFormatRGBF32:
      return df == kKImageFormatRGB888 || df == kKImageFormatBGR888 || df == kKImageFormatRGBU16;
    case kKImageFormatP016:
    case kKImageFormatP016Alt:
      return df == kKImageFormatNV21 || df == kKImageFormatRGBU16;
    default:
      return false;
  }
}

}  // namespace

int kezoConvertImage(const KImage* src, KImage* dst, int logLevel, int interpolation) {
  // Size is tested before format because the resize takes a format change along with it.
  // interpolation matters on this path alone, and logLevel is not passed on to it.
  if (src->width != dst->width || src->height != dst->height) {
    return KPrismResizeNode::kezoResize(src, dst, interpolation);
  }
  if (src->format != dst->format) return kezoImageOnlyConvert(src, dst, logLevel);
  kezoImageCopy(src, dst, logLevel);
  return 0;
}

bool kezoConvertHasPair(const KImage* src, const KImage* dst) {
  // Keeps the order of tests of kezoConvertImage. True means the pair has a path, not that it will
  // succeed: the conversion can still return 5 or a library status.
  if (src->width != dst->width || src->height != dst->height) {
    return KPrismResizeNode::resizeHandles(src->format, dst->format);
  }
  if (src->format != dst->format) return onlyConvertHandles(src->format, dst->format);
  int rowBytes = 0;
  bool chroma = false;
  // Just the verdict is wanted here; the two outputs are discarded.
  return copyLayout(src->format, src->width, &rowBytes, &chroma);
}

int kezoImageCopy(const KImage* src, KImage* dst, int logLevel) {
  // Size and format are taken from src and dst is not checked against them, so a direct caller
  // must supply a dst with matching format and room.
  const int h = src->height;
  bool chroma = false;
  int rowBytes = 0;
  if (!copyLayout(src->format, src->width, &rowBytes, &chroma)) {
    if (logLevel > 1) {
      __k_android_log_print(prism::kLogWarn, prism::kTagPrism, "format = %d not support", src->format);
    }
    return 0;
  }
  // memcpy takes an unsigned size, so a negative row length would turn into a huge one.
  if (rowBytes <= 0) return 0;
  for (int y = 0; y < h; ++y) std::memcpy(kezoRow<uint8_t>(*dst, 0, y), kezoRow<const uint8_t>(*src, 0, y), rowBytes);
  // Chroma has half the rows, rounded down: height 5 copies 2 of them.
  if (chroma && h > 1) {
    for (int y = 0; y < h / 2; ++y) {
      std::memcpy(kezoRow<uint8_t>(*dst, 1, y), kezoRow<const uint8_t>(*src, 1, y), rowBytes);
    }
  }
  return 0;
}

int kezoImageOnlyConvert(const KImage* src, KImage* dst, int logLevel) {
  namespace px = prism::px;
  const int sf = src->format, df = dst->format;
  const int w = src->width, h = src->height;
  const KImage& s = *src;
  KImage& d = *dst;

  switch (sf) {
    case kKImageFormatBGR888:
    case kKImageFormatRGB888:
      if (df == kKImageFormatBGR888 || df == kKImageFormatRGB888) {
        // Equal formats go to the warning rather than being copied; kezoConvertImage sends those
        // to kezoImageCopy instead.
        if (df == sf) break;
        // Swapping the first and third channel is its own inverse, so one kernel serves both
        // directions.
        forRows<uint8_t, uint8_t>(s, d, 0, h, [w](const uint8_t* a, uint8_t* b) { px::swapRB8(a, b, w); });
        return 0;
      }
      if (df == kKImageFormatNV21) {
        return colorByLibrary(sf == kKImageFormatBGR888 ? kezoColorBGR888toNV21u8V1 : kezoColorRGB888toNV21u8V1, s,
                              d);
      }
      // BGR888 has no path to float and falls through to the warning.
      if (sf == kKImageFormatRGB888 && df == kKImageFormatRGBF32) {
        forRows<uint8_t, float>(s, d, 0, h, [w](const uint8_t* a, float* b) { px::u8ToF32Div(a, b, w * 3); });
        return 0;
      }
      break;
    case kKImageFormatNV12:
      if (df == kKImageFormatRGB888) return colorByLibrary(kezoColorNV12toRGB888u8V1, s, d);
      break;
    case kKImageFormatNV21:
      if (df == kKImageFormatRGB888) return colorByLibrary(kezoColorNV21toRGB888u8V1, s, d);
      break;
    case kKImageFormatRGBU16:
      switch (df) {
        case kKImageFormatRGB888:
          forRows<uint16_t, uint8_t>(s, d, 0, h, [w](const uint16_t* a, uint8_t* b) { px::highByte16(a, b, w * 3); });
          return 0;
        case kKImageFormatBGR888:
          // The kernels that swap channels are given a count of pixels (w), the others a count of
          // samples (w * 3). Mixing them up would convert a third of the row or run past its end.
          forRows<uint16_t, uint8_t>(s, d, 0, h,
                                     [w](const uint16_t* a, uint8_t* b) { px::highByte16SwapRB(a, b, w); });
          return 0;
        case kKImageFormatRGBF32:
          forRows<uint16_t, float>(s, d, 0, h, [w](const uint16_t* a, float* b) { px::u16ToF32(a, b, w * 3); });
          return 0;
        case kKImageFormatNV21:
          return rgbU16ToNV21(s, d);
        case kKImageFormatP016:
        case kKImageFormatP016Alt:
          // The trailing arguments are channel positions 0, 1, 2, then Cr in slot 0 and Cb in slot
          // 1, then 16 bits.
          return kezoRGBU16ToYUV16(static_cast<const uint16_t*>(s.data[0]), s.stride[0],
                                   static_cast<uint16_t*>(d.data[0]), d.stride[0], static_cast<uint8_t*>(d.data[1]),
                                   d.stride[1], w, h, 0, 1, 2, 0, 1, 16);
        default:
          break;
      }
      break;
    case kKImageFormatRGBF32:
      switch (df) {
        case kKImageFormatRGB888:
          forRows<float, uint8_t>(s, d, 0, h, [w](const float* a, uint8_t* b) { px::f32ToU8(a, b, w * 3); });
          return 0;
        case kKImageFormatBGR888:
          forRows<float, uint8_t>(s, d, 0, h, [w](const float* a, uint8_t* b) { px::f32ToU8SwapRB(a, b, w); });
          return 0;
        case kKImageFormatRGBU16:
          forRows<float, uint16_t>(s, d, 0, h, [w](const float* a, uint16_t* b) { px::f32ToU16(a, b, w * 3, 0); });
          return 0;
        default:
          break;
      }
      break;
    case kKImageFormatP016:
    case kKImageFormatP016Alt:
      if (df == kKImageFormatNV21) {
        forRows<uint16_t, uint8_t>(s, d, 0, h, [w](const uint16_t* a, uint8_t* b) { px::highByte16(a, b, w); });
        if (h > 1) {
          // A chroma row holds w / 2 pairs, hence w samples again. The two slots keep their order,
          // which suits NV21 because the 16-bit chroma written above also has Cr first.
          forRows<uint16_t, uint8_t>(s, d, 1, h / 2, [w](const uint16_t* a, uint8_t* b) { px::highByte16(a, b, w); });
        }
        return 0;
      }
      if (df == kKImageFormatRGBU16) {
        p016ToRgbU16(s, d);
        return 0;
      }
      break;
    default:
      break;
  }
  // Reached by each break above, that is, by the pairs without a conversion; dst has not been
  // touched.
  warnPair(logLevel, sf, df);
  return 0;
}

int kezoRGBU16ToYUV16(const uint16_t* rgb, int rgbStride, uint16_t* y, int yStride, uint8_t* chroma,
                      int chromaStride, int width, int height, int rIndex, int gIndex, int bIndex, int crSlot,
                      int cbSlot, int bits) {
  // Limiting bits first keeps the 1 << bits below within an int.
  bits = prism::px::clampShift16(bits);
  prism::px::Yuv16Layout layout;
  layout.rIndex = rIndex;
  layout.gIndex = gIndex;
  layout.bIndex = bIndex;
  layout.crSlot = crSlot;
  layout.cbSlot = cbSlot;
  // 10 bits give a maximum of 1023 and a chroma midpoint of 512; 16 bits give 65535 and 32768.
  layout.maxValue = (1 << bits) - 1;
  layout.half = (layout.maxValue + 1) / 2;
  const int chromaRows = height / 2;
  const int pairs = width / 2;
  for (int row = 0; row < height; ++row) {
    // Strides count bytes, so the offset is added to a byte pointer before casting back; adding it
    // to a uint16_t pointer would step twice as far. The row is widened first so that the product
    // cannot overflow an int.
    const uint16_t* src = reinterpret_cast<const uint16_t*>(reinterpret_cast<const uint8_t*>(rgb) +
                                                            static_cast<ptrdiff_t>(row) * rgbStride);
    uint16_t* luma = reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(y) + static_cast<ptrdiff_t>(row) * yStride);
    uint16_t* pairRow = nullptr;
    // Chroma is taken from even rows that have a partner below. With height 5, rows 0 and 2 write
    // chroma rows 0 and 1, while row 4 gets a null pairRow and yields luma only.
    if ((row & 1) == 0 && row / 2 < chromaRows) {
      pairRow = reinterpret_cast<uint16_t*>(chroma + static_cast<ptrdiff_t>(row / 2) * chromaStride);
    }
    prism::px::rgb16ToYuv16Row(src, luma, pairRow, width, pairs, layout);
  }
  return 0;
}

int kezoImageAddF32(const KImage* a, const KImage* b, KImage* out, int clampToUnit, int logLevel) {
  return arithmeticF32(a, b, out, clampToUnit, logLevel, true);
}

int kezoImageSubF32(const KImage* a, const KImage* b, KImage* out, int clampToUnit, int logLevel) {
  return arithmeticF32(a, b, out, clampToUnit, logLevel, false);
}

void kezoShiftRGBU16(KImage* image, int bits) {
  // Nothing in the image records that it was shifted, so a second call with the same bits would
  // darken it again.
  if (image == nullptr || image->format != kKImageFormatRGBU16 || bits >= 16 || image->data[0] == nullptr) return;
  // bits 10 shifts by 6, taking 65535 to 1023. The cap covers negative bits: -4 would ask for 20
  // and gets 16, which already clears every 16-bit sample.
  const int shift = std::min(16, 16 - bits);
  for (int y = 0; y < image->height; ++y) {
    uint16_t* row = kezoRow<uint16_t>(*image, 0, y);
    for (int64_t i = 0; i < int64_t{image->width} * 3; ++i) row[i] = static_cast<uint16_t>(row[i] >> shift);
  }
}

int kezoRGBU16ToU8(const KImage* src, KImage* dst, int srcBits, int dstBits) {
  // The formats are not checked here: both images are taken as three interleaved samples per
  // pixel, 16-bit in src and 8-bit in dst.
  const int samples = src->width * 3;
  if (samples <= 0) return 0;
  // From 10 to 8 bits the shift is 2, so 1023 becomes 255. Samples above the stated depth wrap
  // instead of saturating: 1024 gives 256, whose low byte is 0.
  const int shift = prism::px::clampShift16(srcBits - dstBits);
  forRows<uint16_t, uint8_t>(*src, *dst, 0, src->height,
                             [samples, shift](const uint16_t* a, uint8_t* b) { prism::px::shiftToU8(a, b, samples, shift); });
  return 0;
}
