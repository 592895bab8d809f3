/*
 * Writes begin and end markers of named sections to the kernel's trace marker file, and logs how
 * long a scope took. Begin opens the file and keeps the descriptor in the section; End writes the
 * closing marker and closes it, and does nothing for a section that was disabled or could not open
 * the file. TimeProfier measures wall-clock time from constructor to destructor and logs from
 * level 3 up.
 */
#include "util/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kezo_log.h"
#include "util/log.h"

namespace prism {
namespace {
constexpr const char* kTraceMarker = "/sys/kernel/tracing/trace_marker";
std::atomic<const char*> g_markerPath{kTraceMarker};

void writeMarker(int fd, char kind, const char* name) {
  char line[256] = {};
  const int length = std::snprintf(line, sizeof(line), "%c|%d|%s", kind, static_cast<int>(getpid()), name);
  if (length > 0) {
    // snprintf returns the length it wanted, not what fitted: 300 is cut to the 255 characters the
    // buffer holds.
    const size_t bytes = static_cast<size_t>(length) < sizeof(line) ? static_cast<size_t>(length) : sizeof(line) - 1;
    ssize_t ignored = write(fd, line, bytes);
    (void)ignored;
  }
}
}  // namespace

void ScopedTrace::setMarkerPathForTest(const char* path) { g_markerPath = path != nullptr ? path : kTraceMarker; }

void ScopedTrace::Begin(ScopedTrace* section, const char* /*name*/, const char* name2, int enable) {
  section->fd_ = -1;
  if (enable == 0) return;
  const int fd = open(g_markerPath.load(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  section->fd_ = fd;
  std::strncpy(section->name_, name2 != nullptr ? name2 : "", sizeof(section->name_) - 1);
  section->name_[sizeof(section->name_) - 1] = '\0';
  writeMarker(fd, 'B', section->name_);
}

void ScopedTrace::End(ScopedTrace* section) {
  if (section->fd_ == -1) return;
  writeMarker(section->fd_, 'E', section->name_);
  close(section->fd_);
  section->fd_ = -1;
}

TimeProfier::TimeProfier(const std::string& name, int level) : name_(name), level_(level) {
  if (level_ >= 3) __k_android_log_print(kLogInfo, kTagProfiler, "timeProfier: %s", name_.c_str());
  gettimeofday(&start_, nullptr);
  end_ = start_;
}

double TimeProfier::costSeconds(double micros) {
  // Truncated to whole microseconds and passed through single precision, as the device logs it.
  const auto whole = static_cast<int64_t>(micros);
  // A float holds whole numbers exactly up to 16777216, so beyond about 16.8 s the last digits are
  // rounded.
  return static_cast<double>(static_cast<float>(whole)) / 1000000.0;
}

TimeProfier::~TimeProfier() {
  gettimeofday(&end_, nullptr);
  if (level_ < 3) return;
  // Start 1 s 900000 us and end 2 s 100000 us give 1000000 + 100000 - 900000 = 200000.
  const double micros = static_cast<double>(end_.tv_sec - start_.tv_sec) * 1000000.0 +
                        static_cast<double>(end_.tv_usec) - static_cast<double>(start_.tv_usec);
  __k_android_log_print(kLogInfo, kTagProfiler, "%s cost: %f s", name_.c_str(), costSeconds(micros));
}

}  // namespace prism
