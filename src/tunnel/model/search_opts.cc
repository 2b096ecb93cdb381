/*
 * Decides whether a tunnel meets a set of search criteria, in two equivalent forms. Match tests
 * all criteria directly on a tunnel's identity, while Filters turns each one that is set into a
 * separate function for callers that apply conditions one at a time. Both combine criteria with a
 * logical and, so a criterion added to one must be added to the other. The functions at the end
 * fill in options for common searches.
 */
#include "tunnel/model/search_opts.h"

#include <algorithm>

namespace brinmor::tunnel::model {

namespace {

// Compares exact text, so case matters; an empty list contains nothing.
bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// An unset single value holds for every tunnel.
bool Equal(const std::string& want, const std::string& have) { return want.empty() || want == have; }

// An empty list holds for every tunnel.
bool AnyOf(const std::vector<std::string>& want, const std::string& have) {
  return want.empty() || Contains(want, have);
}

}  // namespace

bool SearchOpts::Match(const MetadataProvider& tunnel) const { return Match(tunnel.Identity()); }

bool SearchOpts::Match(const TunnelIdentity& t) const {
  // A single value and its list are both enforced when both are set: ID "a" with IDs {"b"} matches
  // no tunnel.
  if (!Equal(ID, t.ID) || !AnyOf(IDs, t.ID)) return false;
  if (!Equal(Type, t.Type) || !AnyOf(Types, t.Type)) return false;
  if (!Equal(Name, t.Name) || !AnyOf(Names, t.Name)) return false;
  // Kinds are compared through their text form, since the criteria hold plain strings.
  if (!Equal(ServiceType, t.ServiceType.String()) || !AnyOf(ServiceTypes, t.ServiceType.String())) return false;
  if (!Equal(VisibilityType, t.VisibilityType.String()) || !AnyOf(VisibilityTypes, t.VisibilityType.String()))
    return false;
  if (!Equal(DirectionType, t.DirectionType.String()) || !AnyOf(DirectionTypes, t.DirectionType.String()))
    return false;
  if (!Equal(TrafficProtocol, t.TrafficProtocol)) return false;
  // With no tags asked for, the loop does not run and the tunnel passes.
  for (const auto& tag : Tags)
    if (!Contains(t.Tags, tag)) return false;
  if (!Endpoint.empty() && !Contains(t.Endpoints, Endpoint)) return false;
  // The emptiness check is needed because none_of is true for an empty range, which would turn
  // every tunnel away.
  if (!Endpoints.empty() &&
      std::none_of(Endpoints.begin(), Endpoints.end(), [&](const std::string& e) { return Contains(t.Endpoints, e); }))
    return false;
  return true;
}

std::vector<Filter> SearchOpts::Filters() const {
  std::vector<Filter> out;
  // The value is copied into the condition, so the filters stay usable after these options are
  // gone. The accessor is a plain function pointer, so the lambdas passed below must not capture
  // anything.
  auto single = [&out](const std::string& want, std::string (*field)(const TunnelIdentity&)) {
    if (!want.empty()) out.push_back([want, field](const TunnelIdentity& t) { return want == field(t); });
  };
  auto any_of = [&out](const std::vector<std::string>& want, std::string (*field)(const TunnelIdentity&)) {
    if (!want.empty()) out.push_back([want, field](const TunnelIdentity& t) { return Contains(want, field(t)); });
  };
  using T = const TunnelIdentity&;
  single(ID, [](T t) { return t.ID; });
  any_of(IDs, [](T t) { return t.ID; });
  single(Type, [](T t) { return t.Type; });
  any_of(Types, [](T t) { return t.Type; });
  single(Name, [](T t) { return t.Name; });
  any_of(Names, [](T t) { return t.Name; });
  // The tags form one condition that needs all of them, unlike the lists handled by any_of.
  if (!Tags.empty()) {
    out.push_back([tags = Tags](T t) {
      return std::all_of(tags.begin(), tags.end(), [&t](const std::string& tag) { return Contains(t.Tags, tag); });
    });
  }
  single(ServiceType, [](T t) { return t.ServiceType.String(); });
  any_of(ServiceTypes, [](T t) { return t.ServiceType.String(); });
  single(VisibilityType, [](T t) { return t.VisibilityType.String(); });
  any_of(VisibilityTypes, [](T t) { return t.VisibilityType.String(); });
  single(DirectionType, [](T t) { return t.DirectionType.String(); });
  any_of(DirectionTypes, [](T t) { return t.DirectionType.String(); });
  if (!Endpoint.empty()) out.push_back([e = Endpoint](T t) { return Contains(t.Endpoints, e); });
  // Without this check an empty list would add a condition that is false for every tunnel, because
  // any_of finds nothing in an empty range.
  if (!Endpoints.empty()) {
    out.push_back([want = Endpoints](T t) {
      return std::any_of(want.begin(), want.end(), [&t](const std::string& e) { return Contains(t.Endpoints, e); });
    });
  }
  single(TrafficProtocol, [](T t) { return t.TrafficProtocol; });
  return out;
}

// An empty id sets no criterion, so the result matches every tunnel.
SearchOpts ByID(std::string id) {
  SearchOpts o;
  o.ID = std::move(id);
  return o;
}

// Any argument left empty drops its criterion and widens the search.
SearchOpts ByEndpointNameTagsDirection(std::string endpoint, std::string name, std::vector<std::string> tags,
                                       std::string direction) {
  SearchOpts o;
  o.Endpoint = std::move(endpoint);
  o.Name = std::move(name);
  o.Tags = std::move(tags);
  o.DirectionType = std::move(direction);
  return o;
}

SearchOpts ByServiceTypes(std::vector<std::string> service_types) {
  SearchOpts o;
  o.ServiceTypes = std::move(service_types);
  return o;
}

SearchOpts ByTypeAndTags(std::string type, std::vector<std::string> tags) {
  SearchOpts o;
  o.Type = std::move(type);
  o.Tags = std::move(tags);
  return o;
}

// The domain must equal an endpoint exactly, including case. An empty domain leaves just the
// protocol, which matches every tunnel with "https".
SearchOpts ByDomain(std::string domain) {
  SearchOpts o;
  o.Endpoint = std::move(domain);
  o.TrafficProtocol = "https";
  return o;
}

}  // namespace brinmor::tunnel::model
