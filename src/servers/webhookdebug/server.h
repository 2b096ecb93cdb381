#pragma once

// The example server type "webhookdebug": every POST below "/hook" is kept in a ring buffer of
// the last `history` requests, and every other request gets a page listing them, oldest first.
// The page is public, so credentials in the kept headers are masked when they are recorded.

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "agent/types/server_type.h"
#include "platform/http/handler.h"
#include "servers/basic/basic.h"
#include "servers/webhookdebug/ring_buffer.h"

namespace brinmor::servers::webhookdebug {

namespace asio = boost::asio;

// The `config` block of a tunnel whose type is "webhookdebug".
struct Config {
  int64_t History = 0;  // requests kept; 0 or less keeps none

  static const platform::record::Record<Config>& Fields();
};

std::shared_ptr<Config> NewConfig();

// A body larger than this is answered 413 and not kept.
inline constexpr size_t kMaxHookBody = 1 << 20;

// One recorded request.
struct HookRequest {
  std::map<std::string, std::vector<std::string>> Headers;  // canonical names, values as received (masked)
  std::chrono::system_clock::time_point Time;  // when the request arrived
  std::string RemoteAddr;                      // "host:port" of the request's peer
  std::shared_ptr<const nlohmann::ordered_json> Body;  // a JSON object body, decoded; else null
  std::string FormattedJSON;  // the object indented by two spaces, else the raw text
  std::string RawBody;        // the body as received, at most kMaxHookBody bytes
};

using Cache = RingBuffer<HookRequest>;

// The page.
class Resource final : public servers::basic::StatusOKResource {
 public:
  explicit Resource(std::shared_ptr<servers::webhookdebug::Cache> cache) : Cache(std::move(cache)) {}
  platform::http::HandlerPtr Handler() override;
  platform::http::ServeFunc Index() const;

  std::shared_ptr<servers::webhookdebug::Cache> Cache;  // the requests shown, shared with the receiver
};

// The webhook receiver, mounted at "/hook".
class HookResource final : public servers::basic::StatusOKResource {
 public:
  explicit HookResource(std::shared_ptr<servers::webhookdebug::Cache> cache) : Cache(std::move(cache)) {}
  platform::http::HandlerPtr Handler() override;
  platform::http::ServeFunc Post() const;

  std::shared_ptr<servers::webhookdebug::Cache> Cache;  // each received request is pushed here
};

std::shared_ptr<common::httpserver::Server> NewServer(const Config& config, platform::log::Logger logger);

// Registered with NewConfig as its defaults.
agent::types::ServerTypePtr NewServerType(std::string name);

namespace internal {
// A header value as the page may show it: the scheme word of Authorization and
// Proxy-Authorization ("Bearer ***"), every Cookie value as "***", "***" for any other header
// whose name holds token, key, secret, signature, auth or cookie; others as they are.
std::string MaskHeaderValue(std::string_view canonical_name, std::string_view value);
// The body as the page shows it, and decoded when it is a JSON object.
void DecodeBody(HookRequest& hook, std::string raw);
}  // namespace internal

}  // namespace brinmor::servers::webhookdebug
