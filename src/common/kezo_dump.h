// Dump writers: raw plane files and 24-bit BMP pictures, and outline drawing.
// A failed dump leaves no file (or an incomplete one) and never affects processing.
#pragma once

#include <cstdint>
#include <string>

#include "common/kezo_image.h"

// Longest dump path accepted; longer names are refused with a log line.
constexpr size_t kDumpPathMax = 1024;

// Formats a dump file name with bounded formatting. Returns false (and logs)
// when the result would exceed kDumpPathMax characters.
bool kezoFormatDumpPath(std::string* path, const char* format, ...) __attribute__((format(printf, 2, 3)));

int kezoDumpImage(const char* path, KImage* image, int bmp);
int kezoDumpImageEx(const char* path, KImage* image, int bmp, int logLevel, int scale);
// Writes the planes' rows without padding; returns fclose's result, or 0 when
// the file cannot be opened.
int kezoDumpRaw(const char* path, const KImage* image);
// mode non-zero: BMP of the image; mode 0: the image as raw NV21.
int kezoGetImageBGR(const char* path, const KImage* image, int mode);
// Scales a 10- to 16-bit or float image to 8 bits for a picture (bmp 0: raw 16-bit rows).
int kezoDumpHighBitImage(const char* path, const KImage* view, int threeChannels, int bmp, int scale);

void kezoFillRect(KImage* image, int x0, int x1, int y0, int y1, int c0, int c1, int c2);
// Outline of rect {x0, y0, x1, y1}, eight pixels thick, colour index clamped to 0..9.
void kezoDrawBox(KImage* image, const int32_t rect[4], int colourIndex);
