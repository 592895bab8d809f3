/*
 * Runs queued tasks on a fixed set of threads: a worker registers itself, then loops between
 * waiting, taking the front task under the spin lock and running it outside that lock. Waiting
 * watches the atomic taskCount and stop without the spin lock, so a worker looks at the queue
 * again once it holds the lock, as another may have emptied it. Stopping sets a flag, wakes
 * sleepers and joins them. Two helpers set the calling thread's core affinity, and workers apply
 * the pool's mask through one of them.
 */
#include "pxlBase/pxl_thread_pool.h"

#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The kernel's set size for the affinity calls: 1024 CPUs.
constexpr size_t kCpuSetBytes = 128;
constexpr int kCpuCount = static_cast<int>(kCpuSetBytes * 8);
static_assert(sizeof(cpu_set_t) == kCpuSetBytes, "cpu_set_t is expected to hold 1024 CPUs");

constexpr int kMaxBindMask = 64;
constexpr useconds_t kPollSleepUs = 100;

int64_t NowUs() {
  timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

int32_t KernelThreadId() { return static_cast<int32_t>(syscall(SYS_gettid)); }

}  // namespace

// The index of a mask byte is the core number: {0, 1, 0, 1} with length 4 selects cores 1 and 3.
// The length is tested first, so 65 gives 3 even with a null mask.
int pxlBindCoresByMask(const unsigned char* mask, unsigned length) {
  if (length > kMaxBindMask) return 3;
  if (mask == nullptr) return 0;
  cpu_set_t set;
  CPU_ZERO_S(kCpuSetBytes, &set);
  for (unsigned i = 0; i < length; ++i) {
    if (mask[i] != 0) CPU_SET_S(i, kCpuSetBytes, &set);
  }
  // Best effort: a refused set leaves the thread where it was.
  (void)sched_setaffinity(0, kCpuSetBytes, &set);
  return 0;
}

int pxlBindCoreRange(int first, int last) {
  // Numbers outside the set would be written past its end.
  if (first < 0 || last >= kCpuCount) {
    errno = EINVAL;
    return -1;
  }
  cpu_set_t set;
  CPU_ZERO_S(kCpuSetBytes, &set);
  for (int cpu = first; cpu <= last; ++cpu) CPU_SET_S(cpu, kCpuSetBytes, &set);
  return sched_setaffinity(0, kCpuSetBytes, &set);
}

kezoCV_3_1_38_KezoThreadPool::kezoCV_3_1_38_KezoThreadPool(int threads, const unsigned char* mask, int length,
                                                           const char* poolName, int waitMode, int priority,
                                                           int spinUs) {
  if (threads < 1 || threads > kMaxThreads) throw threads;
  // Copies at most 255 characters; name starts zeroed, so its last byte stays the terminator.
  if (poolName != nullptr) std::strncpy(name, poolName, kNameLength - 1);
  if (mask != nullptr) {
    const unsigned stored = static_cast<unsigned>(length) < kMaxMaskLength ? static_cast<unsigned>(length)
                                                                           : static_cast<unsigned>(kMaxMaskLength);
    maskLength = static_cast<int32_t>(stored);
    std::memcpy(coreMask, mask, stored);
  }
  for (auto& pending : bindPending) pending.store(1, std::memory_order_relaxed);
  // Workers read the mode, name and mask without a lock, so these are stored before the first
  // thread starts.
  mode = waitMode;
  threadCount = threads;
  if (spinUs < 0) spinUs = 0;

  workers.reserve(static_cast<size_t>(threads));
  try {
    for (int index = 0; index < threads; ++index) {
      workers.emplace_back(&kezoCV_3_1_38_KezoThreadPool::WorkerMain, this, priority, spinUs, poolName != nullptr,
                           threads, bindPending, index);
    }
  } catch (...) {
    // The destructor will not run: end the workers already started, or their
    // joinable threads would terminate the process.
    StopAndJoin();
    throw;
  }
}

kezoCV_3_1_38_KezoThreadPool::~kezoCV_3_1_38_KezoThreadPool() { StopAndJoin(); }

void kezoCV_3_1_38_KezoThreadPool::StopAndJoin() {
  {
    // Setting stop under the mutex keeps a worker from testing its wait condition just before the
    // store and then sleeping through the notification.
    std::lock_guard<std::mutex> lock(mutex);
    stop.store(1, std::memory_order_release);
  }
  // Mode 1 workers do not wait on the condition variable; their polling loop sees stop by itself.
  if (mode != 1) wake.notify_all();
  for (auto& worker : workers) {
    if (worker.joinable()) worker.join();
  }
}

// Called on each pass of the worker loop. The scan without the lock makes it cheap once all flags
// are clear; a worker that comes too early, with others still unregistered, returns and tries
// again after its next task.
void kezoCV_3_1_38_KezoThreadPool::BindOnce(int32_t tid, int threads, std::atomic<uint8_t>* pending) {
  bool anyPending = false;
  for (int i = 0; i < threads && !anyPending; ++i) anyPending = pending[i].load(std::memory_order_relaxed) == 1;
  if (!anyPending) return;

  SpinGuard guard(spinLock);
  // Binding waits until every worker has registered.
  if (static_cast<int>(threadIndexById.size()) != threads) return;
  const auto found = threadIndexById.find(tid);
  if (found == threadIndexById.end()) return;
  const int index = found->second;
  if (pending[index].load(std::memory_order_relaxed) != 1) return;
  (void)pxlBindCoresByMask(coreMask, static_cast<unsigned>(maskLength));
  // Cleared whatever the binding returned, so a worker attempts it once. Without a mask the length
  // is 0, and the empty set is refused by the kernel, leaving the affinity alone.
  pending[index].store(0, std::memory_order_relaxed);
  if (threads == 12) std::printf("s32ThdId %d bind cores\n", index);
}

// startUs is when the wait for work began, so both waits share one spinUs budget; once it is
// spent, failed attempts are 100 us apart.
void kezoCV_3_1_38_KezoThreadPool::AcquireSpinLockPolling(int64_t startUs, int spinUs) {
  while (!TryLockSpin(spinLock)) {
    if (NowUs() - startUs > spinUs) usleep(kPollSleepUs);
  }
}

void kezoCV_3_1_38_KezoThreadPool::WorkerMain(int priority, int spinUs, bool hasName, int threads,
                                              std::atomic<uint8_t>* pending, int index) {
  const int32_t tid = KernelThreadId();
  {
    SpinGuard guard(spinLock);
    threadIndexById.emplace(tid, index);
    threadIdByIndex.emplace(index, tid);
  }
  prctl(PR_SET_NAME, hasName ? name : "kezoCvDefault", 0, 0, 0);
  // On Linux a zero id here means the calling thread, so the rest of the process keeps its
  // priority.
  if (priority != 0) setpriority(PRIO_PROCESS, 0, priority);

  const auto queueEmpty = [this] { return taskCount.load(std::memory_order_acquire) == 0; };
  const auto stopped = [this] { return stop.load(std::memory_order_acquire) != 0; };

  for (;;) {
    BindOnce(tid, threads, pending);

    const int64_t start = NowUs();
    if (mode == 1) {
      while (queueEmpty() && !stopped()) {
        if (NowUs() - start > spinUs) usleep(kPollSleepUs);
      }
      AcquireSpinLockPolling(start, spinUs);
    } else {
      while (queueEmpty() && !stopped() && NowUs() - start <= spinUs) {
      }
      if (queueEmpty() && !stopped()) {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [&] { return stopped() || !queueEmpty(); });
      }
      LockSpin(spinLock);
    }

    if (!tasks.empty()) {
      std::function<void()> task = std::move(tasks.front());
      tasks.pop_front();
      taskCount.fetch_sub(1, std::memory_order_release);
      // Released before the task runs, so other workers can go on and the task itself can queue
      // more work without deadlock.
      UnlockSpin(spinLock);
      task();
      continue;
    }
    const bool done = stopped();
    UnlockSpin(spinLock);
    // A stopped pool still empties its queue first.
    if (done) return;
  }
}
