// The buffer allocator over heap and share-buffer memory (no OpenCL here).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kezo_sharebuf.h"
#include "log_capture.h"
#include "util/error.h"
#include "util/log.h"
#include "util/memory_allocator.h"

namespace {

using prism::MemoryAllocator;
using testing::HasSubstr;
using testing::StartsWith;

// Uses the library's own formatting, so that expected texts match the addresses in log lines and
// exceptions.
std::string ptr(const void* p) { return prism::makeMessage(p); }

std::string firstLine(const std::exception& e) {
  const std::string what = e.what();
  // The message comes first in what() and the location follows on later lines. If there is no line
  // break, find gives npos and the whole text is returned.
  return what.substr(0, what.find('\n'));
}

// Every test starts from a fresh allocator with every line enabled.
class AllocatorTest : public testing::Test {
 protected:
  void SetUp() override {
    prism::setLogLevel(4);
    MemoryAllocator::destroyInstance();
    // Cancels a forced failure that an earlier test may have left armed, which would otherwise hit
    // the first share buffer of this one.
    kezoShareBufHostFailNextAllocs(0);
    // Taken after the old allocator is destroyed, so the baseline holds none of its buffers.
    liveBefore_ = kezoShareBufHostLiveCount();
    allocator_ = MemoryAllocator::getInstance(nullptr);
    log_.clear();
  }
  void TearDown() override {
    MemoryAllocator::destroyInstance();
    // Destroying the allocator must return every share buffer it made, including those a test did
    // not free.
    EXPECT_EQ(kezoShareBufHostLiveCount(), liveBefore_) << "share buffers left behind";
  }

  // The texts logged at `priority`.
  std::vector<std::string> textsAt(int priority) const {
    std::vector<std::string> out;
    for (const auto& line : log_.lines())
      if (line.priority == priority) out.push_back(line.text);
    return out;
  }
  // The allocation line of the next allocation: reveals the allocator's count and total.
  std::string probeLine(int size) {
    // The probe's own block is part of the figures: with nothing else held, probeLine(1) reports
    // one buffer and a total of 1. Both clears wipe the log, so a test has to check its earlier
    // lines first.
    log_.clear();
    void* p = allocator_->allocate(size, prism::HEAP, 1, nullptr);
    const std::vector<std::string> info = textsAt(prism::kLogInfo);
    allocator_->free(p);
    log_.clear();
    // An empty string makes the caller's matcher fail, where back() on an empty vector would be
    // undefined.
    return info.empty() ? std::string() : info.back();
  }

  LogCapture log_;
  MemoryAllocator* allocator_ = nullptr;
  int liveBefore_ = 0;
};

// Pairs a requested size with the size the block reports, which is rounded up to a multiple of
// four: 10 becomes 12, 13 becomes 16, and 12 and 0 stay.
struct HeapCase {
  int requested;
  int usable;
};

class HeapRoundingTest : public AllocatorTest, public testing::WithParamInterface<HeapCase> {};

// The two sizes serve different ends: getSize and the size in the log line give the rounded value,
// while the running total adds what was asked for. A request of 10 logs size 12 and total 10.
TEST_P(HeapRoundingTest, RoundsUsableSizeButAccountsRequestedSize) {
  const HeapCase c = GetParam();
  void* p = allocator_->allocate(c.requested, prism::HEAP, 1, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(allocator_->getSize(p), c.usable);
  std::memset(p, 0x5a, static_cast<size_t>(c.usable));  // the whole rounded size is usable

  const std::vector<std::string> info = textsAt(prism::kLogInfo);
  // The log was cleared in SetUp, so the allocation wrote exactly this one info line.
  ASSERT_EQ(info.size(), 1u);
  EXPECT_THAT(info[0], StartsWith("MemoryAllocator allocate buffer 0x"));
  EXPECT_THAT(info[0], HasSubstr(", buffer type = HEAP, addr = " + ptr(p) + ", size = " +
                                 std::to_string(c.usable) +
                                 ", fd = -1, offset = 0, cachable = 1, total buffer num = 1, total allocated size = " +
                                 std::to_string(c.requested)));
  EXPECT_EQ(log_.lines()[0].tag, "LOG_TALA_PRISM");
  allocator_->free(p);
}

INSTANTIATE_TEST_SUITE_P(Sizes, HeapRoundingTest,
                         testing::Values(HeapCase{10, 12}, HeapCase{0, 0}, HeapCase{1, 4}, HeapCase{12, 12},
                                         HeapCase{13, 16}));

TEST_F(AllocatorTest, TotalCountsRequestedSizesAcrossBlocks) {
  void* a = allocator_->allocate(10, prism::HEAP, 0, nullptr);
  log_.clear();
  void* b = allocator_->allocate(5000, prism::DMA, 1, nullptr);
  // 10 + 5000 = 5010. The heap block adds the 10 that were requested and not the 12 it can hold.
  EXPECT_THAT(textsAt(prism::kLogInfo).back(),
              HasSubstr(", cachable = 1, total buffer num = 2, total allocated size = 5010"));
  allocator_->free(a);
  // Freeing has to subtract the requested size again: 5000 remain, and the probe adds 1.
  // Subtracting the rounded 12 would show up here as 4999.
  EXPECT_THAT(probeLine(1), HasSubstr("total buffer num = 2, total allocated size = 5001"));
  allocator_->free(b);
  EXPECT_THAT(probeLine(1), HasSubstr("total buffer num = 1, total allocated size = 1"));
}

TEST_F(AllocatorTest, DmaBufferHasARealDescriptorThatMapsTheSameMemory) {
  void* p = allocator_->allocate(5000, prism::DMA, 1, nullptr);
  ASSERT_NE(p, nullptr);
  const int fd = allocator_->getFd(p);
  ASSERT_GE(fd, 0);
  // Share buffers report the requested size as it is, without the rounding of heap blocks.
  EXPECT_EQ(allocator_->getSize(p), 5000);
  EXPECT_THAT(textsAt(prism::kLogInfo).back(),
              HasSubstr(", buffer type = DMA, addr = " + ptr(p) + ", size = 5000, fd = " + std::to_string(fd) +
                        ", offset = 0, cachable = 1, total buffer num = 1, total allocated size = 5000"));

  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  // The file behind the descriptor may be larger than the request, so only the lower bound is
  // checked.
  EXPECT_GE(st.st_size, 5000);
  // Another mapping of the descriptor, as the device side would make it.
  void* other = mmap(nullptr, 5000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(other, MAP_FAILED);
  // Writing the last byte through one mapping and the first through the other shows that both
  // cover the same memory over its whole length, in both directions.
  static_cast<unsigned char*>(other)[4999] = 0xa7;
  EXPECT_EQ(static_cast<unsigned char*>(p)[4999], 0xa7);
  static_cast<unsigned char*>(p)[0] = 0x3c;
  EXPECT_EQ(static_cast<unsigned char*>(other)[0], 0x3c);
  munmap(other, 5000);

  allocator_->free(p);
  // fcntl gives -1 for a number that is no longer an open descriptor.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "free must close the descriptor";
}

TEST_F(AllocatorTest, FlushCallsTheMatchingSyncAndIgnoresUnknownMethods) {
  void* p = allocator_->allocate(64, prism::DMA, 1, nullptr);
  int starts0 = 0, ends0 = 0, starts = 0, ends = 0;
  // The counters run on across tests, so the start values are kept and only differences are
  // compared.
  kezoShareBufHostSyncCounts(&starts0, &ends0);
  allocator_->flushCache(p, prism::CPU2DDR);
  kezoShareBufHostSyncCounts(&starts, &ends);
  // Handing data to the device ends a CPU access, and taking it back starts one: CPU2DDR raises
  // the end counter, DDR2CPU the start counter.
  EXPECT_EQ(ends - ends0, 1);
  EXPECT_EQ(starts - starts0, 0);
  allocator_->flushCache(p, prism::DDR2CPU);
  kezoShareBufHostSyncCounts(&starts, &ends);
  EXPECT_EQ(starts - starts0, 1);

  log_.clear();
  // An unknown method is an error line and not an exception, and the sum of 2 below shows that it
  // triggered no sync.
  EXPECT_NO_THROW(allocator_->flushCache(p, 2));
  EXPECT_THAT(textsAt(prism::kLogError),
              testing::ElementsAre("MemoryAllocator try to flush cache with unknown method : 2"));
  kezoShareBufHostSyncCounts(&starts, &ends);
  EXPECT_EQ(starts - starts0 + ends - ends0, 2);
  allocator_->free(p);
}

TEST_F(AllocatorTest, FailedShareBufferAllocationWritesOneLineAndKeepsNothing) {
  // A block that stays alive shows that the failure leaves the existing entries and the total
  // alone.
  void* kept = allocator_->allocate(100, prism::DMA, 1, nullptr);
  const int live = kezoShareBufHostLiveCount();
  log_.clear();
  kezoShareBufHostFailNextAllocs(1);
  // The failure line goes to standard output as well as to the log, so both are captured.
  testing::internal::CaptureStdout();
  void* p = allocator_->allocate(4096, prism::DMA, 1, nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(p, nullptr);
  const std::vector<LogLine> lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, prism::kLogError);
  EXPECT_EQ(lines[0].tag, "LOG_TALA_PRISM");
  EXPECT_EQ(lines[0].text, "allocate_165_kezoShareBufAllocWithCache failed=-12");
  EXPECT_EQ(out, "allocate_165_kezoShareBufAllocWithCache failed=-12\n");
  EXPECT_EQ(kezoShareBufHostLiveCount(), live);
  // The kept 100 bytes and the probe's 1 make 101; the failed 4096 must not be in the total.
  EXPECT_THAT(probeLine(1), HasSubstr("total buffer num = 2, total allocated size = 101"));

  // The control covers exactly the next allocation.
  void* again = allocator_->allocate(4096, prism::DMA, 1, nullptr);
  EXPECT_NE(again, nullptr);
  allocator_->free(again);
  allocator_->free(kept);
}

TEST_F(AllocatorTest, ZeroSizedShareBufferIsAFailedAllocation) {
  // Heap and share buffers differ here: a heap request of 0 gives a valid block, while this one
  // gives null and an error line.
  EXPECT_EQ(allocator_->allocate(0, prism::DMA, 1, nullptr), nullptr);
  EXPECT_THAT(textsAt(prism::kLogError), testing::ElementsAre("allocate_165_kezoShareBufAllocWithCache failed=-22"));
}

struct RefusedType {
  int type;
  const char* message;
};

class RefusedTypeTest : public AllocatorTest, public testing::WithParamInterface<RefusedType> {};

// A refused type raises, unlike a failed share-buffer allocation, which returns null. The message
// is compared exactly, but the location only up to the file, so that moving code does not break
// the test.
TEST_P(RefusedTypeTest, RaisesAndKeepsNothing) {
  try {
    allocator_->allocate(16, GetParam().type, 1, nullptr);
    FAIL() << "no exception";
  } catch (const prism::Error& e) {
    EXPECT_EQ(firstLine(e), GetParam().message);
    EXPECT_THAT(e.what(), HasSubstr("Exception raised from allocate at src/util/memory_allocator:"));
  }
  // Only the probe's block is counted, so the refused request left no entry behind.
  EXPECT_THAT(probeLine(1), HasSubstr("total buffer num = 1, total allocated size = 1"));
}

INSTANTIATE_TEST_SUITE_P(
    Types, RefusedTypeTest,
    testing::Values(RefusedType{prism::CLIMAGE, "MemoryAllocator try to allocate cl image."},
                    RefusedType{prism::DSPBUFFER, "MemoryAllocator try to allocate dsp buffer."},
                    RefusedType{5, "MemoryAllocator try to allocate unsupported memory type: UNKNOWN"},
                    RefusedType{-1, "MemoryAllocator try to allocate unsupported memory type: UNKNOWN"}));

// The size check comes before any allocation and applies to both kinds of memory, so the message
// is the same for each.
TEST_F(AllocatorTest, NegativeSizeIsRefused) {
  for (int type : {prism::HEAP, prism::DMA}) {
    try {
      allocator_->allocate(-4, type, 1, nullptr);
      FAIL() << "no exception for type " << type;
    } catch (const prism::Error& e) {
      EXPECT_EQ(firstLine(e), "Expected size >= 0 to be True, but got False.");
    }
  }
}

TEST_F(AllocatorTest, SecondFreeRaisesWithTheAddress) {
  void* p = allocator_->allocate(32, prism::DMA, 1, nullptr);
  allocator_->free(p);
  try {
    allocator_->free(p);
    FAIL() << "no exception";
  } catch (const prism::Error& e) {
    // The pointer is only formatted here, not read through, so it may be used after the block is
    // gone.
    EXPECT_EQ(firstLine(e), "MemoryAllocator try to free unknow buffer, addr = " + ptr(p));
    EXPECT_THAT(e.what(), HasSubstr("Exception raised from free at src/util/memory_allocator:"));
  }
}

TEST_F(AllocatorTest, OperationsOnUnknownAddressesRaiseWithTheAddress) {
  int local = 0;
  // The address of a local variable is valid but was never given to the allocator, so it cannot
  // match an entry.
  void* unknown = &local;
  const std::string where = ptr(unknown);
  const struct {
    const char* prefix;
    std::function<void()> call;
  } cases[] = {
      {"MemoryAllocator try to unImport unknow buffer, addr = ", [&] { allocator_->unImport(unknown); }},
      {"MemoryAllocator try to get fd of unknow buffer, addr = ", [&] { allocator_->getFd(unknown); }},
      {"MemoryAllocator try to flush cache of unknow buffer, addr = ",
       [&] { allocator_->flushCache(unknown, prism::CPU2DDR); }},
      {"MemoryAllocator try to get size of unknow buffer, addr = ", [&] { allocator_->getSize(unknown); }},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      // ADD_FAILURE records the problem and goes on, so one missing exception does not hide the
      // remaining cases.
      ADD_FAILURE() << "no exception for " << c.prefix;
    } catch (const prism::Error& e) {
      EXPECT_EQ(firstLine(e), std::string(c.prefix) + where);
    }
  }
}

TEST_F(AllocatorTest, FreeBufferNeverThrows) {
  int local = 0;
  // freeBuffer serves as a shared pointer's deleter, where an exception must not escape; it turns
  // the one free() would raise into an error line with the same text.
  EXPECT_NO_THROW(prism::freeBuffer(&local));
  EXPECT_THAT(textsAt(prism::kLogError),
              testing::ElementsAre("MemoryAllocator try to free unknow buffer, addr = " + ptr(&local)));
  log_.clear();
  prism::freeBuffer(nullptr);  // an empty shared pointer's deleter
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(AllocatorTest, FreeBufferIsTheDeleterOfSharedBuffers) {
  const int live = kezoShareBufHostLiveCount();
  std::shared_ptr<void> buffer(allocator_->allocate(256, prism::DMA, 1, nullptr), prism::freeBuffer);
  std::shared_ptr<void> copy = buffer;
  EXPECT_EQ(kezoShareBufHostLiveCount(), live + 1);
  buffer.reset();
  // The copy still holds the buffer, so it must stay alive until the last owner lets go.
  EXPECT_EQ(kezoShareBufHostLiveCount(), live + 1);
  copy.reset();
  EXPECT_EQ(kezoShareBufHostLiveCount(), live);
  // A buffer that outlives the allocator that made it is only logged.
  std::shared_ptr<void> late(allocator_->allocate(16, prism::HEAP, 1, nullptr), prism::freeBuffer);
  // Destroying the allocator already releases this block. The pointer's later deleter call
  // therefore meets an address that is not in the table, and must neither throw nor release it
  // twice.
  MemoryAllocator::destroyInstance();
  log_.clear();
  EXPECT_NO_THROW(late.reset());
  EXPECT_TRUE(log_.contains("MemoryAllocator try to free unknow buffer, addr = "));
}

// The nodes' one buffer holder: sizes outside the allocator's int range and
// failed share-buffer allocations give null, logged only when a caller names
// its failure line; the last holder returns the buffer.
TEST_F(AllocatorTest, DmaBufferHolder) {
  struct Case {
    // Wider than the allocator's int on purpose, so that a size which does not fit can be passed
    // in.
    int64_t bytes;
    int failNext;  // share-buffer allocations made to fail
    bool named;
    bool expectBuffer;
  };
  const Case cases[] = {
      {64, 0, true, true},
      {0, 0, false, false},
      {-8, 0, true, false},
      {int64_t{INT_MAX} + 1, 0, true, false},
      {64, 1, false, false},
      {64, 1, true, false},
  };
  const int live = kezoShareBufHostLiveCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytes << " bytes, fail " << c.failNext << ", named " << c.named);
    kezoShareBufHostFailNextAllocs(c.failNext);
    log_.clear();
    prism::DmaBuffer buffer =
        c.named ? prism::allocateDmaBuffer(c.bytes, "BackupImage", 167) : prism::allocateDmaBuffer(c.bytes);
    // Disarms the forced failure at once, so that it cannot reach a later case or test.
    kezoShareBufHostFailNextAllocs(0);
    EXPECT_EQ(buffer != nullptr, c.expectBuffer);
    if (buffer != nullptr) {
      EXPECT_EQ(allocator_->getSize(buffer.get()), c.bytes);
      EXPECT_GE(allocator_->getFd(buffer.get()), 0);
      prism::DmaBuffer copy = buffer;
      buffer.reset();
      // One holder is left and the buffer is still live. The copy ends with this block, so the
      // check after the branches finds the old count.
      EXPECT_EQ(kezoShareBufHostLiveCount(), live + 1);
    } else if (c.named) {
      // Contains, and not an exact list, because a failed share-buffer allocation also writes a
      // line of the allocator's own.
      EXPECT_THAT(textsAt(prism::kLogError), testing::Contains("BackupImage_167malloc memory fail !!"));
    } else {
      // Without a name the holder adds no line, but the allocator's own may still be there, so
      // only this text is ruled out.
      EXPECT_THAT(textsAt(prism::kLogError), testing::Not(testing::Contains(HasSubstr("malloc memory fail"))));
    }
    EXPECT_EQ(kezoShareBufHostLiveCount(), live);
  }
}

TEST_F(AllocatorTest, HeapBlocksAreNotFlushedNorGiveDescriptors) {
  void* p = allocator_->allocate(8, prism::HEAP, 1, nullptr);
  log_.clear();
  // Flushing heap memory is reported but does not throw, so callers need not know which kind of
  // block they hold.
  EXPECT_NO_THROW(allocator_->flushCache(p, prism::CPU2DDR));
  EXPECT_THAT(textsAt(prism::kLogError), testing::ElementsAre("MemoryAllocator try to flush heap buffer!"));
  log_.clear();
  EXPECT_EQ(allocator_->getFd(p), -1);
  EXPECT_THAT(textsAt(prism::kLogWarn), testing::ElementsAre("MemoryAllocator try to get fd from heap buffer!"));
  log_.clear();
  prism::MemDesc desc{prism::CLBUFFER, 1, 0, 0, 0, 0, 0};
  // A heap block has no descriptor to build a view from, so the result is null, even though the
  // address is known.
  EXPECT_EQ(allocator_->import(p, desc, -1, 0), nullptr);
  EXPECT_THAT(textsAt(prism::kLogError),
              testing::ElementsAre("MemoryAllocator try to import heap buffer, don't support!"));
  allocator_->free(p);
}

TEST_F(AllocatorTest, ImportOfAForeignAddressAddsABlockWorthNothing) {
  std::vector<unsigned char> foreign(300, 0x11);
  prism::MemDesc dsp{prism::DSPBUFFER, 0, 0, 0, 0, 0, 0};
  // The null result means only that there is no view. The address is registered all the same, as
  // the later getSize shows.
  EXPECT_EQ(allocator_->import(foreign.data(), dsp, 5, 300), nullptr);
  EXPECT_THAT(log_.texts(), testing::ElementsAre("MemoryAllocator try to import unknow buffer, fd = 5",
                                                 "MemoryAllocator try to import dsp buffer, haven't been supported."));
  EXPECT_EQ(log_.lines()[0].priority, prism::kLogWarn);
  EXPECT_EQ(log_.lines()[1].priority, prism::kLogError);
  EXPECT_EQ(allocator_->getSize(foreign.data()), 300);
  log_.clear();
  // The 5 passed at import is not given back: a block imported as DSPBUFFER counts as heap here,
  // whereas one imported as DMA returns its descriptor.
  EXPECT_EQ(allocator_->getFd(foreign.data()), -1);
  EXPECT_THAT(textsAt(prism::kLogWarn), testing::ElementsAre("MemoryAllocator try to get fd from heap buffer!"));
  // Known now: a second import does not warn about an unknown buffer again.
  log_.clear();
  allocator_->import(foreign.data(), dsp, 5, 300);
  EXPECT_FALSE(log_.contains("unknow buffer"));
  // The foreign block counts as a buffer but adds nothing to the total: two buffers, and a total
  // of 1 from the probe.
  EXPECT_THAT(probeLine(1), HasSubstr("total buffer num = 2, total allocated size = 1"));

  prism::MemDesc odd{9, 0, 0, 0, 0, 0, 0};
  int other = 0;
  log_.clear();
  EXPECT_EQ(allocator_->import(&other, odd, -1, 4), nullptr);
  EXPECT_THAT(textsAt(prism::kLogError), testing::ElementsAre("MemoryAllocator try to import unknown type: UNKNOWN"));
  // Even an import of an unknown type left an entry, or this call would raise.
  allocator_->free(&other);
  allocator_->free(foreign.data());
  // Reads the vector after its entry is freed, to show that its memory was left alone.
  EXPECT_EQ(foreign[299], 0x11);
}

// Memory that came in through import belongs to the caller: freeing the block
// must release neither a heap array nor a share buffer of someone else.
TEST_F(AllocatorTest, FreeOfAnImportedBlockLeavesTheCallersMemory) {
  void* heap = std::malloc(64);
  prism::MemDesc heapDesc{prism::HEAP, 0, 0, 0, 0, 0, 0};
  // No view is made for this type, but the import registers the address, which is what lets the
  // next line free the entry.
  EXPECT_EQ(allocator_->import(heap, heapDesc, -1, 64), nullptr);
  allocator_->free(heap);
  // Writing to the memory and then freeing it would fail if the allocator had already released it.
  std::memset(heap, 0, 64);
  std::free(heap);

  void* handle = kezoCreateShareBufAllocHandler();
  int fd = -1;
  void* addr = nullptr;
  // Made directly through the share-buffer library, so this test and not the allocator owns the
  // buffer.
  ASSERT_EQ(kezoShareBufAllocWithCache(&handle, 128, 1, &fd, &addr), 0);
  const int live = kezoShareBufHostLiveCount();
  prism::MemDesc dmaDesc{prism::DMA, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(allocator_->import(addr, dmaDesc, fd, 128), nullptr);
  EXPECT_TRUE(log_.contains("MemoryAllocator try to import unknown type: DMA"));
  // For a block imported as DMA the allocator remembers the caller's descriptor and accepts
  // flushes, just as for its own.
  EXPECT_EQ(allocator_->getFd(addr), fd);
  allocator_->flushCache(addr, prism::CPU2DDR);
  allocator_->free(addr);
  EXPECT_EQ(kezoShareBufHostLiveCount(), live);
  static_cast<unsigned char*>(addr)[127] = 1;  // still mapped
  // The owner can still release its buffer, and success shows that the allocator had not done so
  // before.
  EXPECT_EQ(kezoShareBufRelease(&handle, &fd, &addr), 0);
  EXPECT_EQ(kezoReleaseShareBufAllocHandler(&handle), 0);
}

// A stale entry (a foreign buffer imported and then released by its owner)
// must not make a new allocation at the same address give back freed memory.
TEST_F(AllocatorTest, NewBlockAtAStaleAddressReplacesTheStaleEntry) {
  constexpr int kSize = 32 << 20;  // large, so the kernel reuses the freed range
  void* handle = kezoCreateShareBufAllocHandler();
  int fd = -1;
  void* addr = nullptr;
  ASSERT_EQ(kezoShareBufAllocWithCache(&handle, kSize, 1, &fd, &addr), 0);
  // Kept apart, because the release below is given the address of addr and may change it.
  void* const foreign = addr;
  prism::MemDesc dsp{prism::DSPBUFFER, 0, 0, 0, 0, 0, 0};
  // The odd size of 77 marks the stale entry: if it survived, getSize would later return 77
  // instead of the new size.
  allocator_->import(foreign, dsp, fd, 77);
  ASSERT_EQ(kezoShareBufRelease(&handle, &fd, &addr), 0);
  ASSERT_EQ(kezoReleaseShareBufAllocHandler(&handle), 0);

  log_.clear();
  void* p = allocator_->allocate(kSize, prism::DMA, 1, nullptr);
  ASSERT_NE(p, nullptr);
  // The test needs both blocks at one address, which only the kernel decides. If they differ, both
  // entries are freed and the test is skipped instead of failing.
  if (p != foreign) {
    allocator_->free(p);
    allocator_->free(foreign);
    GTEST_SKIP() << "the kernel placed the new mapping elsewhere";
  }
  // One entry, the new one, and its memory is live.
  EXPECT_THAT(textsAt(prism::kLogInfo).back(), HasSubstr("total buffer num = 1, total allocated size = 33554432"));
  EXPECT_EQ(allocator_->getSize(p), kSize);
  EXPECT_GE(allocator_->getFd(p), 0);
  // Touching the last byte would crash if replacing the stale entry had released the new mapping.
  static_cast<unsigned char*>(p)[kSize - 1] = 0x42;
  allocator_->flushCache(p, prism::CPU2DDR);
  allocator_->free(p);
}

TEST_F(AllocatorTest, ClearReleasesEveryBlockAndResetsTheTotal) {
  std::vector<unsigned char> foreign(8);
  prism::MemDesc dsp{prism::DSPBUFFER, 0, 0, 0, 0, 0, 0};
  // A foreign block is included because clear has to drop its entry too, without releasing the
  // vector's memory.
  allocator_->import(foreign.data(), dsp, -1, 8);
  allocator_->allocate(100, prism::DMA, 1, nullptr);
  allocator_->allocate(7, prism::HEAP, 0, nullptr);
  allocator_->allocate(40, prism::DMA, 0, nullptr);
  log_.clear();
  allocator_->clear();

  const std::vector<std::string> lines = textsAt(prism::kLogDebug);
  // One line for each of the four blocks: the imported one, two share buffers and one heap block.
  ASSERT_EQ(lines.size(), 4u);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i], StartsWith("MemoryAllocator clear buffer 0x"));
    // The count is logged after each removal, so it runs 3, 2, 1, 0. The order in which the blocks
    // go is not checked.
    EXPECT_THAT(lines[i], HasSubstr(", total buffer num = " + std::to_string(3 - i) + ", remain allocated size = "));
  }
  EXPECT_THAT(lines.back(), testing::EndsWith(", total buffer num = 0, remain allocated size = 0"));
  EXPECT_EQ(kezoShareBufHostLiveCount(), liveBefore_);
  // The total starts again from zero, so the probe's 3 bytes are all that is counted.
  EXPECT_THAT(probeLine(3), HasSubstr("total buffer num = 1, total allocated size = 3"));
}

TEST_F(AllocatorTest, DestroyReleasesEverythingAndTheNextInstanceIsNew) {
  allocator_->allocate(4096, prism::DMA, 1, nullptr);
  allocator_->allocate(4096, prism::DMA, 1, nullptr);
  MemoryAllocator::destroyInstance();
  // Neither block was freed by the test, so the destruction itself must have released them.
  EXPECT_EQ(kezoShareBufHostLiveCount(), liveBefore_);
  log_.clear();
  testing::internal::CaptureStdout();
  allocator_ = MemoryAllocator::getInstance(nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::vector<LogLine> lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, prism::kLogError);
  // The construction line is logged at error priority and printed as well. Its handle differs from
  // run to run, hence the pattern in place of a fixed text.
  EXPECT_THAT(lines[0].text, testing::MatchesRegex("MemoryAllocator construtor, dma handle = 0x[0-9a-f]+, "
                                                   "mempool handle = 0"));
  EXPECT_EQ(out, lines[0].text + "\n");
  // The argument matters only when the instance is created; a later call returns the existing one
  // and does not use the made-up handle.
  EXPECT_EQ(MemoryAllocator::getInstance(reinterpret_cast<void*>(0x1234)), allocator_);
}

TEST_F(AllocatorTest, ConcurrentAllocationsAndFreesKeepTheTableConsistent) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 100; ++i) {
        // Threads with neighbouring numbers use different types in the same round, so heap and
        // share-buffer paths run side by side.
        const int type = (i + t) % 2 == 0 ? prism::DMA : prism::HEAP;
        // Sizes run from 64 to 163, so an allocation and a free that did not match would leave a
        // remainder in the total.
        void* p = allocator_->allocate(64 + i, type, 1, nullptr);
        static_cast<unsigned char*>(p)[0] = static_cast<unsigned char>(i);
        if (type == prism::DMA) allocator_->flushCache(p, prism::CPU2DDR);
        allocator_->free(p);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // After 800 allocations and as many frees only the probe's block may be left. A lost or doubled
  // update of the table would change the count or the total.
  EXPECT_THAT(probeLine(2), HasSubstr("total buffer num = 1, total allocated size = 2"));
}

}  // namespace
