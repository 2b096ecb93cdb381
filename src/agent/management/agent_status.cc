/*
 * Reports as JSON whether local accounts are in use and whether the agent counts as configured.
 * The constructor turns the store into a yes-or-no question, left empty when there is no store.
 * The HTTP handler, Current and Status all put that question through ReadAgentStatus, so their
 * answers agree and none is cached.
 */
#include "agent/management/agent_status.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/base/check.h"
#include "platform/http/serve_mux.h"
#include "platform/net/conn.h"

namespace brinmor::agent::management {

namespace phttp = platform::http;

namespace {

using HasUsersFunc = AgentStatusResource::HasUsersFunc;

// Read at each call: the answer changes as soon as the first account is made.
AgentStatus ReadAgentStatus(const HasUsersFunc& has_users) {
  // Without local accounts there is no first account to wait for, so the agent counts as
  // configured. A store without users gives the opposite pair: false and true.
  if (!has_users) return AgentStatus{.Configured = true, .LocalAuthEnabled = false};
  return AgentStatus{.Configured = has_users(), .LocalAuthEnabled = true};
}

asio::awaitable<void> ServeAgentStatus(HasUsersFunc has_users, phttp::ResponseWriter& w, phttp::Request&) {
  std::string text = ReadAgentStatus(has_users).ToJSON().dump();
  text += '\n';
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  // The caller went away: nothing is left to tell.
  (void)co_await w.Write(platform::net::AsBytes(text));
}

}  // namespace

nlohmann::ordered_json AgentStatus::ToJSON() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["configured"] = Configured;
  out["local_auth_enabled"] = LocalAuthEnabled;
  return out;
}

AgentStatusResource::AgentStatusResource(std::shared_ptr<const LiveStore> store) {
  // The closure shares ownership of the store, keeping it alive for as long as the question can be
  // asked.
  if (store) has_users_ = [store = std::move(store)] { return store->HasUsers(); };
}

AgentStatus AgentStatusResource::Current() const { return ReadAgentStatus(has_users_); }

phttp::HandlerPtr AgentStatusResource::Handler() {
  auto mux = std::make_shared<phttp::ServeMux>();
  // Binds a copy of has_users_ instead of this, so the handler does not depend on the resource
  // staying alive.
  brinmor::Status added = mux->Handle("GET /{$}", phttp::MakeHandler(std::bind_front(&ServeAgentStatus, has_users_)));
  BRINMOR_CHECK(added.has_value(), "the agent-status route");
  return mux;
}

asio::awaitable<Result<nlohmann::ordered_json>> AgentStatusResource::Status(Context) { co_return Current().ToJSON(); }

std::shared_ptr<AgentStatusResource> NewAgentStatusResource(std::shared_ptr<const LiveStore> store) {
  return std::make_shared<AgentStatusResource>(std::move(store));
}

}  // namespace brinmor::agent::management
