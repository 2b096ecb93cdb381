#pragma once

// The bounded keeping of the report routes' memory stores.

#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace brinmor::mail::reports {

// Values in the order of their first arrival, each under a key: a value put under a key already
// held replaces the one there and keeps its place. Past `max` values (0 or less: no bound) the
// oldest goes. Not locked: its owner locks.
template <class Key, class T>
class ArrivalOrder {
 public:
  explicit ArrivalOrder(int64_t max) : max_(max) {}

  // What went to keep the bound.
  struct Dropped {
    Key Id;
    T Value;
    bool First;  // the first value this order ever dropped
  };

  std::optional<Dropped> Put(Key key, T value) {
    if (auto it = arrival_of_.find(key); it != arrival_of_.end()) {
      by_arrival_.at(it->second).second = std::move(value);
      return std::nullopt;
    }
    const uint64_t arrival = next_++;
    arrival_of_.emplace(key, arrival);
    by_arrival_.emplace(arrival, std::pair<Key, T>(std::move(key), std::move(value)));
    if (max_ <= 0 || static_cast<int64_t>(by_arrival_.size()) <= max_) return std::nullopt;
    auto oldest = by_arrival_.begin();
    Dropped dropped{std::move(oldest->second.first), std::move(oldest->second.second), !dropped_any_};
    arrival_of_.erase(dropped.Id);
    by_arrival_.erase(oldest);
    dropped_any_ = true;
    return dropped;
  }

  // Every value, oldest first.
  std::vector<T> Values() const {
    std::vector<T> out;
    out.reserve(by_arrival_.size());
    for (const auto& [arrival, entry] : by_arrival_) out.push_back(entry.second);
    return out;
  }

  // The value under the key; null when there is none.
  const T* Find(const Key& key) const {
    auto it = arrival_of_.find(key);
    return it == arrival_of_.end() ? nullptr : &by_arrival_.at(it->second).second;
  }

  // The newest value whose key satisfies `pred`; null when none does.
  template <class Pred>
  const T* Newest(Pred pred) const {
    for (auto it = by_arrival_.rbegin(); it != by_arrival_.rend(); ++it)
      if (pred(it->second.first)) return &it->second.second;
    return nullptr;
  }

 private:
  const int64_t max_;
  uint64_t next_ = 0;                            // the arrival number of the next new key
  std::map<uint64_t, std::pair<Key, T>> by_arrival_;  // oldest first
  std::map<Key, uint64_t> arrival_of_;
  bool dropped_any_ = false;
};

}  // namespace brinmor::mail::reports
