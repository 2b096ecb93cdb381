#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace brinmor {

// A first-in first-out queue that holds no memory while it is empty (std::deque holds a block
// from its construction on): elements live in a vector read from a moving front, the vector is
// given back when its last element is taken, and the taken front is cut off once it is half
// of the vector, so a queue that never empties holds room for at most four times its fullest.
// The members are those of std::deque that a queue uses.
template <class T>
class Fifo {
 public:
  Fifo() = default;
  Fifo(Fifo&& other) noexcept : items_(std::move(other.items_)), head_(std::exchange(other.head_, 0)) {
    other.items_.clear();
  }
  Fifo& operator=(Fifo&& other) noexcept {
    if (this != &other) {
      std::vector<std::optional<T>>().swap(items_);
      items_.swap(other.items_);
      head_ = std::exchange(other.head_, 0);
    }
    return *this;
  }

  bool empty() const { return head_ == items_.size(); }
  size_t size() const { return items_.size() - head_; }
  T& front() { return *items_[head_]; }
  const T& front() const { return *items_[head_]; }

  void push_back(T value) {
    if (head_ > 0 && head_ * 2 >= items_.size() && items_.size() == items_.capacity()) Compact();
    items_.emplace_back(std::move(value));
  }
  void pop_front() {
    items_[head_].reset();
    if (++head_ == items_.size()) clear();
  }
  void clear() {
    std::vector<std::optional<T>>().swap(items_);
    head_ = 0;
  }

  // The room held now, in elements (taken ones included until they are cut off).
  size_t capacity() const { return items_.capacity(); }

 private:
  // Moves what is left to the vector's start, so its room is reused instead of grown.
  void Compact() {
    size_t n = items_.size() - head_;
    for (size_t i = 0; i < n; ++i) {
      items_[i].emplace(std::move(*items_[head_ + i]));
      items_[head_ + i].reset();
    }
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(n), items_.end());
    head_ = 0;
  }

  std::vector<std::optional<T>> items_;  // taken ones are empty
  size_t head_ = 0;
};

}  // namespace brinmor
