// Resize entries of the in-house library: the checks of each public entry,
// each logged at its own line, before the dispatcher.
#include "imgproc/pxl_resize.h"

#include "pxlBase/pxl_log.h"
#include "pxlBase/pxl_resize_planes.h"

namespace {

// Lines of the failing checks in this unit's failure lines.
constexpr int kLineResizeRowsSrc = 3764;
// Each entry has its own numbers for source, destination and band, so a logged failure tells which
// entry and which check refused.
constexpr int kLineResizeRowsDst = 3765;
constexpr int kLineResizeRowsBand = 3767;
constexpr int kLineBilinearRowsSrc = 3801;
constexpr int kLineBilinearRowsDst = 3802;
constexpr int kLineBilinearRowsBand = 3803;
constexpr int kLineLanczosRowsSrc = 3838;
constexpr int kLineLanczosRowsDst = 3839;
constexpr int kLineLanczosRowsBand = 3840;
constexpr int kLineLanczosSrc = 3885;
constexpr int kLineLanczosDst = 3886;
constexpr int kLineBilinearSrc = 3893;
constexpr int kLineBilinearDst = 3894;
constexpr int kLineNearestRowsSrc = 3902;
constexpr int kLineNearestRowsDst = 3903;
constexpr int kLineNearestRowsBand = 3904;
constexpr int kLineNearestSrc = 3914;
constexpr int kLineNearestDst = 3915;

// Binds the unit, so the checks in this file supply just a line and a result.
int logged(int line, int ret) { return pxlLogged(kPxlUnitResize, line, ret); }

int checkImage(const pxlImage* image, int line) { return logged(line, pxlImageCheck(image)); }

// The three lines go in the order source, destination, band; swapping them would still compile but
// log the wrong check.
int checkBanded(const pxlImage* src, const pxlImage* dst, int rowStart, int rowEnd, int srcLine, int dstLine,
                int bandLine) {
  return pxlCheckImagesAndBand(kPxlUnitResize, src, dst, rowStart, rowEnd, srcLine, dstLine, bandLine);
}

}  // namespace

// Formats are not compared here, as the dispatcher chooses its kernel by format pair.
int32_t pxlResizeRows(const pxlImage* src, pxlImage* dst, int32_t type, int32_t rowStart, int32_t rowEnd,
                      void* memCtx) {
  const int ret = checkBanded(src, dst, rowStart, rowEnd, kLineResizeRowsSrc, kLineResizeRowsDst, kLineResizeRowsBand);
  if (ret != 0) return ret;
  // The request lives on this stack frame, so it is valid only until the dispatcher returns.
  const pxlResizeRequest request{src, dst, type, rowStart, rowEnd, memCtx};
  return pxlResizeDispatch(&request);
}

int32_t pxlResizeBilinearRows(const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd, void* memCtx) {
  // A null pointer returns here before any logging call, so it leaves no failure line from this
  // entry.
  if (src == nullptr || dst == nullptr) return kPxlErrArgument;
  const int ret =
      checkBanded(src, dst, rowStart, rowEnd, kLineBilinearRowsSrc, kLineBilinearRowsDst, kLineBilinearRowsBand);
  if (ret != 0) return ret;
  // The type is fixed, and the bilinear dispatcher is used instead of the general one because it
  // first looks for exact 4:1 NV12/NV21 reductions.
  const pxlResizeRequest request{src, dst, kPxlResizeTypeBilinear, rowStart, rowEnd, memCtx};
  return pxlResizeBilinearDispatch(&request);
}

// dst must pass its check before dst->height is read for the full band. The row form then checks
// both images again under its own lines.
int32_t pxlResizeBilinear(const pxlImage* src, pxlImage* dst, void* memCtx) {
  int ret = checkImage(src, kLineBilinearSrc);
  if (ret == 0) ret = checkImage(dst, kLineBilinearDst);
  if (ret != 0) return ret;
  return pxlResizeBilinearRows(src, dst, 0, dst->height, memCtx);
}

int32_t pxlResizeNearestRows(const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd, void* memCtx) {
  const int ret =
      checkBanded(src, dst, rowStart, rowEnd, kLineNearestRowsSrc, kLineNearestRowsDst, kLineNearestRowsBand);
  if (ret != 0) return ret;
  // Nearest does not convert between formats, so a differing pair is refused after the image and
  // band checks, without a log line.
  if (src->format != dst->format) return kPxlErrArgument;
  return pxlResizeNearestByFormat(memCtx, src, dst, rowStart, rowEnd);
}

// The full band is [0, dst->height); a failed source check skips the destination check, so one
// failure is reported.
int32_t pxlResizeNearest(const pxlImage* src, pxlImage* dst, void* memCtx) {
  int ret = checkImage(src, kLineNearestSrc);
  if (ret == 0) ret = checkImage(dst, kLineNearestDst);
  if (ret != 0) return ret;
  return pxlResizeNearestRows(src, dst, 0, dst->height, memCtx);
}

int32_t pxlResizeLanczos3Rows(const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd, void* memCtx) {
  const int ret =
      checkBanded(src, dst, rowStart, rowEnd, kLineLanczosRowsSrc, kLineLanczosRowsDst, kLineLanczosRowsBand);
  if (ret != 0) return ret;
  // Only equal formats go on; whether that format is supported is left to
  // pxlResizeLanczos3ByFormat.
  if (src->format != dst->format) return kPxlErrArgument;
  return pxlResizeLanczos3ByFormat(memCtx, src, dst, rowStart, rowEnd);
}

int32_t pxlResizeLanczos3RowsRGB16(const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd,
                                   void* memCtx) {
  // The checks and lines of the plane form, so that a refused band reads alike.
  const int ret =
      checkBanded(src, dst, rowStart, rowEnd, kLineLanczosRowsSrc, kLineLanczosRowsDst, kLineLanczosRowsBand);
  if (ret != 0) return ret;
  if (src->format != kPxlFormatGray16 || dst->format != kPxlFormatGray16) return kPxlErrArgument;
  // Three samples per pixel must fit each row.
  if (src->stride[0] / 6 < src->width) return logged(kLineLanczosRowsSrc, kPxlErrArgument);
  // A pixel takes three 2-byte samples, 6 bytes: width 100 needs a stride of 600, and 599 / 6
  // gives 99 and is refused. Dividing the stride avoids a width * 6 that could overflow. The
  // earlier image check sees a grey descriptor, so it cannot stand in for this test.
  if (dst->stride[0] / 6 < dst->width) return logged(kLineLanczosRowsDst, kPxlErrArgument);
  return pxlResizeLanczos3Interleaved3U16(memCtx, src, dst, rowStart, rowEnd);
}

// Takes same-format pairs only, since the row form refuses others; interleaved 16-bit RGB has to
// go through pxlResizeLanczos3RowsRGB16.
int32_t pxlResizeLanczos3(const pxlImage* src, pxlImage* dst, void* memCtx) {
  int ret = checkImage(src, kLineLanczosSrc);
  if (ret == 0) ret = checkImage(dst, kLineLanczosDst);
  if (ret != 0) return ret;
  return pxlResizeLanczos3Rows(src, dst, 0, dst->height, memCtx);
}
