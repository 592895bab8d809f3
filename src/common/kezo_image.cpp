/*
 * Answers questions about a pixel format code from fixed sets of codes, and lays images over
 * buffers with those answers. The size and attach functions multiply the bytes per sample by the
 * channel count, so a code added to one set usually has to be entered in the others too. A code
 * found in no set counts as one channel of one byte, 8 bits deep.
 */
#include "common/kezo_image.h"

#include <algorithm>
#include <initializer_list>

namespace {

// A code set as written: single codes and inclusive ranges.
struct CodeRange {
  uint32_t first;
  uint32_t last;
};

bool inSet(uint32_t code, std::initializer_list<CodeRange> set) {
  return std::any_of(set.begin(), set.end(),
                     [code](const CodeRange& r) { return code >= r.first && code <= r.last; });
}

constexpr CodeRange one(uint32_t code) { return {code, code}; }

}  // namespace

int kezoFormatBytesPerElement(uint32_t f) {
  if (inSet(f, {one(21), one(23), one(25), {4102, 4105}})) return 4;
  if (inSet(f, {one(22), one(24), {4098, 4101}, {4112, 4127}, {8193, 8194}, {12289, 12291}})) return 2;
  return 1;
}

// The two semi-planar 4:2:0 ranges count as two channels here, yet they hold only half a chroma
// sample per pixel, which is why the buffer size treats them apart.
int kezoFormatChannels(uint32_t f) {
  if (inSet(f, {one(1), one(2), one(4098), {4100, 4105}, {4112, 4127}})) return 3;
  if (inSet(f, {one(17), one(18), one(20), {4352, 4353}, {8193, 8194}})) return 2;
  return 1;
}

int kezoFormatIsSemiPlanar420(uint32_t f) { return inSet(f, {{17, 18}, {8193, 8194}}) ? 1 : 0; }

int kezoFormatIsGray(uint32_t f) { return inSet(f, {one(9), one(24), one(25)}) ? 1 : 0; }

int kezoFormatIsMultiPlane(uint32_t f) {
  return inSet(f, {one(8), {17, 18}, one(20), {4096, 4099}, {4114, 4115}, {4118, 4119}, {4122, 4123}, one(4125),
                   {4352, 4353}, {8193, 8194}})
             ? 1
             : 0;
}

int kezoFormatIsRGB(uint32_t f) {
  return inSet(f, {one(2), one(6), one(7), {4097, 4098}, one(4100), one(4102), one(4104), one(4112), one(4114),
                   one(4116), one(4118), one(4120), one(4122), one(4126)})
             ? 1
             : 0;
}

int kezoFormatIsBGR(uint32_t f) {
  return inSet(f, {one(1), one(4), one(4096), one(4103), one(4105), one(4113), one(4115), one(4117), one(4119),
                   one(4121), one(4123), {4124, 4125}, one(4127)})
             ? 1
             : 0;
}

int kezoFormatIsFloat(uint32_t f) { return inSet(f, {one(25), {4102, 4103}}) ? 1 : 0; }

// The depth is that of the sample values, not of their storage: code 12289 takes 2 bytes per
// sample but reports 10.
int kezoFormatBitDepth(uint32_t f) {
  if (inSet(f, {one(21), one(23), one(25), {4102, 4105}})) return 32;
  if (inSet(f, {one(24), one(4098), one(4100), {4124, 4125}, {8193, 8194}})) return 16;
  if (inSet(f, {one(4101), {4120, 4123}, {4126, 4127}, one(12291)})) return 14;
  if (inSet(f, {one(4099), {4116, 4117}, one(4119), {8204, 8205}, one(12290)})) return 12;
  if (inSet(f, {{4112, 4115}, one(12289)})) return 10;
  return 8;
}

int64_t kezoImageBufferSize(int width, int height, uint32_t format) {
  const int64_t samples = static_cast<int64_t>(width) * height * kezoFormatBytesPerElement(format);
  // A full luma plane and a chroma plane of half the rows: 4x2 in NV12 is 8 + 4 = 12 bytes, in
  // P016 24.
  if (kezoFormatIsSemiPlanar420(format)) return samples * 3 / 2;
  return samples * kezoFormatChannels(format);
}

void kezoImageAttach(KImage* image, int width, int height, uint32_t format, void* buffer) {
  image->format = static_cast<int32_t>(format);
  image->width = width;
  image->height = height;
  image->data[0] = buffer;
  // Channels are counted as interleaved: 100 pixels of RGBF32 give 100 * 4 * 3 = 1200 bytes.
  image->stride[0] = width * kezoFormatBytesPerElement(format) * kezoFormatChannels(format);
}

int kezoImageAttachPlanes(KImage* image, int width, int height, uint32_t format, void* buffer) {
  const int row = width * kezoFormatBytesPerElement(format);
  const int channels = kezoFormatChannels(format);
  image->format = static_cast<int32_t>(format);
  image->width = width;
  image->height = height;
  image->data[0] = buffer;
  if (!kezoFormatIsMultiPlane(format)) {
    // With interleaved channels one row holds them all, so 100 pixels of RGB888 need a stride of
    // 300.
    image->stride[0] = row * channels;
    return 0;
  }
  auto* base = static_cast<uint8_t*>(buffer);
  // Widened before the product, as the plane offsets may pass the range of int. Code 4098 at 4x2
  // has rows of 8 bytes and planes at 0, 16 and 32.
  const size_t plane = static_cast<size_t>(row) * static_cast<size_t>(height);
  image->stride[0] = row;
  if (channels >= 2) {
    image->stride[1] = row;
    image->data[1] = base + plane;
  }
  if (channels >= 3) {
    image->stride[2] = row;
    image->data[2] = base + 2 * plane;
  }
  return 0;
}
