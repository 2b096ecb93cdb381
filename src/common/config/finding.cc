/*
 * Turns configuration findings into report text, wraps them in an error handle, and builds the key
 * paths they carry.
 */
#include "common/config/finding.h"

namespace brinmor::common::config {

std::string Finding::String() const {
  if (Path.empty()) return Message;
  return Path + ": " + Message;
}

std::string Error::Message() const {
  std::string out;
  for (size_t i = 0; i < Findings.size(); ++i) {
    if (i) out += '\n';
    out += Findings[i].String();
  }
  return out;
}

brinmor::Error NewError(std::vector<Finding> findings) {
  return brinmor::Error::Make<Error>(std::move(findings));
}

std::string JoinPath(std::string_view base, std::string_view name) {
  if (base.empty()) return std::string(name);
  if (name.empty()) return std::string(base);
  std::string out(base);
  // A bracketed index joins without a dot: "services.exec" and "[0]" give "services.exec[0]",
  // while "log" and "level" give "log.level".
  if (name.front() != '[') out += '.';
  out += name;
  return out;
}

}  // namespace brinmor::common::config
