#pragma once

// The profiling routes, mounted at "/debug" by a server whose EnableDebug is on. CPU profiles
// come from the gperftools profiler; heap profiles from tcmalloc's heap profiler when the
// process runs on tcmalloc.

#include <nlohmann/json_fwd.hpp>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"
#include "platform/log/logger.h"

namespace brinmor::common::httpserver::pprof {

class Resource {
 public:
  // The process logger at mounting time; the routes do not log.
  platform::log::Logger Logger;

  // Routes relative to the mount point: "/" (and any path not listed) the index page,
  // "/cmdline", "/profile" (?seconds=N, default 30), "/symbol", "/heap", and the named
  // profiles this platform does not have ("/goroutine", "/threadcreate", "/block", "/mutex",
  // "/trace"), which answer 404 "Unknown profile".
  platform::http::HandlerPtr Handler();

  // {"Status":"OK"}.
  Result<nlohmann::ordered_json> Status(Context ctx) const;
};

}  // namespace brinmor::common::httpserver::pprof
