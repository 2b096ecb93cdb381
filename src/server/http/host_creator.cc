/*
 * Puts a TunnelHost behind the TunnelCreator interface and behind a name look-up function.
 * Connection, tunnel information and admission are moved on to the host, and its result is turned
 * into what the interface returns: a refused reverse tunnel comes back as an error, a refused
 * forward tunnel as a null pointer. Both adapters own a share of the host, so it lives at least as
 * long as they do.
 */
#include "server/http/host_creator.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace brinmor::server::http {

namespace {

class TunnelHostCreator final : public TunnelCreator {
 public:
  explicit TunnelHostCreator(std::shared_ptr<server::tunnels::TunnelHost> host) : host_(std::move(host)) {}

  asio::awaitable<Result<TunnelPtr>> CreateReverseTunnel(Context ctx, platform::net::ConnPtr conn,
                                                         server::tunnels::ReverseTunnelInfo info,
                                                         server::tunnels::AdmissionPtr admission) override {
    // Nothing is awaited here; the method is a coroutine only because the interface returns an
    // awaitable.
    auto created = host_->CreateReverseTunnel(std::move(ctx), std::move(conn),
                                              std::make_shared<const server::tunnels::ReverseTunnelInfo>(std::move(info)),
                                              std::move(admission));
    if (!created) co_return created.error();
    co_return TunnelPtr(std::move(*created));
  }

  asio::awaitable<TunnelPtr> CreateForwardTunnel(Context ctx, platform::net::ConnPtr conn,
                                                 server::tunnels::ForwardTunnelInfo info,
                                                 server::tunnels::AdmissionPtr admission) override {
    // The host logs why it refused.
    auto created = host_->CreateForwardTunnel(std::move(ctx), std::move(conn),
                                              std::make_shared<const server::tunnels::ForwardTunnelInfo>(std::move(info)),
                                              std::move(admission));
    // The return type has no room for an error, so callers must test for null.
    if (!created) co_return TunnelPtr();
    co_return TunnelPtr(std::move(*created));
  }

  asio::awaitable<Result<server::tunnels::ForwardTunnelTargetGroup>> ForwardTargets(Context ctx) override {
    // The host returns a function that does the look-up when called. find and ctx stay in the
    // coroutine frame while it is awaited.
    server::tunnels::ForwardTargetsFunc find = host_->ForwardTargets(ctx);
    auto found = co_await find(ctx);
    co_return found;
  }

 private:
  std::shared_ptr<server::tunnels::TunnelHost> host_;
};

}  // namespace

std::shared_ptr<TunnelCreator> NewTunnelHostCreator(std::shared_ptr<server::tunnels::TunnelHost> host) {
  return std::make_shared<TunnelHostCreator>(std::move(host));
}

// Each call asks the host again, so the answer follows the tunnels of that moment.
RouteHoldersFunc HostRouteHolders(std::shared_ptr<const server::tunnels::TunnelHost> host) {
  // Admitted tunnels, not only registered ones: a tunnel's routes go live before its first ping.
  return [host = std::move(host)](std::string_view domain) { return host->NameHolders(domain); };
}

}  // namespace brinmor::server::http
