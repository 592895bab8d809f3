/*
 * Saves image descriptors to disk as raw planes or 24-bit BMP pictures, and paints filled
 * rectangles and box outlines into images. kezoDumpImage and kezoDumpImageEx choose a route by
 * format: 8-bit images go straight to kezoGetImageBGR, 16-bit luma and semi-planar ones are first
 * converted into an 8-bit temporary, and other interleaved ones are scaled by
 * kezoDumpHighBitImage. Each writer checks the descriptor with isDumpable before touching a row
 * and opens its file through openDumpFile. Calls share no state. Problems are reported as 0, which
 * is also fclose's success value, so the return value does not prove that a file exists.
 */
#include "common/kezo_dump.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/kezo_common_convert.h"
#include "common/kezo_heap_image.h"
#include "imgproc/pxl_color.h"
#include "kezo_log.h"
#include "util/log.h"

namespace {

using prism::kTagCommon;

// The dump directory is world-writable: never follow a planted link, and
// never hand the descriptor to a child process.
FILE* openDumpFile(const char* path, const char* mode) {
  // The last character of mode decides the access: "wb+" opens read-write and "wb" write-only,
  // because fdopen needs a mode the descriptor allows. O_TRUNC has to be given here, since fdopen
  // with a "w" mode does not empty an existing file. mode must not be an empty string.
  const int flags = O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | (mode[std::strlen(mode) - 1] == '+' ? O_RDWR : O_WRONLY);
  const int fd = open(path, flags, 0644);
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, mode);
  // Until fdopen succeeds the descriptor belongs to this function and must be closed here;
  // afterwards fclose on the returned FILE closes it too.
  if (file == nullptr) close(fd);
  return file;
}

// The stride counts bytes, so the offset is applied to a byte pointer whatever the sample size.
// Widening y first keeps the product out of 32-bit arithmetic on 64-bit builds. Neither y nor
// plane is checked.
const uint8_t* rowOf(const KImage* image, int plane, int y) {
  return static_cast<const uint8_t*>(image->data[plane]) + static_cast<ptrdiff_t>(y) * image->stride[plane];
}
uint8_t* rowOf(KImage* image, int plane, int y) {
  return static_cast<uint8_t*>(image->data[plane]) + static_cast<ptrdiff_t>(y) * image->stride[plane];
}

// Stores the low bytes of v, least significant first, independent of the host's byte order: 300 in
// two bytes becomes 0x2C, 0x01. bytes may be at most 4, because a shift by 32 is undefined for a
// 32-bit value.
void putLE(uint8_t* p, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void swapFirstAndThird(std::vector<uint8_t>& bgr) {
  for (size_t i = 0; i + 2 < bgr.size(); i += 3) std::swap(bgr[i], bgr[i + 2]);
}

// A BGR888 image over `pixels`.
KImage bgrView(std::vector<uint8_t>& pixels, int width, int height) {
  // The view borrows the vector's storage, so it must not be used after the vector is resized or
  // destroyed.
  KImage view{};
  kezoImageAttach(&view, width, height, kKImageFormatBGR888, pixels.data());
  return view;
}

// Fills `bgr` (width * height * 3 bytes) from an 8-bit source; false for other formats.
bool toBGR(const KImage* image, std::vector<uint8_t>& bgr) {
  // bgr must already have its full size, as rows are stored by index and never appended. The
  // result is packed, without the source's stride padding, which is the layout writeBmp indexes.
  const int w = image->width, h = image->height;
  switch (image->format) {
    case kKImageFormatBGR888:
    case kKImageFormatRGB888:
      for (int y = 0; y < h; ++y) std::memcpy(&bgr[static_cast<size_t>(y) * w * 3], rowOf(image, 0, y), static_cast<size_t>(w) * 3);
      if (image->format == kKImageFormatRGB888) swapFirstAndThird(bgr);
      return true;
    case kKImageFormatGray8:
      for (int y = 0; y < h; ++y) {
        const uint8_t* in = rowOf(image, 0, y);
        // Equal blue, green and red give a neutral grey, so one value fills all three bytes of the
        // pixel.
        for (int x = 0; x < w; ++x) std::memset(&bgr[(static_cast<size_t>(y) * w + x) * 3], in[x], 3);
      }
      return true;
    case kKImageFormatNV12: {
      KImage view = bgrView(bgr, w, h);
      // The NV12 converter used here produces R first, so the view is relabelled RGB888 and the
      // bytes are swapped afterwards. The NV21 case has a converter that yields B first and needs
      // no swap.
      view.format = kKImageFormatRGB888;
      kezoColorNV12toRGB888u8V1(reinterpret_cast<const pxlImage*>(image), reinterpret_cast<pxlImage*>(&view));
      swapFirstAndThird(bgr);
      return true;
    }
    case kKImageFormatNV21: {
      KImage view = bgrView(bgr, w, h);
      kezoColorNV21toBGR888u8V1(reinterpret_cast<const pxlImage*>(image), reinterpret_cast<pxlImage*>(&view));
      return true;
    }
    default:
      return false;
  }
}

int writeBmp(const char* path, const std::vector<uint8_t>& bgr, int width, int height) {
  FILE* file = openDumpFile(path, "wb+");
  if (file == nullptr) {
    __k_android_log_print(prism::kLogError, kTagCommon, "Not open file %s", path);
    return 0;
  }
  // BMP rows must be a multiple of 4 bytes long. Rounding the width down to a multiple of 24 makes
  // each row a multiple of 72 bytes, so no padding is written; the columns to the right are
  // dropped. A width of 100 stores 96 pixels in 288 bytes per row, and a width below 24 yields
  // only the header.
  const int stored = 24 * (width / 24);
  const uint32_t rowBytes = static_cast<uint32_t>(stored) * 3;
  uint8_t header[54] = {};
  header[0] = 'B';
  header[1] = 'M';
  // The fields set from here are the file size, the pixel offset (54), the info header size (40),
  // width, height, one plane and 24 bits per pixel. Everything else stays zero, including the
  // compression field, where zero means uncompressed.
  putLE(header + 2, 54 + rowBytes * static_cast<uint32_t>(height), 4);
  putLE(header + 10, 54, 4);
  putLE(header + 14, 40, 4);
  putLE(header + 18, static_cast<uint32_t>(stored), 4);
  putLE(header + 22, static_cast<uint32_t>(height), 4);
  putLE(header + 26, 1, 2);
  putLE(header + 28, 24, 2);
  std::fwrite(header, 1, 2, file);
  std::fwrite(header + 2, 1, 4, file);
  std::fwrite(header + 6, 1, 2, file);
  std::fwrite(header + 8, 1, 2, file);
  std::fwrite(header + 10, 1, 4, file);
  std::fwrite(header + 14, 1, 40, file);
  // A positive height in the header means the bottom row comes first, so the rows are written in
  // reverse. The source offset uses the full width while only rowBytes are written, which skips
  // the dropped columns.
  for (int y = height - 1; y >= 0 && rowBytes > 0; --y) {
    std::fwrite(&bgr[static_cast<size_t>(y) * width * 3], 1, rowBytes, file);
  }
  return std::fclose(file);
}

int writeNV21(const char* path, const KImage* image) {
  const int w = image->width, h = image->height;
  // The temporary is obtained and filled before any file is opened, so an allocation failure or an
  // unsupported format leaves nothing on disk.
  HeapImage nv21(w, h, kKImageFormatNV21);
  if (!nv21.ok()) {
    __k_android_log_print(prism::kLogError, kTagCommon, "kezoGetImageBGR: temporary image allocation failed");
    return 0;
  }
  KImage* out = nv21.get();
  switch (image->format) {
    case kKImageFormatBGR888:
      kezoColorBGR888toNV21u8V1(reinterpret_cast<const pxlImage*>(image), reinterpret_cast<pxlImage*>(out));
      break;
    case kKImageFormatRGB888:
      kezoColorRGB888toNV21u8V1(reinterpret_cast<const pxlImage*>(image), reinterpret_cast<pxlImage*>(out));
      break;
    case kKImageFormatGray8:
      for (int y = 0; y < h; ++y) std::memcpy(rowOf(out, 0, y), rowOf(image, 0, y), static_cast<size_t>(w));
      // 128 is the zero point of 8-bit chroma, so the picture stays grey. A chroma row holds w / 2
      // pairs of two bytes, hence the same byte count as a luma row, and there are half as many
      // rows.
      for (int y = 0; y < h / 2; ++y) std::memset(rowOf(out, 1, y), 128, static_cast<size_t>(w));
      break;
    case kKImageFormatNV12:
      kezoYUVConvert(image, out, 1);
      break;
    case kKImageFormatNV21:
      kezoCopy(image, out, 1);
      break;
    default:
      __k_android_log_print(prism::kLogError, kTagCommon, "This format %d is not support in kezoGetImageBGR", image->format);
      return 0;
  }
  return kezoDumpRaw(path, out);
}

// A descriptor a writer can walk: positive sizes and the planes its format uses.
bool isDumpable(const KImage* image) {
  // The second plane is required only for semi-planar 4:2:0 formats; other formats pass with plane
  // 0 alone. The null test comes first because the rest of the expression reads the descriptor.
  const bool planes = image != nullptr && image->data[0] != nullptr &&
                      (!kezoFormatIsSemiPlanar420(static_cast<uint32_t>(image->format)) || image->data[1] != nullptr);
  if (planes && image->width > 0 && image->height > 0) return true;
  __k_android_log_print(prism::kLogError, kTagCommon, "dump of an empty or incomplete image refused");
  return false;
}

}  // namespace

bool kezoFormatDumpPath(std::string* path, const char* format, ...) {
  char buffer[kDumpPathMax + 1];
  va_list args;
  va_start(args, format);
  // vsnprintf returns the length the full text would have had, even when it was cut to fit, so
  // comparing that length detects truncation. The extra byte in buffer holds the terminator, so
  // exactly 1024 characters still pass and 1025 are refused. path is assigned only on success.
  const int length = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (length < 0 || static_cast<size_t>(length) > kDumpPathMax) {
    __k_android_log_print(prism::kLogError, kTagCommon, "dump path longer than %zu characters refused", kDumpPathMax);
    return false;
  }
  path->assign(buffer, static_cast<size_t>(length));
  return true;
}

int kezoDumpRaw(const char* path, const KImage* image) {
  if (!isDumpable(image)) return 0;
  FILE* file = openDumpFile(path, "wb");
  if (file == nullptr) return 0;
  const auto f = static_cast<uint32_t>(image->format);
  const size_t sample = static_cast<size_t>(kezoFormatBytesPerElement(f));
  if (kezoFormatIsSemiPlanar420(f)) {
    // One row length serves both planes: half as many chroma pairs, each of two samples, add up to
    // width samples. A 640x480 image with 2-byte samples writes 480 luma and 240 chroma rows of
    // 1280 bytes.
    const size_t row = static_cast<size_t>(image->width) * sample;
    for (int y = 0; y < image->height; ++y) std::fwrite(rowOf(image, 0, y), 1, row, file);
    for (int y = 0; y < image->height / 2; ++y) std::fwrite(rowOf(image, 1, y), 1, row, file);
  } else {
    const size_t row = static_cast<size_t>(image->width) * sample * static_cast<size_t>(kezoFormatChannels(f));
    for (int y = 0; y < image->height; ++y) std::fwrite(rowOf(image, 0, y), 1, row, file);
  }
  return std::fclose(file);
}

int kezoGetImageBGR(const char* path, const KImage* image, int mode) {
  if (!isDumpable(image)) return 0;
  // The NV21 route makes its own temporary, so it branches off before the BGR buffer is allocated.
  if (mode == 0) return writeNV21(path, image);
  std::vector<uint8_t> bgr;
  const size_t size = static_cast<size_t>(image->width) * static_cast<size_t>(image->height) * 3;
  try {
    bgr.assign(size, 0);
  } catch (const std::bad_alloc&) {
    __k_android_log_print(prism::kLogError, kTagCommon, "kezoGetImageBGR: %zu bytes could not be allocated", size);
    return 0;
  }
  // Conversion runs before writeBmp opens the file, so an unsupported format does not truncate an
  // earlier dump of the same name.
  if (!toBGR(image, bgr)) {
    __k_android_log_print(prism::kLogError, kTagCommon, "This format %d is not support in kezoGetImageBGR", image->format);
    return 0;
  }
  return writeBmp(path, bgr, image->width, image->height);
}

int kezoDumpHighBitImage(const char* path, const KImage* view, int threeChannels, int bmp, int scale) {
  if (!isDumpable(view)) return 0;
  const int w = view->width, h = view->height;
  if (bmp == 0) {
    FILE* file = openDumpFile(path, "wb");
    if (file == nullptr) return 0;
    // The raw route takes two bytes per pixel from plane 0 and ignores threeChannels, scale and
    // the format's own sample size.
    for (int y = 0; y < h; ++y) std::fwrite(rowOf(view, 0, y), 1, static_cast<size_t>(w) * 2, file);
    return std::fclose(file);
  }
  const int channels = threeChannels != 0 ? 3 : 1;
  HeapImage temp(w, h, threeChannels != 0 ? kKImageFormatRGB888 : kKImageFormatGray8);
  if (!temp.ok()) {
    __k_android_log_print(prism::kLogError, kTagCommon, "kezoDumpHighBitImage: temporary image allocation failed");
    return 0;
  }
  const auto f = static_cast<uint32_t>(view->format);
  const int bits = kezoFormatBitDepth(f);
  const float s = static_cast<float>(scale);
  // Clamping comes before the cast because converting an out-of-range float to uint8_t is
  // undefined. The negated comparison also sends NaN to 0. Fractions are cut off, not rounded.
  auto to8 = [](float v) -> uint8_t {
    if (!(v > 0.0f)) return 0;
    return v >= 255.0f ? 255 : static_cast<uint8_t>(v);
  };
  for (int y = 0; y < h; ++y) {
    const uint8_t* in = rowOf(view, 0, y);
    uint8_t* out = rowOf(temp.get(), 0, y);
    for (int i = 0; i < w * channels; ++i) {
      if (bits == 32) {
        float v;
        // memcpy reads the sample without assuming that the row is aligned for its type.
        std::memcpy(&v, in + 4 * static_cast<size_t>(i), sizeof(v));
        out[i] = to8(v * s * 255.0f);
      } else if (bits >= 10 && bits <= 16) {
        uint16_t v;
        std::memcpy(&v, in + 2 * static_cast<size_t>(i), sizeof(v));
        // Single-channel 14-bit samples lose their top two bits, so 0xC001 counts as 1; kept,
        // those bits would push the result past 255 and show as white.
        if (channels == 1) v = static_cast<uint16_t>(v & (bits == 14 ? 0x3FFF : 0xFFFF));
        // Samples are normalised by the largest value of their depth before scaling. With 10 bits
        // and scale 1, 512 / 1023 * 255 is about 127.6 and is stored as 127; with scale 2 it
        // becomes 255.
        out[i] = to8(static_cast<float>(v) / static_cast<float>((1u << bits) - 1u) * s * 255.0f);
      }
    }
  }
  return kezoGetImageBGR(path, temp.get(), 1);
}

int kezoDumpImageEx(const char* path, KImage* image, int bmp, int logLevel, int scale) {
  if (!isDumpable(image)) return 0;
  if (bmp == 0) return kezoDumpRaw(path, image);
  switch (image->format) {
    case kKImageFormatBGR888:
    case kKImageFormatRGB888:
    case kKImageFormatGray8:
    case kKImageFormatNV12:
    case kKImageFormatNV21:
      return kezoGetImageBGR(path, image, bmp);
    case kKImageFormatP016:
    case kKImageFormatP016Alt:
    case kKImageFormatGray16: {
      // The temporary keeps the image's size, so the conversion changes only the format. Gray16
      // becomes Gray8 and the P016 variants become NV21, both of which toBGR accepts.
      HeapImage temp(image->width, image->height,
                     image->format == kKImageFormatGray16 ? kKImageFormatGray8 : kKImageFormatNV21);
      if (!temp.ok()) {
        __k_android_log_print(prism::kLogError, kTagCommon, "kezoDumpImageEx: temporary image allocation failed");
        return 0;
      }
      TalaCommon::kezoConvertImage(image, temp.get(), logLevel, 0);
      return kezoGetImageBGR(path, temp.get(), 1);
    }
    default: {
      // Only interleaved pictures have a known channel layout; anything else
      // would be read past its rows.
      const auto f = static_cast<uint32_t>(image->format);
      const int channels = kezoFormatChannels(f);
      // One-byte formats are turned away too: the supported ones were handled above, and
      // kezoDumpHighBitImage reads samples of two or four bytes.
      if (kezoFormatIsMultiPlane(f) || (channels != 1 && channels != 3) || kezoFormatBytesPerElement(f) == 1) {
        __k_android_log_print(prism::kLogError, kTagCommon, "This format %d is not support in kezoGetImageBGR",
                              image->format);
        return 0;
      }
      return kezoDumpHighBitImage(path, image, channels == 3 ? 1 : 0, bmp, scale);
    }
  }
}

int kezoDumpImage(const char* path, KImage* image, int bmp) { return kezoDumpImageEx(path, image, bmp, 1, 1); }

// x1 and y1 are exclusive. c0, c1 and c2 are stored in memory order, so for packed colour they are
// the first, second and third byte, and for NV12 and NV21 the luma and the two bytes of a chroma
// pair. Gray8 uses c0 alone, and other formats are left untouched.
void kezoFillRect(KImage* image, int x0, int x1, int y0, int y1, int c0, int c1, int c2) {
  // Never paint outside the image, whatever rectangle the caller hands in.
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, image->width);
  y1 = std::min(y1, image->height);
  switch (image->format) {
    case kKImageFormatBGR888:
    case kKImageFormatRGB888:
      for (int y = y0; y < y1; ++y) {
        uint8_t* row = rowOf(image, 0, y);
        for (int x = x0; x < x1; ++x) {
          row[3 * x] = static_cast<uint8_t>(c0);
          row[3 * x + 1] = static_cast<uint8_t>(c1);
          row[3 * x + 2] = static_cast<uint8_t>(c2);
        }
      }
      break;
    case kKImageFormatNV12:
    case kKImageFormatNV21:
      // After clipping, x1 can lie left of x0; taking the larger of the two makes the range empty,
      // where std::fill would otherwise run past its end.
      for (int y = y0; y < y1; ++y) std::fill(rowOf(image, 0, y) + x0, rowOf(image, 0, y) + std::max(x0, x1), static_cast<uint8_t>(c0));
      // Chroma has half the resolution, so both edges are halved, rounding down: luma rows 3 to 5
      // (y0 = 3, y1 = 6) colour chroma rows 1 and 2.
      for (int y = y0 / 2; y < y1 / 2; ++y) {
        uint8_t* row = rowOf(image, 1, y);
        for (int x = x0 / 2; x < x1 / 2; ++x) {
          row[2 * x] = static_cast<uint8_t>(c1);
          row[2 * x + 1] = static_cast<uint8_t>(c2);
        }
      }
      break;
    case kKImageFormatGray8:
      for (int y = y0; y < y1; ++y) std::fill(rowOf(image, 0, y) + x0, rowOf(image, 0, y) + std::max(x0, x1), static_cast<uint8_t>(c0));
      break;
    default:
      break;
  }
}

void kezoDrawBox(KImage* image, const int32_t rect[4], int colourIndex) {
  struct Colour {
    int luma, chroma1, chroma2, grey;
  };
  static constexpr Colour kColours[10] = {{76, 255, 85, 255}, {179, 0, 171, 0}, {29, 107, 255, 0}, {226, 149, 0, 0},
                                          {0, 128, 128, 0},   {255, 128, 128, 0}, {0, 0, 0, 0},     {0, 0, 0, 0},
                                          {0, 0, 0, 0},       {0, 0, 0, 0}};
  const Colour& colour = kColours[std::clamp(colourIndex, 0, 9)];
  // The zeros remain for formats outside the two branches below, so on Gray8 the outline is drawn
  // black.
  int c0 = 0, c1 = 0, c2 = 0;
  if (image->format == kKImageFormatBGR888 || image->format == kKImageFormatRGB888) {
    c0 = c1 = c2 = colour.grey;
  } else if (image->format == kKImageFormatNV12 || image->format == kKImageFormatNV21) {
    c0 = colour.luma;
    c1 = colour.chroma1;
    c2 = colour.chroma2;
  }
  // The rectangle comes from the caller: its edges +-4 are taken in 64 bits
  // and clipped to the image before they become pixel indices.
  const int64_t maxX = image->width - 1, maxY = image->height - 1;
  const int64_t x0 = rect[0], y0 = rect[1], x1 = rect[2], y1 = rect[3];
  auto clip = [](int64_t v, int64_t hi) {
    // std::clamp requires its low bound not to exceed the high one, and hi is -1 for an empty
    // image, so it is raised to 0.
    return static_cast<int>(std::clamp<int64_t>(v, 0, std::max<int64_t>(hi, 0)));
  };
  auto band = [&](int64_t left, int64_t right, int64_t top, int64_t bottom) {
    kezoFillRect(image, clip(left, maxX), clip(right, maxX), clip(top, maxY), clip(bottom, maxY), c0, c1, c2);
  };
  // The four bands are top, left, right and bottom, each centred on its edge. With y0 = 50 the top
  // band covers rows 46 to 53. The bands overlap at the corners, which is harmless because all use
  // the same colour.
  band(x0 - 4, x1 + 4, y0 - 4, y0 + 4);
  band(x0 - 4, x0 + 4, y0 - 4, y1 + 4);
  band(x1 - 4, x1 + 4, y0 - 4, y1 + 4);
  band(x0 - 4, x1 + 4, y1 - 4, y1 + 4);
}
