/*
 * Turns a set of search options into answers about the agent's tunnels. Search filters the
 * provider's tunnels and builds one response per match, awaiting a live ping wherever statistics
 * exist. SearchOne runs Search and insists on a single match, and SearchOneWithWaiter gives a
 * waiter a fetch that runs SearchOne anew on each call. The service keeps no results between
 * calls, so each answer is read from the provider at that moment.
 */
#include "agent/tunnels/search.h"

#include <nlohmann/json.hpp>

#include "common/httpserver/request_id.h"
#include "common/util/filter.h"
#include "platform/base/format.h"

namespace brinmor::agent::tunnels {

using tunnel::model::State;

// With no state, or with one such as kClosed that has no case here, a tunnel that is running reads
// as "connecting".
std::string RunningUserStateString(std::optional<State> state) {
  if (!state) return "connecting";
  switch (*state) {
    case State::kConnected:
      return "running";
    case State::kClosing:
      return "stopping";
    case State::kFailed:
      return "failed";
    case State::kRegistered:
      return "registered";
    default:
      return "connecting";
  }
}

// The running flag outranks the state. With kFailed the answer is "failed" while running is true
// but "stopped" once it is false; of the states, only kRegistered still shows on a tunnel that is
// not running.
std::string UserStateString(std::optional<State> state, bool running) {
  if (running) return RunningUserStateString(state);
  // An empty optional compares unequal to any state, so an unknown state falls through to
  // "stopped".
  if (state == State::kRegistered) return "registered";
  return "stopped";
}

namespace {

// Applies to each ping, not to the whole search. Pings are awaited one after another, so three
// matches that each use up the limit add 15 seconds.
constexpr Duration kSearchPingLimit = 5 * Second;

// Empty options are left out, so the log shows just the criteria that were set, in the order of
// the calls below.
nlohmann::ordered_json OptsJson(const tunnel::model::SearchOpts& o) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto puts = [&](const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) j[key] = v;
  };
  put("id", o.ID);
  puts("ids", o.IDs);
  put("type", o.Type);
  puts("types", o.Types);
  put("name", o.Name);
  puts("names", o.Names);
  puts("tags", o.Tags);
  put("service_type", o.ServiceType);
  puts("service_types", o.ServiceTypes);
  put("visibility_type", o.VisibilityType);
  puts("visibility_types", o.VisibilityTypes);
  put("direction_type", o.DirectionType);
  puts("direction_types", o.DirectionTypes);
  put("endpoint", o.Endpoint);
  puts("endpoints", o.Endpoints);
  put("traffic_protocol", o.TrafficProtocol);
  return j;
}

nlohmann::ordered_json ResultsJson(const std::vector<SearchResponse>& found) {
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  for (const auto& r : found)
    results.push_back({{"id", r.Metadata.ID}, {"name", r.Base().Name()}, {"state", r.State}, {"reason", r.Reason}});
  return results;
}

// Both parameters are taken by value so that the coroutine's frame owns them while it is
// suspended, whatever becomes of the fetch that started it.
asio::awaitable<Result<SearchResponse>> FetchOne(std::shared_ptr<const SearchService> search,
                                                 tunnel::model::SearchOpts opts) {
  Result<SearchResponse> one = co_await search->SearchOne(opts);
  co_return one;
}

}  // namespace

asio::awaitable<std::vector<SearchResponse>> SearchService::Search(tunnel::model::SearchOpts opts) const {
  std::vector<SearchResponse> out;
  // The lock is held in a local for the whole search, which keeps the provider alive across the
  // awaits below.
  std::shared_ptr<const agent::tunnels::Provider> p = Provider.lock();
  if (!p) co_return out;
  const std::string search_id = Debug ? common::httpserver::NewUUID() : std::string();
  platform::log::Logger logger = p->GetLogger();
  if (Debug)
    logger.Debug().Str("search_id", search_id).Any("search_opts", OptsJson(opts)).Msg("tunnel search");
  // The matches are fixed before the first ping; a tunnel added while the search waits is not in
  // its results.
  std::vector<TunnelConfigPtr> matches =
      common::util::FilterSlice(p->Tunnels(), [&](const TunnelConfigPtr& c) { return opts.Match(c->Base()); });
  out.reserve(matches.size());
  for (const auto& config : matches) {
    SearchResponse r;
    r.Config = config;
    r.Metadata = config->Base().Metadata();
    const std::string id = config->Base().ID();
    std::shared_ptr<const Statser> stats = p->TunnelStats(id);
    // Without statistics the response keeps its default Stats, and no ping is made.
    if (stats) {
      // One live round trip per established match, bounded so a silent peer holds up no search.
      auto [ping_ctx, cancel_ping] = WithTimeout(Background(), kSearchPingLimit);
      tunnel::model::TunnelStatus st = co_await stats->StatsWithPing(ping_ctx);
      cancel_ping();
      r.Stats = st;
    }
    r.HasExtension = p->TunnelExtension(id) != nullptr;
    // State and reason are read after the ping, so they can be newer than the moment the tunnel
    // matched.
    r.State = UserStateString(p->TunnelCurrentState(id), p->IsTunnelRunning(id));
    r.Reason = p->TunnelReason(id);
    out.push_back(std::move(r));
  }
  if (Debug) {
    nlohmann::ordered_json results = ResultsJson(out);
    logger.Trace()
        .Str("search_id", search_id)
        .Any("search_opts", OptsJson(opts))
        .Any("search_results", results)
        .Msg("tunnel search results");
  }
  co_return out;
}

asio::awaitable<Result<SearchResponse>> SearchService::SearchOne(tunnel::model::SearchOpts opts) const {
  std::vector<SearchResponse> found = co_await Search(std::move(opts));
  auto one = common::util::OneOnly(found);
  // Wrapping with %w keeps the cause, so callers can still tell no match from too many with Is.
  if (!one.has_value()) co_return Errorf("failed to find exactly one matching tunnel: %w", one.error());
  co_return std::move(**one);
}

asio::awaitable<Result<SearchResponse>> SearchService::SearchOneWithWaiter(
    Context ctx, std::shared_ptr<tunnel::model::Waiter<SearchResponse>> waiter,
    tunnel::model::SearchOpts opts) const {
  // The fetch shares a copy of this service, not this, so it does not depend on the caller's
  // object staying alive. The copy costs little: a weak pointer and a flag.
  auto self = std::make_shared<const SearchService>(*this);
  tunnel::model::Waiter<SearchResponse>::Fetch fetch = [self, opts] { return FetchOne(self, opts); };
  Result<SearchResponse> got = co_await tunnel::model::SearchOneWithWaiter(ctx, waiter, fetch);
  co_return got;
}

ExtensionPtr SearchService::TunnelExtension(const std::string& id) const {
  auto p = Provider.lock();
  return p ? p->TunnelExtension(id) : nullptr;
}

}  // namespace brinmor::agent::tunnels
