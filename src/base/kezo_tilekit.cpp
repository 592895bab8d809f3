/*
 * Cuts an image into overlapping blocks and records for each the byte offsets and sizes needed to
 * read its input and place its result. Each direction is solved on its own: tileAxis fixes the
 * block count, spanAt gives the pixel positions of one block, and TileKitInit joins a row span and
 * a column span into a descriptor. Descriptors lie row by row in the caller's handle, and
 * TileKitGetBlock relies on that order, so TileKitInit must have succeeded first. Positions are
 * computed in 64 bits and narrowed after a range test.
 */
#include "base/kezo_tilekit.h"

#include <algorithm>
#include <climits>

#include "kezo_log.h"
#include "util/log.h"
#include "util/node_log.h"

using prism::kTagCommon;

namespace {

const TileKitVersion kVersion = {1, 0, 3, 0, " libtilekit 1.0.3_" __DATE__ "/" __TIME__, __DATE__ "/" __TIME__};

// One direction of the grid.
struct Axis {
  int64_t size;  // image size W
  int32_t count;
  int32_t block;    // inner block size b (the network size for a single block)
  int32_t overlap;  // the handle's overlap d (0 for a single block)
};

// Start of the input region, start of the work region, work size and start of
// the work region inside the block, for position j.
struct Span {
  int64_t in;
  int64_t out;
  int64_t work;
  int64_t inner;
};

// The given overlap decides whether to tile, the clamped one shapes the tiles. With size 2100,
// block 1000 and overlap 600 the test 1000 < 900 fails and one block of 2200 covers the image,
// although the clamped 512 would have passed with 1000 < 1076.
Axis tileAxis(int32_t size, int32_t block, int32_t overlap, int32_t clamped) {
  Axis axis{size, 1, block, 0};
  if (block < size && static_cast<int64_t>(block) < static_cast<int64_t>(size) - 2 * static_cast<int64_t>(overlap)) {
    const int32_t whole = size / block;
    // A remainder no wider than the overlap gets no block of its own, because the last block has
    // room for it. For size 1000, block 300 and overlap 50, 50 + 900 < 1000 gives 4 blocks; for
    // size 940 the test fails and 3 remain. Tiling yields at least 2 blocks, so a count of 1 marks
    // the single case.
    axis.count = whole + (static_cast<int64_t>(clamped) + static_cast<int64_t>(whole) * block < size ? 1 : 0);
    axis.overlap = clamped;
  } else {
    // The network size; the unclamped overlap, as the tiling test uses it.
    axis.block = static_cast<int32_t>(std::min<int64_t>(INT32_MAX, static_cast<int64_t>(block) + 2 * int64_t{overlap}));
  }
  return axis;
}

// Work regions follow one another without gap or overlap; only the input regions overlap. For size
// 1000, b = 300 and d = 50, position 1 reads from 250, writes 300 to 599, and its work region
// starts 50 into the block.
Span spanAt(const Axis& a, int32_t j) {
  if (a.count == 1) return {0, 0, a.size, 0};
  const int64_t b = a.block, d = a.overlap;
  if (j == 0) return {0, 0, b, 0};
  if (j < a.count - 1) return {j * b - d, j * b, b, d};
  // The last block is pushed back to end at the image edge, so its work region starts deeper
  // inside. In the example above start is 600, out 900, work 100 and inner 300.
  const int64_t start = a.size - (b + 2 * d);
  return {start, j * b, a.size - j * b, j * b - start};
}

bool fitsInt32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

bool validParams(const TileKitParams* p) {
  return p->w >= 1 && p->h >= 1 && p->stride >= 1 && p->strideOut >= 1 && p->channel >= 1 && p->block_w >= 1 &&
         p->block_h >= 1 && p->stride >= p->w && p->strideOut >= p->w && p->deltaX >= 0 && p->deltaY >= 0;
}

}  // namespace

const TileKitVersion* TileKitGetVersion() { return &kVersion; }

int TileKitInit(TileKitHandle* handle, const TileKitParams* params) {
  if (handle == nullptr) {
    __k_android_log_print(prism::kLogError, kTagCommon, "PKBlockHandle handle is null");
    return 3;
  }
  if (params == nullptr) {
    __k_android_log_print(prism::kLogError, kTagCommon, "TileKitParams is null");
    return 3;
  }
  const TileKitParams& p = *params;
  if (!validParams(params)) {
    __k_android_log_print(
        prism::kLogError, kTagCommon,
        "w = %d, h = %d, stride = %d, strideOut = %d, channel = %d, block_w = %d, block_h = %d, deltaX = %d, "
        "deltaY = %d",
        p.w, p.h, p.stride, p.strideOut, p.channel, p.block_w, p.block_h, p.deltaX, p.deltaY);
    return 3;
  }
  // Offsets are c x num / den: a denominator below 1 has no meaning.
  if (p.inElemDen < 1 || p.innerElemDen < 1 || p.outElemDen < 1) {
    __k_android_log_print(prism::kLogError, kTagCommon, "inElemDen = %d, innerElemDen = %d, outElemDen = %d",
                          p.inElemDen, p.innerElemDen, p.outElemDen);
    return 3;
  }
  const int level = handle->logLevel;
  PRISM_LOG_GATED(level, 3, prism::kLogInfo, kTagCommon,
                  "w = %d, h = %d, stride = %d, strideOut = %d, block_w = %d, block_h = %d", p.w, p.h, p.stride,
                  p.strideOut, p.block_w, p.block_h);
  if (p.deltaX > kTileKitMaxOverlap)
    PRISM_LOG_GATED(level, 2, prism::kLogWarn, kTagCommon, "Set X overlap %d > %d", p.deltaX, kTileKitMaxOverlap);
  if (p.deltaY > kTileKitMaxOverlap)
    PRISM_LOG_GATED(level, 2, prism::kLogWarn, kTagCommon, "Set Y overlap %d > %d", p.deltaY, kTileKitMaxOverlap);

  handle->w = p.w;
  handle->h = p.h;
  handle->channel = p.channel;
  handle->strideIn = p.stride;
  handle->strideOut = p.strideOut;
  handle->reserved = 0;
  handle->count = 0;
  handle->deltaX = std::min(p.deltaX, kTileKitMaxOverlap);
  handle->deltaY = std::min(p.deltaY, kTileKitMaxOverlap);

  const Axis ax = tileAxis(p.w, p.block_w, p.deltaX, handle->deltaX);
  const Axis ay = tileAxis(p.h, p.block_h, p.deltaY, handle->deltaY);
  // Replaces the clamped overlaps stored above: a direction with one block ends up with 0.
  handle->deltaX = ax.overlap;
  handle->deltaY = ay.overlap;
  handle->blockNumX = ax.count;
  handle->blockNumY = ay.count;
  handle->blockWidth = ax.block;
  handle->blockHeight = ay.block;
  PRISM_LOG_GATED(level, 3, prism::kLogInfo, kTagCommon, "-----kezo----block-----init-------");
  PRISM_LOG_GATED(level, 3, prism::kLogInfo, kTagCommon,
                  "blockHeight = %d, blockWidth = %d, blockNumY = %d, blockNumX = %d, deltaY = %d, deltaX = %d",
                  ay.block, ax.block, ay.count, ax.count, ay.overlap, ax.overlap);
  PRISM_LOG_GATED(level, 3, prism::kLogInfo, kTagCommon, "blockNumY = %d, blockNumX = %d", ay.count, ax.count);

  // A middle block starts `overlap` before its work region, and a block
  // narrower than its overlap would start before the image.
  if ((ax.count > 1 && ax.block < ax.overlap) || (ay.count > 1 && ay.block < ay.overlap)) {
    __k_android_log_print(prism::kLogError, kTagCommon,
                          "block_w = %d, block_h = %d smaller than deltaX = %d, deltaY = %d", p.block_w, p.block_h,
                          ax.overlap, ay.overlap);
    return 3;
  }

  const int64_t blockW = int64_t{ax.block} + 2 * int64_t{ax.overlap};
  const int64_t blockH = int64_t{ay.block} + 2 * int64_t{ay.overlap};
  // The letter only labels the log and picks extra log lines: A is one block, B a single row, C a
  // single column and D a grid in both directions.
  const char caseName = ax.count == 1 ? (ay.count == 1 ? 'A' : 'C') : (ay.count == 1 ? 'B' : 'D');
  for (int32_t i = 0; i < ay.count; ++i) {
    const Span sy = spanAt(ay, i);
    for (int32_t j = 0; j < ax.count; ++j) {
      // Blocks past the array's end get no descriptor, while blockNumX and blockNumY keep the full
      // grid; TileKitGetBlock then returns null for them through its count test.
      if (handle->count >= kTileKitMaxBlocks) {
        PRISM_LOG_GATED(level, 2, prism::kLogWarn, kTagCommon, "image has already full size = %d", handle->count);
        continue;
      }
      const Span sx = spanAt(ax, j);
      // Multiplying before dividing keeps fractional sample sizes: 250 pixels of 1 channel at 3/2
      // bytes give 750 / 2 = 375, whereas 3 / 2 taken first would give 250.
      const int64_t offsetIn = sy.in * p.stride + sx.in * p.channel * p.inElemNum / p.inElemDen;
      const int64_t offsetOut = sy.out * p.strideOut + sx.out * p.channel * p.outElemNum / p.outElemDen;
      // Rows inside the block result are blockW pixels wide and do not use the image stride. With
      // inner 50 in both directions, blockW 400, 3 channels and 4 bytes per sample this is (60000
      // + 150) x 4 = 240600.
      const int64_t inner = (sy.inner * blockW * p.channel + sx.inner * p.channel) * p.innerElemNum / p.innerElemDen;
      if (!fitsInt32(offsetIn) || !fitsInt32(offsetOut) || !fitsInt32(inner) || !fitsInt32(blockW) ||
          !fitsInt32(blockH)) {
        __k_android_log_print(
            prism::kLogError, kTagCommon,
            "offset past int32: i = %d, j = %d, offsetIn = %lld, offsetOut = %lld, innerBlockOffset = %lld", i, j,
            static_cast<long long>(offsetIn), static_cast<long long>(offsetOut), static_cast<long long>(inner));
        return 3;
      }
      TileKitBlock& block = handle->blocks[handle->count++];
      block.offsetIn = static_cast<int32_t>(offsetIn);
      block.offsetOut = static_cast<int32_t>(offsetOut);
      block.strideIn = p.stride;
      block.strideOut = p.strideOut;
      block.w = static_cast<int32_t>(blockW);
      block.h = static_cast<int32_t>(blockH);
      block.workW = static_cast<int32_t>(sx.work);
      block.workH = static_cast<int32_t>(sy.work);
      // With one block the image may be smaller than the network size, so the region is the
      // image's own extent.
      block.regionW = ax.count == 1 ? p.w : block.w;
      block.regionH = ay.count == 1 ? p.h : block.h;
      block.innerBlockOffset = static_cast<int32_t>(inner);
      if (caseName == 'D') {
        if (j == ax.count - 1) {
          PRISM_LOG_GATED(level, 3, prism::kLogInfo, kTagCommon, "j = %d, deltaOffW = %d, block_w = %d, w = %d", j,
                          static_cast<int>(sx.inner), ax.block, p.w);
        }
        if (i == ay.count - 1) {
          PRISM_LOG_GATED(level, 3, prism::kLogInfo, kTagCommon, "i = %d, deltaOffH = %d, block_h = %d, h = %d", i,
                          static_cast<int>(sy.inner), ay.block, p.h);
        }
      }
      PRISM_LOG_GATED(level, 3, prism::kLogInfo, kTagCommon,
                      "%c:i = %d, j = %d, h = %d, w = %d, workH = %d, workW = %d, strideIn = %d, strideOut = %d, "
                      "offsetIn = %d, offsetOut = %d, innerBlockOffset = %d\n",
                      caseName, i, j, block.h, block.w, block.workH, block.workW, block.strideIn, block.strideOut,
                      block.offsetIn, block.offsetOut, block.innerBlockOffset);
    }
  }
  PRISM_LOG_GATED(level, 3, prism::kLogInfo, kTagCommon, "image size = %d", handle->count);
  return 0;
}

TileKitBlock* TileKitGetBlock(TileKitHandle* handle, int row, int col) {
  if (handle == nullptr) {
    __k_android_log_print(prism::kLogError, kTagCommon, "handle is null");
    return nullptr;
  }
  // A column off the grid would otherwise alias a block of another row.
  const int64_t index = int64_t{row} * handle->blockNumX + col;
  if (row < 0 || col < 0 || col >= handle->blockNumX || row >= handle->blockNumY || index >= handle->count) {
    __k_android_log_print(prism::kLogError, kTagCommon, "dex = %d, szie = %d",
                          static_cast<int>(std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, index))),
                          handle->count);
    return nullptr;
  }
  // Points into the handle: valid as long as the handle lives, and its content changes with the
  // next TileKitInit.
  return &handle->blocks[index];
}
