#pragma once

// The exec search: server types that work with execs find them by name, type and tags.

#include <functional>
#include <string>
#include <vector>

#include "agent/exec/manager.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"

namespace brinmor::agent::exec {

// One condition on an exec.
using ExecFilter = std::function<bool(const ExecRecordPtr& ex)>;

// The exec's configured tags hold the tag.
ExecFilter TagFilter(std::string tag);
// The exec's name is the name (exactly).
ExecFilter NameFilter(std::string name);
// The exec's type is the type (exactly).
ExecFilter TypeFilter(std::string type);

// Criteria; empty ones ask for nothing, so empty options match every exec.
struct SearchOpts {
  std::string Type;                // the exec type
  std::vector<std::string> Types;  // any of them
  std::string Name;                // the exec's name
  std::vector<std::string> Names;  // any of them
  std::vector<std::string> Tags;   // all of them

  // One condition per criterion that is set: the tags, the names, the name, the types, the type.
  std::vector<ExecFilter> Filters() const;
};

// One found exec: the live record, whose process fields are read under its lock.
struct SearchResponse {
  ExecRecordPtr Exec;  // never null
};

class SearchService {
 public:
  // The manager outlives the service.
  explicit SearchService(const ManagerService& manager) : manager_(manager) {}

  // Every exec for which every condition holds, in no fixed order.
  std::vector<SearchResponse> Search(const SearchOpts& opts) const;
  // Exactly one: "failed to find exactly one matching exec: %w" with "no element" or "too many
  // elements".
  Result<SearchResponse> SearchOne(const SearchOpts& opts) const;

 private:
  const ManagerService& manager_;
};

}  // namespace brinmor::agent::exec
