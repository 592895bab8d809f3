// The engine's twelve exported functions, resolved at run time the way a
// camera stack loads the library.
#pragma once

#include <string>

#include "kezo_prism.h"

namespace runner {

struct PrismApi {
  decltype(&kezoPrismGetVersion) getVersion = nullptr;
  decltype(&kezoPrismCreate) create = nullptr;
  decltype(&kezoPrismSetLogLevel) setLogLevel = nullptr;
  decltype(&kezoPrismSetParam) setParam = nullptr;
  decltype(&kezoPrismGetParam) getParam = nullptr;
  decltype(&kezoPrismGPUKernelCreate) gpuKernelCreate = nullptr;
  decltype(&kezoPrismInit) init = nullptr;
  decltype(&kezoPrismProcess) process = nullptr;
  decltype(&kezoPrismUninit) uninit = nullptr;
  decltype(&kezoPrismDestroy) destroy = nullptr;
  decltype(&kezoPrismAbort) abort = nullptr;
  decltype(&kezoPrismGetLastError) getLastError = nullptr;
  void* library = nullptr;
};

// dlopen (RTLD_NOW) of `path` (a bare file name is looked up on the library
// search path) and dlsym of every function. The library stays loaded for the
// rest of the process, as it does in a camera stack. On failure returns false
// with the loader's message in `error`.
bool loadPrismApi(const std::string& path, PrismApi* api, std::string* error);

// Short meaning of a frame status.
const char* statusMeaning(int status);

// The run-info text (GetParam 4103), copied; empty when the engine gave none.
std::string fetchRunInfo(const PrismApi& api, void* handle);

}  // namespace runner
