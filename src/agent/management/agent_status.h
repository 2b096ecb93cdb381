#pragma once

// "/api/agent-status", open to all: whether local admin accounts are in use and whether the first
// one exists, for the status command and the init command's probe of a running agent.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "agent/management/credential_store.h"
#include "common/httpserver/health.h"
#include "common/httpserver/resource.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"

namespace brinmor::agent::management {

namespace asio = boost::asio;

struct AgentStatus {
  bool Configured = false;        // "configured": no store, or a store with a user
  bool LocalAuthEnabled = false;  // "local_auth_enabled": a store is in use

  // {"configured":..,"local_auth_enabled":..}, in that order.
  nlohmann::ordered_json ToJSON() const;
};

class AgentStatusResource final : public common::httpserver::Resource, public common::httpserver::StatusResource {
 public:
  // Whether the store holds a user; empty: no store (local accounts switched off).
  using HasUsersFunc = std::function<bool()>;

  // store may be null: local accounts switched off. Asks the store's HasUsers at each request.
  // (A bare nullptr would fit both constructors: NewAgentStatusResource takes it.)
  explicit AgentStatusResource(std::shared_ptr<const LiveStore> store);
  explicit AgentStatusResource(HasUsersFunc has_users) : has_users_(std::move(has_users)) {}

  // GET "/" only (405 for other methods, 404 for other paths): the record as JSON and a newline.
  platform::http::HandlerPtr Handler() override;
  // The record, read afresh.
  asio::awaitable<Result<nlohmann::ordered_json>> Status(Context ctx) override;
  AgentStatus Current() const;

 private:
  HasUsersFunc has_users_;
};

std::shared_ptr<AgentStatusResource> NewAgentStatusResource(std::shared_ptr<const LiveStore> store);

}  // namespace brinmor::agent::management
