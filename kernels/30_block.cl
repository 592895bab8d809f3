// Kernels of the tiled network base node.

// Copies a float RGB region: pixel (x, y) from input + offsetIn + y ss + 12 x
// to output + offsetout + y os + 12 x (strides and offsets in bytes).
__kernel void clImageCopyF32toF32_C3(GLOBAL_DIMS_2D, __global const char* input, int sw, int sh, int ss, int offsetIn,
                                     __global char* output, int ow, int oh, int os, int offsetout) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  CHECK_GLOBAL_DIMS_2D(x, y);
  prismCopyRgbF32(input, offsetIn, ss, output, offsetout, os, x, y);
}
