// Worker pool of the in-house image library, and the two core-binding helpers.
//
// A pool lives for one operation: construct it, queue tasks with pxlAddTask and
// keep their futures in `futures`, wait on every future, destroy it. The queue
// is guarded by a one-byte spin lock on a cache line of its own; the mutex and
// condition variable only let idle workers sleep.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

// Binds the calling thread to the cores whose mask bytes are non-zero.
// 3 when length exceeds 64 (nothing bound), 0 otherwise (also for a null mask,
// which binds nothing); the system call's own result is not reported.
int pxlBindCoresByMask(const unsigned char* mask, unsigned length);

// Binds the calling thread to the cores first..last inclusive. Returns the
// system call's result: 0, or -1 when the set is refused (an empty range) or a
// core number lies outside 0..1023.
int pxlBindCoreRange(int first, int last);

class alignas(64) kezoCV_3_1_38_KezoThreadPool {
 public:
  static constexpr int kMaxThreads = 32;
  static constexpr int kMaxMaskLength = 128;
  static constexpr int kNameLength = 256;

  // Mode 1 polls for work; every other mode spins for spinUs and then sleeps.
  // A thread count outside 1..32 is thrown as the int count.
  kezoCV_3_1_38_KezoThreadPool(int threadCount, const unsigned char* coreMask, int maskLength, const char* name,
                               int mode, int priority, int spinUs);
  // Runs every task still queued, then ends and joins the workers.
  ~kezoCV_3_1_38_KezoThreadPool();

  kezoCV_3_1_38_KezoThreadPool(const kezoCV_3_1_38_KezoThreadPool&) = delete;
  kezoCV_3_1_38_KezoThreadPool& operator=(const kezoCV_3_1_38_KezoThreadPool&) = delete;

  // Queues f(args...) and returns the future of its result (or of its exception).
  template <typename F, typename... Args>
  std::future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>> pxlAddTask(F&& f, Args&&... args) {
    using Result = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;
    auto task =
        std::make_shared<std::packaged_task<Result()>>(std::bind(std::forward<F>(f), std::forward<Args>(args)...));
    std::future<Result> result = task->get_future();
    {
      SpinGuard guard(spinLock);
      tasks.emplace_back([task] { (*task)(); });
      taskCount.fetch_add(1, std::memory_order_release);
    }
    if (mode != 1) {
      // Notifying under the mutex: a worker that saw the queue empty while
      // holding it is already waiting by now.
      std::lock_guard<std::mutex> lock(mutex);
      wake.notify_one();
    }
    return result;
  }

  int GetThreadNum() const { return threadCount; }

  // Users keep the futures of their tasks here while they wait for them.
  std::vector<std::future<int>> futures;

 private:
  // The pool's tests read the worker registry, the stored settings and the
  // field layout.
  friend class KezoThreadPoolProbe;

  std::vector<std::thread> workers;
  std::deque<std::function<void()>> tasks;
  std::mutex mutex;
  std::condition_variable wake;
  std::map<int32_t, int32_t> threadIndexById;
  std::map<int32_t, int32_t> threadIdByIndex;
  std::atomic<int32_t> stop{0};
  int32_t mode = 0;
  // Queued tasks, written under the spin lock and read by waiting workers without it.
  std::atomic<int32_t> taskCount{0};
  alignas(64) std::atomic<uint8_t> spinLock{0};
  alignas(64) int32_t threadCount = 0;
  int32_t maskLength = 0;
  std::atomic<uint8_t> bindPending[kMaxThreads] = {};
  char name[kNameLength] = {};
  unsigned char coreMask[kMaxMaskLength] = {};

  class SpinGuard {
   public:
    explicit SpinGuard(std::atomic<uint8_t>& lock) : lock_(lock) { LockSpin(lock_); }
    ~SpinGuard() { UnlockSpin(lock_); }
    SpinGuard(const SpinGuard&) = delete;
    SpinGuard& operator=(const SpinGuard&) = delete;

   private:
    std::atomic<uint8_t>& lock_;
  };

  static bool TryLockSpin(std::atomic<uint8_t>& lock) { return lock.exchange(1, std::memory_order_acquire) == 0; }
  static void LockSpin(std::atomic<uint8_t>& lock) {
    while (!TryLockSpin(lock)) {
    }
  }
  static void UnlockSpin(std::atomic<uint8_t>& lock) { lock.store(0, std::memory_order_release); }

  void WorkerMain(int priority, int spinUs, bool hasName, int threads, std::atomic<uint8_t>* pending, int index);
  void BindOnce(int32_t tid, int threads, std::atomic<uint8_t>* pending);
  void AcquireSpinLockPolling(int64_t startUs, int spinUs);
  void StopAndJoin();
};
