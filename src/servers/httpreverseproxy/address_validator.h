#pragma once

// The address guard of the reverse proxy: the target, and every address the proxy connects to
// after name resolution, must lie in the allowed ranges; the cloud-metadata ranges are refused
// unless allowed on purpose. It keeps a tunnel from being pointed at what the agent's machine
// can reach but its users should not (server-side request forgery).

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/url.h"
#include "platform/net/conn.h"
#include "platform/net/ip.h"
#include "platform/record/record.h"

namespace brinmor::servers::httpreverseproxy {

namespace asio = boost::asio;

struct AddressValidationConfig {
  std::optional<bool> Enabled;  // absent: true
  std::vector<std::string> AllowedIPRanges;  // empty: the default allowed ranges
  bool AllowCloudMetadata = false;  // also allow 169.254.0.0/16 and fd00:ec2::254, refused otherwise

  static const platform::record::Record<AddressValidationConfig>& Fields();
};

// The allowed ranges when none are configured, in this order.
const std::vector<std::string>& DefaultAllowedIPRanges();
// The cloud-metadata ranges: 169.254.0.0/16 and fd00:ec2::254/128, parsed once.
const std::vector<platform::net::CIDR>& CloudMetadataRanges();

// Every IPv4 and IPv6 address of a host name, in the resolver's order.
using LookupFunc = std::function<asio::awaitable<Result<std::vector<platform::net::IP>>>(Context ctx, std::string host)>;
// The system's resolver, asked on the blocking pool.
asio::awaitable<Result<std::vector<platform::net::IP>>> SystemLookup(Context ctx, std::string host);

class AddressValidator {
 public:
  AddressValidator(std::vector<platform::net::CIDR> allowed, bool enabled, bool allow_cloud_metadata, LookupFunc lookup);

  // An IPv4-mapped IPv6 address is tested as its IPv4 form.
  Status ValidateIP(const platform::net::IP& ip) const;
  // The URL's host: an IP literal is tested as it is, a name by each address it resolves to.
  asio::awaitable<Status> ValidateURL(Context ctx, platform::http::URL url) const;
  // Dials address (host:port) over network, testing each address right before it is connected
  // to: a name is resolved here, at the time of the connection, so a name that has come to
  // point at a refused address since the start is refused now. A refused address is skipped
  // like one that does not answer; when none is left, "failed to dial %s %s: %w".
  asio::awaitable<Result<platform::net::ConnPtr>> DialContext(Context ctx, std::string network,
                                                              std::string address) const;

 private:
  std::vector<platform::net::CIDR> allowed_nets_;
  bool enabled_;
  bool allow_cloud_metadata_;
  LookupFunc lookup_;
};

using AddressValidatorPtr = std::shared_ptr<const AddressValidator>;

// With enabled false, a validator that allows everything (the ranges are not read). Each range
// (or each default range) must parse as CIDR: "invalid CIDR %s: %w". With allow_cloud_metadata
// the metadata ranges join the allowed ones.
Result<AddressValidatorPtr> NewAddressValidator(const std::vector<std::string>& allowed, bool enabled,
                                                bool allow_cloud_metadata);
Result<AddressValidatorPtr> NewAddressValidator(const std::vector<std::string>& allowed, bool enabled,
                                                bool allow_cloud_metadata, LookupFunc lookup);

}  // namespace brinmor::servers::httpreverseproxy
