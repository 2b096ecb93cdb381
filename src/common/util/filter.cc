/*
 * Draws random indexes from one engine that all callers share.
 */
#include "common/util/filter.h"

#include <mutex>
#include <random>

namespace brinmor::common::util {

size_t RandomIndex(size_t n) {
  static std::mutex mu;
  static std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, n - 1);
  // Each draw changes the engine, so threads take turns.
  std::lock_guard lock(mu);
  return pick(engine);
}

}  // namespace brinmor::common::util
