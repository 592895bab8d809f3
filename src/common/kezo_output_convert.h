// Images into a frame's output record: a float RGB result, and the input of a
// failed frame written the way "ByPass" 2 writes it.
#pragma once

#include "common/kezo_image.h"

// Float RGB into an output image of the same size: NV12 and NV21 through an
// RGB888 temporary (its failure line names `function` and `line`), the other
// formats through the conversion entry. 0, 5, or the conversion's status.
int kezoFloatToOutput(const KImage* floatImage, KImage* dst, const char* function, int line);

// A failed frame's input into its output. Where the conversion entry has the
// pair, src is converted directly; otherwise the frame's RGB image goes into a
// float RGB image of dst's size and from there into dst's format, as "ByPass"
// 2 does. `rgb` is that RGB image (RGB888 or 16-bit RGB at src's size) or
// null, when it is made here from src. A 16-bit RGB output is brought down to
// `bits` once, after it was written. 0; 4 with dst untouched when there is no
// road; 5 or a conversion's status.
int kezoCopyInputToOutput(const KImage* src, const KImage* rgb, KImage* dst, int bits, int logLevel);
