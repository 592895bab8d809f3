// The twelve exported functions. Each handle is a KPrismFlowNode.
#include <exception>
#include <string>

#include "common/kezo_property.h"
#include "kezo_log.h"
#include "kezo_prism.h"
#include "kezo_prismflow_node.h"
#include "util/error.h"
#include "util/log.h"
#include "util/opencl_context.h"

namespace {

constexpr const char* kNoHandle = "Please call kezoPrismCreate First";

const char kVersionText[] = "libkezo_prism_alg 1.0.2.51_" __DATE__ "/" __TIME__;
const char kBuildTime[] = __DATE__ "/" __TIME__;
// The numbers repeat those inside kVersionText, so both must be changed together.
const PrismVersion kVersion = {1, 0, 2, 51, kVersionText, kBuildTime};

// The cast is unchecked: the handle must come from kezoPrismCreate and must not have been
// destroyed.
KPrismFlowNode* NodeOf(void* handle) { return static_cast<KPrismFlowNode*>(handle); }

// The null-handle line of the calls that return a status.
void NoHandleError(int propertyLevel) {
  if (propertyLevel >= 1) __k_android_log_print(prism::kLogError, prism::kTagPrism, "%s", kNoHandle);
}

}  // namespace

extern "C" {

// The record is static, so the caller must not free it, and it needs no handle.
const PrismVersion* kezoPrismGetVersion(void) { return &kVersion; }

// Returns null for missing paths, for a node that reports a non-zero status and for any exception
// during construction, so no C++ exception reaches the C caller from here.
void* kezoPrismCreate(const KPrismCreateArg* arg) {
  const int propertyLevel = kezoGetLogLevelProperty();
  if (arg == nullptr || arg->modelPath == nullptr || arg->xmlPath == nullptr) {
    if (prism::getLogLevel() >= 1) {
      prism::writeLine(prism::kLogError, prism::kTagPrism, "KPrismFlowNode input modelPath||xmlPath is nullptr");
    }
    return nullptr;
  }
  KPrismFlowNode* node = nullptr;
  try {
    node = new KPrismFlowNode(arg, propertyLevel);
    if (node->GetStatus() != 0) {
      // A constructor that finishes with an error status leaves a complete object, which must be
      // deleted. When it throws instead, new releases the memory itself and the handlers have
      // nothing to free.
      delete node;
      return nullptr;
    }
  } catch (const prism::Error& e) {
    if (prism::getLogLevel() >= 1) {
      prism::writeLine(prism::kLogError, prism::kTagPrism, std::string("KPrismFlowNode catchinfo: ") + e.what());
    }
    return nullptr;
  } catch (...) {
    if (prism::getLogLevel() >= 1) {
      prism::writeLine(prism::kLogError, prism::kTagPrism, "KPrismFlowNode got some error for other failed");
    }
    return nullptr;
  }
  if (prism::getLogLevel() >= 1) {
    // The success line is written at error priority, under the same level 1 threshold as the
    // failures.
    prism::writeLine(prism::kLogError, prism::kTagPrism, std::string("kezoPrismCreate:") + kVersionText + " OK!!!");
  }
  return node;
}

int kezoPrismSetLogLevel(void* handle, int level) {
  // A null handle is ignored without a log line.
  if (handle != nullptr) NodeOf(handle)->SetLogLevel(level);
  return 0;
}

int kezoPrismSetParam(void* handle, int id, void* value) {
  const int propertyLevel = kezoGetLogLevelProperty();
  // A null handle is logged but returns 0, the same value as success, so callers cannot detect it
  // from the result. The get, init, process and uninit calls follow this pattern.
  if (handle == nullptr) {
    NoHandleError(propertyLevel);
    return 0;
  }
  return NodeOf(handle)->SetParam(id, value);
}

int kezoPrismGetParam(void* handle, int id, void* value) {
  const int propertyLevel = kezoGetLogLevelProperty();
  if (handle == nullptr) {
    NoHandleError(propertyLevel);
    return 0;
  }
  // Whatever the node answers is not passed on; this call returns 0 in each case.
  NodeOf(handle)->GetParam(id, value);
  return 0;
}

// Returns 3 for a missing argument or directory, 8 when the context cannot be set up, and 0
// otherwise.
int kezoPrismGPUKernelCreate(PKPrismGPUKernelArg arg) {
  const int propertyLevel = kezoGetLogLevelProperty();
  if (arg == nullptr || arg->cacheDir == nullptr) {
    if (propertyLevel >= 1) {
      __k_android_log_print(prism::kLogError, prism::kTagPrism, "%s", "Input PKPrismGPUKernelArg is nullptr!!");
    }
    return 3;
  }
  try {
    const std::string cacheDir(arg->cacheDir);
    // Called for its effect on the process-wide context, so the result is dropped. It belongs
    // before the first kezoPrismCreate, since building a node creates a context without a cache
    // directory when none exists.
    prism::opencl::getGlobalOpenclContext(cacheDir);
  } catch (const prism::Error& e) {
    if (propertyLevel >= 1) {
      __k_android_log_print(prism::kLogError, prism::kTagPrism, "Errorcode = 0x%x catchinfo = %s", 8, e.what());
    }
    return 8;
  } catch (...) {
    if (propertyLevel >= 1) __k_android_log_print(prism::kLogError, prism::kTagPrism, "Errorcode = 0x%x", 8);
    return 8;
  }
  return 0;
}

int kezoPrismInit(void* handle, void* reserved) {
  const int propertyLevel = kezoGetLogLevelProperty();
  if (handle == nullptr) {
    NoHandleError(propertyLevel);
    return 0;
  }
  return NodeOf(handle)->Init(reserved);
}

int kezoPrismProcess(void* handle, KPrismInArg* in, KPrismOutArg* out) {
  const int propertyLevel = kezoGetLogLevelProperty();
  if (handle == nullptr) {
    NoHandleError(propertyLevel);
    return 0;
  }
  return NodeOf(handle)->Process(in, out);
}

int kezoPrismUninit(void* handle) {
  const int propertyLevel = kezoGetLogLevelProperty();
  if (handle == nullptr) {
    NoHandleError(propertyLevel);
    return 0;
  }
  NodeOf(handle)->Uninit();
  return 0;
}

void kezoPrismDestroy(void* handle) {
  const int propertyLevel = kezoGetLogLevelProperty();
  if (handle == nullptr) {
    // With no status to return, a null handle is reported as a warning, which needs level 2 and
    // not 1.
    if (propertyLevel >= 2) __k_android_log_print(prism::kLogWarn, prism::kTagPrism, "%s", kNoHandle);
    return;
  }
  // The handle is dangling from here on, so no other call may be using it or use it later.
  delete NodeOf(handle);
}

int kezoPrismAbort(void* handle) {
  // As with the log level, a null handle passes silently and the result is 0 either way.
  if (handle != nullptr) NodeOf(handle)->Abort();
  return 0;
}

int kezoPrismGetLastError(void) {
  __k_android_log_print(prism::kLogError, prism::kTagPrism, "%s", "Please comply kezoPrismGetLastError");
  return 0;
}

}  // extern "C"
