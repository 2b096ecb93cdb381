#pragma once

// The DNS server of one DNS tunnel: its configuration text rendered from the tunnel's values,
// the program's own plug-ins (acmechallenge, tunneldns, smtprecords, nodata) registered once per process
// with a fixed directive order, a process-wide registry through which a starting instance's
// plug-ins find their per-tunnel state, and the instance started and stopped with the tunnel.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/types/search.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/base/task_group.h"
#include "platform/log/logger.h"
#include "platform/net/ip.h"
#include "servers/dns/challenge_store.h"
#include "servers/dns/instance.h"
#include "servers/dns/plugin.h"
#include "servers/dns/smtp_records.h"
#include "servers/dns/tunnel_records.h"

namespace brinmor::servers::dns {

// "tls" or "https".
using DNSProtocol = std::string;

// The values the configuration text is rendered from.
struct TemplateConfig {
  std::optional<platform::net::IP> ExternalIP;  // the tunnel's origin IP; not rendered
  std::vector<std::string> OutboundIPs;         // that IP as text; not rendered
  std::string CertificatePath;                  // of the TLS listener
  std::string CertificateKeyPath;
  std::string CertificateCAPath;                // not set by the server type
  uint16_t ListenPort = 0;
  std::string ListenInterface;                  // the interface that holds the listen IP
  bool EnableLogging = false;                   // log, debug and errors directives
  bool EnableDebug = false;                     // a copy of the text in the private folder
  DNSProtocol ListenProtocol = "tls";
  bool EnableTLS = false;                       // whether the server terminates TLS itself
  std::string BaseDomain;
  Duration CacheTTL;                            // zero: 30 seconds
  SMTPRecordSource SMTPRecords;                 // the mail domains' records; none without mail domains
  std::string InstanceKey;                      // filled in at start
};

// The per-instance state the plug-ins' setups look up by key.
struct InstancePlugins {
  agent::types::SearchServicePtr Search;
  std::string BaseDomain;
  std::string PrincipalEmail;
  Duration CacheTTL;
  std::shared_ptr<TunnelRecordCache> TunnelRecords;  // the instance's tunnel records; none: passed on
  std::shared_ptr<SMTPRecordCache> SMTPRecords;      // the instance's mail records; none without mail domains
};

// The process-wide registry: "coredns-<n>" keys, never reused. The returned operation removes
// the key.
std::pair<std::string, std::function<void()>> RegisterInstance(std::shared_ptr<const InstancePlugins> plugins);
// The state named by the directive's one argument, or the plug-in's error.
Result<std::shared_ptr<const InstancePlugins>> InstanceFor(Controller& c);
bool InstanceRegistered(const std::string& key);

// The registry of the process's DNS servers: the standard and the own plug-ins, the fixed order.
const PluginRegistry& EmbeddedRegistry();

// The configuration text; with write_copy also written as "dns-server.conf" (0600) in the
// private folder.
Result<std::string> RenderServerText(const TemplateConfig& config, bool write_copy);

// Starts an instance from a configuration text; replaceable (tests).
using StartHook = std::function<asio::awaitable<Result<std::unique_ptr<Instance>>>(std::string text)>;
StartHook DefaultStartHook(platform::log::Logger logger);

class EmbeddedServer {
 public:
  EmbeddedServer(agent::types::SearchServicePtr search, std::string base_domain, std::string principal_email,
                 std::shared_ptr<TemplateConfig> config, std::shared_ptr<ChallengeStore> store,
                 platform::log::Logger logger);
  ~EmbeddedServer();

  // Registers the instance, renders the text, starts it, marks the store ready and stops the
  // instance (removing its key) when ctx ends.
  asio::awaitable<Status> Start(Context ctx);
  // Stops a started instance now, as the end of ctx would, and waits until its listeners are
  // closed and its key removed. Nothing when it was never started.
  asio::awaitable<void> Stop();

  StartHook Hook;  // DefaultStartHook unless replaced before Start

  const std::shared_ptr<ChallengeStore>& Store() const { return store_; }

 private:
  static asio::awaitable<void> StopWhenDone(std::shared_ptr<Event> done, Context group, std::unique_ptr<Instance> instance,
                                            std::function<void()> remove, platform::log::Logger logger,
                                            std::string protocol, std::string base_domain);

  agent::types::SearchServicePtr search_;
  std::string base_domain_, principal_email_;
  std::shared_ptr<TemplateConfig> config_;
  std::shared_ptr<ChallengeStore> store_;
  platform::log::Logger logger_;
  Duration cache_ttl_;
  std::vector<Context::Registration> on_done_;
  std::unique_ptr<TaskGroup> tasks_;  // the stop task; last
};

// Registers the plug-ins once per process. The acmechallenge plug-in of an instance started
// afterwards reads the store of the latest server made with one; a server made without a store
// shares that store (an empty one when there is none yet).
std::shared_ptr<EmbeddedServer> NewEmbeddedServer(agent::types::SearchServicePtr search, std::string base_domain,
                                                  std::string principal_email, std::shared_ptr<TemplateConfig> config,
                                                  std::shared_ptr<ChallengeStore> store, platform::log::Logger logger);

// The acmechallenge handler over a store (TXT answers, TTL 5, the query's case kept).
HandlerPtr NewACMEChallenge(HandlerPtr next, std::shared_ptr<ChallengeStore> store);
// The handler that ends the chain: an empty authoritative NOERROR answer.
HandlerPtr NewNoData();

}  // namespace brinmor::servers::dns
