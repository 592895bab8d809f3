/*
 * Converts and resizes images on the CPU between colour, grey and semi-planar YUV formats.
 * kezoConvertImage and kezoResize hand each other the cases they do not take themselves; when both
 * size and format change, the size goes first, in the source format. kezoImageOnlyConvert then
 * picks the converter for the format pair, and pairs without a direct one go through a temporary
 * image and back into it. The converters share small load, scale and store helpers. An unsupported
 * pair logs a warning and still returns 0, so 0 alone does not prove that the output was written.
 */
#include "common/kezo_common_convert.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>

#include "common/kezo_heap_image.h"
#include "common/kezo_pxl_view.h"
#include "imgproc/pxl_color.h"
#include "imgproc/pxl_resize.h"
#include "kezo_log.h"
#include "util/log.h"

namespace {

using prism::kTagCommon;

// The level is tested before the arguments are evaluated, so a quiet call costs one comparison.
// The do-while wrapper makes the macro a single statement, which lets it stand as the body of an
// if without braces.
#define COMMON_DEBUG(level, ...) \
  do {                           \
    if ((level) >= 4) __k_android_log_print(prism::kLogDebug, kTagCommon, __VA_ARGS__); \
  } while (0)
#define COMMON_WARN(level, ...) \
  do {                          \
    if ((level) >= 2) __k_android_log_print(prism::kLogWarn, kTagCommon, __VA_ARGS__); \
  } while (0)

constexpr int kAllocFailed = 5;

// Logs at error level whatever the caller's logLevel, and hands back the code so that a caller can
// return it in one statement.
int allocFailed(const char* where) {
  __k_android_log_print(prism::kLogError, kTagCommon, "%s: temporary image allocation failed", where);
  return kAllocFailed;
}

uint32_t fmt(const KImage* image) { return static_cast<uint32_t>(image->format); }

bool isColour(uint32_t f) { return kezoFormatIsRGB(f) || kezoFormatIsBGR(f); }

// Interleaved three-channel images only: the converters index pixels as triples.
bool isInterleavedColour(uint32_t f) { return isColour(f) && kezoFormatChannels(f) == 3 && !kezoFormatIsMultiPlane(f); }

// Decides which template instance a converter runs. Other collects what no branch handles, such as
// 8 bits held in a two-byte sample, and leads to the "not Support" warning.
enum class Kind { U8, U16, F32, Other };

// How samples of a format are stored: 8-bit bytes, 9- to 16-bit words, floats.
Kind kindOf(uint32_t f) {
  // Float is tested first, so the bit depth never decides for a float format. The lower bound of 9
  // for words is what keeps later shifts by bits - 8 at one or more.
  if (kezoFormatIsFloat(f)) return Kind::F32;
  const int bytes = kezoFormatBytesPerElement(f);
  const int bits = kezoFormatBitDepth(f);
  if (bytes == 1 && bits == 8) return Kind::U8;
  if (bytes == 2 && bits >= 9 && bits <= 16) return Kind::U16;
  return Kind::Other;
}

// Rows are plain byte pointers and need not be aligned for T. Copying the bytes makes the read
// valid at any address and under the aliasing rules, which a cast pointer would not be; store does
// the same for writes.
template <typename T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

template <typename T>
void store(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}

// Truncates rather than rounds: 0.5 scales to 127.5 and gives 127. The upper test comes before the
// cast because converting a float beyond the target's range is undefined; infinity ends at 255 by
// the same test.
uint8_t toU8(float v) {
  if (!(v > 0.0f)) return 0;  // NaN and negatives
  const float scaled = v * 255.0f;
  return scaled >= 255.0f ? 255 : static_cast<uint8_t>(scaled);
}

// bits may be at most 16, so that top fits the result. With bits = 10, top is 1023: an input of
// 0.5 gives 511 and 1.2 gives 1023.
uint16_t toUBits(float v, int bits) {
  const float top = static_cast<float>((1u << bits) - 1u);
  if (!(v > 0.0f)) return 0;
  const float scaled = v * top;
  return scaled >= top ? static_cast<uint16_t>(top) : static_cast<uint16_t>(scaled);
}

// Reads sample i of a row as a number in its own scale.
template <typename S>
S sampleAt(const uint8_t* row, int i) {
  return load<S>(row + static_cast<size_t>(i) * sizeof(S));
}

// Applies `f` to every sample of two interleaved three-channel images of equal
// size, placing R, G and B by each image's channel order.
template <typename S, typename D, typename F>
void mapColour(const KImage* src, KImage* dst, F f) {
  // When just one side is RGB the order is reversed: channel 0 goes to sample 2, 1 stays and 2
  // goes to 0. The images must not share pixels in that case, since the first store would
  // overwrite sample 2 before it is read. Comparing each result with 0 first makes two different
  // non-zero answers count as equal.
  const bool swap = (kezoFormatIsRGB(fmt(src)) != 0) != (kezoFormatIsRGB(fmt(dst)) != 0);
  for (int y = 0; y < src->height; ++y) {
    const uint8_t* s = kezoRow<const uint8_t>(*src, 0, y);
    uint8_t* d = kezoRow<uint8_t>(*dst, 0, y);
    for (int x = 0; x < src->width; ++x) {
      for (int c = 0; c < 3; ++c) {
        const int to = swap ? 2 - c : c;
        store<D>(d + (static_cast<size_t>(x) * 3 + to) * sizeof(D), f(sampleAt<S>(s, x * 3 + c)));
      }
    }
  }
}

bool sameSize(const KImage* a, const KImage* b) { return a->width == b->width && a->height == b->height; }

}  // namespace

// ---------------------------------------------------------------------------
// Copy

int kezoCopy(const KImage* src, KImage* dst, int logLevel) {
  // A mismatch is refused before a byte is written, because the loops below take the size and the
  // plane layout from src alone.
  if (src->width != dst->width || src->height != dst->height || src->format != dst->format) {
    COMMON_WARN(logLevel, "kezoCopy %d-%dx%d=====> %d-%dx%d not support, ", src->format, src->width, src->height,
                dst->format, dst->width, dst->height);
    return 0;
  }
  const uint32_t f = fmt(src);
  const size_t sample = static_cast<size_t>(kezoFormatBytesPerElement(f));
  // Works row by row, so the two strides may differ and row padding is left as it was. memmove
  // lets a row overlap its target, and skipSame turns the copy of a plane onto itself into
  // nothing.
  auto copyPlane = [&](int plane, int rows, size_t rowBytes, bool skipSame) {
    if (skipSame && src->data[plane] == dst->data[plane]) {
      COMMON_DEBUG(logLevel, "kezoCopy input and output are the same %p, %p", src->data[plane], dst->data[plane]);
      return;
    }
    for (int y = 0; y < rows; ++y)
      std::memmove(kezoRow<uint8_t>(*dst, plane, y), kezoRow<const uint8_t>(*src, plane, y), rowBytes);
  };
  const size_t lumaRow = static_cast<size_t>(src->width) * sample;
  if (kezoFormatIsSemiPlanar420(f)) {
    copyPlane(0, src->height, lumaRow, true);
    // The chroma plane holds width / 2 pairs, that is width samples, so its rows are as long as
    // luma rows and only their number is halved. An 8-bit 640x480 image copies 480 and then 240
    // rows of 640 bytes.
    copyPlane(1, src->height / 2, lumaRow, true);
  } else if (kezoFormatIsMultiPlane(f)) {
    // Planes count as full width and height here, and at most three are copied whatever the
    // channel count.
    for (int plane = 0; plane < std::min(3, kezoFormatChannels(f)); ++plane) copyPlane(plane, src->height, lumaRow, false);
  } else {
    copyPlane(0, src->height, lumaRow * static_cast<size_t>(kezoFormatChannels(f)), true);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Interleaved colour

int kezoRGBConvertFloatIn(const KImage* src, KImage* dst, int logLevel) {
  // Size and channel layout are taken for granted here and in the sibling converters below;
  // kezoRGBConvert checks them before it dispatches. Only 8-bit and 16-bit targets are handled, so
  // a float to float pair ends in the warning with dst untouched.
  const Kind to = kindOf(fmt(dst));
  if (kindOf(fmt(src)) == Kind::F32 && to == Kind::U8) {
    mapColour<float, uint8_t>(src, dst, toU8);
  } else if (kindOf(fmt(src)) == Kind::F32 && to == Kind::U16) {
    const int bits = kezoFormatBitDepth(fmt(dst));
    mapColour<float, uint16_t>(src, dst, [bits](float v) { return toUBits(v, bits); });
  } else {
    COMMON_WARN(logLevel, "kezoRGBConvertFloatIn not Support %d ===> %d", src->format, dst->format);
  }
  return 0;
}

int kezoRGBConvertFloatOut(const KImage* src, KImage* dst, int logLevel) {
  const Kind from = kindOf(fmt(src));
  if (kindOf(fmt(dst)) == Kind::F32 && from == Kind::U8) {
    mapColour<uint8_t, float>(src, dst, [](uint8_t v) { return std::min(static_cast<float>(v) / 255.0f, 1.0f); });
  } else if (kindOf(fmt(dst)) == Kind::F32 && from == Kind::U16) {
    // The scale comes from the source's bit depth, not from its 16-bit storage: a 10-bit 1023
    // divided by 1023 is 1.0. A word with bits set above that depth would exceed 1 and is clamped.
    const float top = static_cast<float>((1u << kezoFormatBitDepth(fmt(src))) - 1u);
    mapColour<uint16_t, float>(src, dst, [top](uint16_t v) { return std::clamp(static_cast<float>(v) / top, 0.0f, 1.0f); });
  } else {
    COMMON_WARN(logLevel, "kezoRGBConvertFloatOut not Support %d ===> %d", src->format, dst->format);
  }
  return 0;
}

int kezoRGBConvertU8In(const KImage* src, KImage* dst, int logLevel) {
  const Kind to = kindOf(fmt(dst));
  if (kindOf(fmt(src)) == Kind::U8 && to == Kind::U16) {
    const int bits = kezoFormatBitDepth(fmt(dst));
    // Kind::U16 guarantees at least 9 bits, so the factor is at least 1. For 10 bits it is 3: 200
    // becomes 600, and kezoRGBConvertU8Out divides by the same 3 to get 200 back. Change both
    // together, or the round trip stops being exact.
    const uint32_t factor = (1u << (bits - 8)) - 1u;
    const uint32_t top = (1u << bits) - 1u;
    mapColour<uint8_t, uint16_t>(src, dst, [factor, top](uint8_t v) { return static_cast<uint16_t>(std::min(v * factor, top)); });
  } else if (kindOf(fmt(src)) == Kind::U8 && to == Kind::U8) {
    // Equal storage still needs the pass, because mapColour swaps the channels when one side is
    // BGR.
    mapColour<uint8_t, uint8_t>(src, dst, [](uint8_t v) { return v; });
  } else if (kindOf(fmt(src)) == Kind::U8 && to == Kind::F32) {
    mapColour<uint8_t, float>(src, dst, [](uint8_t v) { return std::min(static_cast<float>(v) / 255.0f, 1.0f); });
  } else {
    COMMON_WARN(logLevel, "kezoRGBConvertU8In not Support %d ===> %d", src->format, dst->format);
  }
  return 0;
}

int kezoRGBConvertU8Out(const KImage* src, KImage* dst, int logLevel) {
  const Kind from = kindOf(fmt(src));
  if (kindOf(fmt(dst)) == Kind::U8 && from == Kind::U16) {
    // Computed inside this branch because an 8-bit source would make the divisor 0. The quotient
    // can pass 255 at the top of the range, as in 65535 / 255 = 257, hence the limit before the
    // cast.
    const uint32_t divisor = (1u << (kezoFormatBitDepth(fmt(src)) - 8)) - 1u;
    mapColour<uint16_t, uint8_t>(src, dst, [divisor](uint16_t v) { return static_cast<uint8_t>(std::min(v / divisor, 255u)); });
  } else if (kindOf(fmt(dst)) == Kind::U8 && from == Kind::U8) {
    mapColour<uint8_t, uint8_t>(src, dst, [](uint8_t v) { return v; });
  } else if (kindOf(fmt(dst)) == Kind::U8 && from == Kind::F32) {
    mapColour<float, uint8_t>(src, dst, toU8);
  } else {
    COMMON_WARN(logLevel, "kezoRGBConvertU8Out not Support %d ===> %d", src->format, dst->format);
  }
  return 0;
}

int kezoRGBConvertShort(const KImage* src, KImage* dst, int logLevel) {
  if (kindOf(fmt(src)) != Kind::U16 || kindOf(fmt(dst)) != Kind::U16) {
    COMMON_WARN(logLevel, "kezoRGBConvertShort not Support %d ===> %d", src->format, dst->format);
    return 0;
  }
  const int from = kezoFormatBitDepth(fmt(src));
  const int to = kezoFormatBitDepth(fmt(dst));
  const uint32_t top = (1u << to) - 1u;
  mapColour<uint16_t, uint16_t>(src, dst, [from, to, top](uint16_t v) {
    // Depth changes by plain shifts: 1023 at 10 bits becomes 1023 << 6 = 65472 at 16, and 65535 at
    // 16 bits becomes 1023 at 10. The two arms keep the shift count from going negative, which is
    // undefined. The limit that follows matters for words carrying bits above their stated depth.
    const uint32_t shifted = from >= to ? static_cast<uint32_t>(v) >> (from - to) : static_cast<uint32_t>(v) << (to - from);
    return static_cast<uint16_t>(std::min(shifted, top));
  });
  return 0;
}

int kezoRGBConvert(const KImage* src, KImage* dst, int logLevel) {
  const uint32_t s = fmt(src), d = fmt(dst);
  COMMON_DEBUG(logLevel, "isSrcRGB = %d, isSrcBGR = %d, isDstRGB = %d, isDstBGR = %d", kezoFormatIsRGB(s),
               kezoFormatIsBGR(s), kezoFormatIsRGB(d), kezoFormatIsBGR(d));
  if (!isInterleavedColour(s) || !isInterleavedColour(d) || !sameSize(src, dst)) {
    COMMON_WARN(logLevel, "kezoRGBConvert not Support %d ===> %d", src->format, dst->format);
    return 0;
  }
  // Float is tested before depth, and the source before the target. An 8-bit to 8-bit pair
  // therefore reaches kezoRGBConvertU8In, and kezoRGBConvertShort is left with pairs where neither
  // side is float or 8 bits deep.
  if (kezoFormatIsFloat(s)) return kezoRGBConvertFloatIn(src, dst, logLevel);
  if (kezoFormatIsFloat(d)) return kezoRGBConvertFloatOut(src, dst, logLevel);
  if (kezoFormatBitDepth(s) == 8) return kezoRGBConvertU8In(src, dst, logLevel);
  if (kezoFormatBitDepth(d) == 8) return kezoRGBConvertU8Out(src, dst, logLevel);
  return kezoRGBConvertShort(src, dst, logLevel);
}

// ---------------------------------------------------------------------------
// Semi-planar

namespace {
// NV21 is the one format taken as V first; whatever else is passed in counts as U first, P016
// included.
bool chromaUFirst(uint32_t f) { return f != kKImageFormatNV21; }
}  // namespace

int kezoYUVConvert(const KImage* src, KImage* dst, int logLevel) {
  const uint32_t s = fmt(src), d = fmt(dst);
  if (!kezoFormatIsSemiPlanar420(s) || !kezoFormatIsSemiPlanar420(d) || !sameSize(src, dst)) {
    COMMON_WARN(logLevel, "kezoYUVConvert not Support %d ===> %d", src->format, dst->format);
    return 0;
  }
  const bool wideIn = kezoFormatBytesPerElement(s) == 2;
  const bool wideOut = kezoFormatBytesPerElement(d) == 2;
  // The sample width is chosen at run time, so the same two loops serve all four width pairs. get
  // returns the stored number unscaled; put alone does the scaling.
  auto get = [wideIn](const uint8_t* row, int i) -> uint32_t {
    return wideIn ? load<uint16_t>(row + 2 * static_cast<size_t>(i)) : row[i];
  };
  auto put = [wideIn, wideOut](uint8_t* row, int i, uint32_t v) {
    // 16 to 8 bits keeps the high byte; 8 to 16 shifts the byte up.
    if (wideOut) {
      store<uint16_t>(row + 2 * static_cast<size_t>(i), static_cast<uint16_t>(wideIn ? v : v << 8));
    } else {
      row[i] = static_cast<uint8_t>(wideIn ? v >> 8 : v);
    }
  };
  const int w = src->width;
  for (int y = 0; y < src->height; ++y) {
    const uint8_t* in = kezoRow<const uint8_t>(*src, 0, y);
    uint8_t* out = kezoRow<uint8_t>(*dst, 0, y);
    for (int x = 0; x < w; ++x) put(out, x, get(in, x));
  }
  const bool exchange = chromaUFirst(s) != chromaUFirst(d);
  for (int y = 0; y < src->height / 2; ++y) {
    const uint8_t* in = kezoRow<const uint8_t>(*src, 1, y);
    uint8_t* out = kezoRow<uint8_t>(*dst, 1, y);
    // Only whole pairs are handled: with w = 5 the loop visits x = 0 and 2 and leaves the last
    // chroma sample unwritten. Both samples are read before either is stored, so an exchange
    // between equal widths also works within one buffer.
    for (int x = 0; x + 1 < w; x += 2) {
      const uint32_t first = get(in, x), second = get(in, x + 1);
      put(out, x, exchange ? second : first);
      put(out, x + 1, exchange ? first : second);
    }
  }
  return 0;
}

namespace {

// 16-bit semi-planar (U first) to 16-bit RGB.
void p016ToRGBU16(const KImage* src, KImage* dst) {
  // Limits the value before the cast, which would be undefined outside 0 to 65535.
  auto clamp16 = [](double v) -> uint16_t {
    const double t = std::trunc(v);
    return static_cast<uint16_t>(t < 0.0 ? 0.0 : (t > 65535.0 ? 65535.0 : t));
  };
  // Odd edges reuse the last chroma row and pair; an image one row high or one
  // column wide has none and reads as neutral.
  const int chromaRows = src->height / 2, pairs = src->width / 2;
  for (int y = 0; y < src->height; ++y) {
    const uint8_t* luma = kezoRow<const uint8_t>(*src, 0, y);
    // The limit serves an odd height: 5 rows have chroma rows 0 and 1, and y = 4 asks for row 2
    // but gets row 1. With no chroma row at all, no row pointer is formed.
    const uint8_t* chroma = chromaRows > 0 ? kezoRow<const uint8_t>(*src, 1, std::min(y / 2, chromaRows - 1)) : nullptr;
    uint8_t* out = kezoRow<uint8_t>(*dst, 0, y);
    for (int x = 0; x < src->width; ++x) {
      const double Y = load<uint16_t>(luma + 2 * static_cast<size_t>(x));
      double U = 0.0, V = 0.0;
      if (chroma != nullptr && pairs > 0) {
        // Counts samples, two to a chroma pair, and each sample takes two bytes. In a wide enough
        // row x = 5 uses pair 2, so this is 4, with U read at byte 8 and V at byte 10.
        const size_t pair = 2 * static_cast<size_t>(std::min(x / 2, pairs - 1));
        U = static_cast<double>(load<uint16_t>(chroma + 2 * pair)) - 32768.0;
        V = static_cast<double>(load<uint16_t>(chroma + 2 * pair + 2)) - 32768.0;
      }
      uint8_t* p = out + 6 * static_cast<size_t>(x);
      // Full-range BT.601 weights, with chroma already centred on zero. Y = 40000, U = 0 and V =
      // 10000 give R = 54020, G = 40000 - 7141.4, cut to 32858, and B = 40000.
      store<uint16_t>(p, clamp16(Y + 1.402 * V));
      store<uint16_t>(p + 2, clamp16(Y - 0.34413 * U - 0.71414 * V));
      store<uint16_t>(p + 4, clamp16(Y + 1.772 * U));
    }
  }
}

}  // namespace

int kezoRGBU16toP016(const void* src, int width, int height, int srcStride, int bits, KImage* dst, int logLevel) {
  // Limiting the depth to 1 to 16 keeps the shift defined and the divisor at least 1. Samples are
  // divided by the top value of that depth, so dst gets the full 16-bit scale whatever bits is.
  const double maxValue = static_cast<double>((1u << std::clamp(bits, 1, 16)) - 1u);
  COMMON_DEBUG(logLevel, "input bitwidth = %d, max_value = %f, height = %d, width = %d, stride = %d", bits, maxValue,
               height, width, srcStride);
  // Does no bounds check: the block loop below limits x and y before it calls. srcStride is in
  // bytes.
  auto pixel = [&](int x, int y, double rgb[3]) {
    const uint8_t* p = static_cast<const uint8_t*>(src) + static_cast<ptrdiff_t>(y) * srcStride + 6 * static_cast<size_t>(x);
    for (int c = 0; c < 3; ++c) rgb[c] = load<uint16_t>(p + 2 * c) / maxValue;
  };
  auto to16 = [](double v) -> uint16_t {
    const double scaled = v * 65535.0;
    return static_cast<uint16_t>(scaled <= 0.0 ? 0.0 : (scaled >= 65535.0 ? 65535.0 : scaled));
  };
  // Blocks cover odd edges too; the missing neighbours repeat the last row or
  // column, so nothing outside the image is read.
  for (int by = 0; by < height; by += 2) {
    for (int bx = 0; bx < width; bx += 2) {
      double u = 0.0, v = 0.0;
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          const int x = std::min(bx + dx, width - 1), y = std::min(by + dy, height - 1);
          double rgb[3];
          pixel(x, y, rgb);
          // Luma is stored for real pixels only; repeated edge neighbours take part in the chroma
          // sums alone.
          if (bx + dx < width && by + dy < height) {
            store<uint16_t>(kezoRow<uint8_t>(*dst, 0, y) + 2 * static_cast<size_t>(x),
                            to16(0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2]));
          }
          // Each of the four samples brings its own 0.5 offset, so the sum divided by 4 is the
          // average chroma, already centred. A grey block sums to about 2.0 and gives about 0.5,
          // the middle of the range.
          u += -0.16875 * rgb[0] - 0.33126 * rgb[1] + 0.5 * rgb[2] + 0.5;
          v += 0.5 * rgb[0] - 0.41869 * rgb[1] - 0.08131 * rgb[2] + 0.5;
        }
      }
      // Chroma has height / 2 rows of whole pairs, so blocks on an odd last row or column store
      // none: at width 5 the block at bx = 4 is dropped. bx also serves as the sample index, since
      // a block two pixels wide owns two chroma samples.
      if (by / 2 < height / 2 && bx + 1 < width) {
        uint8_t* chroma = kezoRow<uint8_t>(*dst, 1, by / 2) + 2 * static_cast<size_t>(bx);
        store<uint16_t>(chroma, to16(u / 4.0));
        store<uint16_t>(chroma + 2, to16(v / 4.0));
      }
    }
  }
  COMMON_DEBUG(logLevel, "YUV convert success!");
  return 0;
}

// ---------------------------------------------------------------------------
// Grey

namespace {

// One grey value from `from` storage to `to` storage by the grey value rules.
template <typename S, typename D>
D greyValue(S v);

// Grey words are scaled over the full 16 bits, where the colour converters use the depth of the
// format. Bytes go up and down by 255, so 200 becomes 51000 and returns as 200. The primary
// template has no body, so a type pair without a specialisation fails to link.
template <> uint8_t greyValue(uint8_t v) { return v; }
template <> uint16_t greyValue(uint8_t v) { return static_cast<uint16_t>(std::min(255u * v, 65535u)); }
template <> float greyValue(uint8_t v) { return std::min(static_cast<float>(v) / 255.0f, 1.0f); }
template <> uint8_t greyValue(uint16_t v) { return static_cast<uint8_t>(std::min(v / 255u, 255u)); }
template <> uint16_t greyValue(uint16_t v) { return v; }
template <> float greyValue(uint16_t v) { return std::min(static_cast<float>(v) / 65535.0f, 1.0f); }
template <> uint8_t greyValue(float v) { return toU8(v); }
template <> uint16_t greyValue(float v) { return toUBits(v, 16); }
template <> float greyValue(float v) { return v; }

// Copies sample `srcChannel` of each pixel into every one of `dstChannels` samples.
template <typename S, typename D>
void mapGrey(const KImage* src, int srcChannels, KImage* dst, int dstChannels) {
  for (int y = 0; y < src->height; ++y) {
    const uint8_t* s = kezoRow<const uint8_t>(*src, 0, y);
    uint8_t* d = kezoRow<uint8_t>(*dst, 0, y);
    for (int x = 0; x < src->width; ++x) {
      // The index steps by srcChannels and adds nothing, so the first stored sample stands for the
      // whole pixel. A colour source thus gives red for RGB and blue for BGR, with no luma
      // weighting.
      const D value = greyValue<S, D>(sampleAt<S>(s, x * srcChannels));
      for (int c = 0; c < dstChannels; ++c) store<D>(d + (static_cast<size_t>(x) * dstChannels + c) * sizeof(D), value);
    }
  }
}

template <typename S>
bool dispatchGreyTo(const KImage* src, int srcChannels, KImage* dst, int dstChannels) {
  switch (kindOf(fmt(dst))) {
    case Kind::U8: mapGrey<S, uint8_t>(src, srcChannels, dst, dstChannels); return true;
    case Kind::U16: mapGrey<S, uint16_t>(src, srcChannels, dst, dstChannels); return true;
    case Kind::F32: mapGrey<S, float>(src, srcChannels, dst, dstChannels); return true;
    default: return false;
  }
}

bool dispatchGrey(const KImage* src, int srcChannels, KImage* dst, int dstChannels) {
  // The two switches, one for each side, turn the run-time formats into one of nine mapGrey
  // instances. Both kinds are settled before any loop starts, so false means that dst was not
  // touched.
  switch (kindOf(fmt(src))) {
    case Kind::U8: return dispatchGreyTo<uint8_t>(src, srcChannels, dst, dstChannels);
    case Kind::U16: return dispatchGreyTo<uint16_t>(src, srcChannels, dst, dstChannels);
    case Kind::F32: return dispatchGreyTo<float>(src, srcChannels, dst, dstChannels);
    default: return false;
  }
}

}  // namespace

int kezoGrayConvert(const KImage* src, KImage* dst, int logLevel) {
  // dispatchGrey does the writing as well as the last test, so it has to stay at the end of the
  // chain, behind the format and size checks.
  if (!kezoFormatIsGray(fmt(src)) || !kezoFormatIsGray(fmt(dst)) || !sameSize(src, dst) ||
      !dispatchGrey(src, 1, dst, 1)) {
    COMMON_WARN(logLevel, "kezoGrayConvert not Support %d ===> %d", src->format, dst->format);
  }
  return 0;
}

int kezoGrayConvertIn(const KImage* src, KImage* dst, int logLevel) {
  // The one grey value is repeated in all three samples, so RGB and BGR targets need no separate
  // treatment.
  if (!kezoFormatIsGray(fmt(src)) || !isInterleavedColour(fmt(dst)) || !sameSize(src, dst) ||
      !dispatchGrey(src, 1, dst, 3)) {
    COMMON_WARN(logLevel, "kezoGrayConvertIn not Support %d ===> %d", src->format, dst->format);
  }
  return 0;
}

int kezoGrayConvertOut(const KImage* src, KImage* dst, int logLevel) {
  if (!isInterleavedColour(fmt(src)) || !kezoFormatIsGray(fmt(dst)) || !sameSize(src, dst) ||
      !dispatchGrey(src, 3, dst, 1)) {
    COMMON_WARN(logLevel, "kezoGrayConvertIn not Support %d ===> %d", src->format, dst->format);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Router

namespace TalaCommon {

int kezoImageOnlyConvert(const KImage* src, KImage* dst, int logLevel) {
  if (!sameSize(src, dst)) {
    COMMON_WARN(logLevel, "src w = %d, h = %d, dst w = %d, h = %d", src->width, src->height, dst->width, dst->height);
    return 0;
  }
  COMMON_DEBUG(logLevel, "kezoImageOnlyConvert %d to %d", src->format, dst->format);
  const uint32_t s = fmt(src), d = fmt(dst);
  const bool p016In = s == kKImageFormatP016 || s == kKImageFormatP016Alt;
  const bool p016Out = d == kKImageFormatP016 || d == kKImageFormatP016Alt;
  const bool colourIn = isColour(s), colourOut = isColour(d);
  const int bitsOut = kezoFormatBitDepth(d);
  const pxlImage srcView = kezoToPxl(*src);
  pxlImage dstView = kezoToPxl(*dst);
  const pxlImage* pxlSrc = &srcView;
  pxlImage* pxlDst = &dstView;

  // Runs `first` into a temporary of `format`, then routes the temporary on.
  auto through = [&](int format, auto first) {
    // mid stays in scope until the recursive call has returned, so its pixels outlive their last
    // use. The recursion ends because each temporary has a format from which fewer steps remain.
    HeapImage mid(src->width, src->height, format);
    if (!mid.ok()) return allocFailed("kezoImageOnlyConvert");
    first(mid.get());
    return kezoImageOnlyConvert(mid.get(), dst, logLevel);
  };

  // Two steps: the call inside the lambda meets the next branch and fills 16-bit RGB, and the call
  // on the temporary then reaches the colour branch, which narrows it and sets the channel order.
  if (p016In && colourOut && bitsOut == 8) {
    return through(kKImageFormatRGBU16, [&](KImage* mid) { kezoImageOnlyConvert(src, mid, logLevel); });
  }
  if (p016In && d == kKImageFormatRGBU16) {
    COMMON_WARN(logLevel, "kezoP016toRGB src w = %d, h = %d, dst w = %d, h = %d", src->width, src->height, dst->width,
                dst->height);
    p016ToRGBU16(src, dst);
    return 0;
  }
  if (kezoFormatIsSemiPlanar420(s) && kezoFormatIsSemiPlanar420(d)) return kezoYUVConvert(src, dst, logLevel);
  if (s == kKImageFormatNV21 && colourOut && bitsOut == 8) {
    COMMON_DEBUG(logLevel, "call kezoColorBGR888toNV21u8V1, src = %d, dst = %d", src->format, dst->format);
    if (kezoFormatIsRGB(d)) {
      kezoColorNV21toRGB888u8V1(pxlSrc, pxlDst);
    } else {
      kezoColorNV21toBGR888u8V1(pxlSrc, pxlDst);
    }
    return 0;
  }
  if (s == kKImageFormatNV21 && colourOut) {
    // The NV21 converters used here write 8-bit samples, so a deeper or float target gets RGB888
    // first, and kezoRGBConvert widens that.
    return through(kKImageFormatRGB888,
                   [&](KImage* mid) {
                     pxlImage midView = kezoToPxl(*mid);
                     kezoColorNV21toRGB888u8V1(pxlSrc, &midView);
                   });
  }
  if (s == kKImageFormatNV12 && colourOut) {
    // NV12 becomes NV21 by swapping its chroma pairs, after which the NV21 branches apply. A
    // 16-bit RGB target therefore uses two temporaries, NV21 and then RGB888.
    return through(kKImageFormatNV21, [&](KImage* mid) { kezoYUVConvert(src, mid, logLevel); });
  }
  if (colourIn && colourOut) return kezoRGBConvert(src, dst, logLevel);
  if (s == kKImageFormatRGBU16 && p016Out) {
    // Has to stay ahead of the general colour branch below, which would give the same result at
    // the cost of a temporary copy.
    return kezoRGBU16toP016(src->data[0], src->width, src->height, src->stride[0], 16, dst, logLevel);
  }
  if (colourIn && p016Out) {
    HeapImage mid(src->width, src->height, kKImageFormatRGBU16);
    if (!mid.ok()) return allocFailed("kezoImageOnlyConvert");
    kezoRGBConvert(src, mid.get(), logLevel);
    // kezoRGBU16toP016 takes raw words in R, G, B order, so BGR and other depths are brought to
    // RGBU16 first. The stride has to be the temporary's, which need not match that of src.
    return kezoRGBU16toP016(mid.get()->data[0], src->width, src->height, mid.get()->stride[0], 16, dst, logLevel);
  }
  if (kezoFormatIsGray(s) && colourOut) return kezoGrayConvertIn(src, dst, logLevel);
  if (colourIn && kezoFormatIsGray(d)) return kezoGrayConvertOut(src, dst, logLevel);
  if (kezoFormatIsGray(s) && kezoFormatIsGray(d)) return kezoGrayConvert(src, dst, logLevel);
  if ((s == kKImageFormatBGR888 || s == kKImageFormatRGB888) && d == kKImageFormatNV21) {
    COMMON_DEBUG(logLevel, "call kezoColorBGR888toNV21u8V1, src = %d, dst = %d", src->format, dst->format);
    if (s == kKImageFormatBGR888) {
      kezoColorBGR888toNV21u8V1(pxlSrc, pxlDst);
    } else {
      kezoColorRGB888toNV21u8V1(pxlSrc, pxlDst);
    }
    return 0;
  }
  if ((s == kKImageFormatRGBU16 || s == 4120) && d == kKImageFormatNV21) {
    HeapImage mid(src->width, src->height, kKImageFormatRGB888);
    if (!mid.ok()) return allocFailed("kezoImageOnlyConvert");
    // Narrowing is a shift here, where kezoRGBConvertU8Out divides: a 16-bit 51000 becomes 199 by
    // >> 8 but 200 by / 255. The limit to 255 below catches words with bits above their depth.
    const int shift = kezoFormatBitDepth(s) - 8;
    for (int y = 0; y < src->height; ++y) {
      const uint8_t* in = kezoRow<const uint8_t>(*src, 0, y);
      uint8_t* out = kezoRow<uint8_t>(*mid.get(), 0, y);
      for (int i = 0; i < src->width * 3; ++i) {
        out[i] = static_cast<uint8_t>(std::min<uint32_t>(sampleAt<uint16_t>(in, i) >> shift, 255u));
      }
    }
    COMMON_DEBUG(logLevel, "call kezoColorBGR888toNV21u8V1, src = %d, mid = %d, dst = %d", src->format,
                 kKImageFormatRGB888, dst->format);
    const pxlImage midView = kezoToPxl(*mid.get());
    kezoColorRGB888toNV21u8V1(&midView, pxlDst);
    return 0;
  }
  COMMON_WARN(logLevel, "This Color convert %d =====> %d not support", src->format, dst->format);
  return 0;
}

int kezoConvertImage(const KImage* src, KImage* dst, int logLevel, int interpolation) {
  COMMON_DEBUG(logLevel, "convert width: %d->%d, height: %d->%d, format: %d->%d", src->width, dst->width, src->height,
               dst->height, src->format, dst->format);
  // Equal sizes are settled here without kezoResize, and kezoResize sends back only pairs of equal
  // size or different format. That split keeps the two functions from calling each other for ever.
  if (sameSize(src, dst)) {
    if (src->format == dst->format) {
      kezoCopy(src, dst, logLevel);
    } else {
      kezoImageOnlyConvert(src, dst, logLevel);
    }
    return 0;
  }
  if (src->format == dst->format) return kezoResize(src, dst, interpolation, logLevel);
  // The temporary has the target's size and the source's format, so pixels are resampled before
  // they are converted. Going from 4000x3000 NV21 to 640x480 RGB888, the conversion handles 307200
  // pixels instead of 12 million.
  HeapImage mid(dst->width, dst->height, src->format);
  if (!mid.ok()) return allocFailed("kezoConvertImage");
  const int result = kezoResize(src, mid.get(), interpolation, logLevel);
  COMMON_DEBUG(logLevel, "midle width: %d->%d, height: %d->%d, format: %d->%d", src->width, mid.get()->width,
               src->height, mid.get()->height, src->format, mid.get()->format);
  // A failed resize leaves nothing worth converting, so dst stays untouched and the resize's code
  // goes to the caller.
  if (result == 0) kezoImageOnlyConvert(mid.get(), dst, logLevel);
  return result;
}

int kezoResize(const KImage* src, KImage* dst, int interpolation, int logLevel) {
  COMMON_DEBUG(logLevel, "in: width = %d, height = %d, format = %d", src->width, src->height, src->format);
  COMMON_DEBUG(logLevel, "out: width = %d, height = %d, format = %d", dst->width, dst->height, dst->format);
  if (src->format != dst->format || sameSize(src, dst)) return kezoConvertImage(src, dst, logLevel, interpolation);
  const uint32_t f = fmt(src);
  const pxlImage srcView = kezoToPxl(*src);
  pxlImage dstView = kezoToPxl(*dst);
  const pxlImage* pxlSrc = &srcView;
  pxlImage* pxlDst = &dstView;
  // The meaning of interpolation depends on the group. 1 is nearest for the first group and for
  // 16-bit colour, 2 is Lanczos3 for 16-bit colour only, and 3 selects the aligned variant for
  // floats only; other combinations give bilinear.
  switch (f) {
    case kKImageFormatBGR888:
    case kKImageFormatRGB888:
    case kKImageFormatGray8:
    case kKImageFormatNV12:
    case kKImageFormatNV21:
    case kKImageFormatGray16:
      if (interpolation == 1) {
        pxlResizeNearest(pxlSrc, pxlDst, nullptr);
      } else {
        pxlResizeBilinear(pxlSrc, pxlDst, nullptr);
      }
      return 0;
    case kKImageFormatGrayF32:
    case kKImageFormatRGBF32:
    case kKImageFormatBGRF32:
      return kezoResizeFloatBilinear(src, dst, interpolation);
    default:
      break;
  }
  const int bits = kezoFormatBitDepth(f);
  if (isInterleavedColour(f) && bits >= 9 && bits <= 16) return kezoResizeRGBU16BySplit(src, dst, interpolation, logLevel);
  COMMON_WARN(logLevel, "This convert kezoResize %d =====> %d not support", src->format, dst->format);
  return 0;
}

int kezoSplitToRGBU16(const KImage* src, KImage* plane0, KImage* plane1, KImage* plane2) {
  KImage* planes[3] = {plane0, plane1, plane2};
  const uint32_t f = fmt(src);
  const bool isFloat = f == kKImageFormatRGBF32 || f == kKImageFormatBGRF32;
  const int bits = kezoFormatBitDepth(f);
  for (int y = 0; y < src->height; ++y) {
    const uint8_t* in = kezoRow<const uint8_t>(*src, 0, y);
    for (int x = 0; x < src->width; ++x) {
      for (int c = 0; c < 3; ++c) {
        uint32_t v;
        if (isFloat) {
          // Float 1.0 becomes 65535, so float sources fill the whole 16-bit scale of the planes.
          v = toUBits(sampleAt<float>(in, 3 * x + c), 16);
        } else {
          const uint32_t raw = kezoFormatBytesPerElement(f) == 2 ? sampleAt<uint16_t>(in, 3 * x + c) : in[3 * x + c];
          // Moves the sample to the top of the 16 bits: a 10-bit 1023 becomes 1023 << 6 = 65472.
          // The two arms keep the shift count from going negative. A word above its depth, such as
          // 2000 at 10 bits, would give 128000 and is cut to 65535 next, where the cast to 16 bits
          // would wrap it.
          v = bits >= 16 ? raw >> (bits - 16) : raw << (16 - bits);
          v = std::min(v, 65535u);
        }
        store<uint16_t>(kezoRow<uint8_t>(*planes[c], 0, y) + 2 * static_cast<size_t>(x), static_cast<uint16_t>(v));
      }
    }
  }
  return 0;
}

int kezoMergeRGBU16(const KImage* plane0, const KImage* plane1, const KImage* plane2, KImage* dst) {
  const KImage* planes[3] = {plane0, plane1, plane2};
  const bool isFloat = kezoFormatIsFloat(fmt(dst)) != 0;
  for (int y = 0; y < dst->height; ++y) {
    uint8_t* out = kezoRow<uint8_t>(*dst, 0, y);
    for (int x = 0; x < dst->width; ++x) {
      for (int c = 0; c < 3; ++c) {
        // Plane c returns to sample c, so the channel order that the split met is kept without a
        // test. The loops run over dst's size, so each plane must cover at least that many 16-bit
        // samples.
        const uint16_t v = load<uint16_t>(kezoRow<const uint8_t>(*planes[c], 0, y) + 2 * static_cast<size_t>(x));
        if (isFloat) {
          store<float>(out + 4 * (3 * static_cast<size_t>(x) + c), std::min(static_cast<float>(v) / 65535.0f, 1.0f));
        } else {
          store<uint16_t>(out + 2 * (3 * static_cast<size_t>(x) + c), v);
        }
      }
    }
  }
  return 0;
}

}  // namespace TalaCommon

// ---------------------------------------------------------------------------
// Resize

int kezoResizeRGBU16BySplit(const KImage* src, KImage* dst, int interpolation, int logLevel) {
  // The cast comes before the product, so the plane sizes are multiplied in size_t and not in int.
  const size_t srcPlane = static_cast<size_t>(src->width) * src->height;
  const size_t dstPlane = static_cast<size_t>(dst->width) * dst->height;
  // One block holds six grey planes, three of source size followed by three of target size, so a
  // single free covers them all. For 100x50 to 200x100, target plane 1 starts at word 3 * 5000 +
  // 20000 = 35000.
  auto* buffer = static_cast<uint16_t*>(std::calloc(3 * (srcPlane + dstPlane), sizeof(uint16_t)));
  if (buffer == nullptr) return allocFailed("kezoResizeRGBU16BySplit");
  KImage in[3] = {}, out[3] = {};
  for (int c = 0; c < 3; ++c) {
    // Each channel is presented as a 16-bit grey image over its part of the block, which lets the
    // one-channel resizers do the work. These headers point into the block and must not be used
    // once it is freed.
    kezoImageAttach(&in[c], src->width, src->height, kKImageFormatGray16, buffer + c * srcPlane);
    kezoImageAttach(&out[c], dst->width, dst->height, kKImageFormatGray16, buffer + 3 * srcPlane + c * dstPlane);
  }
  COMMON_DEBUG(logLevel, "Begin %s", "kezoSplitToRGBU16");
  TalaCommon::kezoSplitToRGBU16(src, &in[0], &in[1], &in[2]);
  COMMON_DEBUG(logLevel, "End %s", "kezoSplitToRGBU16");
  int result = 0;
  // Stops at the first plane that fails. The merge is then skipped, so dst is written only after
  // all three planes succeeded, and both paths reach the free below.
  for (int c = 0; c < 3 && result == 0; ++c) {
    COMMON_DEBUG(logLevel, "Begin %s", "fn");
    const pxlImage from = kezoToPxl(in[c]);
    pxlImage to = kezoToPxl(out[c]);
    if (interpolation == 1) {
      result = pxlResizeNearest(&from, &to, nullptr);
    } else if (interpolation == 2) {
      result = kezoResizePlaneLanczos3(&in[c], &out[c], nullptr);
    } else {
      result = pxlResizeBilinear(&from, &to, nullptr);
    }
    if (result != 0) COMMON_DEBUG(logLevel, "call %s error = %d", "fn", result);
    COMMON_DEBUG(logLevel, "End %s", "fn");
  }
  if (result == 0) {
    COMMON_DEBUG(logLevel, "Begin %s", "kezoMergeRGBU16");
    TalaCommon::kezoMergeRGBU16(&out[0], &out[1], &out[2], dst);
    COMMON_DEBUG(logLevel, "End %s", "kezoMergeRGBU16");
  }
  std::free(buffer);
  return result;
}

int kezoResizeFloatBilinear(const KImage* src, KImage* dst, int interpolation) {
  if (interpolation == 3) return kezoResizeFloatBilinearAligned(src, dst);
  const int channels = kezoFormatChannels(fmt(src));
  const int sw = src->width, sh = src->height;
  for (int i = 0; i < dst->height; ++i) {
    // Target row i is read at i * sh / height, with no half-pixel shift. From 4 rows to 8, i = 3
    // gives sy = 1.5, which blends rows 1 and 2 with weight 0.5.
    const float sy = static_cast<float>(i) * static_cast<float>(sh) / static_cast<float>(dst->height);
    // The limit sh - 2 keeps y0 + 1 inside the source. The max with 0 has to come last: a one-row
    // source gives -1 there and must end at row 0.
    const int y0 = static_cast<int>(std::max(std::min(sy, static_cast<float>(sh - 2)), 0.0f));
    const int y1 = std::min(y0 + 1, sh - 1);  // a one-row source has no second row
    const float fy = sy - static_cast<float>(y0);
    const uint8_t* r0 = kezoRow<const uint8_t>(*src, 0, y0);
    const uint8_t* r1 = kezoRow<const uint8_t>(*src, 0, y1);
    uint8_t* out = kezoRow<uint8_t>(*dst, 0, i);
    for (int j = 0; j < dst->width; ++j) {
      const float sx = static_cast<float>(j) * static_cast<float>(sw) / static_cast<float>(dst->width);
      const int x0 = static_cast<int>(std::max(std::min(sx, static_cast<float>(sw - 2)), 0.0f));
      const int x1 = std::min(x0 + 1, sw - 1);
      const float fx = sx - static_cast<float>(x0);
      for (int c = 0; c < channels; ++c) {
        const float a = sampleAt<float>(r0, x0 * channels + c), b = sampleAt<float>(r0, x1 * channels + c);
        const float p = sampleAt<float>(r1, x0 * channels + c), q = sampleAt<float>(r1, x1 * channels + c);
        // Blends along x on both rows, then along y. In a one-column source b equals a and q
        // equals p, so fx has no effect.
        const float top = a + (b - a) * fx;
        const float bottom = p + (q - p) * fx;
        store<float>(out + 4 * (static_cast<size_t>(j) * channels + c), top + (bottom - top) * fy);
      }
    }
  }
  return 0;
}

int kezoResizeFloatBilinearAligned(const KImage* src, KImage* dst) {
  // The method needs at least one cell of 2x2 source pixels. A smaller source returns with dst
  // untouched, which also keeps the divisions by size - 1 below away from zero.
  if (src->width < 2 || src->height < 2) return 0;
  const int channels = kezoFormatChannels(fmt(src));
  const float hy = static_cast<float>(dst->height) / static_cast<float>(src->height - 1);
  const float hx = static_cast<float>(dst->width) / static_cast<float>(src->width - 1);
  // Walks source cells, not target rows: each cell between four neighbouring pixels fills its own
  // rectangle of dst. One cell's end and the next one's start come from the same expression, so
  // neighbours leave no gap and do not overlap. From 3 rows to 8, hy is 4: cell 0 fills rows 0 to
  // 3, cell 1 rows 4 to 7, and row 6 gets wy = 2 / 4 = 0.5.
  for (int i = 0; i + 1 < src->height; ++i) {
    const int rowBegin = static_cast<int>(hy * static_cast<float>(i));
    const int rowEnd = std::min(static_cast<int>(hy * static_cast<float>(i + 1)), dst->height);
    const uint8_t* r0 = kezoRow<const uint8_t>(*src, 0, i);
    const uint8_t* r1 = kezoRow<const uint8_t>(*src, 0, i + 1);
    for (int j = 0; j + 1 < src->width; ++j) {
      // When hx is below 1 some cells span no whole column and write nothing. From 11 columns to
      // 5, hx is 0.5: cell 0 covers 0 to 0 and is empty, while cell 1 writes column 0.
      const int colBegin = static_cast<int>(hx * static_cast<float>(j));
      const int colEnd = std::min(static_cast<int>(hx * static_cast<float>(j + 1)), dst->width);
      for (int row = rowBegin; row < rowEnd; ++row) {
        const float wy = static_cast<float>(row - rowBegin) / hy;
        uint8_t* out = kezoRow<uint8_t>(*dst, 0, row);
        for (int col = colBegin; col < colEnd; ++col) {
          const float wx = static_cast<float>(col - colBegin) / hx;
          for (int c = 0; c < channels; ++c) {
            const float a = sampleAt<float>(r0, j * channels + c), b = sampleAt<float>(r0, (j + 1) * channels + c);
            const float p = sampleAt<float>(r1, j * channels + c), q = sampleAt<float>(r1, (j + 1) * channels + c);
            const float top = a + (b - a) * wx;
            const float bottom = p + (q - p) * wx;
            store<float>(out + 4 * (static_cast<size_t>(col) * channels + c), top + (bottom - top) * wy);
          }
        }
      }
    }
  }
  return 0;
}

int kezoResizePlaneLanczos3(const KImage* src, KImage* dst, void* memCtx) {
  const pxlImage s = kezoToPxl(*src);
  pxlImage d = kezoToPxl(*dst);
  // The resizer's result goes up unchanged; kezoResizeRGBU16BySplit relies on it to stop its plane
  // loop.
  return pxlResizeLanczos3(&s, &d, memCtx);
}
