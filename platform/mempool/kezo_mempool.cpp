#include "kezo_mempool.h"

// No pool exists on the host: every entry point reports failure and touches
// nothing but its own out-parameters.

extern "C" int CreateMemPool(const KezoMemPoolConfig* /*config*/, void** handle) {
  if (handle != nullptr) *handle = nullptr;
  return KEZO_MEMPOOL_UNAVAILABLE;
}

extern "C" int SetMemPoolSize(void* /*handle*/, uint64_t /*size*/) { return KEZO_MEMPOOL_UNAVAILABLE; }

extern "C" int MemPoolAlloc(void* /*handle*/, uint64_t /*size*/, const char* /*owner*/, const char* /*module*/,
                            KezoMemPoolBlock* block, int /*flags*/, int* status) {
  if (block != nullptr) {
    block->addr = nullptr;
    block->fd = -1;
  }
  if (status != nullptr) *status = KEZO_MEMPOOL_UNAVAILABLE;
  return KEZO_MEMPOOL_UNAVAILABLE;
}

extern "C" int MemPoolFree(void* /*handle*/, void* /*addr*/) { return KEZO_MEMPOOL_UNAVAILABLE; }
extern "C" int MemPoolCpuCacheSyncStart(void* /*handle*/, void* /*addr*/) { return KEZO_MEMPOOL_UNAVAILABLE; }
extern "C" int MemPoolCpuCacheSyncEnd(void* /*handle*/, void* /*addr*/) { return KEZO_MEMPOOL_UNAVAILABLE; }
extern "C" int DestroyMemPool(void* /*handle*/) { return KEZO_MEMPOOL_UNAVAILABLE; }

extern "C" void* MemPoolGetCL2Context(void* /*handle*/) { return nullptr; }
extern "C" void* MemPoolGetCLMem(void* /*handle*/, void* /*addr*/) { return nullptr; }

extern "C" int MemPoolGetMemBlock(void* /*handle*/, void* /*addr*/, KezoMemPoolBlockInfo* info) {
  if (info != nullptr) *info = KezoMemPoolBlockInfo{0, -1, 0, 0};
  return KEZO_MEMPOOL_UNAVAILABLE;
}

extern "C" void* MemPoolclCreateSubBuffer(void* /*handle*/, int32_t /*index*/, uint64_t /*offset*/,
                                          uint64_t /*size*/, uint64_t /*flags*/) {
  return nullptr;
}
