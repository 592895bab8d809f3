/*
 * Answers property reads from a mutex-guarded in-process map and falls back to the environment on
 * each read, so a change shows at the next call.
 */
#include "system_properties.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {
std::mutex g_mutex;
std::map<std::string, std::string>& values() {
  // Built on first use, so calls made during static initialisation find a ready map.
  static std::map<std::string, std::string> map;
  return map;
}
}  // namespace

extern "C" int __system_property_get(const char* name, char* value) {
  if (value == nullptr) return 0;
  value[0] = '\0';
  if (name == nullptr) return 0;
  std::string found;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = values().find(name);
    if (it != values().end()) {
      // An empty string set in process counts as found and hides the environment variable.
      found = it->second;
    } else if (const char* env = std::getenv(name)) {
      found = env;
    }
  }
  // A 100-character value is cut to 91, and 91 is returned.
  const size_t length = std::min<size_t>(found.size(), KEZO_PROP_VALUE_MAX - 1);
  std::memcpy(value, found.data(), length);
  value[length] = '\0';
  return static_cast<int>(length);
}

extern "C" void kezoPropHostSet(const char* name, const char* value) {
  if (name == nullptr) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (value == nullptr) {
    values().erase(name);
  } else {
    values()[name] = value;
  }
}

extern "C" void kezoPropHostClear(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  values().clear();
}
