#pragma once

#include <utility>

namespace brinmor {

// Runs a callable when the scope ends, on every way out. Dismiss() disarms it.
//   Defer close_file([&] { ::close(fd); });
template <class F>
class [[nodiscard]] Defer {
 public:
  explicit Defer(F f) : f_(std::move(f)) {}
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  ~Defer() {
    if (armed_) f_();
  }
  void Dismiss() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace brinmor
