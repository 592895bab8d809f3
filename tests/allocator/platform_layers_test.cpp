// The host share-buffer and memory-pool layers the allocator links.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "kezo_mempool.h"
#include "kezo_sharebuf.h"

namespace {

// A fixture around one allocation handler. The count of allocations to fail is set without a
// handle, so it outlives a test; it is zeroed on both sides so that a test which stops early
// cannot make another one's allocation fail. TearDown also checks that the release clears the
// caller's pointer.
class ShareBufTest : public testing::Test {
 protected:
  void SetUp() override {
    kezoShareBufHostFailNextAllocs(0);
    handle_ = kezoCreateShareBufAllocHandler();
    ASSERT_NE(handle_, nullptr);
  }
  void TearDown() override {
    kezoShareBufHostFailNextAllocs(0);
    EXPECT_EQ(kezoReleaseShareBufAllocHandler(&handle_), 0);
    EXPECT_EQ(handle_, nullptr);
  }
  void* handle_ = nullptr;
};

TEST_F(ShareBufTest, BufferIsAMappedMemfdThatCanBeMappedAgain) {
  int fd = -1;
  void* addr = nullptr;
  ASSERT_EQ(kezoShareBufAllocWithCache(&handle_, 10000, 1, &fd, &addr), 0);
  ASSERT_GE(fd, 0);
  ASSERT_NE(addr, nullptr);
  // The descriptor has the size that was asked for: rounding up to whole 4096-byte pages would
  // give 12288 here.
  EXPECT_EQ(lseek(fd, 0, SEEK_END), 10000);
  void* again = mmap(nullptr, 10000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(again, MAP_FAILED);
  // The last byte is written through the first mapping and read through the second, which shows
  // that both see the same memory and that it reaches to the end.
  static_cast<char*>(addr)[9999] = 'k';
  EXPECT_EQ(static_cast<char*>(again)[9999], 'k');
  munmap(again, 10000);

  EXPECT_EQ(kezoShareBufCPUSyncStart(handle_, fd, 3, 0, 0), 0);
  EXPECT_EQ(kezoShareBufCPUSyncEnd(handle_, fd, 3, 0, 0), 0);
  // The release sets fd to -1, so the number is kept to ask the kernel whether the descriptor was
  // really closed.
  const int saved = fd;
  EXPECT_EQ(kezoShareBufRelease(&handle_, &fd, &addr), 0);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(addr, nullptr);
  EXPECT_EQ(fcntl(saved, F_GETFD), -1);
  EXPECT_EQ(kezoShareBufCPUSyncEnd(handle_, saved, 3, 0, 0), -EBADF);
}

TEST_F(ShareBufTest, FailControlCoversExactlyTheNextAllocations) {
  const int live = kezoShareBufHostLiveCount();
  kezoShareBufHostFailNextAllocs(2);
  // Both outputs start with values a failure must overwrite; with -1 and null the checks below
  // would pass even if the call wrote nothing.
  int fd = 7;
  void* addr = &fd;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(kezoShareBufAllocWithCache(&handle_, 64, 0, &fd, &addr), -ENOMEM);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(addr, nullptr);
  }
  EXPECT_EQ(kezoShareBufHostLiveCount(), live);
  ASSERT_EQ(kezoShareBufAllocWithCache(&handle_, 64, 0, &fd, &addr), 0);
  EXPECT_EQ(kezoShareBufHostLiveCount(), live + 1);
  EXPECT_EQ(kezoShareBufRelease(&handle_, &fd, &addr), 0);
}

TEST_F(ShareBufTest, ForeignDescriptorsAndHandlesAreRefused) {
  int fd = -1;
  void* addr = nullptr;
  ASSERT_EQ(kezoShareBufAllocWithCache(&handle_, 64, 1, &fd, &addr), 0);
  // The pair must match what was handed out; nothing is closed otherwise.
  int wrongFd = fd;
  // The descriptor is right and the address is one byte off, so half a match must be refused.
  // Copies are passed to leave the real pair intact for the release at the end.
  void* wrongAddr = static_cast<char*>(addr) + 1;
  EXPECT_EQ(kezoShareBufRelease(&handle_, &wrongFd, &wrongAddr), -EINVAL);
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(kezoShareBufCPUSyncStart(handle_, 12345, 3, 0, 0), -EBADF);

  // A non-null pointer that the create call did not return, so a plain null check is not enough to
  // refuse it.
  void* bogus = &fd;
  int otherFd = -1;
  void* otherAddr = nullptr;
  EXPECT_EQ(kezoShareBufAllocWithCache(&bogus, 64, 1, &otherFd, &otherAddr), -EINVAL);
  EXPECT_EQ(kezoShareBufAllocWithCache(&handle_, 0, 1, &otherFd, &otherAddr), -EINVAL);
  EXPECT_EQ(kezoReleaseShareBufAllocHandler(&bogus), -EINVAL);
  EXPECT_EQ(kezoShareBufRelease(&handle_, &fd, &addr), 0);
}

TEST(MemPoolLayer, EveryEntryPointFails) {
  KezoMemPoolConfig config{};
  config.mode = 1;
  // The pool pointer, the block and the info record below start out filled, so that a failing call
  // is seen to clear them.
  void* pool = &config;
  EXPECT_NE(CreateMemPool(&config, &pool), 0);
  EXPECT_EQ(pool, nullptr);
  KezoMemPoolBlock block{&config, 3, 0, 0};
  int status = 0;
  EXPECT_NE(MemPoolAlloc(nullptr, 64, "TALA", "PRISM", &block, 3, &status), 0);
  EXPECT_NE(status, 0);
  EXPECT_EQ(block.addr, nullptr);
  EXPECT_EQ(block.fd, -1);
  EXPECT_NE(SetMemPoolSize(nullptr, 0), 0);
  EXPECT_NE(MemPoolFree(nullptr, nullptr), 0);
  EXPECT_NE(MemPoolCpuCacheSyncStart(nullptr, nullptr), 0);
  EXPECT_NE(MemPoolCpuCacheSyncEnd(nullptr, nullptr), 0);
  EXPECT_NE(DestroyMemPool(nullptr), 0);
  EXPECT_EQ(MemPoolGetCL2Context(nullptr), nullptr);
  EXPECT_EQ(MemPoolGetCLMem(nullptr, nullptr), nullptr);
  KezoMemPoolBlockInfo info{1, 1, 1, 1};
  EXPECT_NE(MemPoolGetMemBlock(nullptr, nullptr, &info), 0);
  EXPECT_EQ(info.isinpool, 0);
  EXPECT_EQ(MemPoolclCreateSubBuffer(nullptr, 0, 0, 64, 1), nullptr);
}

}  // namespace
