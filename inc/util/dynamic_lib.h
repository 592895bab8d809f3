// Thin wrappers over the dynamic loader shared by the library loaders.
#pragma once

void* kezoDlOpen(const char* path);
void* kezoDlSym(void* handle, const char* name);
int kezoDlClose(void* handle);
// When level > 0, logs dlerror() under "LOG_TALA_COMMON" at error priority.
void kezoLogSysError(int level);
