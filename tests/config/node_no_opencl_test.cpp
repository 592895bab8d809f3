// Without an OpenCL platform no context can be created: the failure leaves the
// node's constructor, and the next construction tries again.
#include <gtest/gtest.h>

#include "kezo_prism_xml_node.h"
#include "util/error.h"

namespace {

TEST(NodeNoOpencl, ConstructionRaisesTheContextFailure) {
  const std::string xml = std::string(KEZO_TEST_DATA_DIR) + "/config/bypass_only.xml";
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      KPrismXmlNode node(xml, "/data/m", 1);
      FAIL() << "constructed without an OpenCL platform";
    } catch (const prism::Error& error) {
      EXPECT_NE(std::string(error.what()).find("Failed to get OPENCL platforms"), std::string::npos)
          << error.what();
    }
  }
}

}  // namespace
