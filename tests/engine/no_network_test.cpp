// The frame without a network against the same steps done here through the
// engine's own CPU functions: conversion into float RGB, chroma noise
// reduction, sharpening and conversion into the output. The GPU noise
// reduction gives the same frame within its tolerance.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/kezo_convert.h"
#include "common/kezo_heap_image.h"
#include "common/kezo_image_filter.h"
#include "common/kezo_output_convert.h"
#include "kezo_prism_xml_node.h"
#include "kezo_prismflow_node.h"
#include "log_capture.h"
#include "frame_view.h"
#include "photo.h"
#include "util/memory_allocator.h"
#include "util/opencl_symbols.h"
#include "flow_node_probe.h"

namespace {

std::unique_ptr<KPrismFlowNode> MakeNode(const char* config) {
  const std::string xml = std::string(KEZO_ENGINE_DATA_DIR) + "/" + config;
  const _KPrismCreateArg_ arg{xml.c_str(), "/data/models"};
  return std::make_unique<KPrismFlowNode>(&arg, 0);
}

// The engine's output for one frame through the flow node.
FrameImage RunFrame(KPrismFlowNode& node, FrameImage& src, int32_t outFormat) {
  FrameImage dst(outFormat, src.width, src.height, outFormat == 2 ? src.width * 3 : src.width,
                 outFormat == 2 ? 0 : src.width, 0x5A);
  _KPrismInArg_ in = FrameInArg(src);
  _KPrismOutArg_ out{};
  out.image.image = View(dst);
  EXPECT_EQ(node.Process(&in, &out), 0);
  EXPECT_EQ(out.bypassFlag, 1);
  return dst;
}

// The same steps on the frame's RGB work image, through the CPU functions.
FrameImage Reference(KPrismFlowNode& node, int32_t outFormat, bool cnr, bool sharpen) {
  const KImage& work = Probe(node).rgbImage;
  FrameImage dst(outFormat, work.width, work.height, outFormat == 2 ? work.width * 3 : work.width,
                 outFormat == 2 ? 0 : work.width, 0x5A);
  KImage out = View(dst);
  HeapImage f(work.width, work.height, kKImageFormatRGBF32);
  EXPECT_EQ(kezoConvertImage(&work, f.get(), 4, 2), 0);
  if (cnr) {
    EXPECT_EQ(kezoImageCnr(f.get(), f.get(), &Probe(node).xmlNode->cnrParam, 4), 0);
  }
  if (sharpen) {
    EXPECT_EQ(kezoImageSharp(f.get(), f.get(), Probe(node).xmlNode->SelectSharpParam(1.0f), 4), 0);
  }
  EXPECT_EQ(kezoFloatToOutput(f.get(), &out, "Reference", 0), 0);
  return dst;
}

TEST(NoNetworkFrame, EqualsTheEngineStepsOnTheWorkImage) {
  FrameImage rgb = LoadPhoto("chelsea.png");
  ASSERT_FALSE(rgb.bytes.empty());
  FrameImage nv21 = ToNV21(rgb);
  struct Row {
    const char* name;
    FrameImage* src;
    int32_t outFormat;
  };
  const std::vector<Row> rows = {{"RGB888", &rgb, kKImageFormatRGB888}, {"NV21", &nv21, kKImageFormatNV21}};
  auto node = MakeNode("finish.xml");
  ASSERT_EQ(node->GetStatus(), 0);
  auto& symbols = prism::opencl::getOpenclSymbols();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A kernel argument that the driver refuses sends the noise reduction to
    // the CPU: the very frame of the steps done here.
    symbols.setKernelArgFailureForTest("clImageUVMeanBlurF32_HOR", CL_INVALID_ARG_VALUE);
    LogCapture cpuLog;
    testing::internal::CaptureStdout();
    const FrameImage cpu = RunFrame(*node, *row.src, row.outFormat);
    testing::internal::GetCapturedStdout();
    symbols.setKernelArgFailureForTest("", CL_SUCCESS);
    EXPECT_TRUE(cpuLog.contains("imageCnrProc_139 Process Fail Ret="));
    const FrameImage full = Reference(*node, row.outFormat, true, true);
    EXPECT_EQ(MaxDifference(cpu, full), 0);
    // Each step changes the frame, so a skipped one shows.
    EXPECT_GT(MaxDifference(full, Reference(*node, row.outFormat, false, true)), 2);
    EXPECT_GT(MaxDifference(full, Reference(*node, row.outFormat, true, false)), 2);

    // On the GPU the float results agree within 1e-5, which may move a
    // converted sample by one level.
    LogCapture gpuLog;
    const FrameImage gpu = RunFrame(*node, *row.src, row.outFormat);
    EXPECT_FALSE(gpuLog.contains("imageCnrProc_139"));
    EXPECT_LE(MaxDifference(gpu, full), 1);
    EXPECT_LE(MaxDifference(gpu, cpu), 1);
  }
}

}  // namespace
