// The first node of a process creates the OpenCL context without a cache
// directory, so a directory named afterwards is never used.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kezo_abstract_node.h"
#include "util/opencl_context.h"

namespace {

struct PlainNode : AbstractPrismNode {};

TEST(NodeContext, FirstNodeCreatesTheContextWithoutCacheDirectory) {
  char dir[] = "/tmp/kezo_node_cache_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string cacheFile = std::string(dir) + "/talaPrismKernel.bin";

  PlainNode node;
  prism::opencl::OpenclContext* context = prism::opencl::getGlobalOpenclContext("");
  EXPECT_EQ(prism::opencl::getGlobalOpenclContext(dir), context);
  struct stat info;
  EXPECT_NE(stat(cacheFile.c_str(), &info), 0) << "the cache directory named later was used";
  rmdir(dir);
}

}  // namespace
