// Opening of the engine's one OpenCL program. The files of this folder are joined
// in name order into one source, so this file comes first.
//
// Every kernel takes GLOBAL_DIMS_2D as its first parameter, the unrounded global
// size (the launch rounds it up to a multiple of the local size), and returns at
// once with CHECK_GLOBAL_DIMS_2D for work-items outside it.
//
// Three-channel pixels are read and written by element: some drivers reject
// vload3/vstore3 on global pointers under -cl-std=CL2.0.

// Half precision where the device has it; enabling it elsewhere warns.
#ifdef cl_khr_fp16
#pragma OPENCL EXTENSION cl_khr_fp16:enable
#endif

__constant sampler_t SAMPLERN = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_NEAREST;
__constant sampler_t SAMPLERL = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_LINEAR;
__constant sampler_t SAMPLERNN = CLK_NORMALIZED_COORDS_TRUE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_NEAREST;
__constant sampler_t SAMPLERNL = CLK_NORMALIZED_COORDS_TRUE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_LINEAR;
__constant sampler_t SAMPLER_MN = CLK_NORMALIZED_COORDS_TRUE | CLK_ADDRESS_MIRRORED_REPEAT | CLK_FILTER_NEAREST;
__constant sampler_t SAMPLER_ML = CLK_NORMALIZED_COORDS_TRUE | CLK_ADDRESS_MIRRORED_REPEAT | CLK_FILTER_LINEAR;

// __kernel void k(GLOBAL_DIMS_2D, __global float* in, ...)
#define GLOBAL_DIMS_2D __private const int2 dim

// CHECK_GLOBAL_DIMS_2D(x, y) with the work-item's coordinates.
#define CHECK_GLOBAL_DIMS_2D(x, y)                                  \
  if ((x) < 0 || (y) < 0 || (x) >= dim.x || (y) >= dim.y) {         \
    return;                                                         \
  }

// Passed by value (40 bytes): size, row strides and scanlines of up to four planes.
typedef struct {
  int w;
  int h;
  int s[4];
  int sl[4];
} ImageInfo;

#define PRISM_ROW(type, base, offset, y, stride) \
  ((__global type*)((__global char*)(base) + (offset) + (long)(y) * (long)(stride)))

// Copies float RGB pixel (x, y) between two images whose planes start at byte
// offsets offsetIn and offsetOut of their buffers (strides in bytes).
inline void prismCopyRgbF32(__global const char* input, int offsetIn, int ss, __global char* output, int offsetOut,
                            int os, int x, int y) {
  __global const float* s = PRISM_ROW(const float, input, offsetIn, y, ss) + 3 * (long)x;
  __global float* d = PRISM_ROW(float, output, offsetOut, y, os) + 3 * (long)x;
  for (int c = 0; c < 3; ++c) d[c] = s[c];
}
