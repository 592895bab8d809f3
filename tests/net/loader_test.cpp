// The runtime table when "libkdnn.so" cannot be used: missing altogether
// (KEZO_EXPECT_LINE names the line to expect), or lacking one entry point.
// Every forwarding function then gives its fixed value and init gives -1.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "net/kezo_kdnn_runner.h"
#include "util/log.h"

namespace {

// Opens the log capture before the first getKdnnSymbols(), so the message of the one load attempt
// is caught, then calls the forwarding functions on a made-up handle. Statuses, handles and sizes
// are compared with their fixed values, and the out-parameters must keep what they held. The last
// part builds a runner on the same dead table to see the failure arrive at the level above.
TEST(KdnnLoader, UnusableRuntimeGivesFixedValuesEverywhere) {
  LogCapture log;
  EXPECT_EQ(getKdnnSymbols(), nullptr);
  EXPECT_TRUE(log.contains(KEZO_EXPECT_LINE)) << KEZO_EXPECT_LINE;
  EXPECT_EQ(getKdnnSymbols(), nullptr);  // not retried
  // The library was closed again.
  EXPECT_EQ(dlopen("libkdnn.so", RTLD_NOW | RTLD_NOLOAD), nullptr);

  // The address is not null, so the results cannot come from a mere null test, and a fallback that
  // dereferenced it would most likely crash here.
  void* p = reinterpret_cast<void*>(0x1000);
  // The out-parameters start away from zero, so a fallback that cleared them would be noticed.
  int count = 7;
  float scale = 3.f;
  int32_t zero = 3;
  const int statuses[] = {kdnnNetDestroy(p), kdnnNetSetInferenceType(p, 7), kdnnNetSetGpuFloat16(p, true),
                          kdnnNetSetPowerMode(p, 3), kdnnNetSetFrequencyHint(p, 100),
                          kdnnNetLoadModelFromPath(p, "m.kdnn"), kdnnNetUnloadModel(p), kdnnSessionWarmup(p),
                          kdnnSessionRun(p), kdnnSessionGetNumInputs(p, &count), kdnnSessionGetNumOutputs(p, &count),
                          kdnnTensorDestroy(p), kdnnTensorUpload(p, p), kdnnTensorDownload(p, p),
                          kdnnTensorSetHostBuffer(p, p, 4), kdnnTensorGetScale(p, &scale),
                          kdnnTensorGetZeroPoint(p, &zero), kdnnNetSetAllocateOutput(p, false),
                          kdnnNetSetPriority(p, 0), kdnnNetSetRuntimeSharedBuffer(p, p, 4, 3, 0),
                          kdnnTensorSetOffsetedHostBuffer(p, p, 4, 3, 0), kdnnNetSetMmapModelFromPath(p, true, 100)};
  for (int s : statuses) EXPECT_EQ(s, 2);
  EXPECT_EQ(count, 7);
  EXPECT_EQ(scale, 3.f);
  EXPECT_EQ(zero, 3);
  EXPECT_EQ(kdnnNetCreate(), nullptr);
  EXPECT_EQ(kdnnNetCreateSession(p, "default0"), nullptr);
  EXPECT_EQ(kdnnSessionGetInputTensorByIndex(p, 0), nullptr);
  EXPECT_EQ(kdnnSessionGetOutputTensorByIndex(p, 0), nullptr);
  EXPECT_EQ(kdnnTensorCreate(1, 8, 8, 3, 1, 8, false), nullptr);
  const size_t sizes[] = {static_cast<size_t>(kdnnTensorGetType(p)), kdnnTensorGetSizeInBytes(p),
                          static_cast<size_t>(kdnnTensorGetBatch(p)), static_cast<size_t>(kdnnTensorGetChannel(p)),
                          static_cast<size_t>(kdnnTensorGetHeight(p)), static_cast<size_t>(kdnnTensorGetWidth(p))};
  for (size_t s : sizes) EXPECT_EQ(s, 0u);

  prism::setLogLevel(1);
  // Backend 7 is accepted, so init() gets as far as creating the network.
  KDNNRunner runner("/models/gan.kdnn", 7, 1, 100, 1, 0);
  EXPECT_EQ(runner.init(nullptr, -1, 0, 0, 0, 1), -1);
  EXPECT_TRUE(log.contains("kdnnNetCreate failed"));
  std::vector<void*> none;
  // The failed init() left the runner invalid, and that decides the result whatever the buffer
  // lists hold.
  EXPECT_EQ(runner.runHost(none, none, 0), KDNNRunner::kInvalidRunner);
}

}  // namespace
