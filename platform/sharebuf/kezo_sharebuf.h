// Host stand-in of the platform share-buffer library: memfd-backed buffers
// with a real file descriptor that another library can map again.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Returns a new allocation handle (null only when the heap is exhausted).
void* kezoCreateShareBufAllocHandler(void);

// Releases a handle made by kezoCreateShareBufAllocHandler and nulls it.
// Buffers allocated through it stay valid. 0 on success.
int kezoReleaseShareBufAllocHandler(void** handle);

// Allocates `size` bytes of shared memory mapped read-write into this process.
// On success returns 0 and fills *fd and *addr; on failure returns a negative
// errno value and leaves *fd at -1 and *addr null. `cachable` is accepted and
// has no effect on the host, where the mapping is always CPU-cached.
int kezoShareBufAllocWithCache(void** handle, size_t size, int cachable, int* fd, void** addr);

// Unmaps and closes a buffer of this library; sets *fd to -1 and *addr to null.
// A pair (fd, addr) that the library did not hand out gives -EINVAL and is left alone.
int kezoShareBufRelease(void** handle, int* fd, void** addr);

// Cache maintenance around device access. The host mapping is coherent, so
// both succeed (0) for a descriptor of a live buffer and give -EBADF otherwise.
int kezoShareBufCPUSyncStart(void* handle, int fd, int flags, size_t offset, size_t length);
int kezoShareBufCPUSyncEnd(void* handle, int fd, int flags, size_t offset, size_t length);

// Test controls.
// The next `count` allocations fail with -ENOMEM (0 switches failing off).
void kezoShareBufHostFailNextAllocs(int count);
// Number of buffers allocated and not yet released.
int kezoShareBufHostLiveCount(void);
// Calls of kezoShareBufCPUSyncStart and kezoShareBufCPUSyncEnd that succeeded
// since the library was loaded; either pointer may be null.
void kezoShareBufHostSyncCounts(int* starts, int* ends);

#ifdef __cplusplus
}
#endif
