// Helpers shared by the pool tests: CPU sets and a barrier that pins one task
// to each worker.
#pragma once

#include <sched.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace kezotest {

inline std::set<int> cpusOf(const cpu_set_t& set) {
  std::set<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.insert(cpu);
  return cpus;
}

inline std::set<int> currentCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof(set), &set);
  return cpusOf(set);
}

inline std::set<int> cpuRange(int first, int last) {
  std::set<int> cpus;
  for (int cpu = first; cpu <= last; ++cpu) cpus.insert(cpu);
  return cpus;
}

inline std::set<int> intersect(const std::set<int>& a, const std::set<int>& b) {
  std::set<int> out;
  for (int cpu : a)
    if (b.count(cpu)) out.insert(cpu);
  return out;
}

inline bool includes(const std::set<int>& all, const std::set<int>& part) {
  for (int cpu : part)
    if (!all.count(cpu)) return false;
  return true;
}

// Runs fn on a thread of its own, so that affinity changes die with it.
inline void onFreshThread(const std::function<void()>& fn) { std::thread(fn).join(); }

// Every task that arrives blocks until `count` tasks have arrived, so `count`
// tasks queued together run on `count` distinct workers.
class Barrier {
 public:
  explicit Barrier(int count) : remaining_(count) {}
  void arriveAndWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (--remaining_ == 0) {
      allArrived_.notify_all();
      return;
    }
    allArrived_.wait(lock, [this] { return remaining_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable allArrived_;
  int remaining_;
};

}  // namespace kezotest
