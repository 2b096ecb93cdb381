#pragma once

// GET /summary (mounted at /api/account on the control listener): what the caller's account
// grants, as the outside account service answers it.

#include <memory>
#include <string_view>
#include <utility>

#include "auth/principal.h"
#include "clients/account/client.h"
#include "common/httpserver/resource.h"
#include "platform/http/handler.h"

namespace brinmor::server::http {

// The capabilities the summary asks about, in this order (the dynamic authoriser's list).
inline constexpr std::string_view kSummaryCapabilities[] = {
    "tunnel:custom_domain", "tunnel:custom_subdomain", "tunnel:dynamic_subdomain", "tunnel:network_acl",
    "tunnel:forward_tunnels"};

class AccountSummaryResource final : public common::httpserver::Resource {
 public:
  // A null client means no dynamic authoriser is configured: every request is then answered 501.
  AccountSummaryResource(std::shared_ptr<const clients::account::Client> client,
                         std::shared_ptr<const auth::PrincipalExtractor> extractor)
      : client_(std::move(client)), extractor_(std::move(extractor)) {}

  // Routes "GET /summary".
  platform::http::HandlerPtr Handler() override;
  platform::http::ServeFunc GetSummary() const;

 private:
  std::shared_ptr<const clients::account::Client> client_;
  std::shared_ptr<const auth::PrincipalExtractor> extractor_;
};

std::unique_ptr<AccountSummaryResource> NewAccountSummaryResource(
    std::shared_ptr<const clients::account::Client> client, std::shared_ptr<const auth::PrincipalExtractor> extractor);

}  // namespace brinmor::server::http
