/*
 * Answers "/" with one line of plain text, giving the UTC time, the request's host and the
 * platform the program runs on, and any other path with a 404. The server type made here passes
 * its requests to ServeIndex, which checks the path itself.
 */
#include "servers/dummy/server.h"

#include <nlohmann/json.hpp>

#include "platform/base/build_target.h"
#include "platform/base/format.h"

namespace brinmor::servers::dummy {

namespace phttp = platform::http;
namespace types = agent::types;

namespace {

asio::awaitable<void> ServeIndex(phttp::ResponseWriter& w, phttp::Request& r) {
  if (r.URL.Path != "/") {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(404);
    (void)co_await w.WriteString("404 page not found\n");
    co_return;
  }
  std::string text = Sprintf("%s - dummy running on %s/%s-%s\n", internal::FormatUTC(std::chrono::system_clock::now()),
                             r.Host, CurrentOS(), CurrentArch());
  w.Header().Set("Content-Type", "text/plain");
  // The size has to be taken before the write below moves the text away.
  w.Header().Set("Content-Length", std::to_string(text.size()));
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  Status written = co_await w.WriteString(std::move(text));
  // The status 200 is already set by now, so a failed write can only be logged.
  if (!written.has_value()) {
    platform::log::FromContext(r.Context()).Error().Err(written.error()).Msg("failed to write response");
  }
}

}  // namespace

types::ServerTypePtr NewServerType(std::string name) {
  return servers::basic::NewEveryPathServerType(std::move(name), &ServeIndex);
}

namespace internal {

std::string FormatUTC(std::chrono::system_clock::time_point t) { return servers::basic::FormatTime(t, true); }

}  // namespace internal

}  // namespace brinmor::servers::dummy
