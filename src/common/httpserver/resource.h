#pragma once

#include <functional>
#include <memory>

#include "common/httpserver/health.h"
#include "platform/http/handler.h"

namespace brinmor::common::httpserver {

// A handler mounted under a path prefix; it sees paths relative to the prefix. A resource may
// also offer health capabilities (LivenessResource, ReadinessResource, StatusResource).
class Resource : public virtual HealthSource {
 public:
  virtual platform::http::HandlerPtr Handler() = 0;
};

// Serves "/".
class RootResource {
 public:
  virtual ~RootResource() = default;
  virtual platform::http::ServeFunc Index() = 0;
};

// A telemetry wrapper.
class Instrument {
 public:
  virtual ~Instrument() = default;
  virtual platform::http::HandlerPtr Wrap(platform::http::HandlerPtr handler) = 0;
};

// Handler to handler. In every list of middlewares the first is the outermost; empty entries
// are skipped.
using Middleware = std::function<platform::http::HandlerPtr(platform::http::HandlerPtr)>;
// The same shape, for the access-log handler.
using HandlerWrapper = std::function<platform::http::HandlerPtr(platform::http::HandlerPtr)>;

// Wraps handler so that the first listed middleware is the outermost.
platform::http::HandlerPtr Chain(platform::http::HandlerPtr handler, const std::vector<Middleware>& middlewares);

}  // namespace brinmor::common::httpserver
