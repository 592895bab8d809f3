// The resize dispatcher: which plane kernel serves a format pair, an
// interpolation type and a resize kind. The entries check their images and
// bands before they come here.
#include <cstdio>

#include "imgproc/pxl_resize.h"
#include "imgproc/pxl_resize_quarter_centre.h"
#include "pxlBase/pxl_log.h"
#include "pxlBase/pxl_resize_nv.h"
#include "pxlBase/pxl_resize_planes.h"

namespace {

// Routes a resize request to a kernel by format and interpolation type. The bilinear entry first
// tries the exact quarter reduction for semi-planar images and otherwise falls back to the general
// entry, which splits requests into equal formats and a few permitted mixed pairs. Nearest
// requests that are accepted for single-plane sources go on to a second switch that picks the
// sample type. The Lanczos entry has its own switch, and no other function here calls it.
constexpr int kLineQuarterUV = 3827;
constexpr int kLineQuarterGray = 3828;

bool isSemiPlanar8(int format) { return format == kPxlFormatNV12 || format == kPxlFormatNV21; }

int32_t dispatchSameFormat(const pxlResizeRequest& r) {
  const pxlImage* src = r.src;
  pxlImage* dst = r.dst;
  const int type = r.type, rs = r.rowStart, re = r.rowEnd;
  void* mem = r.memCtx;
  const bool nearest = type == kPxlResizeTypeNearest;
  // Types without a branch of their own fall through to the bilinear kernel instead of failing:
  // bicubic on a four-channel format, or aligned on anything but grey, still runs as bilinear. The
  // template argument is the sample type and the last argument the number of samples per pixel, so
  // a new format needs both to match its layout.
  switch (src->format) {
    case 1:
    case 2:
      if (nearest) return kPxlErrFormat;
      if (type == kPxlResizeTypeBicubic) return pxlResizeBicubicRGB888(src, dst, rs, re);
      return pxlResizeBilinearTp<uint8_t>(mem, src, dst, rs, re, 3);
    case 4:
    case 6:
    case 7:
      if (nearest) return kPxlErrFormat;
      return pxlResizeBilinearTp<uint8_t>(mem, src, dst, rs, re, 4);
    case kPxlFormatGray8:
      if (nearest) return pxlResizeNearestByFormat(mem, src, dst, rs, re);
      if (type == kPxlResizeTypeBicubic) return pxlResizeBicubicGray(mem, src, dst, rs, re);
      if (type == kPxlResizeTypeBilinearAligned) return pxlResizeBilinearAligned(mem, src, dst, rs, re);
      return pxlResizeBilinearTp<uint8_t>(mem, src, dst, rs, re, 1);
    case kPxlFormatNV12:
    case kPxlFormatNV21:
      if (type == kPxlResizeTypeNone) return kPxlErrFormat;
      return pxlResizeBilinearNV(mem, src, dst, rs, re);
    case 21:
      if (nearest) return kPxlErrFormat;
      return pxlResizeBilinearTp<int32_t>(mem, src, dst, rs, re, 1);
    case 22:
      if (nearest) return pxlResizeNearestByFormat(mem, src, dst, rs, re);
      return pxlResizeBilinearTp<int16_t>(mem, src, dst, rs, re, 1);
    case 23:
      if (nearest) return kPxlErrFormat;
      return pxlResizeBilinearTp<uint32_t>(mem, src, dst, rs, re, 1);
    case kPxlFormatGray16:
      if (nearest) return pxlResizeNearestByFormat(mem, src, dst, rs, re);
      return pxlResizeBilinearTp<uint16_t>(mem, src, dst, rs, re, 1);
    case 38:
      if (nearest) return kPxlErrFormat;
      return pxlResizeBilinearTp<int32_t>(mem, src, dst, rs, re, 3);
    case 39:
      if (nearest) return kPxlErrFormat;
      return pxlResizeBilinearTp<int32_t>(mem, src, dst, rs, re, 4);
    case 52:
    case 53:
    case 16387:
      if (nearest) return kPxlErrFormat;
      return pxlResizeBilinearTp<uint16_t>(mem, src, dst, rs, re, 4);
    case 54:
    case 55:
      if (nearest) return kPxlErrFormat;
      if (type == kPxlResizeTypeBicubic) return pxlResizeBicubicRGB16(src, dst, rs, re);
      return pxlResizeBilinearTp<uint16_t>(mem, src, dst, rs, re, 3);
    case kPxlFormatP016:
    case kPxlFormatP016Alt:
      if (nearest) return kPxlErrFormat;
      return pxlResizeBilinearNV16(mem, src, dst, rs, re);
    default:
      return kPxlErrFormat;
  }
}

bool isGreyPairMember(int format) { return format >= 17 && format <= 20; }

int32_t dispatchFormatPair(const pxlResizeRequest& r) {
  const pxlImage* src = r.src;
  pxlImage* dst = r.dst;
  const int sf = src->format, df = dst->format;
  // Either side may be the grey one, but both being in the 17 to 20 range is not accepted here.
  if ((sf == kPxlFormatGray8 && isGreyPairMember(df)) || (isGreyPairMember(sf) && df == kPxlFormatGray8)) {
    // Plane 0 into plane 0.
    if (r.type == kPxlResizeTypeNearest) {
      // pxlResizeNearestByFormat switches on the source format alone, so passing the semi-planar
      // image itself would also start a chroma pass into the grey destination. The luma view
      // avoids that.
      if (isSemiPlanar8(sf)) {
        // A grey destination has no chroma plane: resize the luma plane alone.
        const pxlImage luma = pxlImageLumaView(src);
        return pxlResizeNearestByFormat(r.memCtx, &luma, dst, r.rowStart, r.rowEnd);
      }
      return pxlResizeNearestByFormat(r.memCtx, src, dst, r.rowStart, r.rowEnd);
    }
    if (r.type == kPxlResizeTypeBilinearAligned) return pxlResizeBilinearAligned(r.memCtx, src, dst, r.rowStart, r.rowEnd);
    return pxlResizeBilinearTp<uint8_t>(r.memCtx, src, dst, r.rowStart, r.rowEnd, 1);
  }
  // The interpolation type is not consulted for this pair; it is bilinear whatever the request
  // says.
  if (sf == 7 && df == kPxlFormatBGR888) return pxlResizeBilinearRGBAtoBGR(r.memCtx, src, dst, r.rowStart, r.rowEnd);
  std::printf("unsupported mode\n");
  return kPxlErrFormat;
}

}  // namespace

int32_t pxlResizeDispatch(const pxlResizeRequest* request) {
  if (request == nullptr || request->src == nullptr || request->dst == nullptr) return kPxlErrArgument;
  const auto height = static_cast<uint32_t>(request->dst->height);
  // The unsigned casts catch negative rows as well: -1 becomes 4294967295 and exceeds the height.
  // A row equal to the height passes because rowEnd is exclusive. The order of the two rows is not
  // tested here.
  if (static_cast<uint32_t>(request->rowStart) > height || static_cast<uint32_t>(request->rowEnd) > height) {
    return kPxlErrArgument;
  }
  if (request->src->format == request->dst->format) return dispatchSameFormat(*request);
  return dispatchFormatPair(*request);
}

int32_t pxlResizeBilinearDispatch(const pxlResizeRequest* request) {
  if (request == nullptr || request->src == nullptr || request->dst == nullptr) return kPxlErrArgument;
  const pxlImage* src = request->src;
  pxlImage* dst = request->dst;
  const int32_t rowStart = request->rowStart, rowEnd = request->rowEnd;
  // Exact 4:1 NV12/NV21 reduction by the centre of each block.
  if (isSemiPlanar8(src->format) && dst->format == src->format && src->width == 4 * dst->width &&
      src->height == 4 * dst->height && dst->width >= 16) {
    const pxlImage srcChroma = pxlImageChromaView(src);
    pxlImage dstChroma = pxlImageChromaView(dst);
    // Chroma has half the rows, so the band is halved: 10 to 20 becomes 5 to 10. Chroma runs
    // first, and if it fails the function returns before any luma is written.
    int32_t ret = pxlResizeBilinearV1UV(&srcChroma, &dstChroma, rowStart >> 1, rowEnd >> 1);
    if (ret != 0) return pxlLogged(kPxlUnitResize, kLineQuarterUV, ret);
    const pxlImage srcLuma = pxlImageLumaView(src);
    pxlImage dstLuma = pxlImageLumaView(dst);
    // Both edges round down to even, in step with the halved chroma band: 5 to 11 gives luma 4 to
    // 10 and chroma 2 to 5. A following band from 11 starts at luma 10 and chroma 5, so neighbours
    // meet without a gap.
    ret = pxlResizeBilinearV1Gray(&srcLuma, &dstLuma, rowStart & ~1, rowEnd & ~1);
    return pxlLogged(kPxlUnitResize, kLineQuarterGray, ret);
  }
  return pxlResizeDispatch(request);
}

int32_t pxlResizeNearestByFormat(void* memCtx, const pxlImage* src, pxlImage* dst, int32_t rowStart,
                                 int32_t rowEnd) {
  // Only the upper end of the band is checked here, and the destination format is never examined,
  // so the caller must supply a destination whose layout matches the source.
  if (src == nullptr || dst == nullptr || dst->height < rowEnd) return kPxlErrArgument;
  switch (src->format) {
    case kPxlFormatGray8:
      return pxlResizeTypeNearestTp<uint8_t>(memCtx, src, dst, rowStart, rowEnd);
    case kPxlFormatNV12:
    case kPxlFormatNV21: {
      const int lumaResult = pxlResizeTypeNearestTp<uint8_t>(memCtx, src, dst, rowStart & ~1, rowEnd & ~1);
      // Treating each chroma pair as one uint16_t moves both bytes together, which keeps their
      // order and lets NV12 and NV21 share the code.
      const int chromaResult = pxlResizeChromaNearest<uint16_t>(memCtx, src, dst, rowStart >> 1, rowEnd >> 1);
      // The second plane is processed even when the first fails. The combined value is zero only
      // if both results are zero; two different error codes may merge into another number, so test
      // it for non-zero.
      return lumaResult | chromaResult;
    }
    case 22:
      return pxlResizeTypeNearestTp<int16_t>(memCtx, src, dst, rowStart, rowEnd);
    case kPxlFormatGray16:
    case kPxlFormatUV8:
      // A UV8 pixel is a pair of bytes, so it is also handled as one 16-bit sample.
      return pxlResizeTypeNearestTp<uint16_t>(memCtx, src, dst, rowStart, rowEnd);
    default:
      return kPxlErrFormat;
  }
}

int32_t pxlResizeLanczos3ByFormat(void* memCtx, const pxlImage* src, pxlImage* dst, int32_t rowStart,
                                  int32_t rowEnd) {
  // The source is read at once without a null test, so it must already be valid.
  switch (src->format) {
    case kPxlFormatGray8:
      return pxlResizeLanczos3Generic<uint8_t>(memCtx, src, dst, rowStart, rowEnd);
    case kPxlFormatNV12:
    case kPxlFormatNV21: {
      const int lumaResult = pxlResizeLanczos3Generic<uint8_t>(memCtx, src, dst, rowStart, rowEnd);
      // Only luma gets the Lanczos filter; chroma pairs are picked by nearest neighbour, since
      // filtering a pair as a single 16-bit number would mix its two channels.
      const int chromaResult = pxlResizeChromaNearest<uint16_t>(memCtx, src, dst, rowStart / 2, rowEnd / 2);
      return lumaResult | chromaResult;
    }
    case 22:
      return pxlResizeLanczos3Generic<int16_t>(memCtx, src, dst, rowStart, rowEnd);
    case kPxlFormatGray16:
      return pxlResizeLanczos3Generic<uint16_t>(memCtx, src, dst, rowStart, rowEnd);
    default:
      return kPxlErrArgument;
  }
}
