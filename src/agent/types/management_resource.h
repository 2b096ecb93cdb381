#pragma once

// What pages and APIs served inside the management console share: a nonce per response, JSON
// answers and the security headers that keep such a page to its own scripts and styles.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "platform/http/handler.h"
#include "platform/http/request.h"
#include "platform/record/record.h"

namespace brinmor::agent::types {

namespace asio = boost::asio;

// Has no state: resources derive from it for its operations.
class BaseManagementResource {
 public:
  // 16 random bytes in padded standard base64 (24 characters); empty when the random source
  // fails. A page makes one per response and puts it on its own script and style elements.
  static std::string Nonce();

  // Answers the value as JSON and a newline, status 200, with Content-Type "application/json".
  // A value that cannot be encoded answers 500 "Internal Server Error" as plain text and logs
  // "failed to encode JSON" through the request's logger.
  static asio::awaitable<void> RenderJSON(platform::http::ResponseWriter& w, const platform::http::Request& r,
                                          nlohmann::ordered_json value);
  template <class T>
  static asio::awaitable<void> RenderJSON(platform::http::ResponseWriter& w, const platform::http::Request& r,
                                          const T& value) {
    return RenderJSONValue(w, r, platform::record::TypeOf<T>(), &value);
  }
  // The record's JSON form (see platform/record/json.h), as RenderJSON.
  static asio::awaitable<void> RenderJSONValue(platform::http::ResponseWriter& w, const platform::http::Request& r,
                                               const platform::record::TypeInfo& type, const void* value);

  // Adds the content security policy (scripts and styles of this origin or carrying the nonce),
  // and the referrer, transport, sniffing, framing and XSS headers, after any values present.
  static void SetSecurityHeaders(platform::http::ResponseWriter& w, const std::string& nonce);
};

}  // namespace brinmor::agent::types
