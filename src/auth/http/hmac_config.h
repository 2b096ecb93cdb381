#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/util/masked_string.h"
#include "platform/base/duration.h"
#include "platform/record/record.h"

namespace brinmor::auth::http::hmac {

// An `hmac` authentication section.
struct ServerConfig {
  // Whether plain HTTP on a public address is meant; only silences the start-up warning.
  bool AllowInsecureHTTP = false;
  // The HMAC key, used as its bytes; must not be empty.
  common::util::MaskedString SharedKey = {};
  // Header fields every request must declare as signed, in this order; empty: the client chooses.
  std::optional<std::vector<std::string>> SignedHeaders = {};
  // Empty: "X-Timestamp".
  std::string TimestampHeader = {};
  // Zero: 5 minutes.
  Duration MaxTimestampDiff = {};
  // Zero: 30 seconds.
  Duration MaxFutureTimestampDiff = {};
  // Bytes; zero or less: 10 MiB.
  int64_t MaxRequestSize = 0;

  static const platform::record::Record<ServerConfig>& Fields();
};

}  // namespace brinmor::auth::http::hmac
