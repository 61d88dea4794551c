// Runs a function when a scope ends, exceptions included: the callback counts of the transfer
// layer must drop however a responder call ends.
#pragma once

#include <utility>

namespace telvor::transfer {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace telvor::transfer
