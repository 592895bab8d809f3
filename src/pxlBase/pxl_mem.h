// The library's allocator: guarded heap blocks, or the memory-pool library when
// it can be loaded at run time.
#pragma once

#include <cstdint>

// Guarded heap block: 32-byte header {int32 size, 4 zero bytes, int32 1, 4 zero
// bytes, guard bytes 2, 4, ..., 32}, the payload, then the 16 guard bytes again.
constexpr int kPxlGuardHeadBytes = 32;
constexpr int kPxlGuardTailBytes = 16;

// Null for a size below 1 or a failed system allocation.
void* pxlGuardedMalloc(int32_t size);
// Logs every damaged guard byte, then frees the block. Null does nothing.
void pxlGuardedFree(void* pointer);

typedef void* (*pxlLegacyMemAllocFn)(void* memCtx, int32_t size, uint64_t flagA, uint64_t flagB, const char* tag,
                                     int32_t line);
typedef void (*pxlLegacyMemFreeFn)(void* memCtx, void* block);
typedef void (*pxlLegacyMemFn)();

// The process-wide record of the memory-pool library, entry points in load order.
struct pxlLegacyMemTable {
  void* handle;
  pxlLegacyMemFn pxlLegacyMemMgrCreate;
  pxlLegacyMemFn pxlLegacyMemMgrCreateV1;
  pxlLegacyMemFn pxlLegacyMemMgrCreateV2;
  pxlLegacyMemAllocFn pxlLegacyMemAlloc;
  pxlLegacyMemFreeFn pxlLegacyMemFree;
  pxlLegacyMemFn pxlLegacyMemMgrDestroy;
  pxlLegacyMemFn pxlLegacyGetMaxAllocMemSize;
  pxlLegacyMemFn pxlLegacyMemGetUsedSize;
  pxlLegacyMemFn pxlLegacyMemDumpMemMgrStack;
  int loaded;
};

constexpr const char* kPxlLegacyMemLibrary = "libkezo.mempool.so";

// Opens the memory-pool library and resolves its nine entry points; on any
// failure the table stays unloaded (handle cleared). Called once, by the table.
void pxlLegacyMemLoad(pxlLegacyMemTable* table);
// The table when the library loaded, else null. Builds the table on first use.
pxlLegacyMemTable* pxlLegacyMemGet();

// The memory-pool library when loaded, else the guarded allocator. Callers
// pass 0 for both flags, their function name as tag and their source line.
void* pxlMemAlloc(void* memCtx, int32_t size, uint64_t flagA, uint64_t flagB, const char* tag, int32_t line);
void pxlMemFree(void* memCtx, void* pointer);
