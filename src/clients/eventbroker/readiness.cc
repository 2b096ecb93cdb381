/*
 * Derives the readiness address from the configured broker URL by parsing it and replacing its
 * path.
 */
#include "clients/eventbroker/readiness.h"

#include "platform/base/format.h"
#include "platform/http/url.h"

namespace brinmor::clients::eventbroker {

Result<std::string> ReadinessURL(std::string_view broker_url) {
  auto url = platform::http::URL::Parse(broker_url);
  if (!url) return Errorf("invalid broker URL: %w", url.error());
  std::string path = url->Path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  // "/api/" becomes "/api/health/ready", and an empty path or "/" becomes "/health/ready".
  url->Path = path + "/health/ready";
  url->RawPath.clear();
  return url->String();
}

}  // namespace brinmor::clients::eventbroker
