/*
 * Answers a request with its own request line and headers. ServeEcho takes the dump first, then
 * reads the delay and refuses, waits or goes on at once, and at last writes the dump as the body.
 * DumpRequestHead builds the text from the parsed request, not from the bytes received.
 */
#include "servers/echo/server.h"

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/base/task_group.h"

namespace brinmor::servers::echo {

namespace phttp = platform::http;
namespace types = agent::types;

namespace {

asio::awaitable<void> PlainAnswer(phttp::ResponseWriter& w, int status, std::string text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)co_await w.WriteString(std::move(text));
}

asio::awaitable<void> ServeEcho(phttp::ResponseWriter& w, phttp::Request& r) {
  platform::log::Logger logger = platform::log::FromContext(r.Context());
  std::string dump = internal::DumpRequestHead(r);
  // "soon" cannot be parsed, so it is logged and answered without a wait; "1m" is above 30 s and
  // gets 400; "-5s" is not above zero and does not wait.
  if (std::string asked = r.QueryValue("delay"); !asked.empty()) {
    Result<Duration> delay = ParseDuration(asked);
    if (!delay) {
      logger.Error().Err(delay.error()).Str("delay", asked).Msg("invalid delay");
    } else if (*delay > kMaxDelay) {
      co_await PlainAnswer(w, 400, Sprintf("delay %s is longer than the longest allowed, %v\n", asked, kMaxDelay));
      co_return;
    } else if (*delay > Duration()) {
      // A client that goes away ends the wait with its request.
      Status slept = co_await Sleep(r.Context(), *delay);
      if (!slept.has_value()) co_return;
    }
  }
  w.Header().Set("Content-Type", "text/plain");
  // Measured before the dump is moved into the write below.
  w.Header().Set("Content-Length", std::to_string(dump.size()));
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  Status written = co_await w.WriteString(std::move(dump));
  if (!written.has_value()) {
    // The writer takes all or nothing of one write.
    logger.Error().Err(written.error()).Int("bytes_written", 0).Msg("error writing response");
  }
}

}  // namespace

types::ServerTypePtr NewServerType(std::string name) {
  return servers::basic::NewEveryPathServerType(std::move(name), &ServeEcho);
}

namespace internal {

std::string DumpRequestHead(const phttp::Request& r) {
  // RequestURI keeps the escapes of the request line, as in /x/%2F/y; the form built from the URL
  // is for a request that has none.
  std::string target = r.RequestURI.empty() ? r.URL.RequestURI() : r.RequestURI;
  std::string out = r.Method + " " + target + " " + r.Proto + "\r\n";
  out += "Host: " + r.Host + "\r\n";
  for (const auto& [name, value] : r.Header) {
    // The Host line has been written from r.Host already; this prevents a second one.
    if (name == "Host") continue;
    out += name + ": " + value + "\r\n";
  }
  return out + "\r\n";
}

}  // namespace internal

}  // namespace brinmor::servers::echo
