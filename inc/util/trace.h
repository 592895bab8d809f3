// Kernel trace sections and the scoped stage timer.
#pragma once

#include <sys/time.h>

#include <string>

namespace prism {

// A section of the kernel trace buffer: "B|pid|name" when it begins and
// "E|pid|name" when it ends. The destructor ends a section still open, so a
// section left by an exception is closed exactly once.
class ScopedTrace {
 public:
  ScopedTrace() = default;
  // Begins the section when `enable` is non-zero.
  ScopedTrace(const char* name, int enable) { Begin(this, name, name, enable); }
  ~ScopedTrace() { End(this); }
  ScopedTrace(const ScopedTrace&) = delete;
  ScopedTrace& operator=(const ScopedTrace&) = delete;

  // Only `name2` is used; callers pass the same text for both.
  static void Begin(ScopedTrace* section, const char* name, const char* name2, int enable);
  static void End(ScopedTrace* section);

  bool isOpen() const { return fd_ != -1; }

  // Test hook: the marker file to open (null restores the kernel's).
  static void setMarkerPathForTest(const char* path);

 private:
  int fd_ = -1;
  char name_[64] = {};
};

// Logs "timeProfier: <name>" at construction and "<name> cost: <s> s" at
// destruction under "TimeProfier", when its level is at least 3.
class TimeProfier {
 public:
  TimeProfier(const std::string& name, int level);
  ~TimeProfier();
  TimeProfier(const TimeProfier&) = delete;
  TimeProfier& operator=(const TimeProfier&) = delete;

  // The seconds a span of `micros` microseconds is reported as.
  static double costSeconds(double micros);

 private:
  timeval start_{};
  timeval end_{};
  std::string name_;
  int level_;
};

}  // namespace prism
