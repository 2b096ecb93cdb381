/*
 * Runs the accept loop of a pass-through TCP tunnel and the task behind each connection. Serve
 * builds one DialProxy from the target settings, then spawns HandleConnection for each accepted
 * connection; that reads the PROXY header if such a layer is in reach, hands the connection to the
 * proxy, closes it and writes the access record. The connection tasks belong to a group held by
 * the Server object, not by the Serve call, so they can go on after the loop has ended. A
 * configuration block gets here through Config's record and the factory in NewServerType.
 */
#include "servers/tcp/server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent/types/announced_server_type.h"
#include "common/conn/done_conn.h"
#include "common/conn/metrics_conn.h"
#include "platform/base/format.h"
#include "platform/net/hostport.h"
#include "platform/net/wrapped_conn.h"
#include "platform/proxyproto/conn.h"
#include "platform/record/json.h"
#include "platform/tls/conn.h"
#include "tunnel/model/metadata.h"
#include "tunnel/routing/dial_proxy.h"

namespace brinmor::servers::tcp {

namespace {

namespace pnet = platform::net;
namespace pp = platform::proxyproto;
using platform::log::Logger;

constexpr Duration kFirstRetryDelay = 5 * Millisecond;
constexpr Duration kMaxRetryDelay = 1 * Second;

// The first T in the accepted connection's chain, unless a TLS layer lies above it: the tunnel's
// listener may terminate TLS above the counting and PROXY layers, and then they are not this
// server's to report.
template <class T>
T* FindAboveTLS(const pnet::ConnPtr& conn) {
  // With TLS in the chain, a second search from the connection under it settles the position. If
  // it finds the same object, the layer lies below TLS and null is returned; if it finds another
  // one or none, the first hit lies above.
  T* found = pnet::FindLayer<T>(conn);
  const auto* tls = pnet::FindLayer<platform::tls::Conn>(conn);
  if (found == nullptr || tls == nullptr) return found;
  return pnet::FindLayer<T>(tls->Wrapped()) == found ? nullptr : found;
}

std::string EndpointText(const std::optional<pnet::Addr>& addr) { return addr ? addr->Address : std::string(); }

void LogProxyProtocolHeader(const Logger& logger, const pp::Conn& reader) {
  const std::optional<pp::Header>& header = reader.ProxyHeader();
  if (!header) return;
  auto event = logger.Trace();
  // Tested before the fields are built, so a disabled trace level costs no formatting.
  if (!event.Enabled()) return;
  event.Str("destination", EndpointText(header->DestinationAddr())).Str("source", EndpointText(header->SourceAddr()));
  // The field's key is the TLV type as two lower-case hex digits: type 0xE0 is logged as "e0".
  for (const pp::TLV& tlv : header->Tlvs) event.Str(Sprintf("%02x", static_cast<int>(tlv.Type)), tlv.Text());
  event.Msg("proxyProtocolHeader");
}

void LogAccess(const Logger& logger, const pnet::ConnPtr& conn) {
  // Without a counting layer in reach there are no totals, and the connection gets no access
  // record.
  const auto* counted = FindAboveTLS<common::conn::metrics::Conn>(conn);
  if (counted == nullptr) return;
  logger.Info()
      .Str("remote_addr", conn->RemoteAddr().Address)
      .Uint("bytes_read", counted->BytesRead())
      .Uint("bytes_written", counted->BytesWritten())
      .Time("start_time", counted->StartTime())
      .Time("end_time", counted->EndTime())
      .Dur("duration", counted->Duration())
      .Msg("accessLog");
}

// One connection, in its own task: its PROXY header is read here, never in the accept loop.
asio::awaitable<void> HandleConnection(Context ctx, pnet::ConnPtr conn, std::shared_ptr<tunnel::routing::DialProxy> dial,
                                       Logger logger) {
  if (auto* reader = FindAboveTLS<pp::Conn>(conn)) {
    Status read = co_await reader->ReadHeader();
    if (!read) {
      // The reader has closed the connection: a client that is refused reaches no target.
      logger.Debug().Err(read.error()).Str("remote_addr", conn->RemoteAddr().Address).Msg("proxyProtocolHeaderError");
      conn->Close();
      co_return;
    }
    LogProxyProtocolHeader(logger, *reader);
  }
  // The order matters: the proxying runs to its end, then the connection is closed, and only then
  // does LogAccess read the totals, so the record covers the whole connection.
  co_await dial->HandleConn(ctx, conn);
  Status closed = common::conn::CloseConn(*conn);
  LogAccess(logger, conn);
  // ErrClosed only tells that the connection was closed before this call, an ordinary end, so it
  // is not logged as an error.
  if (!closed && !closed.error().Is(pnet::ErrClosed)) logger.Error().Err(closed.error()).Msg("sessionClose");
}

}  // namespace

const platform::record::Record<Config>& Config::Fields() {
  static const auto fields = platform::record::Record<Config>()
      .Field(BRINMOR_FIELD(TargetAddress), "target-address").Doc("the local target, host and port joined by a colon")
      .Field(BRINMOR_FIELD(ProxyProtocolVersion), "proxy-protocol-version")
      .Doc("0: no PROXY header; 1 or 2: that version is written to the target before any data");
  return fields;
}

void Config::Validate(const common::config::Collector& c) const {
  const common::config::Collector at = c.Field("target-address");
  if (TargetAddress.empty()) {
    at.Errorf("is required: the tunnel's connections are passed on to this host:port");
    return;
  }
  auto split = pnet::SplitHostPort(TargetAddress);
  if (!split.has_value())
    at.Errorf("%q: %v", TargetAddress, split.error());
  else if (split->Port.empty())
    at.Errorf("%q has no port", TargetAddress);
}

Server::Server(std::string target_address, int proxy_protocol_version, Logger logger)
    : target_address_(std::move(target_address)),
      proxy_protocol_version_(proxy_protocol_version),
      logger_(std::move(logger)) {}

// Members are destroyed in reverse order of declaration, so the task group goes first, while the
// logger and the settings still exist.
Server::~Server() = default;

std::shared_ptr<Server> NewServer(std::string target_address, int proxy_protocol_version, Logger logger) {
  return std::make_shared<Server>(std::move(target_address), proxy_protocol_version, std::move(logger));
}

asio::awaitable<Status> Server::Serve(Context ctx, pnet::ListenerPtr listener) {
  logger_.Info().Str("target_address", target_address_).Msg("configuring proxy to target");
  auto ex = co_await asio::this_coro::executor;
  TaskGroup* connections = nullptr;
  {
    // The lock covers only the check and the creation. The raw pointer stays valid after it
    // because connections_ is not replaced while the server lives; a second Serve adds its
    // connections to the same group.
    std::lock_guard lock(mu_);
    if (!connections_) connections_ = std::make_unique<TaskGroup>(ex);
    connections = connections_.get();
  }
  // One value for all connections, read only: the defaults of a DialProxy apart from these.
  auto dial = std::make_shared<tunnel::routing::DialProxy>();
  dial->Addr = target_address_;
  dial->ProxyProtocolVersion = proxy_protocol_version_;
  // Its dial and copy failures are records of this tunnel's logger, not bare lines.
  dial->Logger = [logger = logger_](std::string_view line) { logger.Warn().Msg(line); };

  // The end of the context closes the listener, which ends the accept below.
  auto closing = ctx.OnDone([listener, ex] { asio::post(ex, [listener] { listener->Close(); }); });
  Duration delay;
  while (true) {
    Result<pnet::ConnPtr> accepted = co_await listener->Accept();
    if (!accepted) {
      // An ended context is tested first, so even a time-out then returns. ShouldRetryAccept also
      // sets the delay used below.
      if (ctx.Err() || !internal::ShouldRetryAccept(accepted.error(), delay)) co_return accepted.error();
      logger_.Error().Err(accepted.error()).Dur("retryDelay", delay).Msg("temporary accept error");
      Status slept = co_await Sleep(ctx, delay);
      // An interrupted wait returns the accept error, not the one from Sleep.
      if (!slept) co_return accepted.error();
      continue;
    }
    // A successful accept ends the run of time-outs, so the next one starts at 5 ms again.
    delay = Duration();
    pnet::ConnPtr conn = std::move(*accepted);
    // Fetched before the call below, whose arguments have no fixed order of evaluation: conn could
    // already be moved from.
    auto conn_executor = conn->Executor();
    // The task gets the group's context, not Serve's, so the end of ctx stops the accepting but
    // not the connections already open.
    connections->Spawn(conn_executor, HandleConnection(connections->Ctx(), std::move(conn), dial, logger_));
  }
}

// A PROXY version other than 0, 1 or 2 is refused, after the settings are announced.
agent::types::ServerTypePtr NewServerType(std::string name) {
  return agent::types::NewAnnouncedServerType<Config>(
      std::move(name), "tls",
      [](agent::types::ReverseConfig&, std::shared_ptr<Config> record, Logger logger) -> Result<agent::types::ServerPtr> {
        if (record->ProxyProtocolVersion < 0 || record->ProxyProtocolVersion > 2) {
          return Error("invalid proxy-protocol-version. Valid values are 0, 1 or 2");
        }
        return agent::types::ServerPtr(NewServer(record->TargetAddress, record->ProxyProtocolVersion, logger));
      });
}

namespace internal {

// A run of time-outs waits 5, 10, 20 and so on up to 640 ms; the next doubling, 1280 ms, is cut to
// 1 s and stays there. A refused error leaves delay as it was.
bool ShouldRetryAccept(const Error& err, Duration& delay) {
  if (!err.Is(platform::net::ErrIOTimeout)) return false;
  if (delay.IsZero()) {
    delay = kFirstRetryDelay;
  } else {
    delay = delay * 2;
    if (delay > kMaxRetryDelay) delay = kMaxRetryDelay;
  }
  return true;
}

}  // namespace internal

}  // namespace brinmor::servers::tcp
