#include "util/dynamic_lib.h"

#include <dlfcn.h>

#include "kezo_log.h"
#include "util/log.h"

void* kezoDlOpen(const char* path) { return dlopen(path, RTLD_NOW); }

void* kezoDlSym(void* handle, const char* name) { return dlsym(handle, name); }

int kezoDlClose(void* handle) { return dlclose(handle); }

void kezoLogSysError(int level) {
  if (level <= 0) return;
  const char* text = dlerror();
  // The format really ends in the letter n: the device's log lines look like this.
  __k_android_log_print(prism::kLogError, prism::kTagCommon, "SysError -%sn", text != nullptr ? text : "");
}
