// Uploads of the diffusion node: one block of the float RGB backup into the
// encoder's input tensor.
//
// The source block starts offsetIn bytes into blockImBuf, has rows of ss bytes
// and sw x sh readable pixels; destination pixels beyond them repeat its last
// column and row, so a block larger than the image never reads past it. The
// destination (ow x oh pixels, rows of os bytes) starts at dstBuf; callers add
// no destination offset. Launch over the destination size.

// The readable source pixel for destination pixel (x, y); 0 when there is none.
inline __global const float* sdSourcePixel(__global const char* blockImBuf, int offsetIn, int ss, int sw, int sh,
                                           int x, int y) {
  if (sw < 1 || sh < 1) return 0;
  return PRISM_ROW(const float, blockImBuf, offsetIn, min(y, sh - 1), ss) + 3 * min(x, sw - 1);
}

// Float to float: clamp(minVal + v (maxVal - minVal), minVal, maxVal), fused
// so that the CPU form gives the same bits; NaN gives minVal.
__kernel void clSdUploadRGBF32toF32_C3(GLOBAL_DIMS_2D, __global const char* blockImBuf, int sw, int sh, int ss,
                                       int offsetIn, __global char* dstBuf, int ow, int oh, int os, float minVal,
                                       float maxVal) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  CHECK_GLOBAL_DIMS_2D(x, y);
  __global const float* src = sdSourcePixel(blockImBuf, offsetIn, ss, sw, sh, x, y);
  if (src == 0) return;
  __global float* dst = PRISM_ROW(float, dstBuf, 0, y, os) + 3 * x;
  const float range = maxVal - minVal;
  for (int c = 0; c < 3; ++c) dst[c] = clamp(fma(src[c], range, minVal), minVal, maxVal);
}

// Float to unsigned 16-bit: value / inputScale + inputZep, clamped to 0..65535
// and truncated; NaN gives 0.
__kernel void clSdUploadRGBF32ToU16_C3(GLOBAL_DIMS_2D, __global const char* blockImBuf, int sw, int sh, int ss,
                                       int offsetIn, __global char* dstBuf, int ow, int oh, int os,
                                       float inputScale, float inputZep) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  CHECK_GLOBAL_DIMS_2D(x, y);
  __global const float* src = sdSourcePixel(blockImBuf, offsetIn, ss, sw, sh, x, y);
  if (src == 0) return;
  __global ushort* dst = PRISM_ROW(ushort, dstBuf, 0, y, os) + 3 * x;
  for (int c = 0; c < 3; ++c) {
    dst[c] = convert_ushort_sat(clamp(src[c] / inputScale + inputZep, 0.0f, 65535.0f));
  }
}
