#pragma once

// Collector: a cursor into the configuration that records findings. Collectors derived from one
// root share one findings list, so a check hands a child collector to each section it descends
// into and reads every finding at the root. Collectors of one family may be used from several
// tasks at once.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/finding.h"
#include "platform/base/format.h"

namespace brinmor::common::config {

class Collector {
 public:
  // A zero collector: the empty path, and a findings list made on first use. Hand only collectors
  // made by NewCollector or derived from one to other tasks.
  Collector() = default;

  const std::string& Path() const { return path_; }
  // JoinPath of the path and the key.
  Collector Field(std::string_view key) const;
  // The path followed by "[index]".
  Collector Index(int index) const;
  // The path followed by "[key]", the key as it is.
  Collector Key(std::string_view key) const;

  // Records one finding at this path.
  template <class... Args>
  void Errorf(FormatString<std::type_identity_t<Args>...> format, const Args&... args) const {
    Append(path_, Sprintf(format, args...));
  }
  // Records an error: the findings of an Error anywhere in its chain, re-rooted here (the texts of
  // the errors around it are dropped); any other error as one finding here. No error: nothing.
  void Add(const brinmor::Error& err) const;
  // Every finding of the family so far, in recording order.
  std::vector<Finding> Findings() const;
  // No error without findings, else an Error holding a copy of them.
  brinmor::Error Err() const;

 private:
  struct List {
    std::mutex Mu;  // guards Findings; copies of a collector share the list
    std::vector<Finding> Findings;  // in the order they were added
  };

  Collector(std::string path, std::shared_ptr<List> list) : path_(std::move(path)), list_(std::move(list)) {}
  friend Collector NewCollector();

  const std::shared_ptr<List>& Shared() const;
  Collector Derive(std::string path) const;
  void Append(std::string path, std::string message) const;

  std::string path_;
  mutable std::shared_ptr<List> list_;
};

// A root collector with the empty path and a new, empty findings list.
Collector NewCollector();

}  // namespace brinmor::common::config
