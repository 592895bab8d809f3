// The host runtime's run hook as a scoped function: each session run calls it
// at its start, on the thread that runs it, so a test holds runs on latches.
#pragma once

#include <functional>
#include <utility>

#include "kdnn_host.h"

namespace kezotest {

class ScopedRunHook {
 public:
  explicit ScopedRunHook(std::function<void(void* session)> fn) : fn_(std::move(fn)) {
    kdnnHostSetRunHook([](void* session, void* user) { (*static_cast<Fn*>(user))(session); }, &fn_);
  }
  ~ScopedRunHook() { kdnnHostSetRunHook(nullptr, nullptr); }
  ScopedRunHook(const ScopedRunHook&) = delete;
  ScopedRunHook& operator=(const ScopedRunHook&) = delete;

 private:
  using Fn = std::function<void(void*)>;
  Fn fn_;
};

}  // namespace kezotest
