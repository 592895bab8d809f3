// The fused kernels for x86-64 processors with the FMA instruction, chosen at run
// time by kezo_filter_kernels.cpp. Only this unit is compiled for FMA, and it
// holds nothing but these kernels (see kezo_filter_fused.inc).
#if defined(__x86_64__)
// Built with -mfma (src/common.cmake); the callers check the processor first.

#include <immintrin.h>

// SIMDe directly rather than the library's include switch, whose inline helpers
// would be compiled here for FMA too.
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/arm/neon.h>

namespace prism {
namespace fk {
namespace withfma {

namespace {
// The fused product is written with the instruction itself, so that it does
// not depend on how SIMDe maps its NEON form.
#define FK_FUSED(acc, a, b) _mm_fmadd_ps((a), (b), (acc))
#include "common/kezo_filter_fused.inc"
#undef FK_FUSED
}  // namespace

void usmF32(const float* s, const float* m, float* d, int samples, float alpha, float beta, float gamma) {
  usmF32Fused(s, m, d, samples, alpha, beta, gamma);
}

void rgbToYCrCbF32(const float* rgb, float* y, float* crcb, int pixels) { rgbToYCrCbF32Fused(rgb, y, crcb, pixels); }

}  // namespace withfma
}  // namespace fk
}  // namespace prism

#endif
