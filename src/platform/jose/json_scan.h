#pragma once

// Reads chosen members of a JSON object without building the whole document: the protected
// header and the registered claims of every token are read this way, so that validation does
// not allocate a tree per token.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace brinmor::platform::jose::internal {

struct Member {
  enum ValueKind { kAbsent, kNull, kString, kNumber, kBool, kArray, kObject };
  ValueKind Kind = kAbsent;  // kAbsent when the object has no such member
  std::string Text;                  // kString
  double Number = 0;                 // kNumber
  std::vector<std::string> Strings;  // kArray: its text elements
  bool OnlyStrings = true;          // kArray: no element of another kind
};

// Fills out[i] with the top-level member named keys[i] (the last one, when a name repeats).
// Fails when text is not one JSON object.
Status ScanObject(std::string_view text, std::span<const std::string_view> keys, std::span<Member> out);

}  // namespace brinmor::platform::jose::internal
