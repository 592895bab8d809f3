// The process-wide table of the last frame's decision values and its text.
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct RunInfoValue {
  std::string value;
  bool quoted = false;
};

class PrismRunInfo {
 public:
  // Created on first use with the fourteen default entries; lives to exit.
  static PrismRunInfo* GetInstance();

  // Inserts the entry, or replaces both value and quoting of an existing key.
  void SetValue(const std::string& key, const std::string& value, bool quoted);

  // Renders every entry in key order into the object's own buffer. The text
  // stays valid until the next call.
  void ToText(char** text, int* length);

  const std::map<std::string, RunInfoValue>& entries() const { return entries_; }

  PrismRunInfo(const PrismRunInfo&) = delete;
  PrismRunInfo& operator=(const PrismRunInfo&) = delete;

 private:
  PrismRunInfo();
  ~PrismRunInfo();

  std::map<std::string, RunInfoValue> entries_;
  char* buffer_ = nullptr;
  int32_t capacity_ = 0;
};
