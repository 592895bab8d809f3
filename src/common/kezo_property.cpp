/*
 * Reads integer settings from system properties and wraps path checks and directory creation, with
 * no state shared between calls.
 */
#include "common/kezo_property.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "kezo_log.h"
#include "system_properties.h"
#include "util/log.h"

int kezoGetPropertyInt(const char* name) {
  char value[1024] = {};
  if (__system_property_get(name, value) <= 0) return 0;
  // Read like atoi, without its undefined behaviour on out-of-range text.
  const long parsed = std::strtol(value, nullptr, 10);
  // Clamping before the cast stops wrap-around where long is 64-bit: "4294967297" gives INT_MAX,
  // not 1.
  return parsed < 0 ? 0 : static_cast<int>(std::min<long>(parsed, INT_MAX));
}

int kezoGetLogLevelProperty() { return kezoGetPropertyInt("camera.pxl.TalaPrism.loglevel"); }

int kezoPathExists(const char* path) { return access(path, F_OK) == 0 ? 1 : 0; }

int kezoMakeDir(const char* path) {
  const int result = mkdir(path, 0777);
  struct stat info {};
  // Runs even when mkdir fails, so an existing directory still logs its mode while the caller gets
  // -1.
  if (stat(path, &info) == 0) {
    __k_android_log_print(prism::kLogError, prism::kTagCommon, "Permissions of %s : %o\n", path,
                          static_cast<unsigned>(info.st_mode & 0777));
  } else {
    __k_android_log_print(prism::kLogError, prism::kTagCommon, "error path");
  }
  return result;
}
