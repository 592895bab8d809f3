// Platform-log lines gated by a node's own level rather than the process
// level: 4 debug, 3 info, 2 warnings, 1 errors.
#pragma once

#include "kezo_log.h"
#include "util/log.h"

// A line under `tag` at `priority` when `level` is at least `threshold`.
#define PRISM_LOG_GATED(level, threshold, priority, tag, ...)                          \
  do {                                                                                 \
    if ((level) >= (threshold)) __k_android_log_print((priority), (tag), __VA_ARGS__); \
  } while (0)

#define PRISM_LOGD(level, ...) PRISM_LOG_GATED(level, 4, prism::kLogDebug, prism::kTagPrism, __VA_ARGS__)
#define PRISM_LOGI(level, ...) PRISM_LOG_GATED(level, 3, prism::kLogInfo, prism::kTagPrism, __VA_ARGS__)
#define PRISM_LOGW(level, ...) PRISM_LOG_GATED(level, 2, prism::kLogWarn, prism::kTagPrism, __VA_ARGS__)
#define PRISM_LOGE(level, ...) PRISM_LOG_GATED(level, 1, prism::kLogError, prism::kTagPrism, __VA_ARGS__)
