/*
 * Converts whole images between semi-planar YUV and packed 8-bit colour: each V1 entry rejects
 * null descriptors, then hands rows 0 to the source height to its row-range counterpart and
 * returns that status unchanged.
 */
#include "imgproc/pxl_color.h"

#include "pxlBase/pxl_color_base.h"
#include "pxlBase/pxl_log.h"

int32_t pxlColorNV21toBGR888Rows(const pxlImage* src, pxlImage* dst, int32_t rowStart, int32_t rowEnd) {
  // The two format arguments choose the chroma and output channel order, so no pixel loop is
  // needed here.
  return pxlColorSemiPlanarToPackedRows(src, dst, rowStart, rowEnd, kPxlFormatNV21, kPxlFormatBGR888, kPxlUnitColor,
                                        5902);
}

int32_t kezoColorRGB888toNV21u8V1(const pxlImage* src, pxlImage* dst) {
  // Must come before the call, which reads src->height to form the row range.
  if (src == nullptr || dst == nullptr) return kPxlErrArgument;
  return pxlColorRGB888toNV21Rows(src, dst, 0, src->height);
}

int32_t kezoColorBGR888toNV21u8V1(const pxlImage* src, pxlImage* dst) {
  if (src == nullptr || dst == nullptr) return kPxlErrArgument;
  return pxlColorBGR888toNV21Rows(src, dst, 0, src->height);
}

int32_t kezoColorNV21toRGB888u8V1(const pxlImage* src, pxlImage* dst) {
  if (src == nullptr || dst == nullptr) return kPxlErrArgument;
  return pxlColorNV21toRGB888Rows(src, dst, 0, src->height);
}

int32_t kezoColorNV12toRGB888u8V1(const pxlImage* src, pxlImage* dst) {
  if (src == nullptr || dst == nullptr) return kPxlErrArgument;
  return pxlColorNV12toRGB888Rows(src, dst, 0, src->height);
}

int32_t kezoColorNV21toBGR888u8V1(const pxlImage* src, pxlImage* dst) {
  if (src == nullptr || dst == nullptr) return kPxlErrArgument;
  return pxlColorNV21toBGR888Rows(src, dst, 0, src->height);
}
