#pragma once

// A fixed-size buffer of the last items added: once full, each new item replaces the oldest.

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/base/result.h"

namespace brinmor::servers::webhookdebug {

template <class T>
class RingBuffer {
 public:
  // Keeps at most max_size items; 0 or less keeps none.
  explicit RingBuffer(int64_t max_size) : max_size_(max_size) {}

  void Add(T item) {
    std::unique_lock lock(m_);
    if (max_size_ <= 0) return;
    if (count_ < max_size_) {
      cache_.push_back(std::move(item));
    } else {
      cache_[static_cast<size_t>(count_ % max_size_)] = std::move(item);
    }
    ++count_;
  }

  // Every kept item, oldest first; a copy.
  std::vector<T> GetAll() const {
    std::shared_lock lock(m_);
    if (count_ <= max_size_) return cache_;
    const auto split = static_cast<size_t>((count_ - 1) % max_size_ + 1);
    std::vector<T> out(cache_.begin() + static_cast<std::ptrdiff_t>(split), cache_.end());
    out.insert(out.end(), cache_.begin(), cache_.begin() + static_cast<std::ptrdiff_t>(split));
    return out;
  }

  // The newest item; "cache is empty" before the first.
  Result<T> GetLast() const {
    std::shared_lock lock(m_);
    if (count_ == 0 || max_size_ <= 0) return Error("cache is empty");
    return cache_[static_cast<size_t>((count_ - 1) % max_size_)];
  }

 private:
  mutable std::shared_mutex m_;
  std::vector<T> cache_;
  int64_t count_ = 0;  // ever added
  const int64_t max_size_;
};

}  // namespace brinmor::servers::webhookdebug
