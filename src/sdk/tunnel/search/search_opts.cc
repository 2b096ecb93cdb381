/*
 * Decides whether one tunnel satisfies a set of search criteria. Match compares the criteria one
 * after another and returns false at the first that fails, so they combine as a logical and. The
 * helpers let unset values pass, which is why empty options reach the final true.
 */
#include "sdk/tunnel/search/search_opts.h"

#include <algorithm>

namespace brinmor::sdk::tunnel::search {

namespace {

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

// A single value and its list must both hold: ID "a" with IDs {"b"} matches no tunnel. An empty
// string inside a list is a real value and matches only an empty field.
bool SearchOpts::Match(const TunnelIdentity& t) const {
  if (!Equal(ID, t.ID) || !AnyOf(IDs, t.ID)) return false;
  if (!Equal(Type, t.Type) || !AnyOf(Types, t.Type)) return false;
  if (!Equal(Name, t.Name) || !AnyOf(Names, t.Name)) return false;
  if (!Equal(ServiceType, t.ServiceType.String()) || !AnyOf(ServiceTypes, t.ServiceType.String())) return false;
  if (!Equal(VisibilityType, t.VisibilityType.String()) || !AnyOf(VisibilityTypes, t.VisibilityType.String()))
    return false;
  if (!Equal(DirectionType, t.DirectionType.String()) || !AnyOf(DirectionTypes, t.DirectionType.String()))
    return false;
  if (!Equal(TrafficProtocol, t.TrafficProtocol)) return false;
  for (const auto& tag : Tags)
    if (!Contains(t.Tags, tag)) return false;
  if (!Endpoint.empty() && !Contains(t.Endpoints, Endpoint)) return false;
  // The emptiness test is needed because none_of is true for an empty range and would reject every
  // tunnel.
  if (!Endpoints.empty() &&
      std::none_of(Endpoints.begin(), Endpoints.end(), [&](const std::string& e) { return Contains(t.Endpoints, e); }))
    return false;
  return true;
}

}  // namespace brinmor::sdk::tunnel::search
