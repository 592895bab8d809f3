// CPU forms of the GAN transfers: one tile of float RGB into a network input
// tensor, a network output tensor back into float RGB, and the residual add.
// They give the same values as the GPU kernels of the program "TalaPrism" and
// run when a GPU step reports failure (the float download always runs here).
//
// Images and tensors are interleaved planes: `channels` elements per pixel,
// rows `stride` bytes apart (a multiple of the element's size, from an
// address aligned to it). A transfer writes every pixel of its destination;
// destination pixels past the source's width or height repeat the source's
// last column or row, so a tile larger than the image region it is cut from
// reads only that region. Tensor channels past the third are written as 0,
// and float RGB channels that a tensor lacks are 0.
//
// Clamps keep a NaN (it compares false); conversions to 16-bit elements turn
// a NaN into 0, truncate toward zero and saturate to the element's range.
// Three-channel images and tensors go four pixels at a time: the plain name
// is that vector form (other channel counts take the twin); the ...Scalar twin
// gives the same bits one value at a time and is what the tests hold the
// vector form against.
#pragma once

#include <cstdint>

#include "net/kezo_kdnn_runner.h"

namespace prism {
namespace gan {

// The runtime's tensor types (net/kezo_kdnn_runner.h).
using prism::kTensorF32;
using prism::kTensorS16;
using prism::kTensorU16;

struct ConstPlane {
  const void* data;
  int width;
  int height;
  int stride;  // bytes
  int channels;
};

struct Plane {
  void* data;
  int width;
  int height;
  int stride;  // bytes
  int channels;
};

// Float image (values 0 to 1) to an unsigned 16-bit tensor:
// trunc(clamp(v maxVal, 0, 65535)).
void uploadToU16(const ConstPlane& src, const Plane& dst, float maxVal);
void uploadToU16Scalar(const ConstPlane& src, const Plane& dst, float maxVal);

// Float image to a signed 16-bit tensor: with t = 32767 fma(v, hi - lo, lo),
// trunc(clamp(t, 32767 lo, 32767 hi)), saturated to [-32768, 32767] for
// ranges beyond [-1, 1].
void uploadToS16(const ConstPlane& src, const Plane& dst, float lo, float hi);
void uploadToS16Scalar(const ConstPlane& src, const Plane& dst, float lo, float hi);

// Float image to a float tensor: clamp(fma(v, hi - lo, lo), lo, hi).
void uploadToF32(const ConstPlane& src, const Plane& dst, float lo, float hi);
void uploadToF32Scalar(const ConstPlane& src, const Plane& dst, float lo, float hi);

// The network's output range and the clip of its float RGB result.
struct OutputMap {
  float scale;      // of the 16-bit tensor
  float zeroPoint;  // of the 16-bit tensor
  float lo, hi;     // network range stretched onto [0, 1]
  float clipLo, clipHi;
};

// The ranges of one network's output by the model record's AddInput: 1 takes
// the network's values as they are, clipped to [outputMin, outputMax], for the
// residual add onto the tile's input; any other value stretches [outputMin,
// outputMax] onto [0, 1] and clips to [0, 1].
OutputMap outputMapFor(int addInput, float outputMin, float outputMax, float scale, float zeroPoint);

// 16-bit tensor to float RGB (dst has 3 channels):
// clamp(((q - zeroPoint) scale - lo) / (hi - lo), clipLo, clipHi).
void downloadFromU16(const ConstPlane& src, const Plane& dst, const OutputMap& map);
void downloadFromU16Scalar(const ConstPlane& src, const Plane& dst, const OutputMap& map);
void downloadFromS16(const ConstPlane& src, const Plane& dst, const OutputMap& map);
void downloadFromS16Scalar(const ConstPlane& src, const Plane& dst, const OutputMap& map);

// Float tensor to float RGB: clamp((q - lo) r, clipLo, clipHi) with r = 1 /
// (hi - lo) for the pixels of a row's whole groups of four, and clamp((q - lo)
// / (hi - lo), clipLo, clipHi) for the remaining pixels. The scale and zero
// point are not used.
void downloadFromF32(const ConstPlane& src, const Plane& dst, const OutputMap& map);
void downloadFromF32Scalar(const ConstPlane& src, const Plane& dst, const OutputMap& map);

// The tensor write of one tile by element type; false (nothing written) for
// a type other than 3, 4 and 8. Type 4 takes the full 16-bit scale; lo and hi
// are the input range of types 3 and 8.
bool uploadTensor(int type, const ConstPlane& src, const Plane& dst, float lo, float hi);
// The tensor read of one tile by element type; false (nothing written) for a
// type other than 3, 4 and 8.
bool downloadTensor(int type, const ConstPlane& src, const Plane& dst, const OutputMap& map);

// Residual add over float RGB: out := clamp(in + out, lo, hi) for the pixels
// both images hold (the rest of out is left as it is).
void residualAdd(const ConstPlane& in, const Plane& out, float lo, float hi);

}  // namespace gan
}  // namespace prism
