/*
 * Resolves a forward service's target settings into concrete targets, either by splitting a fixed
 * address or by asking the searcher repeatedly until it has an answer. FindTargets makes that
 * choice, FindTarget draws one entry from the group it returns, and the two Func makers bind a
 * finder and settings so that a caller supplies only a context. The coroutines are static and take
 * their shared pointers by value, so a suspended frame keeps the finder and the settings alive.
 */
#include "server/tunnels/forward_targets.h"

#include <random>

#include "platform/base/format.h"
#include "platform/base/task_group.h"
#include "platform/net/hostport.h"

namespace brinmor::server::tunnels {

namespace record = platform::record;

// Built on the first call and shared afterwards; a function-local static is initialised once even
// when threads race to it.
const record::Record<ForwardTargetConfig>& ForwardTargetConfig::Fields() {
  static const auto fields =
      record::Record<ForwardTargetConfig>()
          .Field(BRINMOR_FIELD(InternalTargetEndpoint), "internal-target-endpoint")
          .Doc("the endpoint name a target tunnel must publish; empty: any")
          .Field(BRINMOR_FIELD(StaticTargetAddress), "static-target-address")
          .Doc("a fixed target host:port; when set, no search is made")
          .Field(BRINMOR_FIELD(Tags), "tags")
          .Doc("tags every target tunnel must carry")
          .Field(BRINMOR_FIELD(TargetServiceType), "target-service-type")
          .Doc("the service type a target tunnel must have; empty: any")
          .Field(BRINMOR_FIELD(TLS), "tls")
          .Doc("TLS client settings of the target connection");
  return fields;
}

std::shared_ptr<const ForwardTunnelFinder> NewForwardTunnelFinder(ForwardTargetSearcherPtr searcher) {
  return std::make_shared<const ForwardTunnelFinder>(std::move(searcher), kForwardTargetChecks, kForwardTargetInterval);
}

// An address that does not split, such as one without a port, still gives a target: Hostname stays
// empty and ServiceAddress keeps the whole text.
ForwardTunnelTargetGroup ForwardTunnelFinder::FindStaticTargets(std::string_view address) {
  ForwardTunnelTarget target;
  if (auto hp = platform::net::SplitHostPort(address)) target.Hostname = hp->Host;
  target.ServiceAddress = std::string(address);
  return {std::move(target)};
}

asio::awaitable<Result<ForwardTunnelTargetGroup>> ForwardTunnelFinder::FindDynamicTargets(
    std::shared_ptr<const ForwardTunnelFinder> self, Context ctx, std::shared_ptr<const ForwardTargetConfig> config) {
  if (!self->searcher_) co_return Error("no forward-target searcher");
  // Built anew for each search, because the options are moved into the call and a retry needs them
  // again.
  ForwardTargetSearchOpts opts{.Endpoint = config->InternalTargetEndpoint,
                               .Principal = {},  // a forward target is never restricted to a principal
                               .Tags = config->Tags,
                               .ServiceType = config->TargetServiceType};
  Result<std::vector<ForwardTargetSearchResult>> found = co_await self->searcher_->FindTargets(ctx, std::move(opts));
  if (!found) co_return found.error();
  ForwardTunnelTargetGroup out;
  out.reserve(found->size());
  for (auto& r : *found) {
    ForwardTunnelTarget t;
    t.Hostname = std::move(r.Endpoint);
    t.ServiceAddress = std::move(r.ServiceAddress);
    t.RemoteInternetAddresses = std::move(r.RemoteInternetAddresses);
    t.RequiresProxyProtocol = r.RequiresProxyProtocol;
    t.TLVValues = std::move(r.TLVValues);
    out.push_back(std::move(t));
  }
  co_return out;
}

asio::awaitable<Result<ForwardTunnelTargetGroup>> ForwardTunnelFinder::FindTargets(
    std::shared_ptr<const ForwardTunnelFinder> self, Context ctx, std::shared_ptr<const ForwardTargetConfig> config) {
  if (!config->StaticTargetAddress.empty()) co_return FindStaticTargets(config->StaticTargetAddress);
  // With 5 checks 2 s apart the deadline is 10 s away. Quick empty searches start at about 0, 2,
  // 4, 6 and 8 s; after the last one the loop sleeps until 10 s and gives up without another
  // search.
  const Duration deadline_after = self->Interval * self->MaxChecks;
  const TimePoint deadline = Clock::now() + deadline_after.Chrono();
  TimePoint next_tick = Clock::now() + self->Interval.Chrono();
  for (;;) {
    Result<ForwardTunnelTargetGroup> found = co_await FindDynamicTargets(self, ctx, config);
    // An error ends the loop at once; an empty answer is what gets retried.
    if (!found) co_return Errorf("failed to find dynamic targets: %w", found.error());
    // The deadline is looked at after an empty search, so a slow search that ends past it with a
    // target still succeeds.
    if (!found->empty()) co_return found;
    // Ticks are not queued beyond one: a search that outlasted a tick is followed at once.
    TimePoint now = Clock::now();
    TimePoint wake = std::min(next_tick, deadline);
    if (wake > now) {
      Status slept = co_await Sleep(ctx, Duration(wake - now));
      if (!slept) co_return slept.error();
    } else if (ctx.Done()) {
      co_return ctx.Err();
    }
    if (next_tick >= deadline) {
      co_return Errorf("no forward targets found for %s in %v", config->InternalTargetEndpoint, deadline_after);
    }
    // Skips the ticks already missed. With a 2 s interval and a first search that returns at 5 s,
    // next_tick goes from 2 to 6: one search follows now and the next is due at 6 s.
    now = Clock::now();
    while (next_tick <= now) next_tick += self->Interval.Chrono();
  }
}

namespace {

// n must not be 0, since n - 1 would wrap around to the largest size_t. Each thread seeds its own
// generator, so no lock is needed.
size_t PickIndex(size_t n) {
  thread_local std::mt19937_64 source{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(source);
}

}  // namespace

asio::awaitable<Result<ForwardTunnelTarget>> ForwardTunnelFinder::FindTarget(
    std::shared_ptr<const ForwardTunnelFinder> self, Context ctx, std::shared_ptr<const ForwardTargetConfig> config) {
  Result<ForwardTunnelTargetGroup> found = co_await FindTargets(self, ctx, config);
  if (!found) co_return found.error();
  // Keeps PickIndex's precondition that the group has at least one entry.
  if (found->empty()) co_return Errorf("no forward targets found for %s", config->InternalTargetEndpoint);
  co_return std::move((*found)[PickIndex(found->size())]);
}

ForwardTargetFunc ForwardTunnelFinder::FindTargetFunc(std::shared_ptr<const ForwardTunnelFinder> self,
                                                      std::shared_ptr<const ForwardTargetConfig> config) {
  // The pointers are copied into the coroutine's parameters, so the returned awaitable may outlive
  // this function object.
  return [self, config](Context ctx) { return FindTarget(self, std::move(ctx), config); };
}

ForwardTargetsFunc ForwardTunnelFinder::FindTargetsFunc(std::shared_ptr<const ForwardTunnelFinder> self,
                                                        std::shared_ptr<const ForwardTargetConfig> config) {
  return [self, config](Context ctx) { return FindTargets(self, std::move(ctx), config); };
}

}  // namespace brinmor::server::tunnels
