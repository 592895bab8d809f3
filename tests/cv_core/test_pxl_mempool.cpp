// The memory-pool table in its three situations, one per executable (the table
// loads once per process): the library forwards, it misses an entry point, or
// it is not there at all. POOL_SCENARIO selects which one this build checks.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fake_mempool.h"
#include "pxlBase/pxl_image.h"
#include "pxlBase/pxl_mem.h"
#include "support/log_capture.h"

namespace {

// The build has to define POOL_SCENARIO as one of these. An undefined name counts as 0 in an #if,
// which would pick the fallback test with the missing-library message.
#define POOL_FORWARD 1
#define POOL_PARTIAL 2
#define POOL_MISSING 3

// The loader line comes with the first use of the table, whichever it is.
std::string firstUseOutput(std::vector<LogLine>* lines) {
  LogCapture log;
  testing::internal::CaptureStdout();
  // The made-up context serves as a marker: the forwarding test looks for 0x1234 in both the
  // allocation and the free that the library recorded. This pair of calls is therefore record 0 of
  // each list.
  pxlImage image = pxlImageCreate(reinterpret_cast<void*>(0x1234), 8, 4, 9);
  const std::string out = testing::internal::GetCapturedStdout();
  *lines = log.lines();
  EXPECT_NE(image.data[0], nullptr);
  EXPECT_EQ(pxlImageRelease(reinterpret_cast<void*>(0x1234), &image), 0);
  return out;
}

#if POOL_SCENARIO == POOL_FORWARD

template <typename Fn>
Fn control(const char* name) {
  // RTLD_NOLOAD returns a handle only if the library is already resident, so this reads the
  // counters of the copy the table loaded. It has to run after the table's first use.
  void* handle = dlopen("libkezo.mempool.so", RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(handle, nullptr);
  void* symbol = handle != nullptr ? dlsym(handle, name) : nullptr;
  // Drops only the reference taken above; the table still holds its own handle, so the symbol
  // stays usable.
  if (handle != nullptr) dlclose(handle);
  Fn fn = nullptr;
  std::memcpy(&fn, &symbol, sizeof(fn));
  return fn;
}

TEST(MemPoolLoaded, CreateAndReleaseForwardToTheLibrary) {
  std::vector<LogLine> lines;
  EXPECT_EQ(firstUseOutput(&lines), "");
  EXPECT_TRUE(lines.empty());
  ASSERT_NE(pxlLegacyMemGet(), nullptr);
  EXPECT_EQ(pxlLegacyMemGet()->loaded, 1);
  EXPECT_NE(pxlLegacyMemGet()->handle, nullptr);

  auto count = control<FakePoolCountFn>("fakePoolAllocCount");
  auto getAlloc = control<FakePoolGetAllocFn>("fakePoolGetAlloc");
  auto freeCount = control<FakePoolCountFn>("fakePoolFreeCount");
  auto getFree = control<FakePoolGetFreeFn>("fakePoolGetFree");
  ASSERT_TRUE(count && getAlloc && freeCount && getFree);
  ASSERT_EQ(count(), 1);
  FakePoolAlloc alloc{};
  ASSERT_EQ(getAlloc(0, &alloc), 0);
  EXPECT_EQ(alloc.memCtx, reinterpret_cast<void*>(0x1234));
  // 8 x 4 one-byte pixels give 32 bytes.
  EXPECT_EQ(alloc.size, 32);
  EXPECT_EQ(alloc.flagA, 0u);
  EXPECT_EQ(alloc.flagB, 0u);
  EXPECT_STREQ(alloc.tag, "kezoCV_3_1_38_pxlImageCreateV2");
  EXPECT_EQ(alloc.line, 462);
  ASSERT_EQ(freeCount(), 1);
  FakePoolFree freed{};
  ASSERT_EQ(getFree(0, &freed), 0);
  EXPECT_EQ(freed.memCtx, reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(freed.block, alloc.block);

  // Direct calls forward as well, with every argument.
  void* block = pxlMemAlloc(nullptr, 100, 5, 6, "caller", 77);
  ASSERT_NE(block, nullptr);
  ASSERT_EQ(count(), 2);
  ASSERT_EQ(getAlloc(1, &alloc), 0);
  EXPECT_EQ(alloc.size, 100);
  EXPECT_EQ(alloc.flagA, 5u);
  EXPECT_EQ(alloc.flagB, 6u);
  EXPECT_STREQ(alloc.tag, "caller");
  EXPECT_EQ(alloc.line, 77);
  pxlMemFree(nullptr, block);
  EXPECT_EQ(freeCount(), 2);
}

#else

// Checks the layout around a fallback block: the size in the 4 bytes at payload - 32, then 16
// guard bytes 2, 4, ..., 32 directly before the payload and the same 16 directly after it. For
// size 40 the rear guard is p[40] to p[55]. It reads outside the payload, so pass it only blocks
// from the fallback path.
bool carriesGuardBytes(void* payload, int32_t size) {
  const auto* p = static_cast<const uint8_t*>(payload);
  int32_t stored = 0;
  std::memcpy(&stored, p - 32, 4);
  if (stored != size) return false;
  for (int i = 0; i < 16; ++i) {
    if (p[-16 + i] != 2 * (i + 1) || p[size + i] != 2 * (i + 1)) return false;
  }
  return true;
}

TEST(MemPoolFallback, OneLoaderLineThenGuardedBlocks) {
  std::vector<LogLine> lines;
  const std::string out = firstUseOutput(&lines);
#if POOL_SCENARIO == POOL_PARTIAL
  const std::string expected = "Failed to load symbol  pxlLegacyMemDumpMemMgrStack";
#else
  const std::string expected = "Failed to dlopen libkezo.mempool.so";
#endif
  // Standard output ends the line; the log line is the text alone.
  EXPECT_EQ(out, expected + "\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, 3);
  EXPECT_EQ(lines[0].tag, "LOG_DBG");
  EXPECT_EQ(lines[0].text, expected);
  EXPECT_EQ(pxlLegacyMemGet(), nullptr);

  // The table never reloads: no further line, and every block is guarded.
  LogCapture log;
  testing::internal::CaptureStdout();
  void* block = pxlMemAlloc(nullptr, 40, 0, 0, "test", 1);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(carriesGuardBytes(block, 40));
  pxlMemFree(nullptr, block);
  pxlImage image = pxlImageCreate(nullptr, 6, 4, 18);
  ASSERT_NE(image.data[0], nullptr);
  EXPECT_TRUE(carriesGuardBytes(image.data[0], 36));
  EXPECT_EQ(pxlImageRelease(nullptr, &image), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(pxlLegacyMemGet(), nullptr);
}

#endif

}  // namespace
