#include "pxlBase/pxl_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kezo_log.h"

void pxlLogLine(int priority, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  __k_android_log_print(priority, kPxlLogTag, "%s", text);
  // Standard output is shared with the caller: every line ends there, even
  // when the text (or its truncation) does not.
  std::fputs(text, stdout);
  const size_t length = std::strlen(text);
  if (length == 0 || text[length - 1] != '\n') std::fputc('\n', stdout);
}

void pxlLogRet(const char* unit, int line, int ret) { pxlLogLine(kPxlLogError, "%s %d ret=%d\n", unit, line, ret); }

int32_t pxlLogged(const char* unit, int line, int32_t ret) {
  if (ret != 0) pxlLogRet(unit, line, ret);
  return ret;
}

void pxlLogPtr(const char* unit, int line, const void* ptr) {
  pxlLogLine(kPxlLogError, "%s %d ptr=%p\n", unit, line, ptr);
}
