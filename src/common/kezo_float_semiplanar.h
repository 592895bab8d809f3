// Float RGB into an NV12 or NV21 image of the same size, through an RGB888
// temporary: the conversion entry has no direct float to semi-planar pair.
#pragma once

#include "common/kezo_image.h"

// 0, 5 (with the failure line of `function` at `line`) when the temporary
// cannot be had, or the conversions' status. The temporary is a share buffer.
int kezoFloatToSemiPlanar(const KImage* src, KImage* dst, const char* function, int line);
