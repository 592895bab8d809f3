/*
 * Formats a printf-style call into one line and delivers it to the installed sink or to standard
 * error. The priority filter runs first, without the lock, so dropped lines cost no formatting.
 * Delivery holds the mutex that also guards sink changes, so a sink is always paired with its own
 * user pointer.
 */
#include "kezo_log.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {
std::mutex g_mutex;
KezoLogHostSink g_sink = nullptr;
void* g_user = nullptr;
}  // namespace

extern "C" int kezoLogHostMinPriority(void) {
  // Read at every line, so that a process may change it between lines.
  const char* value = std::getenv("KEZO_LOG_PRIORITY");
  // An empty value must stop here, since strchr would match the terminator of the letters. W, at
  // offset 3, gives priority 5.
  if (value == nullptr || value[0] == '\0' || value[1] != '\0') return 0;
  const char* const letters = "VDIWEFS";  // priorities 2 to 8
  const char* letter = std::strchr(letters, std::toupper(static_cast<unsigned char>(value[0])));
  if (letter != nullptr) return 2 + static_cast<int>(letter - letters);
  return value[0] >= '2' && value[0] <= '8' ? value[0] - '0' : 0;
}

extern "C" int __k_android_log_print(int priority, const char* tag, const char* format, ...) {
  if (priority < kezoLogHostMinPriority()) return 0;
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);

  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_sink != nullptr) {
    // The sink runs with the lock held, so it must not log or install a sink itself.
    g_sink(priority, tag != nullptr ? tag : "", text.c_str(), g_user);
  } else {
    std::fprintf(stderr, "%d/%s: %s\n", priority, tag != nullptr ? tag : "", text.c_str());
  }
  return length;
}

extern "C" void kezoLogHostSetSink(KezoLogHostSink sink, void* user) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sink = sink;
  g_user = user;
}
