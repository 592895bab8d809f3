// The engine's resize between KImages of different sizes, converting among the
// RGB families on the way. 16-bit and float RGB go through three 16-bit planes
// resized by the in-house library (Lanczos3 on a four-thread pool of its own);
// float images are resized by a bilinear loop here. Static functions only.
//
// Interpolation: 0 bilinear, 1 nearest, 2 Lanczos3, anything else bilinear.
// Bit depths are those of kezoFormatBitDepth (16 for 16-bit, 32 for float).
#pragma once

#include <future>
#include <vector>

#include "common/kezo_image.h"

class KPrismResizeNode {
 public:
  KPrismResizeNode() = delete;

  // 0, 5 when a buffer cannot be had, or the failing status of a library
  // resize. Equal sizes are a copyConvertRGB; an unsupported pair is logged
  // and returns 0 with dst unchanged.
  static int kezoResize(const KImage* src, KImage* dst, int interpolation);

  // Whether kezoResize converts a source of format sf into a destination of
  // format df of another size (rather than logging the pair and leaving dst).
  static bool resizeHandles(int sf, int df);

  // Same-size copy or conversion among RGB888, 16-bit RGB and float RGB; 0.
  static int copyConvertRGB(const KImage* src, KImage* dst);

  // Split, plane resizes (2, 1, 0) and merge on the calling thread, then the
  // reduction to dstBits for integer destinations; 0, 5 or the library's status.
  static int kezoResizeToRGBU16(const KImage* src, KImage* dst, int srcBits, int dstBits, int interpolation);

  // The same with Lanczos3 over row bands on a four-thread pool; gives what
  // kezoResizeToRGBU16 gives with interpolation 2. 0, 5, or the status of a
  // band the library refused (dst then unchanged). interpolation is not used.
  static int kezoResizeToRGBU16Lanczos3(const KImage* src, KImage* dst, int srcBits, int dstBits,
                                        int interpolation);

  // Interleaved 3-channel image (8-bit, 16-bit or float RGB) to three 16-bit
  // planes: float v -> trunc(v (2^planeBits - 1)) saturated, integers shifted
  // by the difference of the bit depths. The band form does source rows
  // [rowStart, rowEnd). Return 0.
  static int kezoSplitToRGBU16(const KImage* src, KImage* plane0, KImage* plane1, KImage* plane2, int srcBits,
                               int planeBits);
  static int kezoSplitToRGBU16Band(const KImage* src, KImage* plane0, KImage* plane1, KImage* plane2, int srcBits,
                                   int planeBits, int rowStart, int rowEnd);

  // Three 16-bit planes to an interleaved 16-bit RGB (unchanged) or float RGB
  // (min(v / 65535, 1)) destination; the band form does destination rows
  // [rowStart, rowEnd). Return 0.
  static int kezoMergeRGBU16(const KImage* plane0, const KImage* plane1, const KImage* plane2, KImage* dst);
  static int kezoMergeRGBU16Band(const KImage* plane0, const KImage* plane1, const KImage* plane2, KImage* dst,
                                 int rowStart, int rowEnd);

  // Bilinear with the grids aligned at the top-left corner; the last rows and
  // columns of an enlargement are extrapolated from the last two. A source of
  // one row or column repeats it. channels 1 or 3; returns 0.
  static int resizeBilinearF32(const KImage* src, KImage* dst, int channels);

  // 16-bit grey plane resize, then a shift from srcBits to dstBits with a
  // clamp to 2^dstBits - 1 when they differ; 0 or the library's status.
  static int resizeGray16(const KImage* src, KImage* dst, int srcBits, int dstBits, int interpolation);

  // pxlResizeLanczos3 with the signature of the whole-image plane resizes.
  static int resizeLanczos3Whole(const KImage* src, KImage* dst, void* memCtx);

  // trunc(clamp(65535 v, 0, 65535)) >> shift for width x channels samples of
  // every row, the shift kept within 0..16; returns 0.
  static int floatToU16Shifted(const KImage* src, KImage* dst, int channels, int shift);
};

// Gets every future of the list (rethrowing a stored exception), leaves each
// entry empty and returns the OR of the results.
int waitAllTasks(std::vector<std::future<int>>& futures);
