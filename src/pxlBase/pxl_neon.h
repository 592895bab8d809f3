// NEON intrinsics for the library's vector kernels: the real ones on Arm, SIMDe's
// translation of them elsewhere, so one kernel source serves both builds.
#pragma once

#if defined(__aarch64__) || defined(__ARM_NEON)
#include <arm_neon.h>
#else
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/arm/neon.h>
#endif
