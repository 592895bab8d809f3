// Helpers shared by the units of the flow node.
#pragma once

#include <cstdint>

#include "common/kezo_image.h"
#include "kezo_log.h"
#include "kezo_spe_node.h"
#include "util/log.h"
#include "util/node_log.h"

// The unit that abort locations of the flow node name.
constexpr const char* kFlowUnit = "src/kezo_prismflow_node";

// A 16-bit RGB bit width of 0 means full scale.
int FlowEffectiveBits(int bitWidth);

// Saturating float to int, truncated toward zero; NaN gives 0.
int FlowTruncToInt(float value);

// Mask bytes equal to `value`; 0 for an empty or malformed mask.
int64_t FlowCountMask(const KImage& mask, uint8_t value);

// A class result's count; results the library did not fill read as absent.
int FlowClassCount(const SpeClassResult& r, bool needFlags, bool needConfs);

inline bool FlowInHalfOpen(int v, int lo, int hi) { return lo <= v && v < hi; }
inline bool FlowInHalfOpen(float v, float lo, float hi) { return lo <= v && v < hi; }
