#include "server/tunnels/forward_target_searcher.h"

#include <nlohmann/json.hpp>

#include "common/util/filter.h"
#include "platform/base/format.h"
#include "platform/net/hostport.h"
#include "server/tunnels/tunnel_host.h"

namespace brinmor::server::tunnels {

namespace log = platform::log;

std::shared_ptr<LocalForwardTargetSearcher> NewLocalForwardTargetSearcher(log::Logger logger) {
  return std::make_shared<LocalForwardTargetSearcher>(std::move(logger));
}

tunnel::model::SearchOpts ToSearchOpts(const ForwardTargetSearchOpts& opts) {
  tunnel::model::SearchOpts out;
  out.Endpoint = opts.Endpoint;
  out.Name = opts.Principal;  // a server-side tunnel is named by its principal
  out.Tags = opts.Tags;
  out.DirectionType = tunnel::model::kDirectionReverse.String();
  out.ServiceType = opts.ServiceType.String();
  return out;
}

namespace {

bool IsTunnelLive(const Tunnel& tunnel) { return !tunnel.Done().Done(); }

nlohmann::ordered_json TunnelIDs(const std::vector<TunnelPtr>& tunnels) {
  nlohmann::ordered_json ids = nlohmann::ordered_json::array();
  for (const auto& t : tunnels) ids.push_back(t->ID());
  return ids;
}

nlohmann::ordered_json OptsJson(const ForwardTargetSearchOpts& opts) {
  return nlohmann::ordered_json{{"endpoint", opts.Endpoint},
                                {"principal", opts.Principal},
                                {"tags", opts.Tags},
                                {"service_type", opts.ServiceType.String()}};
}

// A listen address as it can be dialled: a configured port 0 means whichever port the listener
// was given, which only the bound address tells.
std::string DialableAddress(const TunnelHost& host) {
  const std::string& configured = host.Transport().ListenAddress();
  auto hp = platform::net::SplitHostPort(configured);
  if (hp && hp->Port == "0") {
    auto bound = host.Transport().TCPProxy()->Addresses();
    if (!bound.empty()) return bound.front().Address;
  }
  return configured;
}

}  // namespace

std::vector<ForwardTargetSearchResult> LocalForwardTargetSearcher::Search(const TunnelHost& host,
                                                                          const ForwardTargetSearchOpts& opts) const {
  std::vector<TunnelPtr> tunnels = host.Tunnels();
  const std::string service_type = host.ServiceType().String();
  if (Logger.Enabled(log::Level::Trace))
    Logger.Trace().Str("service_type", service_type).Int("length", static_cast<int64_t>(tunnels.size()))
        .Any("tunnels", TunnelIDs(tunnels)).Msg("tunnels");
  const tunnel::model::SearchOpts match = ToSearchOpts(opts);
  std::vector<TunnelPtr> kept;
  for (const auto& t : tunnels) {
    if (IsTunnelLive(*t) && match.Match(*t)) kept.push_back(t);
  }
  if (Logger.Enabled(log::Level::Trace))
    Logger.Trace().Str("service_type", service_type).Any("filtered", TunnelIDs(kept)).Any("opts", OptsJson(opts))
        .Msg("search");
  std::vector<ForwardTargetSearchResult> out;
  if (kept.empty()) return out;
  const std::string address = DialableAddress(host);
  for (const auto& t : kept) {
    ForwardTargetSearchResult r;
    r.ServiceAddress = address;
    r.RequiresProxyProtocol = host.Transport().EnableProxyProtocol();
    r.TLVValues = {{"forward_service", service_type}};
    if (auto reverse = std::dynamic_pointer_cast<ReverseTunnel>(t)) {
      r.RemoteInternetAddresses = reverse->TunnelInfo()->PublicIPAddresses;
      const auto& domains = reverse->TunnelInfo()->EndpointDomains;
      if (!domains.empty()) r.Endpoint = domains.front();
    }
    out.push_back(std::move(r));
  }
  return out;
}

asio::awaitable<Result<std::vector<ForwardTargetSearchResult>>> LocalForwardTargetSearcher::FindTargets(
    Context, ForwardTargetSearchOpts opts) {
  std::vector<ForwardTargetSearchResult> out;
  for (const auto& weak : TunnelHosts) {
    std::shared_ptr<TunnelHost> host = weak.lock();
    if (!host) continue;
    auto found = Search(*host, opts);
    for (auto& r : found) out.push_back(std::move(r));
  }
  co_return out;
}

asio::awaitable<Result<ForwardTargetSearchResult>> LocalForwardTargetSearcher::FindTarget(Context ctx,
                                                                                           ForwardTargetSearchOpts opts) {
  Result<std::vector<ForwardTargetSearchResult>> found = co_await FindTargets(ctx, std::move(opts));
  if (!found) co_return found.error();
  auto one = common::util::OneOnly(*found);
  if (!one) co_return Errorf("failed to find exactly one matching forward target: %w", one.error());
  co_return **one;
}

// ---- several in turn ----

std::shared_ptr<MultiForwardTargetSearcher> NewMultiForwardTargetSearcher(std::vector<ForwardTargetSearcherPtr> searchers) {
  return std::make_shared<MultiForwardTargetSearcher>(std::move(searchers));
}

asio::awaitable<Result<std::vector<ForwardTargetSearchResult>>> MultiForwardTargetSearcher::FindTargets(
    std::vector<ForwardTargetSearcherPtr> searchers, Context ctx, ForwardTargetSearchOpts opts) {
  for (const auto& s : searchers) {
    Result<std::vector<ForwardTargetSearchResult>> found = co_await s->FindTargets(ctx, opts);
    if (!found) {
      log::FromContext(ctx).Debug().Err(found.error()).Msg("multi searcher find targets: one of the searchers failed");
      continue;
    }
    if (!found->empty()) co_return found;
  }
  co_return std::vector<ForwardTargetSearchResult>{};
}

asio::awaitable<Result<ForwardTargetSearchResult>> MultiForwardTargetSearcher::FindTarget(
    std::vector<ForwardTargetSearcherPtr> searchers, Context ctx, ForwardTargetSearchOpts opts) {
  for (const auto& s : searchers) {
    Result<ForwardTargetSearchResult> found = co_await s->FindTarget(ctx, opts);
    if (!found) {
      log::FromContext(ctx).Debug().Err(found.error()).Msg("multi searcher find target: one of the searchers failed");
      continue;
    }
    co_return found;
  }
  co_return Error(ErrForwardTargetNotFound);
}

asio::awaitable<Result<std::vector<ForwardTargetSearchResult>>> MultiForwardTargetSearcher::FindTargets(
    Context ctx, ForwardTargetSearchOpts opts) {
  return FindTargets(searchers_, std::move(ctx), std::move(opts));
}

asio::awaitable<Result<ForwardTargetSearchResult>> MultiForwardTargetSearcher::FindTarget(Context ctx,
                                                                                           ForwardTargetSearchOpts opts) {
  return FindTarget(searchers_, std::move(ctx), std::move(opts));
}

}  // namespace brinmor::server::tunnels
