// Collects the lines written to the platform log while it lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "kezo_log.h"

struct LogLine {
  int priority;
  std::string tag;
  std::string text;
};

class LogCapture {
 public:
  // Passes this object's address to the sink as user data, so the object has to stay in place
  // while it is installed.
  LogCapture() { kezoLogHostSetSink(&LogCapture::sink, this); }
  // Clears the sink instead of restoring an earlier one, so captures should not overlap.
  ~LogCapture() { kezoLogHostSetSink(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const {
    // The copy is made under the lock, so a caller can walk it while other threads go on logging.
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) out.push_back(line.text);
    return out;
  }
  bool contains(const std::string& text) const { return count(text) > 0; }
  // The lines holding `text`.
  int count(const std::string& text) const {
    // Counts lines, not occurrences: a line holding the text twice adds one.
    int n = 0;
    for (const auto& line : lines()) n += line.text.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  static void sink(int priority, const char* tag, const char* text, void* user) {
    auto* self = static_cast<LogCapture*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back({priority, tag, text});
  }
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};
