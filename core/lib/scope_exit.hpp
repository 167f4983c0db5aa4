// Runs a callable when the scope is left, by return or by an exception.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "lib/threads.hpp"

namespace brisvane {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  // A destructor lets no exception out: while another one unwinds the stack
  // that would end the program. What the callable throws is logged instead.
  ~ScopeExit() {
    try {
      f_();
    } catch (const std::exception& e) {
      log_failure(e.what());
    } catch (...) {
      log_failure("an unknown failure");
    }
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  static void log_failure(const char* what) noexcept {
    try {
      log_line(std::string("a clean-up step failed: ") + what);
    } catch (...) {
    }
  }

  F f_;
};

}  // namespace brisvane
