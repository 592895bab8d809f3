// The in-house library's image descriptor, its format table, checks, create and
// release, and plane views.
#pragma once

#include <cstddef>
#include <cstdint>

// Same fields in the same order as the engine's KImage, so the engine hands its
// descriptors in unchanged.
struct pxlImage {
  int32_t format;
  int32_t width;
  int32_t height;
  void* data[4];
  int32_t stride[4];
};

static_assert(sizeof(pxlImage) == 64, "pxlImage layout");
static_assert(offsetof(pxlImage, format) == 0 && offsetof(pxlImage, width) == 4 && offsetof(pxlImage, height) == 8,
              "pxlImage layout");
static_assert(offsetof(pxlImage, data) == 16 && offsetof(pxlImage, stride) == 48, "pxlImage layout");

// Result codes.
enum : int32_t {
  kPxlOk = 0,
  kPxlErrArgument = 3,
  kPxlErrFormat = 4,
  kPxlErrAlloc = 5,
};

// Format codes the library's own code refers to by name.
enum : int32_t {
  kPxlFormatBGR888 = 1,
  kPxlFormatRGB888 = 2,
  kPxlFormatGray8 = 9,
  kPxlFormatNV12 = 17,
  kPxlFormatNV21 = 18,
  kPxlFormatGray16 = 24,
  kPxlFormatUV8 = 41,    // interleaved chroma plane view, one element = one U/V pair
  kPxlFormatUV16 = 43,   // chroma plane view of 16-bit semi-planar images
  kPxlFormatP016 = 8193,
  kPxlFormatP016Alt = 8194,
};

constexpr int32_t kPxlMaxDimension = 32760;

// Byte size of an image with padding, or 0 when it has no size: 4:2:0 codes with
// an odd width or height, dimensions below 1, negative padding, or a size that
// does not fit the library's signed 32-bit range. Computed in 64 bits.
// The outputs (each may be null) receive the padded width (width + 2 padX,
// rounded up to a multiple of 8 when padX is non-zero), the rows (height +
// 2 padY), the bytes per element and the plane factor.
int32_t pxlImageGetSize(int32_t width, int32_t height, int32_t format, int32_t padX, int32_t padY,
                        int32_t* paddedWidth, int32_t* rows, int32_t* bytesPerElement, float* planeFactor);

// Bytes per element and plane factor times 2 of a code (1 and 2 for unlisted codes).
int32_t pxlFormatBytesPerElement(int32_t format);
int32_t pxlFormatPlaneFactor2(int32_t format);

// 0 when the descriptor is valid, else 3. A failing non-null descriptor is logged.
int32_t pxlImageCheck(const pxlImage* image);
// The same test without a log line.
int32_t pxlImageValidate(const pxlImage* image);
// 0 when 0 <= rowStart < rowEnd <= height and rowEnd <= 32760, else 3.
int32_t pxlCheckRowRange(int32_t height, int32_t rowStart, int32_t rowEnd);
// The checks of a banded entry in order: src, dst, then the band against dst's
// height. 0 when all pass, else the first failure's code, logged under `unit`
// at that check's line.
int32_t pxlCheckImagesAndBand(const char* unit, const pxlImage* src, const pxlImage* dst, int32_t rowStart,
                              int32_t rowEnd, int srcLine, int dstLine, int bandLine);

// A descriptor over `buffer` (or over a new guarded block when buffer is null;
// its owner frees data of outPadded, or data[0] without padding, with
// pxlGuardedFree). outPadded, when given, receives the whole-buffer descriptor.
pxlImage pxlImageAttach(int32_t width, int32_t height, int32_t format, int32_t padX, int32_t padY,
                        pxlImage* outPadded, void* buffer, int64_t bufferLength);

// A new image from pxlMemAlloc; null planes when it cannot be made. An image
// with padding is released through outPadded.
pxlImage kezoCV_3_1_38_pxlImageCreateV2(void* memCtx, int32_t width, int32_t height, int32_t format, int32_t padX,
                                        int32_t padY, pxlImage* outPadded);
pxlImage pxlImageCreate(void* memCtx, int32_t width, int32_t height, int32_t format);
// 3 for a null image or data[0]; otherwise frees data[0], clears it, 0.
int32_t pxlImageRelease(void* memCtx, pxlImage* image);

// Temporaries on the guarded allocator, without memory context or padding.
pxlImage pxlImageCreateGuarded(int32_t width, int32_t height, int32_t format);
int32_t pxlImageReleaseGuarded(pxlImage* image);

// Views that share the image's memory. The chroma view of a 17 or 18 image is a
// format 41 image (width/2 x height/2 pairs), of an 8193 or 8194 image a format
// 43 image; its stride is the image's chroma stride. Other formats give an
// all-zero descriptor.
pxlImage pxlImageChromaView(const pxlImage* image);
// Plane 1 of any 4:2:0 image as a `format` view of width/2 x height/2 elements
// with the chroma stride, whatever the image's own format says.
pxlImage pxlImagePairView(const pxlImage* image, int32_t format);
// The luma plane of a 17 or 18 image as a format 9 image.
pxlImage pxlImageLumaView(const pxlImage* image);
