// The first context of the process finds a valid cache file without programs.
#include <gtest/gtest.h>

#include "cache_test_util.h"
#include "device_key.h"
#include "log_capture.h"
#include "util/error.h"
#include "util/log.h"
#include "util/opencl_context.h"
#include "util/opencl_program.h"
#include "util/opencl_symbols.h"

namespace {

// Writes a signed file that holds a header and no entries into a fresh directory, then asks for
// the context. This must be the first context of the process, because a later one would take its
// binaries from the registry without reading the file. Ready but empty is a legal registry state,
// and the missing program shows up later, in createKernel.
TEST(CacheAtFirstCreation, A144ByteFileWithoutEntriesIsAcceptedAndGivesNoKernels) {
  prism::setLogLevel(2);
  uint64_t deviceKey = 0;
  ASSERT_TRUE(hostDeviceKey(&deviceKey));
  const std::string dir = makeTempDir("count0");
  const Bytes file = sign(buildCacheFile(prism::opencl::kernelSourceKey(), deviceKey, 0, {}));
  // 64 digest bytes, 64 source key bytes, 8 device key bytes and 8 count bytes make 144.
  ASSERT_EQ(file.size(), 144u);
  writeFile(dir + "/talaPrismKernel.bin", file);

  LogCapture capture;
  prism::opencl::OpenclContext* context = prism::opencl::getGlobalOpenclContext(dir);
  ASSERT_NE(context, nullptr);
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_TRUE(prism::opencl::getProgramBinaryRegistry().ready);
  EXPECT_TRUE(prism::opencl::getProgramBinaryRegistry().binaries.empty());
  // Accepted as it is: not rewritten.
  EXPECT_EQ(readFile(dir + "/talaPrismKernel.bin"), file);
  try {
    context->createKernel("TalaPrism", "clImageRGBF32Sub");
    ADD_FAILURE() << "kernel created without a binary";
  } catch (const prism::Error& error) {
    // The text goes on after the message, so the comparison stops at the first newline.
    const std::string text = error.what();
    EXPECT_EQ(text.substr(0, text.find('\n')), "Failed to find program binary TalaPrism");
  }
}

}  // namespace
