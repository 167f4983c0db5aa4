// Runs a callable when the scope is left, by return or by an exception.
#pragma once

#include <utility>

#include "lib/threads.hpp"

namespace brisvane {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  // A destructor lets no exception out: while another one unwinds the stack
  // that would end the program. What the callable throws is logged instead.
  ~ScopeExit() { run_logged("a clean-up step failed", f_); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace brisvane
