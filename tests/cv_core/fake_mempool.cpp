// A memory-pool library for the tests of the loaded path: hands out plain heap
// blocks and records every call. Built without its last entry point it stands
// for a library that does not resolve completely.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "fake_mempool.h"

namespace {
// One lock guards both lists, so calls from several threads are recorded whole and the counts read
// under it are consistent.
std::mutex g_mutex;
std::vector<FakePoolAlloc> g_allocs;
std::vector<FakePoolFree> g_frees;
}  // namespace

extern "C" {

// The functions with empty bodies leave no record. Allocations and frees are the calls that do.
void pxlLegacyMemMgrCreate() {}
void pxlLegacyMemMgrCreateV1() {}
void pxlLegacyMemMgrCreateV2() {}
void pxlLegacyMemMgrDestroy() {}
void pxlLegacyGetMaxAllocMemSize() {}
void pxlLegacyMemGetUsedSize() {}
#ifndef FAKE_POOL_PARTIAL
void pxlLegacyMemDumpMemMgrStack() {}
#endif

void* pxlLegacyMemAlloc(void* memCtx, int32_t size, uint64_t flagA, uint64_t flagB, const char* tag, int32_t line) {
  // A size of zero or less returns null, and that call is still recorded, with a null block.
  void* block = size > 0 ? std::malloc(static_cast<size_t>(size)) : nullptr;
  std::lock_guard<std::mutex> lock(g_mutex);
  FakePoolAlloc record{};
  record.memCtx = memCtx;
  record.size = size;
  record.flagA = flagA;
  record.flagB = flagB;
  // At most 63 characters are copied into the zeroed 64-byte tag, so a longer tag is cut and still
  // ends in a terminator.
  std::strncpy(record.tag, tag != nullptr ? tag : "", sizeof(record.tag) - 1);
  record.line = line;
  record.block = block;
  g_allocs.push_back(record);
  return block;
}

void pxlLegacyMemFree(void* memCtx, void* block) {
  {
    // The inner scope drops the lock before the block is freed. A null block is recorded too, and
    // std::free ignores it.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_frees.push_back({memCtx, block});
  }
  std::free(block);
}

int fakePoolAllocCount() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return static_cast<int>(g_allocs.size());
}

int fakePoolGetAlloc(int index, FakePoolAlloc* out) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Records are indexed in call order from 0. An index out of range returns -1 and leaves *out as
  // it was.
  if (index < 0 || index >= static_cast<int>(g_allocs.size())) return -1;
  *out = g_allocs[static_cast<size_t>(index)];
  return 0;
}

int fakePoolFreeCount() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return static_cast<int>(g_frees.size());
}

int fakePoolGetFree(int index, FakePoolFree* out) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (index < 0 || index >= static_cast<int>(g_frees.size())) return -1;
  *out = g_frees[static_cast<size_t>(index)];
  return 0;
}

}  // extern "C"
