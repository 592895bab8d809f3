// Without a cache directory no cache file is read or written, and a directory
// named after the programs were built has no effect.
#include <gtest/gtest.h>
#include <unistd.h>

#include "cache_test_util.h"
#include "log_capture.h"
#include "util/log.h"
#include "util/opencl_context.h"
#include "util/opencl_program.h"
#include "util/opencl_symbols.h"

namespace {

TEST(NoCacheDirectory, CompilesWithoutTouchingAnyFile) {
  prism::setLogLevel(4);
  prism::opencl::getOpenclSymbols();
  const std::string work = makeTempDir("nocache");
  ASSERT_EQ(chdir(work.c_str()), 0);
  const bool rootFileBefore = fileExists("/talaPrismKernel.bin");

  LogCapture capture;
  testing::internal::CaptureStdout();
  prism::opencl::OpenclContext* context = prism::opencl::getGlobalOpenclContext("");
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(context, nullptr);
  EXPECT_TRUE(prism::opencl::getProgramBinaryRegistry().ready);
  // No attempt to open a file: that would have logged at this level.
  EXPECT_FALSE(capture.contains("talaPrismKernel.bin"));
  EXPECT_EQ(out.find("talaPrismKernel.bin"), std::string::npos);
  EXPECT_FALSE(fileExists(work + "/talaPrismKernel.bin"));
  EXPECT_EQ(fileExists("/talaPrismKernel.bin"), rootFileBefore);

  // The registry is ready now, so a later context with a directory neither reads
  // nor writes its file.
  testing::internal::CaptureStdout();
  prism::opencl::resetGlobalOpenclContext();
  const std::string dir = makeSubDir(work, "later");
  capture.clear();
  context = prism::opencl::getGlobalOpenclContext(dir);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(capture.contains("talaPrismKernel.bin"));
  EXPECT_FALSE(fileExists(dir + "/talaPrismKernel.bin"));
  EXPECT_NE(context->createKernel("TalaPrism", "clImageRGBF32Sub")(), nullptr);
}

}  // namespace
