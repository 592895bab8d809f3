// The engine's program builds from its source without a warning on this
// driver: its first build on a fresh machine prints nothing. The driver's own
// kernel cache points at an empty folder and the engine has no binary cache,
// so the source is compiled here.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "cache_test_util.h"
#include "util/opencl_context.h"
#include "util/opencl_program.h"

namespace {

TEST(ProgramBuildLog, TheSourceBuildsWithoutAWarning) {
  const std::string driverCache = makeTempDir("driver_cache");
  ASSERT_FALSE(driverCache.empty());
  struct Remove {
    const std::string& dir;
    ~Remove() { std::filesystem::remove_all(dir); }
  } remove{driverCache};
  ASSERT_EQ(setenv("POCL_CACHE_DIR", driverCache.c_str(), 1), 0);
  testing::internal::CaptureStderr();
  prism::opencl::OpenclContext* context = prism::opencl::getGlobalOpenclContext("");
  const std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(printed.find("warning"), std::string::npos) << printed;

  // The build log of the same source, read from the program.
  cl_int error = CL_SUCCESS;
  cl::Program program(context->context(),
                      prism::opencl::kernelSourceRegistry().at(prism::opencl::kPrismProgramName), false, &error);
  ASSERT_EQ(error, CL_SUCCESS);
  const cl::Device& device = context->device();
  ASSERT_EQ(program.build({device}, context->buildOptions().c_str()), CL_SUCCESS);
  std::string log;
  program.getBuildInfo(device, CL_PROGRAM_BUILD_LOG, &log);
  EXPECT_EQ(log.find("warning"), std::string::npos) << log;
}

}  // namespace
