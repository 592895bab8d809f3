// Kernels of the program that no host step launches yet.

// Float RGB (row stride in floats) to 16-bit RGB (row stride in 16-bit units),
// shifted right by `bit`.
__kernel void clImageRGBF32ConvertRGBU16_Bit(GLOBAL_DIMS_2D, __global const float* input, __global ushort* out,
                                             int srcW, int srcH, int srcStride, int dstW, int dstH, int dstStride,
                                             int bit) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  CHECK_GLOBAL_DIMS_2D(x, y);
  __global const float* src = input + (long)y * srcStride + 3 * x;
  __global ushort* dst = out + (long)y * dstStride + 3 * x;
  for (int c = 0; c < 3; ++c) {
    // Saturating conversion: clamps, truncates toward zero and maps NaN to 0.
    const ushort value = convert_ushort_sat(clamp(src[c] * 65535.0f, 0.0f, 65535.0f));
    dst[c] = (ushort)(value >> bit);
  }
}

// dst = clamp(input0 - input1, min, max) per channel; all three use row stride s[0] in bytes.
__kernel void clImageRGBF32Sub(GLOBAL_DIMS_2D, __global const char* input0, __global const char* input1,
                               __global float* dstBuf, ImageInfo info, float2 minMaxVal) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  CHECK_GLOBAL_DIMS_2D(x, y);
  __global const float* a = PRISM_ROW(const float, input0, 0, y, info.s[0]) + 3 * x;
  __global const float* b = PRISM_ROW(const float, input1, 0, y, info.s[0]) + 3 * x;
  __global float* d = PRISM_ROW(float, dstBuf, 0, y, info.s[0]) + 3 * x;
  for (int c = 0; c < 3; ++c) d[c] = clamp(a[c] - b[c], minMaxVal.x, minMaxVal.y);
}

// Saves the overlap bands around one block of a blkX x blkY grid. The block region
// starts inBlkOft bytes into the input (row stride ss bytes) and measures
// (workW + 2 overlap) x (workH + 2 overlap) pixels. The bands go to the output from
// blkSize bytes on, each in its own area, packed rows of float RGB:
//   top     overlap rows x (workW + 2 overlap)   (when bvRow is not 0)
//   left    workH rows x overlap                 (when bvCol is not 0)
//   right   workH rows x overlap                 (when bvCol is not the last column)
//   bottom  overlap rows x (workW + 2 overlap)   (when bvRow is not the last row)
// The areas keep their places when a band is absent. Launch over the whole block.
__kernel void clImageGetOverlapRoiInfo_C3(GLOBAL_DIMS_2D, __global const char* input, int ss, int inBlkOft,
                                          __global char* output, int blkSize, int blkX, int blkY, int workW,
                                          int workH, int bvRow, int bvCol, int overlap) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  CHECK_GLOBAL_DIMS_2D(x, y);
  const int fullW = workW + 2 * overlap;
  const int fullH = workH + 2 * overlap;
  if (x >= fullW || y >= fullH || overlap <= 0) return;

  const long topFloats = (long)overlap * fullW * 3;
  const long sideFloats = (long)workH * overlap * 3;
  __global float* top = (__global float*)(output + blkSize);
  __global float* left = top + topFloats;
  __global float* right = left + sideFloats;
  __global float* bottom = right + sideFloats;

  __global float* dst = 0;
  if (y < overlap) {
    if (bvRow != 0) dst = top + ((long)y * fullW + x) * 3;
  } else if (y >= overlap + workH) {
    if (bvRow != blkY - 1) dst = bottom + ((long)(y - overlap - workH) * fullW + x) * 3;
  } else if (x < overlap) {
    if (bvCol != 0) dst = left + ((long)(y - overlap) * overlap + x) * 3;
  } else if (x >= overlap + workW) {
    if (bvCol != blkX - 1) dst = right + ((long)(y - overlap) * overlap + (x - overlap - workW)) * 3;
  }
  if (dst == 0) return;
  __global const float* src = PRISM_ROW(const float, input, inBlkOft, y, ss) + 3 * x;
  dst[0] = src[0];
  dst[1] = src[1];
  dst[2] = src[2];
}
