// The engine's image descriptor and its pixel-format rules.
#pragma once

#include <cstddef>
#include <cstdint>

// KImage and KImageEx are public: they head the exported frame records.
#include "kezo_prism_image.h"

enum KImageFormat : int32_t {
  kKImageFormatBGR888 = 1,
  kKImageFormatRGB888 = 2,
  kKImageFormatGray8 = 9,
  kKImageFormatNV12 = 17,
  kKImageFormatNV21 = 18,
  kKImageFormatGray16 = 24,
  kKImageFormatGrayF32 = 25,
  kKImageFormatRGBU16 = 4100,
  kKImageFormatRGBF32 = 4102,
  kKImageFormatBGRF32 = 4103,
  kKImageFormatP016 = 8193,
  kKImageFormatP016Alt = 8194,
};

// Every helper takes the code as unsigned, so a negative code falls into no set.
int kezoFormatBytesPerElement(uint32_t format);
int kezoFormatChannels(uint32_t format);
int kezoFormatIsSemiPlanar420(uint32_t format);
int kezoFormatIsGray(uint32_t format);
int kezoFormatIsMultiPlane(uint32_t format);
int kezoFormatIsRGB(uint32_t format);
int kezoFormatIsBGR(uint32_t format);
int kezoFormatIsFloat(uint32_t format);
int kezoFormatBitDepth(uint32_t format);

// Bytes of a tightly packed image, computed in 64 bits so that large sizes
// cannot wrap; semi-planar 4:2:0 images hold width * height * 3 / 2 samples.
int64_t kezoImageBufferSize(int width, int height, uint32_t format);

// Fills a one-plane image over `buffer`; other fields are left as they were.
void kezoImageAttach(KImage* image, int width, int height, uint32_t format, void* buffer);

// Fills an image of one to three planes over one contiguous buffer, the planes
// following each other with stride width * bytes per sample; returns 0.
int kezoImageAttachPlanes(KImage* image, int width, int height, uint32_t format, void* buffer);
