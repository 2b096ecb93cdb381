/*
 * Builds the server behind a DNS tunnel and checks its configuration block beforehand. A build
 * decodes the settings, refuses a setup that would wait on itself, works out the template values,
 * starts the DNS server with them and only then puts a front before it. Those values tie the two
 * halves together: the protocol, TLS flag and certificate path chosen for the DNS server also
 * decide which front is built and how it connects. When the front stops serving, the DNS server is
 * stopped too. DNS over HTTPS requests pass through a logging handler that adds their question to
 * the access-log line.
 */
#include "servers/dns/server_type.h"

#include <nlohmann/json.hpp>

#include "agent/types/spec.h"
#include "common/conn/addr.h"
#include "common/httpserver/server.h"
#include "common/tlsconfig/self_signed.h"
#include "platform/base/blocking_pool.h"
#include "platform/base/format.h"
#include "platform/http/handler.h"
#include "platform/jose/base64url.h"
#include "platform/record/json.h"
#include "platform/tls/x509.h"
#include "servers/dns/message.h"
#include "servers/dns/private_folder.h"
#include "servers/httpreverseproxy/server.h"
#include "servers/tcp/server.h"
#include "tunnel/model/waiter.h"

namespace brinmor::servers::dns {

namespace {

using agent::types::ReverseConfig;
using agent::types::ServerPtr;
using platform::log::Logger;

// A DNS over HTTPS body is one DNS message: at most 65,535 bytes, so the log formatter reads
// no more than that.
constexpr size_t kMaxLoggedBody = 65536;

// How long the servers' caches keep what they built; a refresh task on top of it is pointless.
constexpr Duration kRecordCacheTTL = 30 * Second;

// The two keys are reported separately, so a block that sets both gets two findings. Any period
// other than zero is refused, a negative one included, even when the refresh itself is off.
void CheckAutoRefresh(const common::config::Collector& at, bool auto_refresh, int64_t period) {
  if (auto_refresh)
    at.Field("auto-refresh")
        .Errorf("has no effect: a coredns tunnel reads the record's file again every %s; remove it", kRecordCacheTTL);
  if (period != 0)
    at.Field("auto-refresh-period-seconds")
        .Errorf("has no effect: a coredns tunnel reads the record's file again every %s; remove it", kRecordCacheTTL);
}

// The self-signed pair of an "https" listener: "<ip>:<port>.crt" and ".key" ("[ip]" for IPv6)
// in the private folder.
Status WriteSelfSignedPair(TemplateConfig& out, const platform::net::IP& ip, uint16_t port) {
  common::tlsconfig::SelfSignedConfig self;
  self.Subject.Country = {"GB"};
  self.Subject.Organization = {"Quarn"};
  self.Subject.CommonName = "coredns.brinmor";
  self.SAN.DNSNames = {"coredns.brinmor"};
  self.SAN.IPAddresses = {ip.String()};
  self.Duration = "90h";
  // One certificate plays two parts: the listener presents it, and NewFront gives the same file to
  // the proxy as its root CA.
  self.IsCA = true;
  self.Bits = 2048;
  BRINMOR_TRY_ASSIGN(common::tlsconfig::SelfSignedKeyPair pair, common::tlsconfig::CreateSelfSignedKeyPair(self));
  std::string base = ip.Is6() ? Sprintf("[%s]:%d", ip.String(), int(port)) : Sprintf("%s:%d", ip.String(), int(port));
  std::string chain;
  for (const platform::tls::Certificate& cert : pair.Certificate.Chain) chain += cert.PEM();
  BRINMOR_TRY_ASSIGN(std::string key, pair.Certificate.Key.PEM());
  // The key is readable by its owner alone; the certificate holds nothing secret, so 0644 lets
  // others read it.
  BRINMOR_TRY_ASSIGN(out.CertificateKeyPath, WritePrivateFile(base + ".key", key, 0600));
  BRINMOR_TRY_ASSIGN(out.CertificatePath, WritePrivateFile(base + ".crt", chain, 0644));
  return Ok();
}

// The question of a DNS over HTTPS request (RFC 8484): GET's `dns` parameter in unpadded
// base64url, or POST's body.
Result<Message> RequestQuery(const platform::http::Request& r, const std::string& body) {
  // The body is passed in because the proxy may already have read r.Body when the log line is
  // made; a GET ignores it. A missing or undecodable parameter, another method or a malformed
  // message gives an error, which LogFormatter logs without touching the response.
  std::string wire;
  if (r.Method == "GET") {
    std::string param = r.QueryValue("dns");
    if (param.empty()) return Error("missing dns query parameter");
    std::optional<std::string> decoded = platform::jose::Base64URLDecode(param);
    if (!decoded) return Error("dns query parameter is not base64url");
    wire = std::move(*decoded);
  } else if (r.Method == "POST") {
    wire = body;
  } else {
    return Errorf("method %s carries no DNS query", r.Method);
  }
  return Message::Parse(std::span(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()));
}

// The access-log front of the DNS over HTTPS proxy: a copy of a POST's body (up to the
// formatter's limit) is kept for the access-log line before the proxy reads it.
class LoggedProxy final : public platform::http::Handler {
 public:
  LoggedProxy(platform::http::HandlerPtr proxy, Logger logger) : proxy_(std::move(proxy)), logger_(std::move(logger)) {}

  asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r) override {
    // Shared because the formatter below keeps hold of it too. It stays empty for anything but a
    // POST with a body.
    auto body = std::make_shared<std::string>();
    if (r.Method == "POST" && r.Body) {
      Result<std::string> read = co_await r.ReadBody(kMaxLoggedBody);
      // A body over the limit, or one that cannot be read, ends here with 413: the proxy is not
      // called and this handler writes no access-log line.
      if (!read) {
        w.WriteHeader(413);
        co_return;
      }
      *body = std::move(*read);
      // Reading consumed the request's stream, so the bytes are put back as a new body; otherwise
      // the proxy would have nothing left to forward.
      r.SetBody(*body);
    }
    // The logging handler is made anew for every request because its formatter captures that
    // request's own body.
    common::httpserver::StructuredLoggerFormatter formatter =
        [body](const platform::http::Request& req, int status, int64_t size, Duration duration) {
          return LogFormatter(req, status, size, duration, *body);
        };
    platform::http::HandlerPtr logged = common::httpserver::StructuredLogHandlerWithFormatter(logger_, formatter)(proxy_);
    co_await logged->ServeHTTP(w, r);
  }

 private:
  platform::http::HandlerPtr proxy_;
  Logger logger_;
};

// The tunnel's server: the front, which owns the DNS server behind it. When serving ends (the
// listener is gone) the DNS server is stopped as well, so a reconnect can bind its address again.
class TunnelServer final : public agent::types::Server {
 public:
  TunnelServer(std::shared_ptr<EmbeddedServer> dns, ServerPtr front)
      : dns_(std::move(dns)), front_(std::move(front)) {}

  asio::awaitable<Status> Serve(Context ctx, platform::net::ListenerPtr listener) override {
    // Stop runs whether the front ended well or with an error, and it is awaited before this
    // returns, so a caller that sees Serve finish can rely on the shutdown having been carried
    // out. The front's status is the one reported.
    Status served = co_await front_->Serve(std::move(ctx), std::move(listener));
    co_await dns_->Stop();
    co_return served;
  }

 private:
  std::shared_ptr<EmbeddedServer> dns_;
  ServerPtr front_;
};

// An HTTP server as a tunnel server.
class HTTPFront final : public agent::types::Server {
 public:
  explicit HTTPFront(std::shared_ptr<common::httpserver::Server> server) : server_(std::move(server)) {}
  asio::awaitable<Status> Serve(Context ctx, platform::net::ListenerPtr listener) override {
    co_return co_await server_->Serve(std::move(ctx), std::move(listener));
  }

 private:
  std::shared_ptr<common::httpserver::Server> server_;
};

// ConfigureTLS in a form the blocking pool can run: it owns its string and a share of the
// settings, so it refers to nothing in the waiting coroutine, and it returns the values instead of
// filling a parameter.
Result<TemplateConfig> ConfiguredTLS(std::shared_ptr<const Config> settings, std::string protocol) {
  TemplateConfig t;
  BRINMOR_TRY(ConfigureTLS(t, *settings, protocol, settings->ListenAddress));
  return t;
}

// The wait condition of the search below: a tunnel that is found but has no internet address yet
// does not count, since that address is what the mail records need.
bool SocksAccepted(const agent::types::SearchResponse& found) {
  return !found.Metadata.ForwardTargetInternetAddr.empty();
}

asio::awaitable<Result<ServerPtr>> NewFront(Context ctx, TemplateConfig values, std::string listen_address,
                                            Logger logger) {
  if (values.ListenProtocol == "tls") co_return ServerPtr(tcp::NewServer(listen_address, 0, logger));
  httpreverseproxy::Config proxy;
  proxy.TargetURL = (values.EnableTLS ? "https://" : "http://") + listen_address;
  // The listener's certificate is self-signed, so no public root vouches for it; the proxy can
  // verify it only against this same file.
  if (values.EnableTLS) proxy.TLSClient.RootCAFile = values.CertificatePath;
  Result<std::shared_ptr<common::httpserver::Server>> built =
      co_await httpreverseproxy::NewServer(ctx, std::move(proxy), logger);
  if (!built) co_return Errorf("failed to create https reverse proxy server: %w", built.error());
  common::httpserver::Options options;
  options.Logger = logger;
  // Leaves the handler unwrapped: LoggedProxy writes the access-log line itself because it needs
  // the body copy, and a second logger here would repeat it.
  options.LogHandler = [](platform::http::HandlerPtr inner) { return inner; };
  std::shared_ptr<common::httpserver::Server> front =
      common::httpserver::NewServer(common::httpserver::Config{}, std::move(options));
  front->AddHandler("/{path...}", std::make_shared<LoggedProxy>((*built)->Mux(), logger));
  co_return ServerPtr(std::make_shared<HTTPFront>(std::move(front)));
}

asio::awaitable<Result<ServerPtr>> NewTunnelServer(Context ctx, agent::types::SearchServicePtr search,
                                                   std::shared_ptr<ChallengeStore> store, ReverseConfig config,
                                                   std::shared_ptr<const Config> settings) {
  Logger logger = platform::log::FromContext(ctx);
  common::tlsconfig::ACMEConfig acme = config.TLSServerConfig().ACME;
  // Tested before anything is searched for or started, so a refused tunnel leaves nothing to undo.
  // Other ACME types, and no ACME settings at all, pass.
  if (!acme.IsZero() && acme.Type == "dns-01") {
    co_return Errorf(
        "coredns tunnel %q cannot use dns-01 for its own TLS certificate (deadlock: it must already be serving to "
        "answer its own challenge) - use auto-cert or local instead",
        config.Name());
  }
  logger.Trace().Any("config", platform::record::ToJson(*settings)).Msg("tunnelServerConfig");
  BRINMOR_CO_TRY_ASSIGN(TemplateConfig values, co_await PopulateDynamicTemplateConfig(ctx, search, config, settings));

  auto shared_values = std::make_shared<TemplateConfig>(values);
  std::shared_ptr<EmbeddedServer> dns =
      NewEmbeddedServer(search, config.BaseDomain(), config.PrincipalEmail(), shared_values, store, logger);
  // The DNS server is started before its front is built. If the front then fails, the DNS server
  // is already running and has to be stopped before the error is returned, or it would keep its
  // port.
  Status started = co_await dns->Start(ctx);
  if (!started) co_return Errorf("failed to start CoreDNS: %w", started.error());
  Result<ServerPtr> front = co_await NewFront(ctx, *shared_values, settings->ListenAddress, logger);
  if (!front) {
    co_await dns->Stop();
    co_return front.error();
  }
  co_return ServerPtr(std::make_shared<TunnelServer>(std::move(dns), std::move(*front)));
}

// Fits the functions above to the agent's server type interface. Checking uses only spec_, so an
// object made with a null search service and store can still check configurations; those two
// matter once a tunnel is built.
class DNSServerType final : public agent::types::ServerType {
 public:
  // The dns:: prefix selects the free function; inside the class a bare CheckConfig would find the
  // member of that name.
  DNSServerType(std::string name, agent::types::SearchServicePtr search, std::shared_ptr<ChallengeStore> store)
      : ServerType(std::move(name)),
        spec_(agent::types::NewSpec<Config>({agent::types::WithValidate<Config>(&dns::CheckConfig)})),
        search_(std::move(search)),
        store_(std::move(store)) {}

  void CheckConfig(const ReverseConfig& config, const common::config::Collector& collector) const override {
    spec_.Check(agent::types::BlockOrEmpty(config.TunnelConfig), collector.Field("config"));
  }
  std::any ConfigPrototype() const override { return spec_.Prototype(); }
  const platform::record::TypeInfo* ConfigRecordType() const override { return &platform::record::TypeOf<Config>(); }
  // Building has to await the search, the blocking pool and the DNS server's start, so this
  // synchronous entry returns an error for any configuration; NewServerAsync does the work.
  Result<ServerPtr> NewServer(Context, const ReverseConfig&) const override {
    return Errorf("tunnel type %q builds its servers only asynchronously", Name());
  }
  asio::awaitable<Result<ServerPtr>> NewServerAsync(Context ctx,
                                                    std::shared_ptr<const ReverseConfig> config) const override {
    // The shared configuration is const, while EnsureBlock works on the block itself, so the build
    // goes on with a copy of its own.
    ReverseConfig copy = *config;
    agent::types::EnsureBlock(copy.TunnelConfig);
    Result<std::shared_ptr<Config>> record = spec_.Decode(agent::types::BlockOrEmpty(copy.TunnelConfig));
    if (!record) co_return Errorf("failed to decode %s server config: %w", Name(), record.error());
    std::shared_ptr<const Config> settings = std::move(*record);
    co_return co_await NewTunnelServer(std::move(ctx), search_, store_, std::move(copy), std::move(settings));
  }

 private:
  agent::types::Spec<Config> spec_;
  agent::types::SearchServicePtr search_;
  std::shared_ptr<ChallengeStore> store_;
};

}  // namespace

const platform::record::Record<Config>& Config::Fields() {
  // Built once, on first use. These names are the keys written in the tunnel's block and also the
  // path parts of its findings; renaming one breaks existing configurations.
  static const auto fields = platform::record::Record<Config>()
      .Field(BRINMOR_FIELD(TLSServer), "tls-server").Doc("local.cert and local.key: the DNS over TLS certificate")
      .Field(BRINMOR_FIELD(SMTPDomains), "smtp-domains").Doc("mail domains whose records are published")
      .Field(BRINMOR_FIELD(ListenAddress), "listen-address").Doc("ip:port of the DNS server on a local interface")
      .Field(BRINMOR_FIELD(ListenProtocol), "listen-protocol").Doc("\"https\" or \"http\": DNS over HTTPS; else DNS over TLS")
      .Field(BRINMOR_FIELD(EnableLogging), "enable-logging").Doc("log each query and the handlers' errors")
      .Field(BRINMOR_FIELD(EnableDebug), "enable-debug").Doc("keep a copy of each rendered server configuration");
  return fields;
}

// Going by index lets a finding name its place: for the second domain,
// "smtp-domains[1].records.maddy-dane.auto-refresh". The loop does not stop at a finding, so one
// check reports them all.
void CheckConfig(const Config& config, const common::config::Collector& c) {
  const common::config::Collector domains = c.Field("smtp-domains");
  for (size_t i = 0; i < config.SMTPDomains.size(); ++i) {
    const common::config::Collector records = domains.Index(int(i)).Field("records");
    const RecordsConfig& r = config.SMTPDomains[i].Records;
    CheckAutoRefresh(records.Field("maddy-dane"), r.MaddyDANE.AutoRefresh, r.MaddyDANE.AutoRefreshPeriodSeconds);
    CheckAutoRefresh(records.Field("maddy-dkim"), r.MaddyDKIM.AutoRefresh, r.MaddyDKIM.AutoRefreshPeriodSeconds);
  }
}

Status ConfigureTLS(TemplateConfig& out, const Config& settings, const std::string& protocol,
                    const std::string& listen_address) {
  // "http" also sets ListenProtocol to "https", since it is DNS over HTTPS with only the TLS layer
  // left out. The certificate paths are not touched.
  if (protocol == "http") {
    out.ListenProtocol = "https";
    out.EnableTLS = false;
    return Ok();
  }
  if (protocol == "https") {
    out.ListenProtocol = "https";
    out.EnableTLS = true;
    // Only this case parses the address, because only the generated pair needs its IP and port.
    BRINMOR_TRY_ASSIGN(common::conn::AddrPortDetails at, common::conn::AddrPortDetailsFromString(listen_address));
    return WriteSelfSignedPair(out, at.Addr, at.Port);
  }
  // Any other protocol means DNS over TLS with the configured pair. The paths are copied without
  // opening the files, so a missing certificate shows up only when the DNS server starts.
  out.ListenProtocol = "tls";
  out.EnableTLS = true;
  out.CertificatePath = settings.TLSServer.LocalConfig.Certificate;
  out.CertificateKeyPath = settings.TLSServer.LocalConfig.Key;
  return Ok();
}

asio::awaitable<Result<TemplateConfig>> PopulateDynamicTemplateConfig(Context ctx,
                                                                      agent::types::SearchServicePtr search,
                                                                      ReverseConfig config,
                                                                      std::shared_ptr<const Config> settings) {
  std::string outbound;
  // Without mail domains the search is skipped: a null search service is then no error, and
  // outbound stays empty.
  if (!settings->SMTPDomains.empty()) {
    if (!search) co_return Errorf("failed to find socks proxy: %w", Error("no tunnel search service"));
    auto waiter = std::make_shared<tunnel::model::DefaultWaiter<agent::types::SearchResponse>>();
    waiter->PollTime = 2 * Second;
    waiter->MaxPoll = 5;
    waiter->WaitFunc = &SocksAccepted;
    agent::types::SearchOpts opts;
    opts.Type = "socks5";
    opts.Tags = {"dns/spf"};
    Result<agent::types::SearchResponse> found = co_await search->SearchOneWithWaiter(ctx, waiter, std::move(opts));
    if (!found) co_return Errorf("failed to find socks proxy: %w", found.error());
    outbound = found->Metadata.ForwardTargetInternetAddr;
  }

  TemplateConfig out;
  // The origin is parsed first, so when both addresses are bad its error is the one returned.
  BRINMOR_CO_TRY_ASSIGN(common::conn::AddrPortDetails origin, common::conn::AddrPortDetailsFromString(config.OriginAddr()));
  BRINMOR_CO_TRY_ASSIGN(common::conn::AddrPortDetails listen,
                        common::conn::AddrPortDetailsFromString(settings->ListenAddress));
  std::string protocol = settings->ListenProtocol;
  if (protocol != "http" && protocol != "https") protocol = "tls";
  // The "https" arm makes an RSA key: off the event loop.
  std::function<Result<TemplateConfig>()> configure = std::bind_front(&ConfiguredTLS, settings, protocol);
  Result<TemplateConfig> configured = co_await BlockingPool::Default().Run(ctx, std::move(configure));
  if (!configured) co_return configured.error();
  // This replaces the whole object, so the fields below have to be set after it or they would be
  // lost.
  out = std::move(*configured);
  out.ExternalIP = origin.Addr;
  out.OutboundIPs = {origin.Addr.String()};
  out.ListenPort = listen.Port;
  out.ListenInterface = listen.Interface;
  out.EnableLogging = settings->EnableLogging;
  out.EnableDebug = settings->EnableDebug;
  out.BaseDomain = config.BaseDomain();
  // bind_front stores copies of its arguments, so the callback can still render the records after
  // this coroutine has ended.
  if (!settings->SMTPDomains.empty()) {
    out.SMTPRecords = std::bind_front(&RenderSMTPRecords, config.BaseDomain(), config.PrincipalEmail(), outbound,
                                      settings->SMTPDomains);
  }
  co_return out;
}

// Logging must not disturb the request, so a query that cannot be read costs only the `dns` field:
// a parse failure is logged as an error, a message without a question at debug level, and the
// standard logger is returned in both cases.
Logger LogFormatter(const platform::http::Request& r, int status, int64_t size, Duration duration,
                    const std::string& body) {
  Logger standard = common::httpserver::StandardLogger(r, status, size, duration);
  Result<Message> query = RequestQuery(r, body);
  if (!query) {
    platform::log::FromContext(r.Context()).Error().Err(query.error()).Msg("failed to parse request");
    return standard;
  }
  if (!query->HasQuestion()) {
    platform::log::FromContext(r.Context()).Debug().Msg("no question in request");
    return standard;
  }
  nlohmann::ordered_json dns = {{"name", query->QuestionName()}, {"type", TypeName(query->QuestionType())}};
  return standard.With().Any("dns", dns).Logger();
}

agent::types::ServerTypePtr NewServerType(std::string name, agent::types::SearchServicePtr search,
                                          std::shared_ptr<ChallengeStore> store) {
  return std::make_shared<DNSServerType>(std::move(name), std::move(search), std::move(store));
}

// With a null search service, building a tunnel that has mail domains fails with "no tunnel search
// service".
agent::types::ServerTypePtr NewServerType(std::string name) { return NewServerType(std::move(name), nullptr, nullptr); }

}  // namespace brinmor::servers::dns
