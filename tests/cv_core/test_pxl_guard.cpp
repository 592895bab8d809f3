// Guard bytes of the library's own heap blocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "pxlBase/pxl_mem.h"
#include "support/log_capture.h"

namespace {

// The memory-pool table writes its one loader line on first use; take it before
// any test captures output.
class LoadPoolTableFirst : public testing::Environment {
 public:
  void SetUp() override { (void)pxlLegacyMemGet(); }
};
// AddGlobalTestEnvironment takes ownership of the object, and initialising this constant registers
// it before main starts the tests.
const testing::Environment* const kLoadFirst = testing::AddGlobalTestEnvironment(new LoadPoolTableFirst);

TEST(GuardedMalloc, RefusesSizesBelowOne) {
  EXPECT_EQ(pxlGuardedMalloc(0), nullptr);
  EXPECT_EQ(pxlGuardedMalloc(-16), nullptr);
  pxlGuardedFree(nullptr);  // does nothing
}

// A block is a 32-byte header, the payload, then 16 guard bytes. The header holds the size at
// offset 0, a 1 at offset 8 and its own 16 guard bytes at offset 16.
TEST(GuardedMalloc, HeaderAndTrailingGuard) {
  auto* p = static_cast<uint8_t*>(pxlGuardedMalloc(37));
  ASSERT_NE(p, nullptr);
  const uint8_t* block = p - 32;
  int32_t size = 0, one = 0;
  std::memcpy(&size, block, 4);
  std::memcpy(&one, block + 8, 4);
  EXPECT_EQ(size, 37);
  EXPECT_EQ(one, 1);
  // Guard position i holds 2 * (i + 1), so 2 up to 32. The odd size 37 shows that the trailing
  // guard starts right after the last payload byte, with no rounding.
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(block[16 + i], 2 * (i + 1)) << i;
    EXPECT_EQ(p[37 + i], 2 * (i + 1)) << i;
  }
  LogCapture log;
  testing::internal::CaptureStdout();
  pxlGuardedFree(p);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(log.lines().empty());
}

struct Damage {
  const char* name;
  // 64 is the first tail guard byte, -1 the last head guard byte and -16 the first.
  int offset;  // relative to the payload of 64 bytes
  uint8_t value;
  const char* line;
};

class GuardDamage : public testing::TestWithParam<Damage> {};

TEST_P(GuardDamage, OneLinePerDamagedByteAndTheBlockIsFreed) {
  const Damage d = GetParam();
  auto* p = static_cast<uint8_t*>(pxlGuardedMalloc(64));
  ASSERT_NE(p, nullptr);
  // The value written must differ from the guard value at that position, or there would be nothing
  // to report.
  p[d.offset] = d.value;
  LogCapture log;
  testing::internal::CaptureStdout();
  pxlGuardedFree(p);  // the leak checker confirms the block went back
  EXPECT_EQ(testing::internal::GetCapturedStdout(), d.line);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, 6);
  EXPECT_EQ(lines[0].tag, "LOG_DBG");
  EXPECT_EQ(lines[0].text, d.line);
}

// A line gives the expected value, then the one found: offset 64 is tail position 0, so 2 is
// expected and 0xAB reads as 171.
INSTANTIATE_TEST_SUITE_P(
    Bytes, GuardDamage,
    testing::Values(Damage{"OnePastTheEnd", 64, 0xAB, "error, memory out of tail bounds  2 to 171\n"},
                    Damage{"LastTailByte", 64 + 15, 0, "error, memory out of tail bounds  32 to 0\n"},
                    Damage{"OneBeforeTheStart", -1, 0xFF, "error, memory out of head bounds  32 to 255\n"},
                    Damage{"FirstHeadGuard", -16, 9, "error, memory out of head bounds  2 to 9\n"}),
    [](const testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

// The bytes are damaged in the order head, tail, head, yet the report runs through the head guard
// before the tail guard.
TEST(GuardDamage, EveryDamagedByteIsReportedInGuardOrder) {
  auto* p = static_cast<uint8_t*>(pxlGuardedMalloc(8));
  ASSERT_NE(p, nullptr);
  p[-16] = 0;    // head position 0
  p[8 + 1] = 0;  // tail position 1
  p[-15] = 1;    // head position 1
  testing::internal::CaptureStdout();
  pxlGuardedFree(p);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "error, memory out of head bounds  2 to 0\n"
            "error, memory out of head bounds  4 to 1\n"
            "error, memory out of tail bounds  4 to 0\n");
}

TEST(GuardDamage, ADamagedSizeFieldKeepsTheTailCheckInsideTheBlock) {
  auto* p = static_cast<uint8_t*>(pxlGuardedMalloc(8));
  ASSERT_NE(p, nullptr);
  const int32_t huge = 1 << 30;
  std::memcpy(p - 32, &huge, 4);
  // Clearing the head guard as well makes the free report head damage, while the absence of "tail"
  // shows that the false size led to no tail report.
  std::memset(p - 16, 0, 16);
  testing::internal::CaptureStdout();
  pxlGuardedFree(p);  // must not read a gigabyte past the block
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("error, memory out of head bounds  2 to 0\n"), std::string::npos);
  EXPECT_EQ(out.find("tail"), std::string::npos);
}

}  // namespace
