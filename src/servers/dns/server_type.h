#pragma once

// The tunnel server type "coredns": for every tunnel it starts a DNS server of its own on a
// local address and hands the tunnel's listener to a front in front of it: a TCP pass-through
// for DNS over TLS (the DNS server terminates TLS itself), or an HTTP reverse proxy for DNS over
// HTTPS.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/types/config.h"
#include "agent/types/search.h"
#include "agent/types/server_type.h"
#include "common/config/collector.h"
#include "common/httpserver/access_log.h"
#include "common/tlsconfig/server_config.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/http/request.h"
#include "platform/log/logger.h"
#include "platform/record/record.h"
#include "servers/dns/challenge_store.h"
#include "servers/dns/embedded.h"
#include "servers/dns/smtp_records.h"

namespace brinmor::servers::dns {

// The `config` block of a tunnel whose type is "coredns".
struct Config {
  common::tlsconfig::ServerConfig TLSServer;  // only local.cert and local.key: the DNS over TLS pair
  std::vector<SMTPDomain> SMTPDomains;        // mail domains published by this server
  std::string ListenAddress;                  // ip:port of the DNS server; the IP names its interface
  std::string ListenProtocol;                 // "https" or "http": DNS over HTTPS; anything else: "tls"
  bool EnableLogging = false;                 // query, debug and error logging
  bool EnableDebug = false;                   // a copy of each rendered configuration text

  static const platform::record::Record<Config>& Fields();
};

// The findings of a configuration: the mail servers' records must not ask for a refresh task.
void CheckConfig(const Config& config, const common::config::Collector& c);

// The values of the DNS server's configuration text for one tunnel. "failed to find socks proxy:
// %w" when mail domains need the outbound address and no single socks5 tunnel tagged "dns/spf"
// with one turns up within the waits.
asio::awaitable<Result<TemplateConfig>> PopulateDynamicTemplateConfig(Context ctx,
                                                                      agent::types::SearchServicePtr search,
                                                                      agent::types::ReverseConfig config,
                                                                      std::shared_ptr<const Config> settings);

// Fills the listener's protocol, whether it terminates TLS, and its certificate files; for
// "https" a new self-signed pair named after the listen address in the private folder. Blocks
// (key generation): call it on the blocking pool.
Status ConfigureTLS(TemplateConfig& out, const Config& settings, const std::string& protocol,
                    const std::string& listen_address);

// The access-log line's logger of a DNS over HTTPS request: the standard one with the field
// `dns` {name, type} of its first question. `body` is the copy of a POST's body.
platform::log::Logger LogFormatter(const platform::http::Request& r, int status, int64_t size, Duration duration,
                                   const std::string& body);

// The server type under `name`, with the agent's search service and shared challenge store
// (either may be null: without a store each DNS server makes an empty one of its own).
agent::types::ServerTypePtr NewServerType(std::string name, agent::types::SearchServicePtr search,
                                          std::shared_ptr<ChallengeStore> store);
// The same without either: for registries that only check configurations.
agent::types::ServerTypePtr NewServerType(std::string name);

}  // namespace brinmor::servers::dns
