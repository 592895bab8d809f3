// Host stand-in of the platform memory-pool library. The engine links these
// entry points but only reaches them in memory-pool mode, which is never on;
// on the host every call fails.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KEZO_MEMPOOL_UNAVAILABLE (-1)

// Pool configuration; the engine sets `mode` to 1 and leaves the rest zero.
typedef struct KezoMemPoolConfig {
  int32_t mode;
  int32_t reserved[7];
} KezoMemPoolConfig;

// One block handed out by MemPoolAlloc.
typedef struct KezoMemPoolBlock {
  void* addr;
  int32_t fd;
  int32_t reserved;
  uint64_t size;
} KezoMemPoolBlock;

// Where a block lives inside the pool, for OpenCL views of it.
typedef struct KezoMemPoolBlockInfo {
  int32_t isinpool;
  int32_t index;
  uint64_t offset;
  uint64_t size;
} KezoMemPoolBlockInfo;

int CreateMemPool(const KezoMemPoolConfig* config, void** handle);
int SetMemPoolSize(void* handle, uint64_t size);
int MemPoolAlloc(void* handle, uint64_t size, const char* owner, const char* module, KezoMemPoolBlock* block,
                 int flags, int* status);
int MemPoolFree(void* handle, void* addr);
int MemPoolCpuCacheSyncStart(void* handle, void* addr);
int MemPoolCpuCacheSyncEnd(void* handle, void* addr);
int DestroyMemPool(void* handle);

// OpenCL objects of the pool, as the driver's opaque handles (cl_context, cl_mem).
void* MemPoolGetCL2Context(void* handle);
void* MemPoolGetCLMem(void* handle, void* addr);
int MemPoolGetMemBlock(void* handle, void* addr, KezoMemPoolBlockInfo* info);
void* MemPoolclCreateSubBuffer(void* handle, int32_t index, uint64_t offset, uint64_t size, uint64_t flags);

#ifdef __cplusplus
}
#endif
