/*
 * Decides which addresses the proxy may reach, and makes its connections under that decision.
 * NewAddressValidator turns the configured texts into networks and fixes the resolver; the
 * validator is const from then on. ValidateIP holds the rule itself, and both ValidateURL, a check
 * of a whole URL, and DialContext, which opens connections, come down to it. Names go through the
 * resolver given at construction, by default getaddrinfo run on the blocking pool.
 */
#include "servers/httpreverseproxy/address_validator.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>

#include "platform/base/blocking_pool.h"
#include "platform/base/defer.h"
#include "platform/base/format.h"
#include "platform/net/dial.h"
#include "platform/net/hostport.h"

namespace brinmor::servers::httpreverseproxy {

namespace pnet = platform::net;

const platform::record::Record<AddressValidationConfig>& AddressValidationConfig::Fields() {
  static const auto fields = platform::record::Record<AddressValidationConfig>()
      .Field(BRINMOR_FIELD(Enabled), "enabled").Doc("test the target and every address connected to (absent: true)")
      .Field(BRINMOR_FIELD(AllowedIPRanges), "allowed-ip-ranges")
      .Doc("the networks the proxy may connect to, as CIDR; empty: the private, loopback and link-local ranges")
      .Field(BRINMOR_FIELD(AllowCloudMetadata), "allow-cloud-metadata")
      .Doc("allow the cloud-metadata addresses (169.254.0.0/16, fd00:ec2::254)");
  return fields;
}

const std::vector<std::string>& DefaultAllowedIPRanges() {
  static const std::vector<std::string> ranges = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8",
                                                  "::1/128",    "fc00::/7",      "fe80::/10"};
  return ranges;
}

const std::vector<pnet::CIDR>& CloudMetadataRanges() {
  // The IPv6 endpoint of the metadata service lies inside fc00::/7, which is allowed by default:
  // it is refused here by name.
  static const std::vector<pnet::CIDR> ranges = [] {
    std::vector<pnet::CIDR> out;
    // The parse result is dereferenced without a test, so each literal in this list must be a
    // valid CIDR.
    for (const char* text : {"169.254.0.0/16", "fd00:ec2::254/128"}) out.push_back(*pnet::CIDR::Parse(text));
    return out;
  }();
  return ranges;
}

namespace {

Result<std::vector<pnet::IP>> LookupBlocking(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps getaddrinfo from returning the same address once per type.
  // The search before push_back drops the duplicates that remain and keeps the order.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &results);
  if (rc != 0) return Errorf("lookup %s: %s", host, ::gai_strerror(rc));
  // Set up only after the return code is checked, since getaddrinfo hands over a list to free only
  // when it succeeds.
  Defer free_results([results] { ::freeaddrinfo(results); });
  std::vector<pnet::IP> out;
  for (const addrinfo* a = results; a != nullptr; a = a->ai_next) {
    pnet::IP ip;
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      ip = pnet::IP::FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4));
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      ip = pnet::IP::FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16));
    }
    if (ip.IsValid() && std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  return out;
}

}  // namespace

asio::awaitable<Result<std::vector<pnet::IP>>> SystemLookup(Context ctx, std::string host) {
  // getaddrinfo blocks its thread, so it must not run on the coroutine's executor. The bound job
  // owns the host string and needs nothing from this coroutine's frame.
  std::function<Result<std::vector<pnet::IP>>()> job = std::bind(&LookupBlocking, std::move(host));
  co_return co_await BlockingPool::Default().Run(std::move(ctx), std::move(job));
}

AddressValidator::AddressValidator(std::vector<pnet::CIDR> allowed, bool enabled, bool allow_cloud_metadata,
                                   LookupFunc lookup)
    : allowed_nets_(std::move(allowed)),
      enabled_(enabled),
      allow_cloud_metadata_(allow_cloud_metadata),
      lookup_(lookup ? std::move(lookup) : LookupFunc(&SystemLookup)) {}

Status AddressValidator::ValidateIP(const pnet::IP& ip) const {
  if (!enabled_) return Ok();
  const pnet::IP tested = ip.Unmap();
  if (!allow_cloud_metadata_) {
    for (const pnet::CIDR& net : CloudMetadataRanges()) {
      if (net.Contains(tested))
        return Errorf("access to cloud metadata endpoint %s is blocked (set allow-cloud-metadata: true to enable)",
                      tested.String());
    }
  }
  for (const pnet::CIDR& net : allowed_nets_) {
    if (net.Contains(tested)) return Ok();
  }
  return Errorf("IP address %s is not in allowed ranges", tested.String());
}

asio::awaitable<Status> AddressValidator::ValidateURL(Context ctx, platform::http::URL url) const {
  if (!enabled_) co_return Ok();
  std::string host = url.Hostname();
  if (host.empty()) co_return Error("empty hostname in URL");
  if (auto ip = pnet::IP::Parse(host)) co_return ValidateIP(*ip);
  Result<std::vector<pnet::IP>> addresses = co_await lookup_(std::move(ctx), host);
  if (!addresses) co_return Errorf("failed to resolve hostname %s: %w", host, addresses.error());
  if (addresses->empty()) co_return Errorf("hostname %s resolved to no IP addresses", host);
  for (const pnet::IP& ip : *addresses) {
    Status allowed = ValidateIP(ip);
    if (!allowed) co_return Errorf("hostname %s resolved to disallowed IP %s: %w", host, ip.String(), allowed.error());
  }
  co_return Ok();
}

asio::awaitable<Result<pnet::ConnPtr>> AddressValidator::DialContext(Context ctx, std::string network,
                                                                     std::string address) const {
  if (!enabled_) {
    Result<pnet::ConnPtr> direct = co_await pnet::Dial(ctx, network, address);
    if (!direct) co_return Errorf("failed to dial %s %s: %w", network, address, direct.error());
    co_return direct;
  }
  Result<pnet::HostPort> hp = pnet::SplitHostPort(address);
  if (!hp) co_return Errorf("failed to dial %s %s: %w", network, address,
                            Errorf("unexpected dial address %q: %w", address, hp.error()));
  // From here on only IP addresses are dialed. Passing the name to Dial would let it be resolved a
  // second time, and that answer would not have been tested.
  std::vector<pnet::IP> candidates;
  if (auto ip = pnet::IP::Parse(hp->Host)) {
    candidates.push_back(*ip);
  } else {
    Result<std::vector<pnet::IP>> resolved = co_await lookup_(ctx, hp->Host);
    if (!resolved) co_return Errorf("failed to dial %s %s: %w", network, address, resolved.error());
    candidates = std::move(*resolved);
    // An empty list must end here: the loop below would not run, and there would be no first error
    // to wrap.
    if (candidates.empty())
      co_return Errorf("failed to dial %s %s: %w", network, address, Errorf("lookup %s: no addresses", hp->Host));
  }
  // Each address is tested just before it is connected to, in the resolver's order; the first
  // failure is the one reported when no address is left.
  Error first;
  for (const pnet::IP& ip : candidates) {
    Status allowed = ValidateIP(ip);
    if (!allowed) {
      if (!first) first = allowed.error();
      continue;
    }
    Result<pnet::ConnPtr> conn = co_await pnet::Dial(ctx, network, pnet::JoinHostPort(ip.String(), hp->Port));
    if (conn) co_return conn;
    if (!first) first = conn.error();
    // Once the context has ended, dialing the remaining addresses is pointless.
    if (ctx.Err()) break;
  }
  co_return Errorf("failed to dial %s %s: %w", network, address, first);
}

Result<AddressValidatorPtr> NewAddressValidator(const std::vector<std::string>& allowed, bool enabled,
                                                bool allow_cloud_metadata, LookupFunc lookup) {
  if (!enabled) return std::make_shared<const AddressValidator>(std::vector<pnet::CIDR>{}, false, false, std::move(lookup));
  const std::vector<std::string>& texts = allowed.empty() ? DefaultAllowedIPRanges() : allowed;
  std::vector<pnet::CIDR> nets;
  for (const std::string& text : texts) {
    Result<pnet::CIDR> net = pnet::CIDR::Parse(text);
    if (!net) return Errorf("invalid CIDR %s: %w", text, net.error());
    nets.push_back(*net);
  }
  if (allow_cloud_metadata) nets.insert(nets.end(), CloudMetadataRanges().begin(), CloudMetadataRanges().end());
  return std::make_shared<const AddressValidator>(std::move(nets), true, allow_cloud_metadata, std::move(lookup));
}

Result<AddressValidatorPtr> NewAddressValidator(const std::vector<std::string>& allowed, bool enabled,
                                                bool allow_cloud_metadata) {
  return NewAddressValidator(allowed, enabled, allow_cloud_metadata, nullptr);
}

}  // namespace brinmor::servers::httpreverseproxy
