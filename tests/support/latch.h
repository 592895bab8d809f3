// Order between threads, arranged by the test instead of hoped for from the
// clock. Threads reach named marks and wait until the marks they need are
// reached; every reach gets a tick of one logical clock, so a test compares
// when things happened without reading the time. A wait that is never
// satisfied fails the test after a generous timeout and returns, and every
// later wait on the same object then fails at once: a wrong order costs one
// timeout, never a hang.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kezotest {

constexpr std::chrono::seconds kLatchTimeout{60};

class Marks {
 public:
  // Reaches `mark` and returns its tick; a mark reached again takes a new one.
  int64_t reach(const std::string& mark) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = clock_++;
    ticks_[mark] = now;
    cv_.notify_all();
    return now;
  }

  // Waits until every one of `marks` is reached. After the timeout it fails
  // the test, naming `who`, and returns false.
  bool await(const std::vector<std::string>& marks, const std::string& who) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!broken_ && cv_.wait_for(lock, kLatchTimeout, [&] { return allReached(marks) || broken_; }) &&
        allReached(marks)) {
      return true;
    }
    broken_ = true;
    cv_.notify_all();
    std::string names;
    for (const std::string& m : marks) names += (ticks_.count(m) ? " " : " missing:") + m;
    lock.unlock();
    ADD_FAILURE() << who << " waited in vain for" << names << " (or an earlier wait had failed)";
    return false;
  }

  // Waits at most `grace` for `mark` and tells whether it came; never fails.
  // For a step that should be over before the mark can come: a correct run
  // pays the grace in time, a wrong one shows while the step is still held.
  bool awaitWithin(const std::string& mark, std::chrono::milliseconds grace) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, grace, [&] { return ticks_.count(mark) != 0; });
  }

  // The tick of `mark`, or -1 while it is not reached.
  int64_t tick(const std::string& mark) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = ticks_.find(mark);
    return it != ticks_.end() ? it->second : -1;
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    ticks_.clear();
  }

 private:
  bool allReached(const std::vector<std::string>& marks) const {
    for (const std::string& m : marks)
      if (!ticks_.count(m)) return false;
    return true;
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, int64_t> ticks_;
  int64_t clock_ = 0;
  bool broken_ = false;
};

// Opens once `count` arrivals have come; each arrival waits until it is open,
// and arrivals after the opening pass at once.
class Latch {
 public:
  explicit Latch(int count) : count_(count) {}
  bool arriveAndWait(const std::string& who) {
    const int arrival = next_.fetch_add(1);
    marks_.reach("arrival " + std::to_string(arrival));
    std::vector<std::string> all;
    for (int i = 0; i < count_; ++i) all.push_back("arrival " + std::to_string(i));
    return marks_.await(all, who);
  }

 private:
  int count_;
  std::atomic<int> next_{0};
  Marks marks_;
};

// Held tasks need a pool worker each; the global pool has one per hardware thread.
inline bool PoolHolds(unsigned tasks) { return std::thread::hardware_concurrency() >= tasks; }

}  // namespace kezotest
