#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/base/check.h"

namespace brinmor::common::pubsub {

// A fixed number of most recent values, written and read without a lock: every cell is an
// atomically replaced value, and the write position and fill count are atomics. A reader that
// runs while writers push may see a mix of old and new cells, never a torn value.
template <class T>
class RingBuffer {
 public:
  explicit RingBuffer(uint64_t size) : buffer_(new Cell[size]), size_(size) {
    BRINMOR_CHECK(size > 0, "a ring buffer needs at least one cell");
  }
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  void Push(T value) {
    auto cell = std::make_shared<const T>(std::move(value));
    uint64_t pos = write_pos_.fetch_add(1);
    buffer_[pos % size_].store(std::move(cell));
    uint64_t n = count_.load();
    while (n < size_ && !count_.compare_exchange_weak(n, n + 1)) {
    }
  }

  // The values held, oldest first.
  std::vector<T> GetAll() const {
    uint64_t n = count_.load();
    if (n == 0) return {};
    uint64_t w = write_pos_.load();
    std::vector<T> out;
    out.reserve(n);
    for (uint64_t j = 0; j < n; ++j) {
      uint64_t index = n < size_ ? j : (j + w - size_) % size_;
      if (auto v = buffer_[index].load()) out.push_back(*v);
    }
    return out;
  }

  uint64_t Len() const { return std::min(count_.load(), size_); }
  uint64_t Cap() const { return size_; }

 private:
  using Cell = std::atomic<std::shared_ptr<const T>>;
  std::unique_ptr<Cell[]> buffer_;
  uint64_t size_;
  std::atomic<uint64_t> write_pos_{0};  // pushes so far
  std::atomic<uint64_t> count_{0};      // filled cells, at most size_
};

template <class T>
std::unique_ptr<RingBuffer<T>> New(uint64_t size) {
  return std::make_unique<RingBuffer<T>>(size);
}

}  // namespace brinmor::common::pubsub
