// A one-shot result handed from a queued task to its scheduler.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quillo::v1 {

namespace detail {
template <class R>
struct shared_state {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<R> value;

  void set(R v) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (value) return;
      value.emplace(std::move(v));
    }
    ready.notify_all();
  }
};
}  // namespace detail

template <class R>
class future {
 public:
  future() = default;
  explicit future(std::shared_ptr<detail::shared_state<R>> state) : state_(std::move(state)) {}

  bool valid() const { return static_cast<bool>(state_); }
  bool is_ready() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->value.has_value();
  }
  // The result when it is there.
  std::optional<R> get_try() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->value;
  }
  // Blocks until the result is there.
  R get() const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->ready.wait(lock, [this] { return state_->value.has_value(); });
    return *state_->value;
  }

 private:
  std::shared_ptr<detail::shared_state<R>> state_;
};

// The producing side. A promise dropped without a value delivers a value-initialised R, so a
// task that never runs cannot leave its scheduler waiting.
template <class R>
class promise {
 public:
  promise() : state_(std::make_shared<detail::shared_state<R>>()) {}
  promise(promise&&) noexcept = default;
  promise& operator=(promise&&) = delete;
  promise(const promise&) = delete;
  ~promise() {
    if (state_) state_->set(R{});
  }

  future<R> get_future() const { return future<R>(state_); }
  void set_value(R value) { state_->set(std::move(value)); }

 private:
  std::shared_ptr<detail::shared_state<R>> state_;
};

template <class R>
future<R> make_ready_future(R value) {
  promise<R> p;
  p.set_value(std::move(value));
  return p.get_future();
}

}  // namespace quillo::v1
