// Records of the fake memory-pool library; tests reach its control functions
// through dlsym on the library the allocator opened.
#pragma once

#include <cstdint>

struct FakePoolAlloc {
  void* memCtx;
  int32_t size;
  uint64_t flagA;
  uint64_t flagB;
  char tag[64];
  int32_t line;
  void* block;
};

struct FakePoolFree {
  void* memCtx;
  void* block;
};

extern "C" {
typedef int (*FakePoolCountFn)();
typedef int (*FakePoolGetAllocFn)(int index, FakePoolAlloc* out);
typedef int (*FakePoolGetFreeFn)(int index, FakePoolFree* out);
}
