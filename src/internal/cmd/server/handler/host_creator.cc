/*
 * Adapts the service's TunnelHost to the coroutine interface that the connectors call, and builds
 * the look-up from a domain to the principals holding it. A create call moves the request's
 * information into a shared constant object, passes it to the host with the connection, and turns
 * the result into a TunnelPtr. The reverse path hands the host's error on, while the forward path
 * can only answer with a null pointer.
 */
#include "internal/cmd/server/handler/host_creator.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace brinmor::internal::cmd::server::handler {

namespace {

class TunnelHostCreator final : public TunnelCreator {
 public:
  explicit TunnelHostCreator(std::shared_ptr<service::TunnelHost> host) : host_(std::move(host)) {}

  asio::awaitable<Result<TunnelPtr>> CreateReverseTunnel(Context ctx, platform::net::ConnPtr conn,
                                                         service::ReverseTunnelInfo info) override {
    auto created = host_->CreateReverseTunnel(std::move(ctx), std::move(conn),
                                              std::make_shared<const service::ReverseTunnelInfo>(std::move(info)));
    if (!created) co_return created.error();
    co_return TunnelPtr(std::move(*created));
  }

  asio::awaitable<TunnelPtr> CreateForwardTunnel(Context ctx, platform::net::ConnPtr conn,
                                                 service::ForwardTunnelInfo info) override {
    // The host logs why it refused.
    auto created = host_->CreateForwardTunnel(std::move(ctx), std::move(conn),
                                              std::make_shared<const service::ForwardTunnelInfo>(std::move(info)));
    // ConnectForward turns this null into an error of its own, so a caller has to test the pointer
    // before using it.
    if (!created) co_return TunnelPtr();
    co_return TunnelPtr(std::move(*created));
  }

  asio::awaitable<Result<service::ForwardTunnelTargetGroup>> ForwardTargets(Context ctx) override {
    // The host answers with a function object; the local keeps it alive until the awaited look-up
    // has ended.
    service::ForwardTargetsFunc find = host_->ForwardTargets(ctx);
    auto found = co_await find(ctx);
    co_return found;
  }

 private:
  std::shared_ptr<service::TunnelHost> host_;
};

}  // namespace

std::shared_ptr<TunnelCreator> NewTunnelHostCreator(std::shared_ptr<service::TunnelHost> host) {
  return std::make_shared<TunnelHostCreator>(std::move(host));
}

RouteHoldersFunc HostRouteHolders(std::shared_ptr<const service::TunnelHost> host) {
  return [host = std::move(host)](std::string_view domain) {
    std::vector<std::string> holders;
    for (const service::TunnelPtr& tunnel : host->Tunnels()) {
      const auto& names = tunnel->Endpoints();
      // The comparison is exact, letter case included. A tunnel adds its principal at most once,
      // but two matching tunnels of one principal add it twice.
      if (std::find(names.begin(), names.end(), domain) != names.end()) holders.push_back(tunnel->Info().Principal);
    }
    return holders;
  };
}

}  // namespace brinmor::internal::cmd::server::handler
