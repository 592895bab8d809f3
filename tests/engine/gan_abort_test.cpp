// An abort asked for while the GAN node runs a frame reaches the node: the
// frame's work completes, then the abort leaves the node's Process.
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/kezo_block_node.h"
#include "dot_free_path.h"
#include "kdnn_host.h"
#include "kdnn_run_hook.h"
#include "kezo_prismflow_node.h"
#include "latch.h"
#include "util/error.h"
#include "flow_node_probe.h"

namespace {

TEST(GanAbort, AnAbortDuringTheNetworkReachesTheNode) {
  if (KEZO_HAVE_ESRGAN == 0) GTEST_SKIP() << "ESRGAN-slim not fetched: run scripts/setup.sh";
  const std::string xml = std::string(KEZO_TEST_WORK_DIR) + "/gan_abort.xml";
  std::ofstream(xml) << "<PrismConfig><SpecialScenes use=\"1\"><NetSelectCondition><SelectType>2</SelectType>"
                        "<MinUIZoom>0</MinUIZoom><MaxUIZoom>1000</MaxUIZoom></NetSelectCondition></SpecialScenes>"
                        "<GanModule><GanInfo><Gan>esrgan_slim_x2_64_f32.kdnn</Gan><InputMax>255</InputMax>"
                        "<OutputMin>0</OutputMin><OutputMax>255</OutputMax></GanInfo></GanModule></PrismConfig>";
  const _KPrismCreateArg_ arg{xml.c_str(), kezotest::DotFreePath(KEZO_MODEL_DIR).c_str()};
  KPrismFlowNode node(&arg, 0);
  ASSERT_EQ(node.GetStatus(), 0);
  std::vector<uint8_t> src(60 * 40 * 3, 100), dst(120 * 80 * 3, 0);
  auto frame = [&] {
    _KPrismInArg_ in{};
    kezoImageAttach(&in.image.image, 60, 40, kKImageFormatRGB888, src.data());
    in.iso = 100;
    in.luxIndex = 200;
    in.digitalZoom = 1.0f;
    in.uiZoomRatio = 1.0f;
    _KPrismOutArg_ out{};
    kezoImageAttach(&out.image.image, 120, 80, kKImageFormatRGB888, dst.data());
    return node.Process(&in, &out);
  };
  ASSERT_EQ(frame(), 0);
  ASSERT_NE(Probe(node).netNode, nullptr);
  EXPECT_FALSE(Probe(node).netNode->abortFlag.load());
  EXPECT_EQ(Probe(node).modelName, "esrgan_slim_x2_64_f32");

  // The next frame's network run waits inside the runtime until another
  // thread's abort has landed.
  kezotest::Marks marks;
  std::thread aborter([&] {
    if (marks.await({"running"}, "the aborter")) node.Abort();
    marks.reach("aborted");
  });
  std::fill(dst.begin(), dst.end(), 0);
  {
    kezotest::ScopedRunHook hook([&marks](void*) {
      marks.reach("running");
      marks.await({"aborted"}, "the run");
    });
    EXPECT_THROW(frame(), prism::AbortError);
  }
  marks.reach("running");  // frees the aborter when no run came
  aborter.join();
  EXPECT_TRUE(Probe(node).netNode->abortFlag.load());
  // The network's result was placed before the abort left.
  EXPECT_NE(std::count(dst.begin(), dst.end(), 0), static_cast<long>(dst.size()));
}

}  // namespace
