// A memory-pool library for the allocation-failure tests: plain heap blocks,
// a record of every request, and a control that makes chosen requests fail.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Request {
  std::string tag;
  int32_t line;
  int32_t size;
};

std::mutex g_mutex;
std::vector<Request> g_requests;
std::string g_failTag;  // empty: any tag
int32_t g_failLine = -1;  // -1: any line
int g_failCount = 0;
long g_outstanding = 0;

bool matches(const Request& r, const char* tag, int32_t line) {
  return (tag == nullptr || r.tag == tag) && (line < 0 || r.line == line);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void pxlLegacyMemMgrCreate() {}
__attribute__((visibility("default"))) void pxlLegacyMemMgrCreateV1() {}
__attribute__((visibility("default"))) void pxlLegacyMemMgrCreateV2() {}
__attribute__((visibility("default"))) void pxlLegacyMemMgrDestroy() {}
__attribute__((visibility("default"))) void pxlLegacyGetMaxAllocMemSize() {}
__attribute__((visibility("default"))) void pxlLegacyMemGetUsedSize() {}
__attribute__((visibility("default"))) void pxlLegacyMemDumpMemMgrStack() {}

__attribute__((visibility("default"))) void* pxlLegacyMemAlloc(void*, int32_t size, uint64_t, uint64_t,
                                                               const char* tag, int32_t line) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_requests.push_back({tag != nullptr ? tag : "", line, size});
  const Request& r = g_requests.back();
  if (g_failCount > 0 && matches(r, g_failTag.empty() ? nullptr : g_failTag.c_str(), g_failLine)) {
    --g_failCount;
    return nullptr;
  }
  void* block = size > 0 ? std::malloc(static_cast<size_t>(size)) : nullptr;
  if (block != nullptr) ++g_outstanding;
  return block;
}

__attribute__((visibility("default"))) void pxlLegacyMemFree(void*, void* block) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (block != nullptr) --g_outstanding;
  std::free(block);
}

// The next `count` requests with this tag (null: any) and line (-1: any) fail.
__attribute__((visibility("default"))) void failPoolArm(const char* tag, int32_t line, int count) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_failTag = tag != nullptr ? tag : "";
  g_failLine = line;
  g_failCount = count;
}

// Requests seen with this tag and line (-1: any); the size of the last one.
__attribute__((visibility("default"))) int failPoolRequests(const char* tag, int32_t line, int32_t* lastSize) {
  std::lock_guard<std::mutex> lock(g_mutex);
  int n = 0;
  for (const Request& r : g_requests) {
    if (matches(r, tag, line)) {
      ++n;
      if (lastSize != nullptr) *lastSize = r.size;
    }
  }
  return n;
}

// Blocks handed out and not yet freed.
__attribute__((visibility("default"))) long failPoolOutstanding() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_outstanding;
}

}  // extern "C"
