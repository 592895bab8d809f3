/*
 * Turns format codes into image memory layouts: it sizes buffers, checks descriptors, places
 * planes, allocates and releases blocks, and builds views of single planes. Separate tables drive
 * sizing, checking, attaching and guarded creation, so a format can be known to one step and not
 * to another. In the padded path the size is computed first, a block of that size is obtained,
 * planes are placed from its start, and the visible image is then shifted inward past the padding.
 * Release works on the block start, which is why the unshifted descriptor is handed out
 * separately. No state is kept here beyond the constant tables.
 */
#include "pxlBase/pxl_image.h"

#include <cstring>

#include "pxlBase/pxl_log.h"
#include "pxlBase/pxl_mem.h"

namespace {

// Size table: bytes per element and plane factor (times 2) of every listed code;
// every other code counts 1 byte per element and factor 1.
struct SizeRow {
  int32_t code;
  int32_t bytes;
  // Doubling keeps 4:2:0 in integers: 3 stands for 1.5 planes' worth of elements, 6 for three full
  // planes. Format 17 at 640x480 gives 307200 * 1 * 3 / 2 = 460800 bytes.
  int32_t factor2;
};
constexpr SizeRow kSizeTable[] = {
    {1, 3, 2},     {2, 3, 2},     {33, 3, 2},                                                     // packed 3-byte
    {4, 4, 2},     {6, 4, 2},     {7, 4, 2},    {21, 4, 2}, {23, 4, 2}, {25, 4, 2}, {43, 4, 2},  // 4-byte
    {9, 1, 2},                                                                                    // 8-bit grey
    {22, 2, 2},    {24, 2, 2},    {41, 2, 2},   {44, 2, 2}, {12289, 2, 2},                        // 2-byte
    {26, 8, 2},    {36, 8, 2},    {42, 8, 2},   {47, 8, 2}, {52, 8, 2}, {53, 8, 2}, {16387, 8, 2},
    {38, 12, 2},   {45, 12, 2},                                                                   //
    {39, 16, 2},                                                                                  //
    {54, 6, 2},    {55, 6, 2},                                                                    //
    {8, 1, 3},     {20, 1, 3},                                                     // three-plane 4:2:0
    {17, 1, 3},    {18, 1, 3},                                                     // NV12, NV21
    {10, 2, 3},    {11, 2, 3},    {8193, 2, 3}, {8194, 2, 3},                      // 16-bit 4:2:0
    {40, 4, 3},                                                                    // 32-bit 4:2:0
    {19, 1, 6},    {34, 1, 6},    {35, 1, 6},                                      // three full planes
    {46, 2, 6},    {37, 4, 6},
};

const SizeRow* findSize(int32_t code) {
  for (const SizeRow& row : kSizeTable) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

// Check families.
enum Family { kFamilyDimsOnly, kFamilyOnePlane, kFamilyPlanar420, kFamilySemiPlanar420, kFamilyThreePlane };
struct FamilyRow {
  int32_t code;
  Family family;
};
// Codes that have a size but no row here (12289, 54, 55, 46, 37) fall to kFamilyDimsOnly, so a
// pass for them says nothing about their pointers or strides. A new format needs a row here before
// its planes are checked.
constexpr FamilyRow kCheckTable[] = {
    {1, kFamilyOnePlane},         {2, kFamilyOnePlane},         {4, kFamilyOnePlane},
    {6, kFamilyOnePlane},         {7, kFamilyOnePlane},         {9, kFamilyOnePlane},
    {21, kFamilyOnePlane},        {22, kFamilyOnePlane},        {23, kFamilyOnePlane},
    {24, kFamilyOnePlane},        {25, kFamilyOnePlane},        {26, kFamilyOnePlane},
    {33, kFamilyOnePlane},        {36, kFamilyOnePlane},        {38, kFamilyOnePlane},
    {39, kFamilyOnePlane},        {41, kFamilyOnePlane},        {42, kFamilyOnePlane},
    {43, kFamilyOnePlane},        {44, kFamilyOnePlane},        {45, kFamilyOnePlane},
    {47, kFamilyOnePlane},        {52, kFamilyOnePlane},        {53, kFamilyOnePlane},
    {16387, kFamilyOnePlane},     {8, kFamilyPlanar420},        {20, kFamilyPlanar420},
    {10, kFamilySemiPlanar420},   {11, kFamilySemiPlanar420},   {17, kFamilySemiPlanar420},
    {18, kFamilySemiPlanar420},   {40, kFamilySemiPlanar420},   {8193, kFamilySemiPlanar420},
    {8194, kFamilySemiPlanar420}, {19, kFamilyThreePlane},      {34, kFamilyThreePlane},
    {35, kFamilyThreePlane},
};

Family findFamily(int32_t code) {
  for (const FamilyRow& row : kCheckTable) {
    if (row.code == code) return row.family;
  }
  return kFamilyDimsOnly;
}

// Plane layouts of the attach.
enum Layout { kLayoutNone, kLayoutOnePlane, kLayoutSemiPlanar420, kLayoutPlanar420, kLayoutThreePlane };
struct LayoutRow {
  int32_t code;
  Layout layout;
};
// Codes 16387 and 37 have a size but no row here, so the attach returns an all-zero descriptor for
// them.
constexpr LayoutRow kLayoutTable[] = {
    {1, kLayoutOnePlane},         {2, kLayoutOnePlane},         {4, kLayoutOnePlane},
    {6, kLayoutOnePlane},         {7, kLayoutOnePlane},         {9, kLayoutOnePlane},
    {21, kLayoutOnePlane},        {22, kLayoutOnePlane},        {23, kLayoutOnePlane},
    {24, kLayoutOnePlane},        {25, kLayoutOnePlane},        {26, kLayoutOnePlane},
    {33, kLayoutOnePlane},        {36, kLayoutOnePlane},        {38, kLayoutOnePlane},
    {39, kLayoutOnePlane},        {41, kLayoutOnePlane},        {42, kLayoutOnePlane},
    {43, kLayoutOnePlane},        {44, kLayoutOnePlane},        {45, kLayoutOnePlane},
    {47, kLayoutOnePlane},        {52, kLayoutOnePlane},        {53, kLayoutOnePlane},
    {54, kLayoutOnePlane},        {55, kLayoutOnePlane},        {12289, kLayoutOnePlane},
    {10, kLayoutSemiPlanar420},   {11, kLayoutSemiPlanar420},   {17, kLayoutSemiPlanar420},
    {18, kLayoutSemiPlanar420},   {40, kLayoutSemiPlanar420},   {8193, kLayoutSemiPlanar420},
    {8194, kLayoutSemiPlanar420}, {8, kLayoutPlanar420},        {20, kLayoutPlanar420},
    {19, kLayoutThreePlane},      {34, kLayoutThreePlane},      {35, kLayoutThreePlane},
    {46, kLayoutThreePlane},
};

Layout findLayout(int32_t code) {
  for (const LayoutRow& row : kLayoutTable) {
    if (row.code == code) return row.layout;
  }
  return kLayoutNone;
}

// Layouts of the guarded create: plane 0 bytes per pixel and the whole size in
// units of w*h/4; the kind places the other planes.
enum GuardedKind { kGuardedOnePlane, kGuardedPlanar420, kGuardedSemiPlanar, kGuardedThreePlane };
struct GuardedRow {
  int32_t code;
  GuardedKind kind;
  int32_t bytes;      // plane 0 bytes per pixel
  // Counts all planes together: 4 per byte of a full plane, so 8-bit 4:2:0 is 4 + 2 = 6, and codes
  // 50 and 51, whose chroma plane is as large as the luma plane, are 8.
  int32_t size4;      // size in units of w*h/4
  int32_t evenWidth;  // 1: odd width refused
  int32_t evenHeight; // 1: odd height refused
};
// Independent of the size table: 50 and 51 appear only here, and their chroma keeps the full
// height, so only an odd width is refused.
constexpr GuardedRow kGuardedTable[] = {
    {1, kGuardedOnePlane, 3, 12, 0, 0},       {2, kGuardedOnePlane, 3, 12, 0, 0},
    {33, kGuardedOnePlane, 3, 12, 0, 0},      {4, kGuardedOnePlane, 4, 16, 0, 0},
    {6, kGuardedOnePlane, 4, 16, 0, 0},       {7, kGuardedOnePlane, 4, 16, 0, 0},
    {21, kGuardedOnePlane, 4, 16, 0, 0},      {23, kGuardedOnePlane, 4, 16, 0, 0},
    {25, kGuardedOnePlane, 4, 16, 0, 0},      {9, kGuardedOnePlane, 1, 4, 0, 0},
    {22, kGuardedOnePlane, 2, 8, 0, 0},       {24, kGuardedOnePlane, 2, 8, 0, 0},
    {44, kGuardedOnePlane, 2, 8, 0, 0},       {26, kGuardedOnePlane, 8, 32, 0, 0},
    {52, kGuardedOnePlane, 8, 32, 0, 0},      {53, kGuardedOnePlane, 8, 32, 0, 0},
    {16387, kGuardedOnePlane, 8, 32, 0, 0},   {8, kGuardedPlanar420, 1, 6, 1, 1},
    {20, kGuardedPlanar420, 1, 6, 1, 1},      {10, kGuardedSemiPlanar, 2, 12, 1, 1},
    {11, kGuardedSemiPlanar, 2, 12, 1, 1},    {17, kGuardedSemiPlanar, 1, 6, 1, 1},
    {18, kGuardedSemiPlanar, 1, 6, 1, 1},     {19, kGuardedThreePlane, 1, 12, 0, 0},
    {34, kGuardedThreePlane, 1, 12, 0, 0},    {35, kGuardedThreePlane, 1, 12, 0, 0},
    {50, kGuardedSemiPlanar, 1, 8, 1, 0},     {51, kGuardedSemiPlanar, 1, 8, 1, 0},
};

const GuardedRow* findGuarded(int32_t code) {
  for (const GuardedRow& row : kGuardedTable) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

// Value initialisation leaves each plane null and each stride 0, so this doubles as the failure
// result that still tells the caller what was asked for.
pxlImage headerOnly(int32_t format, int32_t width, int32_t height) {
  pxlImage image{};
  image.format = format;
  image.width = width;
  image.height = height;
  return image;
}

// A fixed number for the log text, so moving the check within the source does not change the
// logged line.
constexpr int kCheckLine = 118;

// Reads the descriptor without a null test; both public callers do that first. It never reads
// pixel memory, so it cannot tell whether a block is really large enough for its strides and
// height.
int32_t validate(const pxlImage* image) {
  if (image->width < 1 || image->width > kPxlMaxDimension || image->height < 1 ||
      image->height > kPxlMaxDimension) {
    return kPxlErrArgument;
  }
  const int64_t rowBytes = static_cast<int64_t>(image->width) * pxlFormatBytesPerElement(image->format);
  const bool even = (image->width % 2) == 0 && (image->height % 2) == 0;
  switch (findFamily(image->format)) {
    case kFamilyOnePlane:
      if (image->stride[0] < rowBytes || image->data[0] == nullptr) return kPxlErrArgument;
      break;
    case kFamilyPlanar420:
      // Each chroma row holds half the elements of a luma row: format 8 at width 640 needs strides
      // of at least 640, 320 and 320.
      if (image->stride[0] < rowBytes || image->stride[1] < rowBytes / 2 || image->stride[2] < rowBytes / 2 ||
          image->data[0] == nullptr || image->data[1] == nullptr || image->data[2] == nullptr || !even) {
        return kPxlErrArgument;
      }
      break;
    case kFamilySemiPlanar420:
      // An interleaved chroma row holds width / 2 pairs of two elements, as many bytes as a luma
      // row, so both strides have the same minimum.
      if (image->stride[0] < rowBytes || image->stride[1] < rowBytes || image->data[0] == nullptr ||
          image->data[1] == nullptr || !even) {
        return kPxlErrArgument;
      }
      break;
    case kFamilyThreePlane:
      // The codes of this family are one byte per element, so comparing with the width is the same
      // as comparing with the row bytes.
      if (image->stride[0] < image->width || image->stride[1] < image->width || image->stride[2] < image->width ||
          image->data[0] == nullptr || image->data[1] == nullptr || image->data[2] == nullptr) {
        return kPxlErrArgument;
      }
      break;
    case kFamilyDimsOnly:
      break;
  }
  return kPxlOk;
}

}  // namespace

// An unlisted code is no error here: it is sized like an 8-bit single plane. Creation with such a
// code fails later, when the attach finds no layout for it.
int32_t pxlFormatBytesPerElement(int32_t format) {
  const SizeRow* row = findSize(format);
  return row != nullptr ? row->bytes : 1;
}

int32_t pxlFormatPlaneFactor2(int32_t format) {
  const SizeRow* row = findSize(format);
  return row != nullptr ? row->factor2 : 2;
}

// The outputs are written before the arguments are judged, so they are set even when the result is
// 0; a padded width or row count outside 32 bits is reported as 0.
int32_t pxlImageGetSize(int32_t width, int32_t height, int32_t format, int32_t padX, int32_t padY,
                        int32_t* paddedWidth, int32_t* rows, int32_t* bytesPerElement, float* planeFactor) {
  const int32_t bytes = pxlFormatBytesPerElement(format);
  const int32_t factor2 = pxlFormatPlaneFactor2(format);
  int64_t pw = static_cast<int64_t>(width) + 2 * static_cast<int64_t>(padX);
  // Rounding applies only with horizontal padding: width 100 stays 100 with padX 0, but with padX
  // 3 it becomes 106 and then 112. The extra columns end up on the right.
  if (padX != 0) pw = (pw + 7) / 8 * 8;
  const int64_t rowCount = static_cast<int64_t>(height) + 2 * static_cast<int64_t>(padY);
  if (bytesPerElement != nullptr) *bytesPerElement = bytes;
  if (planeFactor != nullptr) *planeFactor = static_cast<float>(factor2) / 2.0f;
  if (paddedWidth != nullptr) *paddedWidth = pw >= INT32_MIN && pw <= INT32_MAX ? static_cast<int32_t>(pw) : 0;
  if (rows != nullptr) *rows = rowCount >= INT32_MIN && rowCount <= INT32_MAX ? static_cast<int32_t>(rowCount) : 0;

  if (width < 1 || height < 1 || padX < 0 || padY < 0) return 0;
  // Only the image size needs testing for evenness: adding 2 * padY keeps the row count even, and
  // the padded width is either the even width itself or a multiple of 8.
  if (factor2 == 3 && ((width % 2) != 0 || (height % 2) != 0)) return 0;
  // pw, rows <= ~2^32 and bytes * factor2 <= 32: the product cannot wrap 64 bits
  // once the first factor is checked against the 32-bit range.
  if (pw > INT32_MAX || rowCount > INT32_MAX) return 0;
  const int64_t plane = pw * rowCount;
  if (plane > INT32_MAX) return 0;
  // The halving is exact: factors 2 and 6 are even, and factor 3 gets here only with an even
  // plane.
  const int64_t size = plane * bytes * factor2 / 2;
  if (size > INT32_MAX) return 0;
  return static_cast<int32_t>(size);
}

int32_t pxlImageValidate(const pxlImage* image) {
  if (image == nullptr) return kPxlErrArgument;
  return validate(image);
}

int32_t pxlImageCheck(const pxlImage* image) {
  if (image == nullptr) return kPxlErrArgument;
  const int32_t ret = validate(image);
  if (ret != kPxlOk) {
    pxlLogLine(kPxlLogError,
               "%s %d,pxlImage.format = %d,width = %d,height = %d,stride[0]=%d,stride[1]=%d,stride[2]=%d,"
               "data[0]=%p,data[1]=%p,data[2]=%p\n",
               "pxlImageCheck", kCheckLine, image->format, image->width, image->height, image->stride[0],
               image->stride[1], image->stride[2], image->data[0], image->data[1], image->data[2]);
  }
  return ret;
}

// An empty band is refused as well: for height 1080, [0, 1080) passes and [1080, 1080) does not.
int32_t pxlCheckRowRange(int32_t height, int32_t rowStart, int32_t rowEnd) {
  if (rowStart < 0 || rowStart >= rowEnd || rowEnd > height || rowEnd > kPxlMaxDimension) return kPxlErrArgument;
  return kPxlOk;
}

int32_t pxlCheckImagesAndBand(const char* unit, const pxlImage* src, const pxlImage* dst, int32_t rowStart,
                              int32_t rowEnd, int srcLine, int dstLine, int bandLine) {
  int32_t ret = pxlLogged(unit, srcLine, pxlImageCheck(src));
  // Each later check runs only if the earlier ones passed. dst->height is read only once dst is
  // known to be non-null and valid.
  if (ret == kPxlOk) ret = pxlLogged(unit, dstLine, pxlImageCheck(dst));
  if (ret == kPxlOk) ret = pxlLogged(unit, bandLine, pxlCheckRowRange(dst->height, rowStart, rowEnd));
  return ret;
}

// Failures take two forms. A bad size or a short buffer gives a descriptor with format and
// dimensions but null planes; a missing layout or failed allocation gives an all-zero one, with
// outPadded holding only the padded dimensions. In both cases data[0] is null, which is what
// callers test. A buffer passed in is never freed here.
pxlImage pxlImageAttach(int32_t width, int32_t height, int32_t format, int32_t padX, int32_t padY,
                        pxlImage* outPadded, void* buffer, int64_t bufferLength) {
  pxlImage image = headerOnly(format, width, height);
  int32_t pw = 0;
  int32_t rows = 0;
  int32_t b = 0;
  const int32_t size = pxlImageGetSize(width, height, format, padX, padY, &pw, &rows, &b, nullptr);
  if (size <= 0 || (buffer != nullptr && bufferLength < size)) {
    if (outPadded != nullptr) *outPadded = image;
    return image;
  }

  const Layout layout = findLayout(format);
  // Codes without a layout never get a block of their own.
  if (buffer == nullptr && layout != kLayoutNone) buffer = pxlGuardedMalloc(size);
  if (layout == kLayoutNone || buffer == nullptr) {
    image = pxlImage{};
    if (outPadded != nullptr) {
      *outPadded = pxlImage{};
      outPadded->width = width + 2 * padX;
      outPadded->height = height + 2 * padY;
    }
    return image;
  }

  uint8_t* base = static_cast<uint8_t*>(buffer);
  // Bytes per padded row. The narrowing casts below lose nothing, because the whole size, which
  // covers at least one such row, was already found to fit 32 bits.
  const int64_t s0 = static_cast<int64_t>(pw) * b;
  switch (layout) {
    case kLayoutOnePlane:
      image.data[0] = base;
      image.stride[0] = static_cast<int32_t>(s0);
      break;
    // Chroma follows the last padded luma row with the same stride. Format 17 at 640x480 without
    // padding puts it at 480 * 640 = 307200, and its 240 rows end at 460800.
    case kLayoutSemiPlanar420:
      image.stride[0] = image.stride[1] = static_cast<int32_t>(s0);
      image.data[0] = base;
      image.data[1] = base + rows * s0;
      break;
    case kLayoutPlanar420:
      image.stride[0] = static_cast<int32_t>(s0);
      image.stride[1] = image.stride[2] = static_cast<int32_t>(s0 / 2);
      image.data[0] = base;
      image.data[1] = base + rows * s0;
      // A chroma plane has rows / 2 rows of half the luma stride. Format 8 at 640x480 has plane 1
      // at 307200 and plane 2 at 307200 + 480 * 320 / 2 = 384000.
      image.data[2] = static_cast<uint8_t*>(image.data[1]) + (static_cast<int64_t>(rows) * image.stride[1]) / 2;
      break;
    case kLayoutThreePlane:
      image.stride[0] = image.stride[1] = image.stride[2] = static_cast<int32_t>(s0);
      image.data[0] = base;
      image.data[1] = base + rows * s0;
      image.data[2] = base + 2 * rows * s0;
      break;
    case kLayoutNone:
      break;
  }
  // Must happen before the shifts below: this copy keeps data[0] at the start of the block, the
  // pointer that has to be freed.
  if (outPadded != nullptr) {
    *outPadded = image;
    // The width here is not rounded; the rounding shows only in the stride. Width 100 with padX 3
    // gives width 106 and a stride of 112 elements.
    outPadded->width = width + 2 * padX;
    outPadded->height = height + 2 * padY;
  }

  // Skips padY whole rows and padX elements. Format 17 at width 640 with padX 8 and padY 4 has a
  // stride of 656, so the offset is 8 + 656 * 4 = 2632.
  const int64_t lumaOffset = static_cast<int64_t>(b) * padX + static_cast<int64_t>(image.stride[0]) * padY;
  image.data[0] = static_cast<uint8_t*>(image.data[0]) + lumaOffset;
  switch (layout) {
    case kLayoutSemiPlanar420:
      // Only the row count is halved: padX / 2 pairs of two elements are again padX elements. The
      // same example gives 8 + 656 * 2 = 1320.
      image.data[1] = static_cast<uint8_t*>(image.data[1]) + static_cast<int64_t>(b) * padX +
                      static_cast<int64_t>(image.stride[0]) * (padY / 2);
      break;
    case kLayoutPlanar420: {
      // Separate chroma planes are halved in both directions, so both padX and padY are halved and
      // the chroma stride is used.
      const int64_t chromaOffset =
          static_cast<int64_t>(b) * (padX / 2) + static_cast<int64_t>(image.stride[1]) * (padY / 2);
      image.data[1] = static_cast<uint8_t*>(image.data[1]) + chromaOffset;
      image.data[2] = static_cast<uint8_t*>(image.data[2]) + chromaOffset;
      break;
    }
    // The three planes share size and stride, so the luma offset fits each of them.
    case kLayoutThreePlane:
      image.data[1] = static_cast<uint8_t*>(image.data[1]) + lumaOffset;
      image.data[2] = static_cast<uint8_t*>(image.data[2]) + lumaOffset;
      break;
    default:
      break;
  }
  return image;
}

pxlImage kezoCV_3_1_38_pxlImageCreateV2(void* memCtx, int32_t width, int32_t height, int32_t format, int32_t padX,
                                        int32_t padY, pxlImage* outPadded) {
  const pxlImage empty = headerOnly(format, width, height);
  if (width < 1 || height < 1) {
    if (outPadded != nullptr) *outPadded = empty;
    return empty;
  }
  const int32_t size = pxlImageGetSize(width, height, format, padX, padY, nullptr, nullptr, nullptr, nullptr);
  // A size of 0 also covers images too large for the library's range.
  void* block = size > 0 ? pxlMemAlloc(memCtx, size, 0, 0, "kezoCV_3_1_38_pxlImageCreateV2", 462) : nullptr;
  if (block == nullptr) {
    // outPadded is what the caller releases: never leave it undefined.
    if (outPadded != nullptr) *outPadded = empty;
    return empty;
  }
  const pxlImage image = pxlImageAttach(width, height, format, padX, padY, outPadded, block, size);
  // The size is known to match, so this happens when the format has a size but no layout. The
  // block would otherwise be lost, since the returned descriptor no longer points to it.
  if (image.data[0] == nullptr) pxlMemFree(memCtx, block);
  return image;
}

// Without padding data[0] is the start of the block, so the returned image itself can go to
// pxlImageRelease.
pxlImage pxlImageCreate(void* memCtx, int32_t width, int32_t height, int32_t format) {
  return kezoCV_3_1_38_pxlImageCreateV2(memCtx, width, height, format, 0, 0, nullptr);
}

// Frees data[0] exactly as given, so a padded image's shifted descriptor must not be passed. Only
// data[0] of this descriptor is cleared: its other planes, and copies or views made from it, still
// hold pointers into the freed block.
int32_t pxlImageRelease(void* memCtx, pxlImage* image) {
  if (image == nullptr || image->data[0] == nullptr) return kPxlErrArgument;
  pxlMemFree(memCtx, image->data[0]);
  image->data[0] = nullptr;
  return kPxlOk;
}

// An unlisted format, a dimension below 1, an oversized image or a failed allocation gives an
// all-zero descriptor; a refused odd dimension keeps format and dimensions. Strides carry no
// padding or rounding.
pxlImage pxlImageCreateGuarded(int32_t width, int32_t height, int32_t format) {
  const GuardedRow* row = findGuarded(format);
  if (row == nullptr || width < 1 || height < 1) return pxlImage{};
  if ((row->evenWidth != 0 && (width % 2) != 0) || (row->evenHeight != 0 && (height % 2) != 0)) {
    return headerOnly(format, width, height);
  }
  const int64_t pixels = static_cast<int64_t>(width) * height;
  // The division is exact: size4 is a multiple of 4 except for the 4:2:0 rows with 6, where even
  // width and height make the pixel count a multiple of 4.
  const int64_t size = pixels * row->size4 / 4;
  if (size > INT32_MAX) return pxlImage{};
  auto* base = static_cast<uint8_t*>(pxlGuardedMalloc(static_cast<int32_t>(size)));
  if (base == nullptr) return pxlImage{};

  pxlImage image = headerOnly(format, width, height);
  image.data[0] = base;
  image.stride[0] = width * row->bytes;
  const int64_t planeBytes = pixels * row->bytes;
  switch (row->kind) {
    case kGuardedOnePlane:
      break;
    // These rows use one byte per pixel, so pixel counts serve as byte offsets: 640x480 puts the
    // chroma planes at 307200 and 384000 within 460800 bytes.
    case kGuardedPlanar420:
      image.stride[1] = image.stride[2] = width / 2;
      image.data[1] = base + pixels;
      image.data[2] = base + pixels + pixels / 4;
      break;
    // Uses planeBytes because some of these codes have two bytes per element: format 10 at 640x480
    // puts chroma at 614400 of 921600 bytes.
    case kGuardedSemiPlanar:
      image.stride[1] = image.stride[0];
      image.data[1] = base + planeBytes;
      break;
    case kGuardedThreePlane:
      image.stride[1] = image.stride[2] = width;
      image.data[1] = base + pixels;
      image.data[2] = base + 2 * pixels;
      break;
  }
  return image;
}

// For blocks from the guarded allocator only, including one the attach made itself; blocks from
// pxlMemAlloc go through pxlImageRelease.
int32_t pxlImageReleaseGuarded(pxlImage* image) {
  if (image == nullptr || image->data[0] == nullptr) return kPxlErrArgument;
  pxlGuardedFree(image->data[0]);
  image->data[0] = nullptr;
  return kPxlOk;
}

// The image must not be null; nothing is checked here. A 640x480 format 17 image seen as format 41
// becomes 320x240 with stride 640, which is exactly the 320 * 2 bytes that pxlImageCheck asks for.
pxlImage pxlImagePairView(const pxlImage* image, int32_t format) {
  pxlImage view{};
  view.format = format;
  view.width = image->width / 2;
  view.height = image->height / 2;
  view.data[0] = image->data[1];
  view.stride[0] = image->stride[1];
  return view;
}

// Codes 10, 11 and 40 have a chroma plane in the same place but get the all-zero result;
// pxlImagePairView reaches it with a format the caller picks.
pxlImage pxlImageChromaView(const pxlImage* image) {
  if (image == nullptr) return pxlImage{};
  if (image->format == kPxlFormatNV12 || image->format == kPxlFormatNV21) {
    return pxlImagePairView(image, kPxlFormatUV8);
  }
  if (image->format == kPxlFormatP016 || image->format == kPxlFormatP016Alt) {
    return pxlImagePairView(image, kPxlFormatUV16);
  }
  return pxlImage{};
}

// Copies the whole descriptor without testing its format, so the chroma pointers and strides stay
// in the view. Checks on format 9 look at plane 0 alone and ignore them.
pxlImage pxlImageLumaView(const pxlImage* image) {
  if (image == nullptr) return pxlImage{};
  pxlImage view = *image;
  view.format = kPxlFormatGray8;
  return view;
}
