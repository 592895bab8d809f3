// The first context of the process finds a cache file written on another device.
#include <gtest/gtest.h>

#include "cache_test_util.h"
#include "device_key.h"
#include "log_capture.h"
#include "util/log.h"
#include "util/opencl_context.h"
#include "util/opencl_program.h"
#include "util/opencl_symbols.h"

namespace {

// Plants a well-formed file with a wrong device key, then creates the first context and follows
// the outcome through the log, standard output, the registry and the file on disk. It needs a
// process without an earlier context, since a ready registry would keep the file from being read.
TEST(CacheAtFirstCreation, AFileFromAnotherDeviceIsIgnoredCompiledAndRewritten) {
  prism::setLogLevel(2);
  uint64_t deviceKey = 0;
  ASSERT_TRUE(hostDeviceKey(&deviceKey));
  const std::string dir = makeTempDir("stale");
  const std::string path = dir + "/talaPrismKernel.bin";
  const Bytes otherBinary(300, 0x5a);
  // Flipping the lowest bit gives a different key whatever its value, and signing afterwards keeps
  // the digest right, so the device check is what fails.
  writeFile(path, sign(buildCacheFile(prism::opencl::kernelSourceKey(), deviceKey ^ 1, 1, {{"TalaPrism", otherBinary}})));

  LogCapture capture;
  testing::internal::CaptureStdout();
  prism::opencl::OpenclContext* context = prism::opencl::getGlobalOpenclContext(dir);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(capture.texts(), std::vector<std::string>{"Binary key does not match, Need to recompile."});
  EXPECT_EQ(out, "Binary key does not match, Need to recompile.\n");

  const auto& registry = prism::opencl::getProgramBinaryRegistry();
  ASSERT_TRUE(registry.ready);
  ASSERT_EQ(registry.binaries.count("TalaPrism"), 1u);
  const Bytes& binary = registry.binaries.at("TalaPrism");
  EXPECT_NE(binary, otherBinary);
  const Bytes rewritten = readFile(path);
  // The compiled bytes are not known in advance, so the expected file is built from the registry's
  // binary.
  EXPECT_EQ(rewritten, sign(buildCacheFile(prism::opencl::kernelSourceKey(), deviceKey, 1, {{"TalaPrism", binary}})));
  EXPECT_NE(context->createKernel("TalaPrism", "clSdUploadRGBF32ToU16_C3")(), nullptr);
}

}  // namespace
