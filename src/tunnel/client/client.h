#pragma once

// The agent's tunnel client for one tunnel endpoint: a creation makes a few quick attempts of the
// tunnel upgrade, gives up early on what quick retries cannot cure, merges the granted metadata
// into the tunnel's configuration and returns the running tunnel: a Listener (reverse) on which
// the server's streams arrive, or the Connection (forward) on which the agent opens streams.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/types/config.h"
#include "common/conn/public_ip.h"
#include "common/tlsconfig/client_config.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/http/client.h"
#include "platform/http/header.h"
#include "platform/http/url.h"
#include "platform/log/logger.h"
#include "tunnel/client/connection.h"
#include "tunnel/client/dial.h"
#include "tunnel/client/request.h"
#include "tunnel/model/retry.h"

namespace brinmor::tunnel::client {

namespace asio = boost::asio;

struct ClientConfig {
  platform::log::Logger Logger;  // the client's lines and each connection's, with their fields added
  std::optional<platform::http::URL> EndpointURL;  // required
  common::tlsconfig::ClientConfig TLSClientConfig;  // towards an https endpoint; its files are read by New
  auth::TokenSourcePtr TokenSource;  // none: no Authorization field
  // Quick retries after the first attempt: 0 means 3, negative 0, at most 10.
  int RetryAttempts = 0;
  // Between quick attempts: zero means 2 s; held within 100 ms and 30 s.
  Duration RetryDelay;
  // The proxy of the endpoint; null dials directly.
  ProxyFunc Proxy = ProxyFromEnvironment;
  // The public-address lookups of publish-public-ip; none: the public lookup service.
  common::conn::IPLookupFunc IPv4Lookup;
  common::conn::IPLookupFunc IPv6Lookup;
  // Waits between attempts; null: real time.
  std::shared_ptr<tunnel::model::RetryClock> Clock;
  // How long the server may take to finish the TLS handshake, and to send the head of its answer
  // to the upgrade request, so that a server that accepts and goes silent cannot hold a tunnel in
  // "connecting" for ever. Zero means 30 s each.
  Duration HandshakeTimeout;
  Duration AnswerTimeout;
};

// One upgraded connection and the header fields of its 101 answer.
struct TunnelConnection {
  ConnectionPtr Conn;             // the multiplexed session over the taken-over connection
  platform::http::Header Header;  // the granted metadata, as X-Tunnel- fields
};

class Client {
 public:
  // Fails without EndpointURL, or when the TLS files cannot be read.
  static asio::awaitable<Result<std::shared_ptr<Client>>> New(Context ctx, ClientConfig prototype);

  asio::awaitable<Result<ListenerPtr>> CreateReverseTunnel(Context ctx,
                                                           std::shared_ptr<agent::types::ReverseConfig> config) const;
  asio::awaitable<Result<ConnectionPtr>> CreateForwardTunnel(Context ctx,
                                                             std::shared_ptr<agent::types::ForwardConfig> config) const;

  // The attempt loop: the connection and its granted metadata.
  asio::awaitable<Result<ConnectionPtr>> CreateTunnel(Context ctx, std::string body) const;
  // One exchange over a freshly dialled connection.
  asio::awaitable<Result<TunnelConnection>> MakeTunnelConnection(Context ctx, std::string body) const;

  // A GET of the endpoint URL (10 s at most, no proxy, the token when there is a source): true
  // for a 2xx answer, false for any other; an error when no answer came.
  asio::awaitable<Result<bool>> HealthCheck(Context ctx) const;
  // Checks once per interval, the first after one interval, until the endpoint is healthy or ctx
  // ends (its error).
  asio::awaitable<Status> WaitForHealthy(Context ctx, Duration interval) const;

  int RetryAttempts() const { return config_.RetryAttempts; }
  Duration RetryDelay() const { return config_.RetryDelay; }

  Client(ClientConfig config, std::shared_ptr<platform::http::Client> health)
      : config_(std::move(config)), health_(std::move(health)) {}

 private:
  Duration RetryDelay(const Error& last, int attempt) const;
  asio::awaitable<Result<std::string>> NewReverseTunnelRequestBody(Context ctx,
                                                                   const agent::types::ReverseConfig& config) const;
  asio::awaitable<Result<std::vector<std::string>>> GetPublicIPs(Context ctx, std::string setting) const;

  ClientConfig config_;
  std::shared_ptr<platform::http::Client> health_;
};

namespace internal {

int ResolveRetryAttempts(int n);
Duration ResolveRetryDelay(Duration d);
// The error that ends the quick attempts, or none to go on.
Error AbortFastRetries(const Error& err, const platform::log::Logger& logger);
// One literal address (IPv4 or IPv6, with an optional zone) as a one-entry list.
Result<std::vector<std::string>> GetAddrListFromStatic(std::string_view text);

}  // namespace internal
}  // namespace brinmor::tunnel::client
