/*
 * Binds the engine's C entry points at run time and turns their raw results into strings for the
 * runner. A caller first fills a PrismApi through loadPrismApi, which looks up the functions one
 * after another with resolve, then passes that table to fetchRunInfo along with an engine handle.
 * Loader failures come back as false plus a message in the error string. Nothing is kept in
 * globals, so the table is the only link to the loaded library.
 */
#include "prism_api.h"

#include <dlfcn.h>

namespace runner {
namespace {

template <typename Fn>
bool resolve(void* library, const char* name, Fn* target, std::string* error) {
  // Clears any older loader error, so that the text read after a failed dlsym belongs to this
  // lookup.
  dlerror();
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) {
    const char* why = dlerror();
    *error = std::string("the engine library has no function ") + name + (why != nullptr ? std::string(": ") + why : "");
    return false;
  }
  *target = reinterpret_cast<Fn>(symbol);
  return true;
}

}  // namespace

bool loadPrismApi(const std::string& path, PrismApi* api, std::string* error) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    *error = "cannot load the engine library " + path + ": " + (why != nullptr ? why : "unknown error") +
             " (is its folder on LD_LIBRARY_PATH?)";
    return false;
  }
  PrismApi loaded;
  loaded.library = library;
  // The && chain stops at the first failed lookup, so the message names that function.
  const bool ok = resolve(library, "kezoPrismGetVersion", &loaded.getVersion, error) &&
                  resolve(library, "kezoPrismCreate", &loaded.create, error) &&
                  resolve(library, "kezoPrismSetLogLevel", &loaded.setLogLevel, error) &&
                  resolve(library, "kezoPrismSetParam", &loaded.setParam, error) &&
                  resolve(library, "kezoPrismGetParam", &loaded.getParam, error) &&
                  resolve(library, "kezoPrismGPUKernelCreate", &loaded.gpuKernelCreate, error) &&
                  resolve(library, "kezoPrismInit", &loaded.init, error) &&
                  resolve(library, "kezoPrismProcess", &loaded.process, error) &&
                  resolve(library, "kezoPrismUninit", &loaded.uninit, error) &&
                  resolve(library, "kezoPrismDestroy", &loaded.destroy, error) &&
                  resolve(library, "kezoPrismAbort", &loaded.abort, error) &&
                  resolve(library, "kezoPrismGetLastError", &loaded.getLastError, error);
  if (!ok) {
    dlclose(library);
    return false;
  }
  *api = loaded;
  return true;
}

const char* statusMeaning(int status) {
  switch (status) {
    case KEZO_PRISM_OK: return "success";
    case KEZO_PRISM_INVALID_ARGUMENT: return "invalid argument";
    case KEZO_PRISM_UNSUPPORTED: return "unsupported format or combination";
    case KEZO_PRISM_NO_MEMORY: return "allocation failure";
    case KEZO_PRISM_INIT_FAILED: return "initialisation failure (library missing, no matching model, network set-up)";
    case KEZO_PRISM_SPE_FAILED: return "scene-perception engine not created";
    default: return "status of an external library";
  }
}

std::string fetchRunInfo(const PrismApi& api, void* handle) {
  // Starting from null and 0 makes a getParam call that fills in nothing yield an empty string.
  PrismRunInfoText info{nullptr, 0};
  api.getParam(handle, KEZO_PRISM_PARAM_RUN_INFO, &info);
  if (info.text == nullptr || info.length <= 0) return std::string();
  return std::string(info.text, static_cast<size_t>(info.length));
}

}  // namespace runner
