/*
 * Holds the defaults of the connection settings, their checks, their record description and the
 * headers they add to a request. A client is expected to check its settings with ValidateConfig
 * before using them, since SetDefaultHeaders and the rest of the code take them as they come.
 */
#include "clients/eventbroker/config.h"

namespace brinmor::clients::eventbroker {

// Built once, on first use, and shared afterwards. The quoted names are the external form of the
// settings, so renaming one changes what a stored record must contain.
const platform::record::Record<Config>& Config::Fields() {
  static const auto fields = platform::record::Record<Config>()
      .Field(BRINMOR_FIELD(BrokerURL), "broker_url").Doc("base URL of the broker")
      .Field(BRINMOR_FIELD(Timeout), "timeout").Doc("whole-request time-out of the HTTP client built here")
      .Field(BRINMOR_FIELD(RetryAttempts), "retry_attempts").Doc("retries after the first attempt")
      .Field(BRINMOR_FIELD(RetryBackoff), "retry_backoff").Doc("first back-off")
      .Field(BRINMOR_FIELD(MaxRetryBackoff), "max_retry_backoff").Doc("back-off cap")
      .Field(BRINMOR_FIELD(APIKey), "api_key").Secret().OmitEmpty().Doc("bearer credential sent on every request")
      .Field(BRINMOR_FIELD(Headers), "headers").OmitEmpty().Doc("extra request headers")
      .Field(BRINMOR_FIELD(InsecureSkipVerify), "insecure_skip_verify").Doc("accept any server certificate")
      .Field(BRINMOR_FIELD(CertFile), "cert_file").OmitEmpty().Doc("client certificate file (PEM)")
      .Field(BRINMOR_FIELD(KeyFile), "key_file").OmitEmpty().Doc("client key file (PEM)")
      .Field(BRINMOR_FIELD(CAFile), "ca_file").OmitEmpty().Doc("file of trusted root certificates (PEM)")
      .Field(BRINMOR_FIELD(MaxIdleConnsPerHost), "max_idle_conns_per_host").Doc("idle connections kept per host")
      .Field(BRINMOR_FIELD(MaxConnsPerHost), "max_conns_per_host").Doc("connections per host");
  return fields;
}

// With these values a failing call waits 1 s, 2 s and 4 s between its four tries. The 30 s cap
// would first matter with six retries, where the sixth wait would otherwise be 32 s.
Config DefaultConfig() {
  Config c;
  c.BrokerURL = "http://localhost:8080";
  c.Timeout = 30 * Second;
  c.RetryAttempts = 3;
  c.RetryBackoff = 1 * Second;
  c.MaxRetryBackoff = 30 * Second;
  c.MaxIdleConnsPerHost = 100;
  c.MaxConnsPerHost = 100;
  return c;
}

Status ValidateConfig(const Config* config) {
  if (config == nullptr) return Error("config cannot be nil");
  if (config->BrokerURL.empty()) return Error("broker URL cannot be empty");
  if (config->Timeout <= Duration()) return Error("timeout must be positive");
  if (config->RetryAttempts < 0) return Error("retry attempts cannot be negative");
  if (config->RetryBackoff <= Duration()) return Error("retry backoff must be positive");
  if (config->MaxRetryBackoff <= Duration()) return Error("max retry backoff must be positive");
  // Both values are known to be positive here. Equal values pass and give a constant wait.
  if (config->MaxRetryBackoff < config->RetryBackoff)
    return Error("max retry backoff must be greater than or equal to retry backoff");
  return Ok();
}

void SetDefaultHeaders(platform::http::Request& request, const Config& config) {
  if (!config.APIKey.empty()) request.Header.Set("Authorization", "Bearer " + config.APIKey);
  // Set replaces, so a configured Authorization takes the place of the bearer key. Of two
  // configured names that differ only in case, the later in map order wins: "authorization" sorts
  // after "Authorization".
  for (const auto& [name, value] : config.Headers) request.Header.Set(name, value);
  request.Header.Set("User-Agent", kUserAgent);
}

}  // namespace brinmor::clients::eventbroker
