#pragma once

// Configuration findings: a key path into the configuration and what is wrong there. Paths join
// nested keys with "." (log.level), and write list elements and map entries as the index or the
// key in square brackets (services.exec[0].name, labels[a.b]); the empty path is the whole
// configuration.

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace brinmor::common::config {

struct Finding {
  std::string Path;  // setting path ("log.level", "servers[0]"); empty: no setting in particular
  std::string Message;  // what is wrong, for people; no path in it

  // "path: message", or the message alone for the empty path.
  std::string String() const;
  bool operator==(const Finding&) const = default;
};

// An error that carries findings; err.As<common::config::Error>() finds it anywhere in a chain.
class Error : public ErrorDetail {
 public:
  explicit Error(std::vector<Finding> findings) : Findings(std::move(findings)) {}

  // The findings' lines joined by "\n", without a final newline; empty for no findings.
  std::string Message() const override;
  std::string String() const { return Message(); }

  std::vector<Finding> Findings;  // in the order they were found; Message() gives one line each
};

// An error handle holding an Error with these findings.
brinmor::Error NewError(std::vector<Finding> findings);

// The name when the base is empty, the base when the name is empty, base+name when the name
// begins with "[", else base + "." + name.
std::string JoinPath(std::string_view base, std::string_view name);

}  // namespace brinmor::common::config
