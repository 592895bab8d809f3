/*
 * Holds the process-wide log level and trace flag, and writes a line both to the Android log and
 * to standard output when its threshold is within the level.
 */
#include "util/log.h"

#include <atomic>
#include <cstdio>

#include "kezo_log.h"

namespace prism {
namespace {
// Written by the caller's thread, read everywhere: relaxed atomics keep that race-free.
std::atomic<int> g_logLevel{1};
std::atomic<int> g_traceEnabled{0};
}  // namespace

int getLogLevel() { return g_logLevel.load(std::memory_order_relaxed); }

// The level can rise but not fall: 0 counts as 1 and 9 as 4, and 2 after 3 changes nothing. A
// failed exchange reloads current.
void setLogLevel(int level) {
  const int clamped = level < 2 ? 1 : (level > 4 ? 4 : level);
  int current = g_logLevel.load(std::memory_order_relaxed);
  while (clamped > current && !g_logLevel.compare_exchange_weak(current, clamped, std::memory_order_relaxed)) {
  }
}

int isTraceEnabled() { return g_traceEnabled.load(std::memory_order_relaxed); }
void setTraceEnabled(int value) { g_traceEnabled.store(value, std::memory_order_relaxed); }

void writeLine(int priority, const char* tag, const std::string& text) {
  __k_android_log_print(priority, tag, "%s", text.c_str());
  std::printf("%s\n", text.c_str());
}

void reportLine(int threshold, int priority, const std::string& text) {
  if (getLogLevel() >= threshold) writeLine(priority, kTagPrism, text);
}

}  // namespace prism
