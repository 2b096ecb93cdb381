#pragma once

// The children of a labelled vector: one metric per combination of label values. Included by
// the vector types of this package.

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brinmor::platform::prometheus::internal {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Writes the values into key so that distinct value lists give distinct keys (each value is
// preceded by its length). Reuses key's storage.
void BuildKey(std::string& key, std::span<const std::string_view> values);
// A per-thread buffer for BuildKey, so that a lookup allocates nothing once warm.
std::string& KeyBuffer();

template <class T>
class Children {
 public:
  // The child for the values, made by make() on first use. The reference stays valid for the
  // life of this object.
  template <class Make>
  T& Get(std::span<const std::string_view> values, Make&& make) {
    std::string& key = KeyBuffer();
    BuildKey(key, values);
    {
      std::shared_lock lock(mu_);
      auto it = map_.find(std::string_view(key));
      if (it != map_.end()) return *it->second.Child;
    }
    std::unique_lock lock(mu_);
    auto it = map_.find(std::string_view(key));
    if (it != map_.end()) return *it->second.Child;
    Entry entry{std::vector<std::string>(values.begin(), values.end()), make()};
    T& child = *entry.Child;
    map_.emplace(std::string(key), std::move(entry));
    return child;
  }

  // f(values, child) for every child, under the reader lock.
  template <class F>
  void ForEach(F&& f) const {
    std::shared_lock lock(mu_);
    for (const auto& [key, entry] : map_) f(std::span<const std::string>(entry.Values), *entry.Child);
  }

 private:
  struct Entry {
    std::vector<std::string> Values;  // the label values, in the desc's order of names
    std::unique_ptr<T> Child;  // never null; lives as long as the vec
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry, StringHash, std::equal_to<>> map_;
};

}  // namespace brinmor::platform::prometheus::internal
