#include "base/kezo_prism_resize.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "common/kezo_image.h"
#include "common/kezo_pixel_kernels.h"
#include "common/kezo_property.h"
#include "common/kezo_pxl_view.h"
#include "imgproc/pxl_resize.h"
#include "pxlBase/pxl_resize_rows.h"
#include "pxlBase/pxl_thread_pool.h"
#include "util/error.h"
#include "util/log.h"
#include "util/memory_allocator.h"
#include "util/trace.h"

using prism::reportAllocFailure;

namespace {

// Source lines of the failure lines.
constexpr int kLineResizeAlloc = 96;
constexpr int kLineResizeToRGBU16Alloc = 292;
constexpr int kLineLanczos3Alloc = 383;
constexpr int kLineLanczos3Band = 431;

// Number of workers asked of the pool; the bands are cut by the count the pool reports, not by
// this constant.
constexpr int kPoolThreads = 4;
// The workers run on cores 4 to 7.
constexpr unsigned char kPoolCores[8] = {0, 0, 0, 0, 1, 1, 1, 1};
constexpr const char* kPoolName = "TalaPrismThP";

using PlaneResize = int (*)(const KImage*, KImage*, void*);

// The format attribute makes the compiler check the arguments against the format string, which a
// plain variadic function would not get.
void debugLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void debugLine(const char* format, ...) {
  // Tested before any formatting, so that the per-channel trace lines cost one comparison when
  // debug logging is off.
  if (prism::getLogLevel() < 4) return;
  char text[256];
  va_list args;
  va_start(args, format);
  // Text beyond 255 characters is cut; vsnprintf still ends the buffer with a zero.
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  prism::writeLine(prism::kLogDebug, prism::kTagPrism, text);
}

// The format code of the images passes into the library views, so a caller with RGB888 pixels has
// to relabel them first, as kezoResize does.
int bilinearPlane(const KImage* src, KImage* dst, void* memCtx) {
  const pxlImage s = kezoToPxl(*src);
  pxlImage d = kezoToPxl(*dst);
  return pxlResizeBilinear(&s, &d, memCtx);
}

int nearestPlane(const KImage* src, KImage* dst, void* memCtx) {
  const pxlImage s = kezoToPxl(*src);
  pxlImage d = kezoToPxl(*dst);
  return pxlResizeNearest(&s, &d, memCtx);
}

// Gives the three plane resizes one signature, so the grey path and the three-plane path run the
// same code for a given interpolation number.
PlaneResize selectPlaneResize(int interpolation) {
  if (interpolation == 1) return nearestPlane;
  if (interpolation == 2) return KPrismResizeNode::resizeLanczos3Whole;
  return bilinearPlane;
}

// Three source-size and three destination-size 16-bit grey planes laid out one
// after the other in one buffer.
struct PlaneSet {
  // Owns the memory that the six images below point into; they are valid only as long as this
  // buffer is held.
  prism::DmaBuffer buffer;
  KImage src[3];
  KImage dst[3];
};

// Six bytes per pixel are three channels of two bytes. A 4x2 source and a 2x1 destination need (8
// + 2) * 6 = 60 bytes: source planes at offsets 0, 16 and 32, destination planes at 48, 52 and 56.
// Returns false both for a non-positive size and for a refused buffer, and the callers answer
// either with 5.
bool makePlanes(const KImage* src, const KImage* dst, PlaneSet& planes) {
  // Widened before the multiplication, so that large images do not overflow int in the size or in
  // the plane offsets.
  const int64_t srcPixels = static_cast<int64_t>(src->width) * src->height;
  const int64_t dstPixels = static_cast<int64_t>(dst->width) * dst->height;
  if (src->width <= 0 || src->height <= 0 || dst->width <= 0 || dst->height <= 0) return false;
  planes.buffer = prism::allocateDmaBuffer((srcPixels + dstPixels) * 6);
  if (planes.buffer == nullptr) return false;
  uint8_t* base = static_cast<uint8_t*>(planes.buffer.get());
  for (int c = 0; c < 3; ++c) {
    planes.src[c] = KImage{};
    planes.dst[c] = KImage{};
    kezoImageAttach(&planes.src[c], src->width, src->height, kKImageFormatGray16, base + c * srcPixels * 2);
    kezoImageAttach(&planes.dst[c], dst->width, dst->height, kKImageFormatGray16,
                    base + 3 * srcPixels * 2 + c * dstPixels * 2);
  }
  return true;
}

// v = min(2^dstBits - 1, v >> (16 - dstBits)) over rows [rowStart, rowEnd) of
// an integer destination; nothing for float destinations or above 16 bits.
void reduceBand(KImage* dst, int dstBits, int rowStart, int rowEnd) {
  if (dstBits > 16 || kezoFormatIsFloat(static_cast<uint32_t>(dst->format))) return;
  // Planes carry 16 significant bits, so the shift is what the destination lacks. For dstBits 10
  // it is 6 and the maximum 1023: 65535 >> 6 = 1023.
  const int shift = prism::px::clampShift16(16 - dstBits);
  if (shift == 0) return;  // 16 bits: every sample stays as it is
  const uint16_t maxValue = static_cast<uint16_t>((1u << (16 - shift)) - 1u);
  const int samples = dst->width * 3;
  if (samples <= 0) return;
  for (int y = rowStart; y < rowEnd; ++y) {
    // Works in place on interleaved samples, so a second run over the same rows would shift them
    // again.
    uint16_t* row = kezoRow<uint16_t>(*dst, 0, y);
    prism::px::shiftClampU16(row, row, samples, 0, shift, maxValue);
  }
}

// Trims a band to the image through its reference arguments: rows -2 to 5 of a 4-row image become
// 0 to 4. A band wholly outside ends up with start at or past end, and the callers' row loops then
// do nothing.
void clampBand(int height, int& rowStart, int& rowEnd) {
  if (rowStart < 0) rowStart = 0;
  if (rowEnd > height) rowEnd = height;
}

}  // namespace

// The OR is nonzero exactly when some task returned nonzero, but it need not be a status that any
// one task gave: 1 and 4 combine to 5.
int waitAllTasks(std::vector<std::future<int>>& futures) {
  int result = 0;
  for (auto& entry : futures) {
    // Calling get on a future without shared state is undefined, so entries emptied earlier are
    // passed over.
    if (!entry.valid()) continue;
    // Moved to a local first, so the list entry is already empty if get throws.
    std::future<int> future = std::move(entry);
    result |= future.get();
  }
  return result;
}

int KPrismResizeNode::kezoResize(const KImage* src, KImage* dst, int interpolation) {
  prism::TimeProfier timer("----kezoResize", 1);
  if (prism::getLogLevel() >= 4) {
    prism::writeLine(prism::kLogDebug, prism::kTagPrism,
                     prism::makeMessage("----in: width=", src->width, " height=", src->height, " format = ",
                                        src->format));
    prism::writeLine(prism::kLogDebug, prism::kTagPrism,
                     prism::makeMessage("----out: width=", dst->width, " height=", dst->height, " format = ",
                                        dst->format));
  }
  if (src->width == dst->width && src->height == dst->height) {
    copyConvertRGB(src, dst);
    return 0;
  }
  const int sf = src->format, df = dst->format;
  if (!resizeHandles(sf, df)) {
    prism::reportFailure(prism::makeMessage("This convert:", sf, "=====>", df, " not support"));
    return 0;
  }
  const int srcBits = kezoFormatBitDepth(static_cast<uint32_t>(sf));
  const int dstBits = kezoFormatBitDepth(static_cast<uint32_t>(df));

  if (sf == kKImageFormatRGB888 && df == kKImageFormatRGBF32) {
    const prism::DmaBuffer buffer =
        prism::allocateDmaBuffer(static_cast<int64_t>(dst->width) * dst->height * 3, "kezoResize", kLineResizeAlloc);
    if (buffer == nullptr) return 5;
    // The library resizes 3-byte pixels as code 1; the channel order does not
    // matter to it. The caller's descriptors are never touched.
    KImage from = *src;
    from.format = kKImageFormatBGR888;
    KImage temp{};
    kezoImageAttach(&temp, dst->width, dst->height, kKImageFormatBGR888, buffer.get());
    const int status = bilinearPlane(&from, &temp, nullptr);
    if (status != 0) return status;
    temp.format = kKImageFormatRGB888;
    copyConvertRGB(&temp, dst);
    return 0;
  }
  if (sf == kKImageFormatRGBF32 && df == kKImageFormatRGB888) {
    const prism::DmaBuffer buffer =
        prism::allocateDmaBuffer(static_cast<int64_t>(src->width) * src->height * 3, "kezoResize", kLineResizeAlloc);
    if (buffer == nullptr) return 5;
    KImage temp{};
    kezoImageAttach(&temp, src->width, src->height, kKImageFormatRGB888, buffer.get());
    copyConvertRGB(src, &temp);
    temp.format = kKImageFormatBGR888;
    KImage to = *dst;
    to.format = kKImageFormatBGR888;
    return bilinearPlane(&temp, &to, nullptr);
  }
  if (sf == kKImageFormatGray16 && df == kKImageFormatGray16) {
    return resizeGray16(src, dst, srcBits, dstBits, interpolation);
  }
  if (sf == kKImageFormatGrayF32 && df == kKImageFormatGrayF32) return resizeBilinearF32(src, dst, 1);
  if (sf == kKImageFormatRGBF32 && df == kKImageFormatRGBF32) return resizeBilinearF32(src, dst, 3);
  if ((sf == kKImageFormatRGBU16 && (df == kKImageFormatRGBU16 || df == kKImageFormatRGBF32)) ||
      (sf == kKImageFormatRGBF32 && df == kKImageFormatRGBU16)) {
    if (interpolation == 2) return kezoResizeToRGBU16Lanczos3(src, dst, srcBits, dstBits, 2);
    return kezoResizeToRGBU16(src, dst, srcBits, dstBits, interpolation);
  }
  return 0;
}

bool KPrismResizeNode::resizeHandles(int sf, int df) {
  switch (sf) {
    case kKImageFormatRGB888:
      return df == kKImageFormatRGBF32;
    case kKImageFormatRGBF32:
      return df == kKImageFormatRGB888 || df == kKImageFormatRGBF32 || df == kKImageFormatRGBU16;
    case kKImageFormatRGBU16:
      return df == kKImageFormatRGBU16 || df == kKImageFormatRGBF32;
    case kKImageFormatGray16:
    case kKImageFormatGrayF32:
      return df == sf;
    default:
      return false;
  }
}

// Chooses either a row converter or a byte count, then walks the rows through kezoRow, so the two
// images may have different strides. The bounds come from the source, so the destination must be
// at least as large.
int KPrismResizeNode::copyConvertRGB(const KImage* src, KImage* dst) {
  namespace px = prism::px;
  const int sf = src->format, df = dst->format;
  const int w = src->width, h = src->height;
  int copyBytes = 0;
  // Lambdas without captures convert to a plain function pointer, which hides the different sample
  // types of the kernels. A null pointer later means the row is copied with copyBytes.
  void (*convert)(const void*, void*, int) = nullptr;
  if (sf == kKImageFormatRGBF32 && df == kKImageFormatRGB888) {
    convert = [](const void* s, void* d, int n) { px::f32ToU8(static_cast<const float*>(s), static_cast<uint8_t*>(d), n); };
  } else if (sf == kKImageFormatRGBF32 && df == kKImageFormatRGBU16) {
    convert = [](const void* s, void* d, int n) {
      // The final 0 is the right shift, so the full 16-bit range is kept.
      px::f32ToU16(static_cast<const float*>(s), static_cast<uint16_t*>(d), n, 0);
    };
  } else if (sf == kKImageFormatRGBF32 && df == kKImageFormatRGBF32) {
    copyBytes = w * 12;
  } else if (sf == kKImageFormatRGBU16 && df == kKImageFormatRGBF32) {
    convert = [](const void* s, void* d, int n) {
      px::u16ToF32(static_cast<const uint16_t*>(s), static_cast<float*>(d), n);
    };
  } else if (sf == kKImageFormatRGBU16 && df == kKImageFormatRGBU16) {
    copyBytes = w * 6;
  } else if (sf == kKImageFormatRGB888 && df == kKImageFormatRGBF32) {
    convert = [](const void* s, void* d, int n) {
      px::u8ToF32Mul(static_cast<const uint8_t*>(s), static_cast<float*>(d), n);
    };
  } else if (sf == kKImageFormatRGB888 && df == kKImageFormatRGB888) {
    copyBytes = w * 3;
  } else {
    if (prism::getLogLevel() >= 2) {
      char text[96];
      std::snprintf(text, sizeof(text), "--This Copy convert %d =====> %d not support", sf, df);
      prism::writeLine(prism::kLogWarn, prism::kTagPrism, text);
    }
    return 0;
  }
  // A negative width would make copyBytes negative, and its cast to size_t would ask memcpy for an
  // enormous length.
  if (w <= 0) return 0;
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = kezoRow<const uint8_t>(*src, 0, y);
    uint8_t* d = kezoRow<uint8_t>(*dst, 0, y);
    if (convert != nullptr) {
      convert(s, d, w * 3);
    } else {
      std::memcpy(d, s, static_cast<size_t>(copyBytes));
    }
  }
  return 0;
}

// The destination is first written by the merge, so a failing plane resize returns with it
// unchanged.
int KPrismResizeNode::kezoResizeToRGBU16(const KImage* src, KImage* dst, int srcBits, int dstBits,
                                         int interpolation) {
  PlaneSet planes;
  if (!makePlanes(src, dst, planes)) {
    reportAllocFailure("kezoResizeToRGBU16", kLineResizeToRGBU16Alloc);
    return 5;
  }
  debugLine("Begin %s", "kezoSplitToRGBU16");
  // Planes are filled at 16 bits whatever the source depth: an 8-bit 200 becomes 51200 and a float
  // 0.5 becomes 32767.
  kezoSplitToRGBU16(src, &planes.src[0], &planes.src[1], &planes.src[2], srcBits, 16);
  debugLine("End %s", "kezoSplitToRGBU16");

  const PlaneResize fn = selectPlaneResize(interpolation);
  // The planes do not depend on one another, so the order decides only which channel's failure is
  // returned first.
  for (int c = 2; c >= 0; --c) {
    debugLine("Begin %s", "fn");
    const int status = fn(&planes.src[c], &planes.dst[c], nullptr);
    if (status != 0) {
      debugLine("call %s error = %d", "fn", status);
      return status;
    }
    debugLine("End %s", "fn");
  }

  debugLine("Begin %s", "kezoMergeRGBU16");
  kezoMergeRGBU16(&planes.dst[0], &planes.dst[1], &planes.dst[2], dst);
  debugLine("End %s", "kezoMergeRGBU16");
  // Has to follow the merge, since it works on the interleaved destination. It changes samples
  // only when the caller passes a dstBits below 16 for an integer destination.
  reduceBand(dst, dstBits, 0, dst->height);
  return 0;
}

// Two routes share one pool and one band scheme: 16-bit to 16-bit is filtered directly from the
// interleaved rows, everything else goes through split, plane filter and merge. Both finish with
// the bit depth reduction.
int KPrismResizeNode::kezoResizeToRGBU16Lanczos3(const KImage* src, KImage* dst, int srcBits, int dstBits,
                                                 int /*interpolation*/) {
  // Declared first so that it outlives the pool: queued tasks read the planes.
  PlaneSet planes;
  // Precedes the choice of route, so a non-positive size ends with 5 on either one.
  if (!makePlanes(src, dst, planes)) {
    reportAllocFailure("kezoResizeToRGBU16Lanczos3", kLineLanczos3Alloc);
    return 5;
  }
  auto pool = std::make_shared<kezoCV_3_1_38_KezoThreadPool>(kPoolThreads, kPoolCores, 8, kPoolName, 0, 0, 0);
  const int threads = pool->GetThreadNum();
  prism::TimeProfier timer("----kezoResizeMul", kezoGetLogLevelProperty());

  // Kept apart from the stage result because the OR of the band statuses could itself be 5. A
  // stage that could not reserve returns 0, so this flag is tested before that result is relied
  // on.
  bool outOfMemory = false;
  // Queues one task per row band [k H / N, (k + 1) H / N) and waits for all.
  auto runStage = [&](int height, auto band) -> int {
    try {
      pool->futures.clear();
      // Room for every band is taken before the first task is queued, so the push_back calls below
      // do not reallocate.
      pool->futures.reserve(static_cast<size_t>(threads));
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
      return 0;
    }
    for (int k = 0; k < threads; ++k) {
      // Neighbouring bands share their boundary value, so they cover the rows without gap or
      // overlap. Ten rows on four threads give 0-2, 2-5, 5-7 and 7-10; three rows give 0-0, 0-1,
      // 1-2 and 2-3, the first one empty. The product is 64-bit so that k * height cannot
      // overflow.
      const int rowStart = static_cast<int>(static_cast<int64_t>(k) * height / threads);
      const int rowEnd = static_cast<int>(static_cast<int64_t>(k + 1) * height / threads);
      pool->futures.push_back(pool->pxlAddTask(band, rowStart, rowEnd));
    }
    // Waiting here lets the bands capture the caller's locals by reference, and makes a stage's
    // output complete before the next stage reads it.
    return waitAllTasks(pool->futures);
  };
  // A refused band leaves rows unwritten: stop before the merge so the
  // destination stays as it was.
  auto bandFailure = [](int status) {
    if (prism::getLogLevel() >= 1) {
      prism::writeLine(prism::kLogError, prism::kTagPrism,
                       prism::makeMessage("kezoResizeToRGBU16Lanczos3", "_", kLineLanczos3Band, " Process Fail Ret=",
                                          status));
    }
    return status;
  };
  // Runs last on both routes. The bands touch separate destination rows, so the in-place shift
  // needs no lock, and the status of reduceBand is a constant 0.
  auto reduceStage = [&]() {
    runStage(dst->height, [&](int rowStart, int rowEnd) {
      reduceBand(dst, dstBits, rowStart, rowEnd);
      return 0;
    });
    return outOfMemory ? 5 : 0;
  };

  if (src->format == kKImageFormatRGBU16 && dst->format == kKImageFormatRGBU16 && srcBits == 16) {
    // 16-bit samples pass through the planes unchanged, so each band is
    // resized straight from the interleaved rows, channel by channel exactly
    // as through the planes. The planes stay untouched: filling and releasing
    // ninety megabytes of fresh pages per frame cost more than the filter.
    const int status = runStage(dst->height, [src, dst](int rowStart, int rowEnd) {
      pxlImage s = kezoToPxl(*src);
      pxlImage d = kezoToPxl(*dst);
      // The grey code is set on local views, one pair per band, so the caller's descriptors keep
      // their RGB format.
      s.format = kKImageFormatGray16;
      d.format = kKImageFormatGray16;
      const int result = pxlResizeLanczos3RowsRGB16(&s, &d, rowStart, rowEnd, nullptr);
      return rowStart < rowEnd ? result : 0;
    });
    if (outOfMemory) return 5;
    if (status != 0) return bandFailure(status);
    return reduceStage();
  }

  // Bands are cut by source height here and by destination height in the later stages. The split
  // returns 0 for any band, so just the memory flag is checked.
  runStage(src->height, [&](int rowStart, int rowEnd) {
    return kezoSplitToRGBU16Band(src, &planes.src[0], &planes.src[1], &planes.src[2], srcBits, 16, rowStart, rowEnd);
  });
  if (outOfMemory) return 5;

  // One channel is finished before the next begins. A band may need source rows that a different
  // split band wrote, because the filter reaches over neighbouring rows; this is why the split has
  // to be complete.
  for (int c = 0; c < 3; ++c) {
    const int status = runStage(dst->height, [&planes, c](int rowStart, int rowEnd) {
      const pxlImage s = kezoToPxl(planes.src[c]);
      pxlImage d = kezoToPxl(planes.dst[c]);
      const int result = pxlResizeLanczos3Rows(&s, &d, rowStart, rowEnd, nullptr);
      // An empty band (fewer destination rows than workers) has nothing to
      // write; the library refuses it, which is no failure of the resize.
      return rowStart < rowEnd ? result : 0;
    });
    if (outOfMemory) return 5;
    if (status != 0) return bandFailure(status);
  }

  // Reached only when the three channels have succeeded; on this route it is the first write to
  // the destination.
  runStage(dst->height, [&](int rowStart, int rowEnd) {
    return kezoMergeRGBU16Band(&planes.dst[0], &planes.dst[1], &planes.dst[2], dst, rowStart, rowEnd);
  });
  if (outOfMemory) return 5;
  return reduceStage();
}

int KPrismResizeNode::kezoSplitToRGBU16(const KImage* src, KImage* plane0, KImage* plane1, KImage* plane2,
                                        int srcBits, int planeBits) {
  return kezoSplitToRGBU16Band(src, plane0, plane1, plane2, srcBits, planeBits, 0, src->height);
}

// Plane rows use the same index as source rows, so separate bands can run at once on the same
// planes. An element size other than float, two bytes or one byte leaves the planes unwritten and
// still returns 0.
int KPrismResizeNode::kezoSplitToRGBU16Band(const KImage* src, KImage* plane0, KImage* plane1, KImage* plane2,
                                            int srcBits, int planeBits, int rowStart, int rowEnd) {
  namespace px = prism::px;
  clampBand(src->height, rowStart, rowEnd);
  const int w = src->width;
  if (w <= 0) return 0;
  // Bounded to 0..16 so that the shift that forms the scale below is defined.
  planeBits = px::clampShift16(planeBits);
  const uint32_t format = static_cast<uint32_t>(src->format);
  const int bytes = kezoFormatBytesPerElement(format);
  const bool isFloat = kezoFormatIsFloat(format) != 0;
  // At most one of the two shifts is nonzero. From 8 to 16 bits diff is -8 and left is 8; from 12
  // to 8 bits right is 4. Float sources ignore both and use the scale, so their srcBits of 32 has
  // no effect.
  const int diff = srcBits - planeBits;
  const int right = diff > 0 ? px::clampShift16(diff) : 0;
  const int left = diff < 0 ? px::clampShift16(-diff) : 0;
  // The largest plane value: for planeBits 16 it is 65535, which a float holds exactly.
  const float scale = static_cast<float>((1 << planeBits) - 1);
  for (int y = rowStart; y < rowEnd; ++y) {
    uint16_t* p0 = kezoRow<uint16_t>(*plane0, 0, y);
    uint16_t* p1 = kezoRow<uint16_t>(*plane1, 0, y);
    uint16_t* p2 = kezoRow<uint16_t>(*plane2, 0, y);
    if (isFloat) {
      px::splitF32(kezoRow<const float>(*src, 0, y), p0, p1, p2, w, scale);
    } else if (bytes == 2) {
      px::splitU16(kezoRow<const uint16_t>(*src, 0, y), p0, p1, p2, w, left, right);
    } else if (bytes == 1) {
      px::splitU8(kezoRow<const uint8_t>(*src, 0, y), p0, p1, p2, w, left, right);
    }
  }
  return 0;
}

int KPrismResizeNode::kezoMergeRGBU16(const KImage* plane0, const KImage* plane1, const KImage* plane2,
                                      KImage* dst) {
  return kezoMergeRGBU16Band(plane0, plane1, plane2, dst, 0, dst->height);
}

// Integer samples are written at full 16-bit depth; a smaller destination depth is left to
// reduceBand.
int KPrismResizeNode::kezoMergeRGBU16Band(const KImage* plane0, const KImage* plane1, const KImage* plane2,
                                          KImage* dst, int rowStart, int rowEnd) {
  clampBand(dst->height, rowStart, rowEnd);
  const int w = dst->width;
  if (w <= 0) return 0;
  const uint32_t format = static_cast<uint32_t>(dst->format);
  const bool isFloat = kezoFormatIsFloat(format) != 0;
  // A destination that is neither float nor two bytes per sample is left unwritten, with 0
  // returned.
  if (!isFloat && kezoFormatBytesPerElement(format) != 2) return 0;
  for (int y = rowStart; y < rowEnd; ++y) {
    const uint16_t* p0 = kezoRow<const uint16_t>(*plane0, 0, y);
    const uint16_t* p1 = kezoRow<const uint16_t>(*plane1, 0, y);
    const uint16_t* p2 = kezoRow<const uint16_t>(*plane2, 0, y);
    if (isFloat) {
      prism::px::mergeF32(p0, p1, p2, kezoRow<float>(*dst, 0, y), w);
    } else {
      pxlInterleave3U16_NEON(p0, p1, p2, kezoRow<uint16_t>(*dst, 0, y), w);
    }
  }
  return 0;
}

// Maps destination index j to source position j * scale without a half-pixel offset, which is what
// pins the grids to the top-left corner.
int KPrismResizeNode::resizeBilinearF32(const KImage* src, KImage* dst, int channels) {
  const int sw = src->width, sh = src->height, dw = dst->width, dh = dst->height;
  if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0 || channels <= 0) return 0;
  const float scaleX = static_cast<float>(sw) / static_cast<float>(dw);
  const float scaleY = static_cast<float>(sh) / static_cast<float>(dh);
  // Column taps once per call: first sample index of the pair, second, fraction.
  std::vector<int> x0(static_cast<size_t>(dw)), x1(static_cast<size_t>(dw));
  std::vector<float> fx(static_cast<size_t>(dw));
  for (int j = 0; j < dw; ++j) {
    const float sx = scaleX * static_cast<float>(j);
    // The pair starts at sw - 2 at the latest, so its right sample exists. Enlarging 4 columns to
    // 8, column 7 lies at 3.5: left is 2 and the fraction 1.5, giving 1.5 * s[3] - 0.5 * s[2], an
    // extrapolation. With a single column the outer fmax lifts -1 to 0.
    const int left = static_cast<int>(std::fmax(std::fmin(sx, static_cast<float>(sw - 2)), 0.0f));
    // Stored as float offsets, not pixel indices: with three channels, pixels 2 and 3 become 6 and
    // 9.
    x0[j] = left * channels;
    // With one source column both taps point to it, and since the weights sum to 1 the sample is
    // repeated.
    x1[j] = (left + 1 < sw ? left + 1 : sw - 1) * channels;
    fx[j] = sx - static_cast<float>(left);
  }
  for (int i = 0; i < dh; ++i) {
    const float sy = scaleY * static_cast<float>(i);
    // Same rule as for the columns, worked out once per output row.
    const int top = static_cast<int>(std::fmax(std::fmin(sy, static_cast<float>(sh - 2)), 0.0f));
    const int bottom = top + 1 < sh ? top + 1 : sh - 1;
    const float fy = sy - static_cast<float>(top);
    const float* r0 = kezoRow<const float>(*src, 0, top);
    const float* r1 = kezoRow<const float>(*src, 0, bottom);
    float* out = kezoRow<float>(*dst, 0, i);
    for (int j = 0; j < dw; ++j) {
      // In the extrapolated columns a exceeds 1 and b is negative, so results can leave the range
      // of the source samples; nothing clamps them.
      const float a = fx[j], b = 1.0f - fx[j];
      for (int c = 0; c < channels; ++c) {
        // fmaf rounds once, so writing this as a plain multiply and add could change the last bits
        // of the output.
        const float upper = std::fmaf(a, r0[x1[j] + c], b * r0[x0[j] + c]);
        const float lower = std::fmaf(a, r1[x1[j] + c], b * r1[x0[j] + c]);
        out[j * channels + c] = std::fmaf(fy, lower, (1.0f - fy) * upper);
      }
    }
  }
  return 0;
}

// Resizes at the source depth first and shifts the result afterwards, in place in the destination.
// A failed resize returns before the shift.
int KPrismResizeNode::resizeGray16(const KImage* src, KImage* dst, int srcBits, int dstBits, int interpolation) {
  const PlaneResize fn = selectPlaneResize(interpolation);
  debugLine("Begin %s", "fn");
  const int status = fn(src, dst, nullptr);
  if (status != 0) {
    debugLine("call %s error = %d", "fn", status);
    return status;
  }
  debugLine("End %s", "fn");
  // Equal depths need no second pass, and samples then stay as the library wrote them.
  if (srcBits != dstBits && dst->width > 0) {
    // One of the two shifts is 0. From 16 to 10 bits right is 6 and the limit 1023; from 10 to 12
    // bits left is 2, so 1000 becomes 4000 under a limit of 4095.
    const int right = srcBits > dstBits ? prism::px::clampShift16(srcBits - dstBits) : 0;
    const int left = dstBits > srcBits ? prism::px::clampShift16(dstBits - srcBits) : 0;
    const int bits = prism::px::clampShift16(dstBits);
    // The unsigned 1 makes the shift by 16 well defined, and the limit is then 65535. A dstBits
    // above 16 is treated as 16.
    const uint16_t maxValue = static_cast<uint16_t>((1u << bits) - 1u);
    for (int y = 0; y < dst->height; ++y) {
      uint16_t* row = kezoRow<uint16_t>(*dst, 0, y);
      // The clamp matters after Lanczos3, whose negative lobes can overshoot: a 10-bit result of
      // 1030 shifted left by 2 is 4120 and is held at 4095.
      prism::px::shiftClampU16(row, row, dst->width, left, right, maxValue);
    }
  }
  return 0;
}

// A static member, so its address fits PlaneResize and selectPlaneResize can return it beside the
// two local wrappers.
int KPrismResizeNode::resizeLanczos3Whole(const KImage* src, KImage* dst, void* memCtx) {
  const pxlImage s = kezoToPxl(*src);
  pxlImage d = kezoToPxl(*dst);
  return pxlResizeLanczos3(&s, &d, memCtx);
}

// Width and height are read from the source, so the destination needs at least as many rows and
// samples. With shift 6, 0.5 becomes 32767 and then 511.
int KPrismResizeNode::floatToU16Shifted(const KImage* src, KImage* dst, int channels, int shift) {
  const int samples = src->width * channels;
  if (samples <= 0) return 0;
  // A negative shift becomes 0, and 16 turns every sample into 0.
  shift = prism::px::clampShift16(shift);
  for (int y = 0; y < src->height; ++y) {
    prism::px::f32ToU16(kezoRow<const float>(*src, 0, y), kezoRow<uint16_t>(*dst, 0, y), samples, shift);
  }
  return 0;
}
