// Float RGB into an NV12 or NV21 image of the same size, through an RGB888
// temporary: the conversion entry has no direct float to semi-planar pair.
#pragma once

#include "common/kezo_image.h"
#include "util/memory_allocator.h"

// 0, 5 (with the failure line of `function` at `line`) when the temporary
// cannot be had, or the conversions' status. The temporary comes from the
// process-wide allocator, the one every node holds as `allocator`.
int kezoFloatToSemiPlanar(const KImage* src, KImage* dst, prism::MemoryAllocator* allocator, const char* function,
                          int line);
