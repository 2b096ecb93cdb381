/*
 * Forwards console requests to one plug-in instance over streams in place of sockets. The
 * constructor wires a reverse proxy whose requests pass through RewriteExtensionRequest and whose
 * new connections come from Dial; up to kMaxIdleConns of them are kept for reuse. Status goes
 * another way: it is a direct RPC call and does not touch the proxy.
 */
#include "agent/plugins/extension_proxy.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "auth/authctx.h"
#include "platform/base/format.h"
#include "platform/http/header.h"
#include "platform/http/url.h"
#include "platform/record/json.h"
#include "plugin/protocol/conn.h"

namespace brinmor::agent::plugins {

namespace {

namespace phttp = platform::http;
namespace protocol = plugin::protocol;

constexpr std::string_view kPrincipalHeader = "X-Brinmor-Principal";
constexpr std::string_view kForwardedPrefix = "X-Forwarded-";

nlohmann::ordered_json StatusOK() {
  nlohmann::ordered_json status = nlohmann::ordered_json::object();
  status["Status"] = "OK";
  return status;
}

}  // namespace

ExtensionProxy::ExtensionProxy(RunningPlugin plugin, std::string instance_id)
    : plugin_(std::move(plugin)), instance_id_(std::move(instance_id)) {
  phttp::ReverseProxyOptions options;
  options.Rewrite = &RewriteExtensionRequest;
  // Captures copies of the plug-in and the id, not this, so a dial does not depend on the
  // ExtensionProxy still being there.
  options.Transport.Dial = [plugin = plugin_, id = instance_id_](Context ctx, std::string network, std::string address) {
    return Dial(plugin, id, std::move(ctx), std::move(network), std::move(address));
  };
  options.Transport.IdleConnTimeout = kIdleTimeout;
  options.MaxIdleConnsPerTarget = kMaxIdleConns;
  proxy_ = phttp::NewReverseProxy(std::move(options));
}

phttp::HandlerPtr ExtensionProxy::Handler() { return proxy_; }

void ExtensionProxy::CloseIdleConnections() { proxy_->CloseIdleConnections(); }

// Leaves the context, network and address unused: each connection goes to the instance named in
// the header, whatever host the request's URL has.
asio::awaitable<Result<platform::net::ConnPtr>> ExtensionProxy::Dial(RunningPlugin plugin, std::string instance_id,
                                                                    Context, std::string, std::string) {
  protocol::ConnOpen open;
  open.set_instance_id(instance_id);
  open.set_target(quarn::brinmor::plugin::v1::CONN_TARGET_EXTENSION);
  open.set_local_network("plugin");
  open.set_local_addr(instance_id + "/extension");
  open.set_remote_network("plugin");
  open.set_remote_addr("agent-management");
  // The stream outlives the request that dialled it: it is kept for the next ones.
  protocol::TunnelPluginClientPtr rpc = plugin.RPC;
  BRINMOR_CO_TRY_ASSIGN(protocol::ConnPtr conn, co_await protocol::Dial(Background(), *rpc, std::move(open)));
  co_return platform::net::ConnPtr(std::move(conn));
}

asio::awaitable<Result<nlohmann::ordered_json>> ExtensionProxy::Status(Context ctx) {
  protocol::ExtensionStatusRequest req;
  req.set_instance_id(instance_id_);
  protocol::TunnelPluginClientPtr rpc = plugin_.RPC;
  Result<protocol::ExtensionStatusResponse> answer = co_await rpc->ExtensionStatus(std::move(ctx), std::move(req));
  if (!answer) co_return Errorf("plugin %s: extension status: %w", plugin_.Name, answer.error());
  // The extension's own error comes before its JSON and is passed on without the plug-in's name.
  if (!answer->error().empty()) co_return Error(answer->error());
  if (answer->status_json().empty()) co_return StatusOK();
  Result<nlohmann::ordered_json> decoded = platform::record::ParseJson(answer->status_json());
  if (!decoded) co_return Errorf("plugin %s: decode extension status: %w", plugin_.Name, decoded.error());
  co_return std::move(*decoded);
}

void RewriteExtensionRequest(phttp::Request& out, const phttp::Request& in) {
  out.URL.Scheme = "http";
  out.URL.Host = "plugin";
  out.Host = "plugin";
  std::vector<std::string> dropped = {"Cookie", "Authorization", "Proxy-Authorization", "Forwarded",
                                      std::string(kPrincipalHeader)};
  // Only collects the names; deleting from the header inside its own loop could invalidate the
  // iteration. Comparing the canonical form also catches a name sent as x-forwarded-host.
  for (const auto& [name, value] : out.Header) {
    if (phttp::CanonicalHeaderKey(name).starts_with(kForwardedPrefix)) dropped.push_back(name);
  }
  for (const std::string& name : dropped) out.Header.Del(name);
  // Has to follow the deletes, which remove the same header when the console request brought one
  // along.
  auto [principal, present] = auth::AuthenticatedPrincipalFromContext(in.Context());
  if (present && !principal.empty()) out.Header.Set(kPrincipalHeader, principal);
  if (std::string prefix = StrippedPrefix(in); !prefix.empty()) out.Header.Set("X-Forwarded-Prefix", prefix);
}

std::string StrippedPrefix(const phttp::Request& in) {
  std::string_view target = in.RequestURI;
  // Without a query find_first_of gives npos, and substr keeps the whole target.
  target = target.substr(0, target.find_first_of("?#"));
  const std::string path = in.URL.EscapedPath();
  // Compares escaped with escaped, because the target is as received. For the target
  // /extensions/t1/a%20b and the path /a%20b, the first 20 - 6 = 14 characters remain:
  // /extensions/t1. Equal target and path give an empty prefix.
  if (!target.ends_with(path)) return "";
  return std::string(target.substr(0, target.size() - path.size()));
}

}  // namespace brinmor::agent::plugins
