// Block tiling: cuts an image into a grid of overlapping network-sized blocks
// and describes, per block, where its input region starts, where its work
// region lands in the output image and where that region starts inside the
// block result. Plain records, no allocation: the caller owns the handle.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kTileKitMaxBlocks = 2000;
// Overlaps above this are clamped (the tiling test still uses the given value).
constexpr int kTileKitMaxOverlap = 512;

struct TileKitParams {
  int32_t w;
  int32_t h;
  int32_t stride;     // input row stride in bytes
  int32_t strideOut;  // output row stride in bytes
  int32_t channel;
  int32_t block_w;  // inner block: the network size minus twice the overlap
  int32_t block_h;
  int32_t deltaX;  // overlap on each side of a block
  int32_t deltaY;
  // Bytes per sample as numerator and denominator: input offsets, offsets
  // inside a block result, output offsets.
  int32_t inElemNum;
  int32_t inElemDen;
  int32_t innerElemNum;
  int32_t innerElemDen;
  int32_t outElemNum;
  int32_t outElemDen;
};

struct TileKitBlock {
  int32_t offsetIn;   // bytes: the block's input region in the input image
  int32_t offsetOut;  // bytes: the work region in the output image
  int32_t strideIn;
  int32_t strideOut;
  int32_t w;  // block (network) size
  int32_t h;
  int32_t workW;
  int32_t workH;
  int32_t regionW;  // the block's region in the image
  int32_t regionH;
  int32_t innerBlockOffset;  // bytes: the work region inside the block result (rows of w pixels)
};

struct TileKitHandle {
  int32_t deltaX;  // overlaps after clamping and tiling (0 in a direction with one block)
  int32_t deltaY;
  int32_t blockNumX;
  int32_t blockNumY;
  int32_t blockHeight;
  int32_t blockWidth;
  int32_t strideIn;
  int32_t strideOut;
  int32_t logLevel;  // set by the caller before TileKitInit
  int32_t reserved;
  int32_t channel;
  int32_t w;
  int32_t h;
  int32_t count;  // descriptors stored
  TileKitBlock blocks[kTileKitMaxBlocks];
};

struct TileKitVersion {
  int32_t major;
  int32_t minor;
  int32_t patch;
  int32_t reserved;
  const char* text;
  const char* buildTime;
};

static_assert(sizeof(TileKitParams) == 15 * 4 && offsetof(TileKitParams, outElemDen) == 14 * 4,
              "TileKitParams is fifteen int32 fields");
static_assert(sizeof(TileKitBlock) == 11 * 4 && offsetof(TileKitBlock, innerBlockOffset) == 10 * 4,
              "TileKitBlock is eleven int32 fields");
static_assert(offsetof(TileKitHandle, blockHeight) == 4 * 4 && offsetof(TileKitHandle, logLevel) == 8 * 4 &&
                  offsetof(TileKitHandle, count) == 13 * 4 && offsetof(TileKitHandle, blocks) == 14 * 4 &&
                  sizeof(TileKitHandle) == (14 + 11 * kTileKitMaxBlocks) * 4,
              "TileKitHandle is fourteen int32 fields and the descriptor array");
static_assert(offsetof(TileKitVersion, text) == 16 && sizeof(TileKitVersion) == 32, "TileKitVersion layout");

const TileKitVersion* TileKitGetVersion();
// 0, or 3 for a null handle or invalid parameters (the handle may then be
// partly written). Also 3 for an inner block smaller than its overlap, a
// denominator below 1, and byte offsets that do not fit int32.
int TileKitInit(TileKitHandle* handle, const TileKitParams* params);
// The descriptor of (row, col), or null for a null handle or a block off the grid.
TileKitBlock* TileKitGetBlock(TileKitHandle* handle, int row, int col);
