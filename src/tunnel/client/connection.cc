/*
 * Keeps a running tunnel's connection and multiplexer session together, and presents a reverse
 * tunnel's session as a listener. Connection guards its session, metadata and logger with one
 * mutex and copies them out before use, so no lock is held across an await. Its Close ends the
 * session first and then the connection, whose done signal is what Done hands out.
 * ExtractListenerFromReverseTunnel starts the session, stores it in the Connection and stacks
 * wrappers over it. The resulting Listener closes that stack and the Connection together.
 */
#include "tunnel/client/connection.h"

#include "common/acl/listener.h"
#include "common/conn/metrics_conn.h"
#include "common/conn/metrics_listener.h"
#include "platform/base/format.h"
#include "platform/net/wrapped_conn.h"
#include "platform/tls/listener.h"
#include "tunnel/client/header_listener.h"
#include "tunnel/model/lifecycle.h"
#include "tunnel/model/session_options.h"

namespace brinmor::tunnel::client {

namespace log = platform::log;
namespace yamux = platform::yamux;

namespace {

constexpr Duration kProxyHeaderTimeout = 10 * Second;

// A close that found the thing closed already, or the session ended, is no failure.
bool Benign(const Error& err) { return !err || common::conn::IsBenignConnCloseError(err) || err.Is(yamux::ErrSessionShutdown); }

}  // namespace

// The model's function is named in full because a bare SessionOptions here would call itself.
yamux::Options SessionOptions() { return tunnel::model::SessionOptions(); }

Connection::Connection(common::conn::DoneConnPtr conn, log::Logger logger) : conn_(std::move(conn)), logger_(std::move(logger)) {}

// Both callbacks capture weak pointers and copies, not this object, so one that runs during
// destruction reaches no member of it.
Connection::~Connection() {
  tie_.Release();
  session_closer_.Release();
}

std::string Connection::ID() const {
  std::lock_guard lock(mu_);
  return metadata_.ConnectionID;
}

tunnel::model::TunnelMetadata Connection::Metadata() const {
  std::lock_guard lock(mu_);
  return metadata_;
}

log::Logger Connection::Logger() const {
  std::lock_guard lock(mu_);
  return logger_;
}

// The returned copy keeps the session alive for the caller, even if SetSession replaces the member
// meanwhile.
std::shared_ptr<yamux::Session> Connection::Session() const {
  std::lock_guard lock(mu_);
  return session_;
}

// Both tests use one copy of the pointer, so the session cannot be swapped between them. The
// answer is a snapshot and may be out of date once returned.
bool Connection::Established() const {
  auto s = Session();
  return s && !s->IsClosed();
}

void Connection::SetMetadata(tunnel::model::TunnelMetadata metadata) {
  std::lock_guard lock(mu_);
  metadata_ = std::move(metadata);
}

void Connection::SetLogger(log::Logger logger) {
  std::lock_guard lock(mu_);
  logger_ = std::move(logger);
}

void Connection::SetSession(std::shared_ptr<yamux::Session> session, bool close_with_connection) {
  {
    std::lock_guard lock(mu_);
    session_ = session;
  }
  if (!close_with_connection || !conn_) return;
  // A strong pointer in the callback would keep the session alive for as long as the registration
  // lasts.
  std::weak_ptr<yamux::Session> weak = session;
  // Session::Close may come from any thread; the session ends its streams and tasks itself.
  session_closer_ = conn_->Done().OnDone([weak] {
    if (auto s = weak.lock()) s->Close();
  });
}

// The logger is copied when the tie is made, so a later SetLogger does not change where a failed
// close is logged. The weak pointer lets the connection go away before ctx ends, and the callback
// then does nothing.
void Connection::TieTo(Context ctx) {
  if (!conn_) return;
  std::weak_ptr<common::conn::DoneConn> weak = conn_;
  log::Logger logger = Logger();
  tie_ = ctx.OnDone([weak, logger] {
    auto c = weak.lock();
    if (!c) return;
    Status st = c->CloseConn();
    if (!st && !common::conn::IsBenignConnCloseError(st.error()))
      logger.Error().Err(st.error()).Msg("error closing connection after context cancelled");
  });
}

Context Connection::Done() const {
  if (!conn_) return Background();  // never done: there is no connection
  return conn_->Done();
}

tunnel::model::TunnelStatus Connection::Stats() const {
  tunnel::model::TunnelStatus st;
  if (!conn_) return st;
  // The counters live in a metrics wrapper somewhere in the connection's layers. Without that
  // layer the status stays at its defaults, Established included, whatever the session's state.
  const auto* m = platform::net::FindLayer<common::conn::metrics::Conn>(conn_.get());
  if (!m) return st;
  st.StartTime = tunnel::model::Time(m->StartTime());
  st.UpdateTime = tunnel::model::Time(m->EndTime());
  st.Elapsed = m->Duration();
  st.BytesRead = m->BytesRead();
  st.BytesWritten = m->BytesWritten();
  st.Established = Established();
  return st;
}

asio::awaitable<tunnel::model::TunnelStatus> Connection::StatsWithPing(Context ctx) const {
  tunnel::model::TunnelStatus st = Stats();
  if (!st.Established) co_return st;
  auto rtt = co_await Ping(ctx);
  if (!rtt) {
    Logger().Error().Err(rtt.error()).Msg("failed to ping");
    // The byte counts and times taken before the ping are kept; a failed ping changes only this
    // flag.
    st.Established = false;
    co_return st;
  }
  Logger().Trace().Dur("rtt", *rtt).Msg("ping");
  st.Ping = *rtt;
  co_return st;
}

asio::awaitable<Result<Duration>> Connection::Ping(Context ctx) const {
  // The local copy lives in the coroutine frame and so holds the session across the suspension.
  auto s = Session();
  if (!s) co_return Error("session is nil");
  co_return co_await s->Ping(ctx);
}

asio::awaitable<Result<common::conn::DoneConnPtr>> Connection::Open(Context ctx) const {
  auto s = Session();
  if (!s) co_return Error("session is nil");
  auto stream = co_await s->Open(ctx);
  if (!stream) co_return Errorf("failed to open stream: %w", stream.error());
  co_return common::conn::NewDoneConn(*stream);
}

// A second call finds the session closed and skips it, and the connection's already-closed error
// is filtered by Benign, so it returns Ok. Releasing the tie afterwards means that the end of the
// context given to TieTo no longer acts on this connection.
Status Connection::Close() {
  Error session_err, conn_err;
  if (auto s = Session(); s && !s->IsClosed()) {
    s->Close();  // quiet and idempotent: its end is reported through Err
  }
  if (conn_) {
    Status st = conn_->CloseConn();
    if (!st && !Benign(st.error())) conn_err = Errorf("failed to close connection: %w", st.error());
  }
  tie_.Release();
  if (Error e = Join({session_err, conn_err})) return e;
  return Ok();
}

asio::awaitable<Result<platform::net::ConnPtr>> Listener::Accept() {
  auto c = co_await ln_->Accept();
  if (c) co_return c;
  const Error& err = c.error();
  // A timeout ends the whole tunnel, not just this wait: the stack and connection are closed, and
  // the caller sees the same ErrClosed as for a session that ended. Errors other than these two
  // pass through unchanged.
  if (err.Is(platform::net::ErrIOTimeout)) {
    (void)Shutdown();
    co_return Error(platform::net::ErrClosed);
  }
  if (err.Is(yamux::ErrSessionShutdown)) co_return Error(platform::net::ErrClosed);
  co_return err;
}

platform::net::Addr Listener::Address() const { return ln_->Address(); }

// Closing the stack yields no status, so what is returned is the tunnel's own close result.
Status Listener::Shutdown() {
  ln_->Close();
  Status st = conn_->Close();
  if (!st && !Benign(st.error())) return st;
  return Ok();
}

namespace {

// Close goes through the Listener rather than straight to the Connection, so that the listener
// stack is closed too. The shared pointer keeps both alive while the runner holds the resource.
class ListenerAsResource final : public tunnel::model::Resource {
 public:
  explicit ListenerAsResource(ListenerPtr ln) : ln_(std::move(ln)) {}
  Status Close() override { return ln_->Shutdown(); }
  Context Done() const override { return ln_->Tunnel()->Done(); }
  log::Logger Logger() const override { return ln_->Tunnel()->Logger(); }

 private:
  ListenerPtr ln_;
};

}  // namespace

tunnel::model::ResourcePtr ListenerResource(ListenerPtr listener) { return std::make_shared<ListenerAsResource>(std::move(listener)); }

asio::awaitable<Result<ListenerPtr>> ExtractListenerFromReverseTunnel(Context ctx, ConnectionPtr conn,
                                                                       common::tlsconfig::ServerConfig tls_server,
                                                                       std::optional<common::acl::NetworkACLConfig> acl) {
  if (!conn) co_return Error("connection cannot be nil");
  log::Logger logger = log::FromContext(ctx);
  auto session = yamux::Server(conn->Conn(), SessionOptions());
  if (!session) co_return Errorf("error creating multiplexer: %w", session.error());
  std::shared_ptr<yamux::Session> shared = std::move(*session);
  // Stored before the stack is built, so that Connection::Close can reach the session if a later
  // step fails. With false, nothing is registered on the connection's done signal.
  conn->SetSession(shared, false);
  conn->SetLogger(logger);
  logger.Debug().Msg("multiplexer session created");

  HeaderListenerOptions header;
  header.Header.Policy = platform::proxyproto::Policy::kRequire;
  header.Header.HeaderTimeout = kProxyHeaderTimeout;
  header.Logger = logger;
  // This layer is innermost because the PROXY header precedes the TLS bytes on a stream and must
  // be consumed before a handshake can start.
  platform::net::ListenerPtr ln = NewHeaderListener(shared, conn->Conn()->Executor(), std::move(header));

  // Metrics sit below TLS, so with TLS on they count encrypted bytes.
  ln = common::conn::metrics::NewListenerWithLogger(ln, logger);
  logger.Debug().Msg("metrics listener created");

  if (!tls_server.IsZero()) {
    logger.Debug().Msg("configuring TLS for listener");
    auto config = co_await common::tlsconfig::NewServerTLSConfig(ctx, std::move(tls_server));
    if (!config) {
      // At each failure ln is the outermost layer built so far. The connection is left to the
      // caller, who still holds it.
      ln->Close();
      co_return Errorf("failed to create TLS server config: %w", config.error());
    }
    if (*config) {
      ln = platform::tls::NewListener(ln, *config);
      logger.Debug().Msg("TLS listener created");
    }
  }

  if (acl) {
    logger.Debug().Msg("configuring network ACL for listener");
    auto built = common::acl::NewNetworkACL(*acl);
    if (!built) {
      ln->Close();
      co_return Errorf("failed to create network ACL: %w", built.error());
    }
    auto authoriser = std::make_shared<const common::acl::NetworkACL>(std::move(*built));
    // The gate goes on last, over the header layer, so it can judge the client address taken from
    // the PROXY header instead of the tunnel server's.
    ln = common::acl::NewListener(ln, authoriser, logger);
    logger.Debug().Msg("network ACL listener created");
  }
  logger.Debug().Msg("reverse tunnel listener created");
  co_return std::make_shared<Listener>(ln, conn);
}

// The close comes first because its outcome decides the wording. Both errors are wrapped with %w,
// so a caller can still find the cause by type when the close failed as well.
Error CloseAndWrapError(Connection& conn, std::string_view message, const Error& cause, const log::Logger& logger) {
  Status closed = conn.Close();
  if (!closed) logger.Warn().Err(closed.error()).Msg(Sprintf("error closing connection after %s", message));
  logger.Error().Err(cause).Msg(message);
  if (!closed) return Errorf("%s and closing connection: %w: %w", message, closed.error(), cause);
  return Errorf("%s: %w", message, cause);
}

}  // namespace brinmor::tunnel::client
