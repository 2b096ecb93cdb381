#pragma once

// The MTA-STS policy file, and the handler that serves it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/http/handler.h"
#include "platform/record/record.h"

namespace brinmor::common::dns::mtasts {

struct Config {
  std::string Mode;  // enforce, testing or none
  // "mx" lines: mail host patterns ("*.example.org"); needed unless Mode is none
  std::vector<std::string> MX;
  uint32_t MaxAge = 0;  // seconds
  static const platform::record::Record<Config>& Fields();
};

struct Policy {
  std::string Version;  // "version"; "STSv1" from PolicyFromConfig
  std::string Mode;  // "mode": enforce, testing or none
  std::vector<std::string> MX;  // "mx": one line per pattern; required by enforce and testing
  uint32_t MaxAge = 0;  // "max_age": seconds a sender may cache the policy
};

// The configuration's policy with Version "STSv1".
Policy PolicyFromConfig(const Config& config);

// "version: ...", "mode: ...", one "mx: ..." line per entry and "max_age: ...", each ending in a
// line feed. Modes testing and enforce need an mx entry ("mtasts: mode %q requires at least one
// mx entry"); a value holding a line break would add lines and is refused.
Result<std::string> FormatPolicy(const Policy& policy);

// Serves the policy as it stands at each request (it is formatted again every time); fails
// with "failed to format policy: %w" when it cannot be formatted now.
Result<platform::http::HandlerPtr> HTTPHandler(std::shared_ptr<const Policy> policy);

}  // namespace brinmor::common::dns::mtasts
