#pragma once

// The connection settings every client of the event broker shares, and the headers each of its
// requests carries.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/http/client.h"
#include "platform/http/request.h"
#include "platform/record/record.h"

namespace brinmor::clients::eventbroker {

struct Config {
  std::string BrokerURL;  // "broker_url": base URL; request paths are joined to its path; never empty
  // The whole-request time-out of a client built from these settings.
  Duration Timeout;
  // Retries after the first attempt.
  int64_t RetryAttempts = 0;
  Duration RetryBackoff;
  Duration MaxRetryBackoff;
  // Sent as a bearer credential on every request; never written out in the clear.
  std::string APIKey;
  std::map<std::string, std::string> Headers;
  bool InsecureSkipVerify = false;
  std::string CertFile;
  std::string KeyFile;
  std::string CAFile;
  int64_t MaxIdleConnsPerHost = 0;
  int64_t MaxConnsPerHost = 0;
  // A ready client used instead of building one; not part of the record.
  std::shared_ptr<platform::http::Client> HTTPClient;

  static const platform::record::Record<Config>& Fields();
};

inline constexpr char kUserAgent[] = "eventbroker-sdk/1.0";

Config DefaultConfig();
// The first problem of the settings; the URL's form is not checked here.
Status ValidateConfig(const Config* config);
// Authorization (when a key is set), then the configured headers, then User-Agent, which always
// wins.
void SetDefaultHeaders(platform::http::Request& request, const Config& config);

}  // namespace brinmor::clients::eventbroker
