#include "color/kezo_color_node.h"

#include "common/kezo_dump_info.h"

KColorNode::KColorNode(KPrismDumpInfo* dump, const ColorFixRecord* const* source, int level)
    : recordSource(source) {
  dumpInfo = dump;
  logLevel = level;
  name = "color";
}

KColorNode::~KColorNode() = default;

ColorFixRecord KColorNode::CurrentRecord() const {
  ColorFixRecord record;
  if (recordSource != nullptr && *recordSource != nullptr) record = **recordSource;
  return record;
}

// The steps are filled in by the following changes; until then every one
// reports failure so that no caller takes an untouched dst for a result.
int KColorNode::Process(KImage*, KImage*, KImage*) { return 4; }
int KColorNode::WaveletBlurOpt(KImage*, const cl::Buffer&, const cl::Buffer&, int, int) { return 4; }
int KColorNode::WaveletAddSubOpt(KImage*, const cl::Buffer&, const cl::Buffer&, const cl::Buffer&, int, int) {
  return 4;
}
int KColorNode::ImageF32CopyOpt(KImage*, const cl::Buffer&, const cl::Buffer&, int) { return 4; }
int KColorNode::StyleAddOpt(const cl::Buffer&, const cl::Buffer&, KImage*, int) { return 4; }
int KColorNode::WaveletDecompositionOpt(KImage*, const cl::Buffer&, const cl::Buffer&, const cl::Buffer&) {
  return 4;
}
int KColorNode::WaveletProcessOpt(KImage*, KImage*, KImage*) { return 4; }
int KColorNode::WaveletBlur(KImage*, KImage*, int, void*) { return 4; }
int KColorNode::WaveletDecomposition(KImage*, KImage*, KImage*, void*) { return 4; }
int KColorNode::WaveletProcess(KImage*, KImage*, KImage*) { return 4; }
int KColorNode::ComputeMeanStd(KImage*, float*, float*) { return 4; }
int KColorNode::MeanStdTransfer(KImage*, KImage*) { return 4; }
