/*
 * With neither libkezo_spe.so nor libocr.so to open, calls the static wrappers and then the two
 * nodes, and expects fixed results: null where a wrapper returns a pointer, 6 where it returns a
 * status.
 */
#include <vector>

#include <gtest/gtest.h>

#include "kezo_ocd_node.h"
#include "kezo_spe_node.h"
#include "log_capture.h"

namespace {

TEST(MissingLibrariesTest, WrappersGiveTheirFixedFailures) {
  LogCapture log;
  EXPECT_EQ(KSpeLib::Get(), nullptr);
  EXPECT_TRUE(log.contains("Failed to dlopen  libkezo_spe.so"));
  EXPECT_EQ(KSpeLib::Create(nullptr), nullptr);
  EXPECT_EQ(KSpeLib::GetVersion(), nullptr);
  EXPECT_EQ(KSpeLib::Init(nullptr, nullptr), 6);
  EXPECT_EQ(KSpeLib::Process(nullptr, nullptr), 6);
  EXPECT_EQ(KSpeLib::GetParam(nullptr, 0x20100, nullptr), 6);
  EXPECT_EQ(KSpeLib::Uninit(nullptr), 6);
  EXPECT_EQ(KSpeLib::Destroy(nullptr), 6);

  EXPECT_EQ(KOcrLib::Get(), nullptr);
  EXPECT_TRUE(log.contains("Failed to dlopen  libocr.so"));
  EXPECT_EQ(KOcrLib::InitNetWithPath(OcrInitParam{}), 6);
  EXPECT_EQ(KOcrLib::RunDetect(nullptr), nullptr);
  // Neither call returns a value, so the check is that both come back.
  KOcrLib::Release();
  KOcrLib::DetResultsRelease(nullptr);
}

// KSpeNode reports a missing engine as its own 8, while KOcdNode hands on the wrapper's 6.
TEST(MissingLibrariesTest, NodesReportTheMissingLibrary) {
  SpeInfo info{};
  KSpeNode spe(&info, nullptr, 4);
  EXPECT_EQ(spe.Process(), 8);

  std::vector<uint8_t> nv21(16 * 16 * 3 / 2, 0);
  KImage image{};
  kezoImageAttachPlanes(&image, 16, 16, kKImageFormatNV21, nv21.data());
  OcdIo io;
  KOcdNode ocd(nullptr, &io, 4);
  EXPECT_EQ(ocd.Process(&image, 0, 0.6f), 6);
}

}  // namespace
