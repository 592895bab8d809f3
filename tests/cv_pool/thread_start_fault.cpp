/*
 * Counts thread starts and ends and can refuse one start, by defining pthread_create in the
 * executable itself. Each call first uses up the allowance in g_allowed, then hands a
 * heap-allocated Start to the system's function, and runCounted frees it on the new thread.
 */
#include "thread_start_fault.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace {

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<int> g_allowed{-1};
std::atomic<int> g_started{0};
std::atomic<int> g_finished{0};

struct Start {
  void* (*routine)(void*);
  void* arg;
};

void* runCounted(void* raw) {
  Start start = *static_cast<Start*>(raw);
  delete static_cast<Start*>(raw);
  void* result = start.routine(start.arg);
  // Counted before the thread ends, so a joined thread is included.
  g_finished.fetch_add(1);
  return result;
}

CreateFn realCreate() {
  static CreateFn real = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  return real;
}

}  // namespace

// Exported so that it takes the place of the system's for the libraries too.
extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                                     void* (*routine)(void*), void* arg) {
  int allowed = g_allowed.load();
  // With 2 allowed, the calls see 2, 1 and 0: two pass, the third fails, and the exchange leaves
  // -1, which lifts the limit.
  while (allowed >= 0 && !g_allowed.compare_exchange_weak(allowed, allowed - 1)) {
  }
  if (allowed == 0) return EAGAIN;
  auto* start = new Start{routine, arg};
  const int rc = realCreate()(thread, attr, &runCounted, start);
  if (rc != 0) {
    delete start;
    return rc;
  }
  g_started.fetch_add(1);
  return 0;
}

namespace kezotest {

void failThreadStartAfter(int allowedStarts) { g_allowed.store(allowedStarts); }
int threadsStarted() { return g_started.load(); }
int threadsFinished() { return g_finished.load(); }

}  // namespace kezotest
