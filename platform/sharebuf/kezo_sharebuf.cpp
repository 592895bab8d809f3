/*
 * Hands out shared memory as a pair of memfd descriptor and mapped address, and tracks live
 * handles and buffers in one mutex-guarded State. A handle is needed to allocate, but a buffer is
 * not tied to it: release and sync find the buffer by descriptor alone. The sync calls do no cache
 * work; they check the descriptor and count.
 */
#include "kezo_sharebuf.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <set>

namespace {

struct Buffer {
  void* addr;
  size_t size;
};

struct State {
  std::mutex mutex;
  std::set<void*> handles;
  std::map<int, Buffer> buffers;  // by file descriptor
  int failNext = 0;
  int syncStarts = 0;
  int syncEnds = 0;
};

// Never destroyed: buffers may be released by other libraries' exit code.
State& state() {
  static State* s = new State;
  return *s;
}

struct Handle {
  int unused;
};

// `counter` must be a field of the shared State, since it is raised under that lock; a call with
// an unknown descriptor is not counted.
int sync(int fd, int* counter) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.buffers.find(fd) == s.buffers.end()) return -EBADF;
  ++*counter;
  return 0;
}

}  // namespace

extern "C" void* kezoCreateShareBufAllocHandler(void) {
  Handle* handle = new (std::nothrow) Handle{0};
  if (handle == nullptr) return nullptr;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.handles.insert(handle);
  return handle;
}

extern "C" int kezoReleaseShareBufAllocHandler(void** handle) {
  if (handle == nullptr) return -EINVAL;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Looking the pointer up before the delete turns a foreign or already released handle into
  // -EINVAL instead of a double delete.
  auto it = s.handles.find(*handle);
  if (it == s.handles.end()) return -EINVAL;
  s.handles.erase(it);
  delete static_cast<Handle*>(*handle);
  *handle = nullptr;
  return 0;
}

extern "C" int kezoShareBufAllocWithCache(void** handle, size_t size, int /*cachable*/, int* fd, void** addr) {
  if (fd == nullptr || addr == nullptr) return -EINVAL;
  *fd = -1;
  *addr = nullptr;
  if (handle == nullptr) return -EINVAL;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.handles.count(*handle) == 0) return -EINVAL;
  // Tested after the handle but before the size, so a call with a bad handle does not use up a
  // scripted failure, while one with size 0 does.
  if (s.failNext > 0) {
    --s.failNext;
    return -ENOMEM;
  }
  // ftruncate takes a signed off_t, so a larger size would not survive the cast below.
  if (size == 0 || size > static_cast<size_t>(std::numeric_limits<off_t>::max())) return -EINVAL;

  const int memfd = memfd_create("kezo_sharebuf", MFD_CLOEXEC);
  if (memfd < 0) return -errno;
  if (ftruncate(memfd, static_cast<off_t>(size)) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    close(memfd);
    return -err;
  }
  // MAP_SHARED lets a second mapping of the same descriptor see the same bytes.
  void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
  if (mapped == MAP_FAILED) {
    const int err = errno;
    close(memfd);
    return -err;
  }
  s.buffers[memfd] = Buffer{mapped, size};
  *fd = memfd;
  *addr = mapped;
  return 0;
}

extern "C" int kezoShareBufRelease(void** /*handle*/, int* fd, void** addr) {
  if (fd == nullptr || addr == nullptr) return -EINVAL;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.buffers.find(*fd);
  // Both halves must match, because the system reuses descriptor numbers after close.
  if (it == s.buffers.end() || it->second.addr != *addr) return -EINVAL;
  munmap(it->second.addr, it->second.size);
  close(it->first);
  // Erased last, since the unmap and close above read the entry.
  s.buffers.erase(it);
  *fd = -1;
  *addr = nullptr;
  return 0;
}

extern "C" int kezoShareBufCPUSyncStart(void* /*handle*/, int fd, int /*flags*/, size_t /*offset*/,
                                        size_t /*length*/) {
  return sync(fd, &state().syncStarts);
}

extern "C" int kezoShareBufCPUSyncEnd(void* /*handle*/, int fd, int /*flags*/, size_t /*offset*/,
                                      size_t /*length*/) {
  return sync(fd, &state().syncEnds);
}

extern "C" void kezoShareBufHostFailNextAllocs(int count) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.failNext = count > 0 ? count : 0;
}

extern "C" int kezoShareBufHostLiveCount(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return static_cast<int>(s.buffers.size());
}

extern "C" void kezoShareBufHostSyncCounts(int* starts, int* ends) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (starts != nullptr) *starts = s.syncStarts;
  if (ends != nullptr) *ends = s.syncEnds;
}
