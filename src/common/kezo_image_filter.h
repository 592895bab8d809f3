// CPU filters that finish an image before its conversion into the output:
// unsharp-mask sharpening, chroma noise reduction (the fallback of the GPU
// image node's) and pepper-and-salt removal (the fallback of the GAN node's).
//
// Box means reflect about the first and last row or column without repeating
// them, folding again for windows wider than the image, so that every read
// stays inside it; a negative radius is taken as 0. They are computed as
// separable window sums (vertical, then horizontal) in single precision,
// within 1e-6 of the direct (2r + 1)^2 sum.
//
// The parameter records are read, never changed. Sharpening and chroma noise
// reduction may run in place (src == dst): the whole source is read into
// temporaries before the destination is written. Rows are addressed through
// each image's own byte stride.
#pragma once

#include "common/kezo_image.h"
#include "kezo_prism_config.h"

// Checks, then kezoImageSharpRGB for BGR888, RGB888, 16-bit and float RGB.
// Null arguments or images that differ in size or format: warning (logLevel at
// least 2) and 0. Grey and semi-planar formats: warning "Please call
// kezoImageSharpGray First" and 0. Other formats: 0, nothing done.
int kezoImageSharp(const KImage* src, KImage* dst, const SharpParam* sharp, int logLevel);

// Float RGB goes straight to the unsharp mask; 8-bit and 16-bit RGB go through
// a float copy and back. BGR888 is sharpened like RGB888 (the mask treats the
// channels alike). SharpType other than 1 leaves dst unchanged. 0 or 5.
int kezoImageSharpRGB(const KImage* src, KImage* dst, const SharpParam* sharp, int logLevel);

// dst = clamp(UsmAlpha s + UsmBeta mean + UsmGamma, 0, 1) with the first two
// terms as one fused multiply-add; a NaN stays NaN. Float RGB only. 0 or 5.
int kezoImageSharpRGBUSM(const KImage* src, KImage* dst, const SharpParam* sharp, int logLevel);

// The (2 radius + 1)^2 box mean of each channel of a float RGB image into
// `mean` (float RGB, same size, not the source). 0, or 5 when the row
// temporaries of a huge radius cannot be had.
int meanBlurRGBF32(const KImage* src, KImage* mean, int radius);

// Chroma noise reduction: Y, Cr, Cb of each pixel, box mean of Cr and Cb with
// the record's BlurRadius, back to RGB. src and dst must be of the same size;
// each may be RGB888, 16-bit RGB or float RGB (read as v / 255, v / 65535 or
// as it is; written truncated and clamped). 0; 5 when the planes cannot be
// had; 3 for null arguments or different sizes and 4 for any other format,
// both with a warning line and dst unchanged.
int kezoImageCnr(const KImage* src, KImage* dst, const CnrParam* cnr, int logLevel);

// Replaces each inner pixel that is brighter (salt) or darker (pepper) than
// all eight neighbours by their rounded mean; every other pixel, and the
// border, is copied. src and dst: float RGB of the same size, different
// buffers. 0; 5 when the grey plane cannot be had; 3 with a warning line for
// null arguments, other formats, different sizes or a shared buffer.
int kezoRemovePepperSalt(const KImage* src, KImage* dst, const PepperSaltRecord* record);
