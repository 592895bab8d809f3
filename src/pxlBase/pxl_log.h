// Failure lines of the in-house image library. They are written whatever the
// log level, to the platform log ("LOG_DBG", error priority) and to standard
// output, and name the unit by its fixed path and the line of the failing check.
#pragma once

#include <cstdint>

// Unit paths that appear in failure lines: fixed texts, each shared by the
// files of one part of the library.
constexpr const char* kPxlUnitResize = "src/imgproc/pxl_resize";
constexpr const char* kPxlUnitResizeBilinearV1 = "src/imgproc/pxl_resize_bilinear_V1";
constexpr const char* kPxlUnitColor = "src/imgproc/pxl_color";
constexpr const char* kPxlUnitFilter = "src/imgproc/pxl_filter";
constexpr const char* kPxlUnitResizeBilinear = "src/pxlBase/pxl_resize_bilinear";
constexpr const char* kPxlUnitResizeTemplate = "src/pxlBase/pxl_resizeTemplate";
constexpr const char* kPxlUnitColorBase = "src/pxlBase/pxl_color_base";

constexpr const char* kPxlLogTag = "LOG_DBG";
constexpr int kPxlLogError = 6;
constexpr int kPxlLogDebug = 3;

// "%s %d ret=%d\n": a failing step and its result code.
void pxlLogRet(const char* unit, int line, int ret);
// ret, after writing its failure line when it is not 0: the check, log and
// return of every failing step.
int32_t pxlLogged(const char* unit, int line, int32_t ret);
// "%s %d ptr=%p\n": a failed allocation or a null image.
void pxlLogPtr(const char* unit, int line, const void* ptr);
// Any printf-style line to both outputs at the given priority under "LOG_DBG".
void pxlLogLine(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
