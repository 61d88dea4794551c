// A text of the application context that one thread writes while others read it (the
// gateway's channel thread and the workflow thread write, every analytics event reads): each
// read is a copy and each write a replacement, both under the text's own lock, so no reader
// ever sees a text while it is being replaced.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

class LockedText {
 public:
  LockedText() = default;
  explicit LockedText(std::string value) : value_(std::move(value)) {}
  LockedText(const LockedText&) = delete;
  LockedText& operator=(const LockedText&) = delete;

  // A copy of the text.
  std::string get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  operator std::string() const { return get(); }
  void set(std::string value) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = std::move(value);
  }
  LockedText& operator=(std::string value) {
    set(std::move(value));
    return *this;
  }
  bool empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_.empty();
  }
  void clear() { set(std::string()); }
  friend bool operator==(const LockedText& text, std::string_view other) {
    std::lock_guard<std::mutex> lock(text.mutex_);
    return text.value_ == other;
  }

 private:
  mutable std::mutex mutex_;
  std::string value_;
};
