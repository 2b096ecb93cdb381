#pragma once

// The console login's routes under "/auth": the login page with its one button, the start of a
// sign-in and the provider's callback. Served without the access gate: they are the way in.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "agent/management/auth/oidc_handler.h"
#include "common/httpserver/health.h"
#include "common/httpserver/resource.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"
#include "platform/template/template.h"

namespace brinmor::agent::management::auth {

// The login page's data.
struct Page {
  std::string Nonce;
};

class Resource final : public common::httpserver::Resource,
                       public common::httpserver::StatusResource,
                       public std::enable_shared_from_this<Resource> {
 public:
  Resource(std::shared_ptr<auth::Handler> handler, platform::tmpl::Template login);

  // "GET /provider/{provider}/callback", "GET /provider/{provider}" and "GET /login".
  platform::http::HandlerPtr Handler() override;
  // {"Status": "OK"}.
  asio::awaitable<Result<nlohmann::ordered_json>> Status(Context ctx) override;

  asio::awaitable<void> ServeLogin(platform::http::ResponseWriter& w, platform::http::Request& r);

 private:
  std::shared_ptr<auth::Handler> auth_handler_;
  platform::tmpl::Template login_;
};

// Parses the embedded page templates; "failed to parse auth templates: %w".
Result<std::shared_ptr<Resource>> NewResource(std::shared_ptr<auth::Handler> handler);

// 6 bytes of the operating system's cryptographic source in standard base64: 8 characters.
Result<std::string> Nonce();

}  // namespace brinmor::agent::management::auth
