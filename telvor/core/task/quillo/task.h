// A move-only type-erased callable: what the SDK's queues and executors carry.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace quillo::v1 {

// The primary template is only declared; function types get the specialisation below, so any other
// argument does not compile.
template <class Signature>
class task;

template <class R, class... Args>
class task<R(Args...)> {
 public:
  task() = default;
  task(std::nullptr_t) {}
  // This constructor is excluded for task itself, so moving a task uses the move constructor
  // instead of wrapping one task inside another.
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, task>>>
  task(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
  task(task&&) noexcept = default;
  task& operator=(task&&) noexcept = default;

  explicit operator bool() const { return static_cast<bool>(impl_); }
  // Precondition: the task holds a callable; an empty or nulled task has no impl_ to call.
  R operator()(Args... args) { return impl_->call(std::forward<Args>(args)...); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual R call(Args... args) = 0;
  };
  template <class F>
  struct Impl final : Base {
    template <class G>
    explicit Impl(G&& g) : f(std::forward<G>(g)) {}
    R call(Args... args) override { return f(std::forward<Args>(args)...); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

}  // namespace quillo::v1
