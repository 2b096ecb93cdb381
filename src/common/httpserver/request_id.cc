/*
 * Draws a random identifier for each request, puts it in the answer's header and on the request's
 * logger, and only then runs the wrapped handler.
 */
#include "common/httpserver/request_id.h"

#include <openssl/rand.h>

#include <array>
#include <functional>

#include "common/httpserver/access_log.h"
#include "platform/base/check.h"

namespace brinmor::common::httpserver {

namespace phttp = platform::http;

std::string NewUUID() {
  std::array<unsigned char, 16> b{};
  BRINMOR_CHECK(RAND_bytes(b.data(), static_cast<int>(b.size())) == 1, "no random bytes for a request ID");
  // Only the high four bits are fixed: 0xa7 becomes 0x47, so the third group of the text starts
  // with 4.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

namespace {

asio::awaitable<void> ServeWithRequestID(phttp::HandlerPtr next, phttp::ResponseWriter& w, phttp::Request& r) {
  std::string id = NewUUID();
  w.Header().Set("X-Request-ID", id);
  // id lives in this coroutine's frame until next has finished, so the callback's reference to it
  // stays valid that long.
  UpdateRequestLogger(r.Context(), [&id](const platform::log::Logger& l) {
    return l.With().Str("request_id", id).Logger();
  });
  co_await next->ServeHTTP(w, r);
}

}  // namespace

phttp::HandlerPtr RequestIDMiddleware(phttp::HandlerPtr next) {
  return phttp::MakeHandler(std::bind_front(&ServeWithRequestID, std::move(next)));
}

}  // namespace brinmor::common::httpserver
