// Process-wide log level and trace switch, and the two-output diagnostic lines.
#pragma once

#include <string>

namespace prism {

constexpr const char* kTagPrism = "LOG_TALA_PRISM";
constexpr const char* kTagCommon = "LOG_TALA_COMMON";
constexpr const char* kTagProfiler = "TimeProfier";
constexpr const char* kTagDbg = "LOG_DBG";

enum LogPriority : int { kLogDebug = 3, kLogInfo = 4, kLogWarn = 5, kLogError = 6 };

// 1 errors, 2 warnings, 3 info, 4 debug. Starts at 1 and only ever rises.
int getLogLevel();
void setLogLevel(int level);

int isTraceEnabled();
void setTraceEnabled(int value);

// Writes the text to the platform log with format "%s" and mirrors it to
// standard output followed by a newline.
void writeLine(int priority, const char* tag, const std::string& text);

// writeLine under "LOG_TALA_PRISM" when the log level is at least `threshold`.
void reportLine(int threshold, int priority, const std::string& text);

// A failure line: error priority, written whenever the level is at least 1.
inline void reportFailure(const std::string& text) { reportLine(1, kLogError, text); }

}  // namespace prism
