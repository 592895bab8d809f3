/*
 * Hands out and takes back memory through one of two backends: a pool library opened at run time,
 * or the process heap with guard bytes around each payload. The choice is made once, when the
 * static holder is first built, and allocation and release both consult it, so a block returns to
 * the backend that made it. A guarded pointer lies 32 bytes into its system block, so it must go
 * back through pxlGuardedFree and not to free.
 */
#include "pxlBase/pxl_mem.h"

#include <dlfcn.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "pxlBase/pxl_log.h"

namespace {

inline uint8_t guardValue(int i) { return static_cast<uint8_t>(2 * (i + 1)); }

struct LegacyMemHolder {
  pxlLegacyMemTable table{};
  // Runs inside the initialisation of the function-local static in holder(), which the language
  // performs once even with several threads. The struct has a trivial destructor, so the table is
  // still readable when the exit handler runs.
  LegacyMemHolder() {
    pxlLegacyMemLoad(&table);
    std::atexit(&LegacyMemHolder::closeAtExit);
  }
  static void closeAtExit();
};

LegacyMemHolder& holder() {
  static LegacyMemHolder instance;
  return instance;
}

void LegacyMemHolder::closeAtExit() {
  pxlLegacyMemTable& table = holder().table;
  if (table.handle != nullptr) dlclose(table.handle);
}

}  // namespace

void* pxlGuardedMalloc(int32_t size) {
  if (size < 1) return nullptr;
  // The size is widened before the 48 guard bytes are added, so a request near INT32_MAX does not
  // overflow 32-bit signed arithmetic.
  auto* block =
      static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size) + kPxlGuardHeadBytes + kPxlGuardTailBytes));
  if (block == nullptr) return nullptr;
  const int32_t one = 1;
  std::memset(block, 0, 16);
  // The stored size is how pxlGuardedFree later finds the tail guard.
  std::memcpy(block, &size, sizeof(size));
  std::memcpy(block + 8, &one, sizeof(one));
  uint8_t* tail = block + kPxlGuardHeadBytes + size;
  for (int i = 0; i < 16; ++i) {
    block[16 + i] = guardValue(i);
    tail[i] = guardValue(i);
  }
  return block + kPxlGuardHeadBytes;
}

void pxlGuardedFree(void* pointer) {
  if (pointer == nullptr) return;
  uint8_t* block = static_cast<uint8_t*>(pointer) - kPxlGuardHeadBytes;
  int32_t size = 0;
  std::memcpy(&size, block, sizeof(size));
  // An underrun that reached the size field would send the tail check outside
  // the block; only trust a size that the system block can hold.
  const size_t usable = malloc_usable_size(block);
  const bool sizeFits =
      size >= 1 && static_cast<size_t>(size) + kPxlGuardHeadBytes + kPxlGuardTailBytes <= usable;
  const uint8_t* tail = block + kPxlGuardHeadBytes + (sizeFits ? size : 0);
  for (int i = 0; i < 16; ++i) {
    const unsigned expected = guardValue(i);
    if (block[16 + i] != expected) {
      pxlLogLine(kPxlLogError, "error, memory out of head bounds  %d to %d\n", expected, block[16 + i]);
    }
    if (sizeFits && tail[i] != expected) {
      pxlLogLine(kPxlLogError, "error, memory out of tail bounds  %d to %d\n", expected, tail[i]);
    }
  }
  std::free(block);
}

void pxlLegacyMemLoad(pxlLegacyMemTable* table) {
  std::memset(table, 0, sizeof(*table));
  table->handle = dlopen(kPxlLegacyMemLibrary, RTLD_NOW);
  if (table->handle == nullptr) {
    pxlLogLine(kPxlLogDebug, "Failed to dlopen %s", kPxlLegacyMemLibrary);
    return;
  }
  struct Entry {
    const char* name;
    void** slot;
  };
  const Entry entries[] = {
      {"pxlLegacyMemMgrCreate", reinterpret_cast<void**>(&table->pxlLegacyMemMgrCreate)},
      {"pxlLegacyMemMgrCreateV1", reinterpret_cast<void**>(&table->pxlLegacyMemMgrCreateV1)},
      {"pxlLegacyMemMgrCreateV2", reinterpret_cast<void**>(&table->pxlLegacyMemMgrCreateV2)},
      {"pxlLegacyMemAlloc", reinterpret_cast<void**>(&table->pxlLegacyMemAlloc)},
      {"pxlLegacyMemFree", reinterpret_cast<void**>(&table->pxlLegacyMemFree)},
      {"pxlLegacyMemMgrDestroy", reinterpret_cast<void**>(&table->pxlLegacyMemMgrDestroy)},
      {"pxlLegacyGetMaxAllocMemSize", reinterpret_cast<void**>(&table->pxlLegacyGetMaxAllocMemSize)},
      {"pxlLegacyMemGetUsedSize", reinterpret_cast<void**>(&table->pxlLegacyMemGetUsedSize)},
      {"pxlLegacyMemDumpMemMgrStack", reinterpret_cast<void**>(&table->pxlLegacyMemDumpMemMgrStack)},
  };
  for (const Entry& entry : entries) {
    void* symbol = dlsym(table->handle, entry.name);
    if (symbol == nullptr) {
      pxlLogLine(kPxlLogDebug, "Failed to load symbol  %s", entry.name);
      dlclose(table->handle);
      // One missing symbol drops the whole library. The slots filled so far are zeroed, so no
      // pointer into the closed library survives.
      std::memset(table, 0, sizeof(*table));
      return;
    }
    // Copying the bytes avoids writing a function pointer through a void* lvalue.
    std::memcpy(entry.slot, &symbol, sizeof(symbol));
  }
  // Set last, after all entry points resolved, because pxlLegacyMemGet tests only this field.
  table->loaded = 1;
}

pxlLegacyMemTable* pxlLegacyMemGet() {
  pxlLegacyMemTable& table = holder().table;
  return table.loaded != 0 ? &table : nullptr;
}

void* pxlMemAlloc(void* memCtx, int32_t size, uint64_t flagA, uint64_t flagB, const char* tag, int32_t line) {
  pxlLegacyMemTable* table = pxlLegacyMemGet();
  if (table != nullptr) return table->pxlLegacyMemAlloc(memCtx, size, flagA, flagB, tag, line);
  return pxlGuardedMalloc(size);
}

void pxlMemFree(void* memCtx, void* pointer) {
  pxlLegacyMemTable* table = pxlLegacyMemGet();
  if (table != nullptr) {
    table->pxlLegacyMemFree(memCtx, pointer);
    return;
  }
  pxlGuardedFree(pointer);
}
