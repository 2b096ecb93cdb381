#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brinmor::testing {

// The words of s, split at spaces: a list of strings written as one literal, for the coroutines
// in which a braced list of string literals trips g++ 12.
inline std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find(' ', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace brinmor::testing
