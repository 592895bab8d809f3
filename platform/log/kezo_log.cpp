#include "kezo_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace {
std::mutex g_mutex;
KezoLogHostSink g_sink = nullptr;
void* g_user = nullptr;
}  // namespace

extern "C" int __k_android_log_print(int priority, const char* tag, const char* format, ...) {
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
