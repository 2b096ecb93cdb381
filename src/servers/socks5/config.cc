/*
 * Ties the settings structs to their configuration keys and reports bad values. `Fields` gives
 * each member its key and help text, and `Validate` writes findings to a collector under the same
 * keys, so a renamed key must change in both places. `Validate` returns nothing: the outcome is
 * what the collector holds, and one bad value does not stop the checks after it.
 */
#include "servers/socks5/config.h"

namespace brinmor::servers::socks5 {

const platform::record::Record<QuotaConfig>& QuotaConfig::Fields() {
  static const auto fields = platform::record::Record<QuotaConfig>()
      .Field(BRINMOR_FIELD(ConnectionsPerDay), "connections-per-day")
      .Doc("connections one principal may open in 24 hours from its first; 0 turns the quota off")
      .Field(BRINMOR_FIELD(SuspendFor), "suspend-for")
      .Doc("how long a principal that went over is refused; 0: until its 24 hours end");
  return fields;
}

void QuotaConfig::Validate(const common::config::Collector& c) const {
  if (ConnectionsPerDay < 0) c.Field("connections-per-day").Errorf("must not be negative, got %d", ConnectionsPerDay);
  if (SuspendFor < Duration()) c.Field("suspend-for").Errorf("must not be negative, got %s", SuspendFor.String());
  // Compares with 0 and does not use Enabled(), so a negative count with a positive suspend-for
  // gets one finding, for the count, and not this one as well.
  if (SuspendFor > Duration() && ConnectionsPerDay == 0)
    c.Field("suspend-for").Errorf("has no effect without connections-per-day");
}

const platform::record::Record<Config>& Config::Fields() {
  static const auto fields = platform::record::Record<Config>()
      .Field(BRINMOR_FIELD(AllowedPorts), "allowed-ports").Doc("destination ports clients may reach; empty: any")
      .Field(BRINMOR_FIELD(BlockPrivateDestinations), "block-private-destinations")
      .Doc("refuse destinations that are not public addresses (private, loopback, link-local, reserved)")
      .Field(BRINMOR_FIELD(Quota), "quota").Doc("a daily connection quota per principal");
  return fields;
}

void Config::Validate(const common::config::Collector& c) const { Quota.Validate(c.Field("quota")); }

}  // namespace brinmor::servers::socks5
