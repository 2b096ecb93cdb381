/*
 * Draws random nonces, turns values into JSON answers and puts security headers on responses.
 * Records enter through RenderJSONValue, which converts them to a JSON tree and passes that to
 * RenderJSON, where the encoding, the 500 answer and the write happen. SetSecurityHeaders must get
 * the same nonce that the page puts on its elements. No state is kept between calls.
 */
#include "agent/types/management_resource.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <nlohmann/json.hpp>

#include "common/httpserver/response.h"
#include "platform/base/format.h"
#include "platform/log/logger.h"
#include "platform/net/conn.h"
#include "platform/record/json.h"

namespace brinmor::agent::types {

namespace phttp = platform::http;

std::string BaseManagementResource::Nonce() {
  std::array<unsigned char, 16> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return {};
  std::array<unsigned char, 25> text{};  // 4 * ceil(16 / 3) and the terminator
  // The returned length leaves out the terminator: 16 bytes make 6 groups of 4 characters, so n is
  // 24.
  int n = EVP_EncodeBlock(text.data(), raw.data(), static_cast<int>(raw.size()));
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<size_t>(n));
}

asio::awaitable<void> BaseManagementResource::RenderJSON(phttp::ResponseWriter& w, const phttp::Request& r,
                                                         nlohmann::ordered_json value) {
  // Encoding comes before the response is touched, so a failure can still answer with its own
  // status and type.
  Result<std::string> text = common::httpserver::Encode(value);
  if (!text) {
    platform::log::FromContext(r.Context()).Error().Err(text.error()).Msg("failed to encode JSON");
    co_await phttp::WriteError(w, std::string(phttp::StatusText(500)), 500);
    co_return;
  }
  w.Header().Set("Content-Type", "application/json");
  Status written = co_await w.Write(platform::net::AsBytes(*text));
  (void)written;  // the client went away: nothing left to tell it
}

asio::awaitable<void> BaseManagementResource::RenderJSONValue(phttp::ResponseWriter& w, const phttp::Request& r,
                                                              const platform::record::TypeInfo& type,
                                                              const void* value) {
  // The record is read here, before the first suspension. The coroutine starts only when awaited,
  // so `value` must live until then.
  nlohmann::ordered_json encoded = platform::record::ToJsonValue(type, value);
  co_await RenderJSON(w, r, std::move(encoded));
}

void BaseManagementResource::SetSecurityHeaders(phttp::ResponseWriter& w, const std::string& nonce) {
  auto& h = w.Header();
  // 'none' closes whatever the later directives do not open.
  h.Add("Content-Security-Policy",
        Sprintf("default-src 'none'; connect-src 'self'; img-src 'self'; script-src 'self' 'nonce-%s'; "
                "style-src 'self' 'nonce-%s'; object-src 'none'",
                nonce, nonce));
  h.Add("Referrer-Policy", "same-origin");
  h.Add("Strict-Transport-Security", "max-age=63072000; includeSubdomains; preload");
  h.Add("X-Content-Type-Options", "nosniff");
  h.Add("X-Frame-Options", "SAMEORIGIN");
  h.Add("X-XSS-Protection", "1; mode=block");
}

}  // namespace brinmor::agent::types
