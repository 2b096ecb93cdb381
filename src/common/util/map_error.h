#pragma once

#include <map>
#include <string>

#include "platform/base/error.h"

namespace brinmor::common::util {

inline constexpr Sentinel ErrNotFound{"not found"};

// Failures of a walk over a list, by the index of the element that failed. It travels as the
// detail of an Error: `err.As<MapError>()->Errors` reaches the single failures.
class MapError : public ErrorDetail {
 public:
  // One entry per failed index; a later failure for an index replaces the earlier one.
  std::map<int, brinmor::Error> Errors;

  void Add(int index, brinmor::Error err);
  bool HasError() const { return !Errors.empty(); }
  // "%d errors"; the single failures are reached through Errors.
  std::string Message() const override;
  // An error with this text whose detail is a copy of this MapError.
  brinmor::Error Error() const;
};

MapError NewMapError();

}  // namespace brinmor::common::util
