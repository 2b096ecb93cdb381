/*
 * Carries tunnel connections to an instance living in a plug-in process. CreateServer has the
 * plug-in make the instance and wraps it in an Adapter. Serve then starts an accept loop and a
 * watch on the process, which report through a shared Accepted record, and waits for the first
 * reason to stop. Each connection handed on runs Handle: ConnOpenFor builds its header, Dial opens
 * a stream led by it, and Proxy copies both ways. These connections belong to the adapter's task
 * group and not to the Serve call, so they may outlast it.
 */
#include "agent/plugins/adapter.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "agent/plugins/extension_proxy.h"
#include "platform/base/defer.h"
#include "platform/base/format.h"
#include "platform/net/copy.h"
#include "platform/net/wrapped_conn.h"
#include "platform/proxyproto/conn.h"
#include "platform/record/json.h"
#include "platform/tls/conn.h"
#include "plugin/protocol/conn.h"
#include "plugin/protocol/reverse_config.h"
#include "tunnel/model/metadata.h"

namespace brinmor::agent::plugins {

namespace {

namespace pnet = platform::net;
namespace protocol = plugin::protocol;

// How long a tunnel client has to finish its TLS handshake before its connection is dropped.
constexpr Duration kTLSHandshakeTimeout = 10 * Second;
// How long closing an instance may take; no caller waits for it.
constexpr Duration kCloseInstanceTimeout = 5 * Second;

// The copy from the plug-in: at its end the tunnel connection is closed when the plug-in closed
// the stream entirely, half-closed when it only half-closed.
asio::awaitable<void> CopyToTunnel(pnet::ConnPtr tunnel_conn, protocol::ConnPtr stream) {
  Result<uint64_t> copied = co_await pnet::Copy(tunnel_conn, stream);
  // A copy that ended without error while the peer has not closed fully leaves the connection open
  // here, so the client can go on sending to the plug-in.
  if (!copied || stream->PeerClosed().IsSet()) tunnel_conn->Close();
}

// The copy to the plug-in: at its end the plug-in receives a close-write frame.
asio::awaitable<void> CopyFromTunnel(pnet::ConnPtr tunnel_conn, protocol::ConnPtr stream) {
  (void)co_await pnet::Copy(stream, tunnel_conn);
}

}  // namespace

// What Serve and its accept loop share: the first reason to stop serving, and whether serving
// has stopped, after which accepted connections are closed instead of handed on.
struct Adapter::Accepted {
  // Guards Why and Done, which the accept loop, the exit watch and Serve all touch.
  std::mutex Mu;
  Error Why;
  bool Done = false;
  Event Ended;
  // Weak, because the accept loop runs in the adapter's own task group: a strong pointer here
  // would let a loop waiting in Accept keep its adapter alive.
  std::weak_ptr<Adapter> Owner;

  void Finish(Error why) {
    {
      std::lock_guard lock(Mu);
      // The first reason wins. If the process exits and the listener then fails, Serve still
      // reports the exit.
      if (Why || Done) return;
      Why = std::move(why);
    }
    // Set after the lock is released, so that a woken Serve can take Mu at once.
    Ended.Set();
  }
};

Adapter::Adapter(RunningPlugin plugin, std::string instance_id, platform::log::Logger logger)
    : plugin_(std::move(plugin)), instance_id_(std::move(instance_id)), logger_(std::move(logger)) {}

Adapter::~Adapter() = default;

TaskGroup& Adapter::Connections(const asio::any_io_executor& executor) {
  std::lock_guard lock(mu_);
  // The executor matters only on the call that makes the group. Serve makes it before the accept
  // loop starts, so the connection executors passed in later don't change it.
  if (!connections_) connections_ = std::make_unique<TaskGroup>(executor);
  return *connections_;
}

asio::awaitable<Status> Adapter::Serve(Context ctx, pnet::ListenerPtr listener) {
  auto executor = co_await asio::this_coro::executor;
  TaskGroup& connections = Connections(executor);
  auto handoff = std::make_shared<Accepted>();
  // Needs an adapter owned by a shared_ptr. Otherwise this pointer is empty, and the loop closes
  // the first connection it accepts and ends.
  handoff->Owner = weak_from_this();
  connections.Spawn(AcceptLoop(listener, handoff));
  // Derived from the group's context and not from ctx, so the watch ends through stop_watch or
  // with the group.
  auto [watch, stop_watch] = WithCancel(connections.Ctx());
  connections.Spawn(WatchExit(plugin_, handoff, watch));

  // Fails when ctx ends first; that error then becomes the result of Serve.
  Status waited = co_await handoff->Ended.Wait(ctx);
  Error why;
  {
    std::lock_guard lock(handoff->Mu);
    // Done is set and Why read under one lock, so Finish can't slip a reason in between, and the
    // accept loop hands nothing on from here.
    handoff->Done = true;
    why = waited ? handoff->Why : waited.error();
  }
  // Without this the watch would stay in the group after Serve returned, until the process or the
  // group ended.
  stop_watch();
  co_await Close();
  co_return why;
}

asio::awaitable<void> Adapter::AcceptLoop(pnet::ListenerPtr listener, std::shared_ptr<Accepted> handoff) {
  while (true) {
    Result<pnet::ConnPtr> accepted = co_await listener->Accept();
    if (!accepted) {
      handoff->Finish(accepted.error());
      co_return;
    }
    pnet::ConnPtr conn = std::move(*accepted);
    bool done = false;
    {
      std::lock_guard lock(handoff->Mu);
      // Why counts as well as Done: a reason may be recorded before Serve has woken up to set
      // Done.
      done = handoff->Done || handoff->Why;
    }
    if (done) {
      conn->Close();
      co_return;
    }
    // Locked anew for each connection and released at the end of the iteration, so no strong
    // reference is held while waiting in Accept.
    std::shared_ptr<Adapter> owner = handoff->Owner.lock();
    if (!owner) {
      conn->Close();
      co_return;
    }
    // Fetched before the call, because conn is moved from in that call's arguments and their
    // evaluation order is not fixed. The connection is handled on its own executor, though the
    // group is shared.
    auto conn_executor = conn->Executor();
    owner->Connections(conn_executor).Spawn(conn_executor, Handle(owner, std::move(conn)));
  }
}

asio::awaitable<void> Adapter::WatchExit(RunningPlugin plugin, std::shared_ptr<Accepted> handoff, Context ctx) {
  // Until the process ends, or the Serve that started this watch does (ctx).
  Status exited = co_await plugin.Exited->Wait(ctx);
  // A wait that failed means ctx ended, not the process, so it reports nothing.
  if (exited) handoff->Finish(Errorf("%w: %s", ErrPluginProcessExited, plugin.Name));
}

asio::awaitable<void> Adapter::Close() {
  if (extension_) extension_->CloseIdleConnections();
  // With the process gone nobody is left to answer the call. The extension's idle connections are
  // dropped either way.
  if (plugin_.Exited->IsSet()) co_return;
  co_await CloseInstance(plugin_, instance_id_, logger_);
}

asio::awaitable<void> Adapter::CloseInstance(RunningPlugin plugin, std::string instance_id,
                                             platform::log::Logger logger) {
  // Starts from Background because the context given to Serve may already have ended, and the call
  // must still go out. Serve awaits this call before returning, so the timeout is what limits that
  // wait.
  auto [call, cancel] = WithTimeout(Background(), kCloseInstanceTimeout);
  Defer cancel_call(cancel);
  protocol::CloseInstanceRequest req;
  req.set_instance_id(instance_id);
  protocol::TunnelPluginClientPtr rpc = plugin.RPC;
  Result<protocol::CloseInstanceResponse> closed = co_await rpc->CloseInstance(call, std::move(req));
  // Only logged: a failed close does not replace the reason Serve returns.
  if (!closed) logger.Debug().Err(closed.error()).Msg("failed to close plugin instance");
}

// Holding self keeps the adapter alive until the copies end. A failure before that drops this one
// connection and leaves the accept loop alone.
asio::awaitable<void> Adapter::Handle(std::shared_ptr<Adapter> self, pnet::ConnPtr conn) {
  Result<protocol::ConnOpen> header = co_await ConnOpenFor(conn, self->instance_id_, quarn::brinmor::plugin::v1::CONN_TARGET_TRAFFIC);
  if (!header) {
    self->logger_.Debug().Err(header.error()).Str("remote_addr", conn->RemoteAddr().Address).Msg("dropping tunnel conn");
    conn->Close();
    co_return;
  }
  // The stream is the connection's, not the tunnel's: it ends with the connection.
  protocol::TunnelPluginClientPtr rpc = self->plugin_.RPC;
  Result<protocol::ConnPtr> stream = co_await protocol::Dial(Background(), *rpc, std::move(*header));
  if (!stream) {
    self->logger_.Warn().Err(stream.error()).Msg("failed to open plugin conn");
    conn->Close();
    co_return;
  }
  co_await Proxy(conn, *stream);
}

// The order matters: the handshake first, then a PROXY header not yet read, and the addresses
// last, so that they are the client's own. A failure at any step returns an error in place of a
// half-filled header.
asio::awaitable<Result<protocol::ConnOpen>> ConnOpenFor(pnet::ConnPtr conn, std::string instance_id,
                                                         protocol::ConnTarget target) {
  protocol::ConnOpen open;
  open.set_instance_id(instance_id);
  open.set_target(target);
  // Null when no layer of the connection is TLS; the header's tls part is then left unset, which
  // differs from one with empty fields.
  if (auto tls = pnet::ShareLayer<platform::tls::Conn>(conn)) {
    auto [handshake, cancel] = WithTimeout(Background(), kTLSHandshakeTimeout);
    Defer cancel_handshake(cancel);
    Status done = co_await tls->Handshake(handshake);
    if (!done) co_return Errorf("tls handshake: %w", done.error());
    platform::tls::ConnectionState state = tls->State();
    protocol::TLSInfo* info = open.mutable_tls();
    info->set_server_name(state.ServerName);
    info->set_alpn(state.NegotiatedProtocol);
    for (const platform::tls::Certificate& cert : state.PeerCertificates) {
      std::vector<uint8_t> der = cert.DER();
      // One DER blob per certificate, in the order the TLS state lists them; a client that
      // presented none adds none.
      info->add_peer_certificates(std::string(der.begin(), der.end()));
    }
  }
  // Until its PROXY header is read a connection reports the tunnel stream's addresses, not the
  // public client's.
  if (auto* reader = pnet::FindLayer<platform::proxyproto::Conn>(conn); reader != nullptr && !reader->HeaderRead()) {
    BRINMOR_CO_TRY(co_await reader->ReadHeader());
  }
  const pnet::Addr local = conn->LocalAddr();
  const pnet::Addr remote = conn->RemoteAddr();
  open.set_local_network(local.Network);
  open.set_local_addr(local.Address);
  open.set_remote_network(remote.Network);
  open.set_remote_addr(remote.Address);
  co_return open;
}

asio::awaitable<void> Proxy(pnet::ConnPtr tunnel_conn, protocol::ConnPtr stream) {
  using namespace asio::experimental::awaitable_operators;  // NOLINT: the && of two copies
  // The && waits for both copies. Neither passes a copy error on, so a failure in one direction
  // does not cancel the other through the operator.
  co_await (CopyFromTunnel(tunnel_conn, stream) && CopyToTunnel(tunnel_conn, stream));
  // Closing waits until here because a half-closed connection still needs its other direction.
  tunnel_conn->Close();
  stream->Close();
}

asio::awaitable<Result<agent::types::ServerPtr>> CreateServer(Context ctx, RunningPlugin plugin,
                                                              agent::types::ReverseConfig config) {
  // Encoded before the plug-in is called, so a config that can't be encoded creates no instance.
  BRINMOR_CO_TRY_ASSIGN(protocol::CreateInstanceDocuments docs, protocol::EncodeCreateInstance(config));
  protocol::CreateInstanceRequest req;
  req.set_tunnel_type(config.Type());
  req.set_tunnel_id(config.ID());
  req.set_reverse_config_json(std::move(docs.ReverseConfigJSON));
  req.set_metadata_json(std::move(docs.MetadataJSON));
  protocol::TunnelPluginClientPtr rpc = plugin.RPC;
  Result<protocol::CreateInstanceResponse> created = co_await rpc->CreateInstance(ctx, std::move(req));
  if (!created) co_return Errorf("plugin %s: create %s instance: %w", plugin.Name, config.Type(), created.error());
  // Empty text means the plug-in has nothing to add; it is not decoded.
  if (!created->metadata_json().empty()) {
    tunnel::model::TunnelMetadata answered;
    Status decoded = platform::record::FromJsonText(created->metadata_json(), answered);
    if (!decoded) co_return Errorf("plugin %s: decode instance metadata: %w", plugin.Name, decoded.error());
    config.MergeMetadata(answered);
  }
  // Gives the adapter's log entries the plug-in's name and the instance id, which is known only
  // after the call above.
  platform::log::Logger logger = platform::log::FromContext(ctx)
                                     .With()
                                     .Str("plugin", plugin.Name)
                                     .Str("plugin_instance_id", created->instance_id())
                                     .Logger();
  auto adapter = std::make_shared<Adapter>(plugin, created->instance_id(), std::move(logger));
  if (!created->has_extension()) co_return agent::types::ServerPtr(adapter);
  auto extension = std::make_shared<ExtensionProxy>(plugin, created->instance_id());
  // Set before the server is handed out, since Close reads the extension without a lock. The
  // adapter needs it to drop idle connections, while ExtensionServer holds it next to the adapter.
  adapter->SetExtension(extension);
  co_return agent::types::ServerPtr(std::make_shared<agent::types::ExtensionServer>(adapter, extension));
}

}  // namespace brinmor::agent::plugins
