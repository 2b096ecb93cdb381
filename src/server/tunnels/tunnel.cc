/*
 * Carries a server-side tunnel from an agent's connection to its closing. The two factory
 * functions wrap the connection and open a session over it through MakeParts, then build the
 * tunnel as a shared object. Start spawns the ping loop, moves the state to connected and sends
 * one ping itself; an answered ping stores its round trip and time under a lock, where Status and
 * IsHealthy read them. Stop claims the closing through the state machine before it releases the
 * ticker, session and connection, and cancelling the ticker ends the loop.
 */
#include "server/tunnels/tunnel.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "platform/base/check.h"
#include "platform/base/format.h"
#include "platform/net/wrapped_conn.h"
#include "platform/yamux/session.h"
#include "tunnel/model/session_options.h"

namespace brinmor::server::tunnels {

namespace log = platform::log;
namespace pnet = platform::net;
namespace yamux = platform::yamux;
using tunnel::model::State;
using tunnel::model::StateName;

namespace {
// Endpoints returns a reference, so the empty list of a forward tunnel needs static storage.
const std::vector<std::string> kNoEndpoints;
}  // namespace

yamux::Options SessionOptions() {
  yamux::Options o = tunnel::model::SessionOptions();
  o.LogOutput = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); };
  return o;
}

yamux::Options ReverseSessionOptions() {
  yamux::Options o = SessionOptions();
  o.AcceptStreams = false;
  return o;
}

TunnelUUID TunnelUUID::New() {
  TunnelUUID id;
  BRINMOR_CHECK(RAND_bytes(id.Bytes.data(), static_cast<int>(id.Bytes.size())) == 1);
  // Version 4 goes in the high half of byte 6 and the variant bits 10 on top of byte 8: 0xab
  // becomes 0x4b, 0xff becomes 0xbf. Neither byte can then be zero, so IsZero is false for every
  // new identifier.
  id.Bytes[6] = static_cast<uint8_t>((id.Bytes[6] & 0x0f) | 0x40);
  id.Bytes[8] = static_cast<uint8_t>((id.Bytes[8] & 0x3f) | 0x80);
  return id;
}

std::string TunnelUUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < Bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[Bytes[i] >> 4]);
    out.push_back(kHex[Bytes[i] & 0x0f]);
  }
  return out;
}

bool TunnelUUID::IsZero() const {
  return std::all_of(Bytes.begin(), Bytes.end(), [](uint8_t b) { return b == 0; });
}


Result<Tunnel::Parts> Tunnel::MakeParts(pnet::ConnPtr conn, Role role, const log::Logger& logger) {
  BRINMOR_CHECK(conn != nullptr, "a tunnel needs a connection");
  common::conn::DoneConnPtr wrapped = common::conn::metrics::NewConnWithLogger(conn, logger);
  logger.Info()
      .Str("local_addr", conn->LocalAddr().String())
      .Str("remote_addr", conn->RemoteAddr().String())
      .Msg("registering tunnel");
  // The server opens every stream of a reverse tunnel and accepts none, so the agent's are
  // refused there; a forward tunnel's streams are the agent's.
  auto session = role == Role::kClient ? yamux::Client(wrapped, ReverseSessionOptions())
                                       : yamux::Server(wrapped, SessionOptions());
  if (!session) return session.error();
  Parts parts;
  // Has to come before the next line, which moves wrapped away.
  parts.Metrics = pnet::ShareLayer<common::conn::metrics::Conn>(wrapped);
  parts.Conn = std::move(wrapped);
  parts.Session = std::move(*session);
  return parts;
}

// Members are initialised in the order the header declares them, so conn_ has to stay ahead of
// ping_group_, which takes its executor.
Tunnel::Tunnel(Parts parts, server::tunnels::BaseTunnelInfo info, log::Logger logger, TunnelOptions options)
    : tunnel_id_(TunnelUUID::New()),
      info_(std::move(info)),
      logger_(std::move(logger)),
      conn_(std::move(parts.Conn)),
      metrics_(std::move(parts.Metrics)),
      session_(std::move(parts.Session)),
      ticker_start_(Clock::now()),
      options_(std::move(options)),
      ping_group_(std::make_unique<TaskGroup>(conn_->Executor())) {
  std::tie(ticker_, stop_ticker_) = WithCancel(Background());
}

Tunnel::~Tunnel() { stop_ticker_(); }

std::chrono::system_clock::time_point Tunnel::Now() const {
  return options_.Now ? options_.Now() : std::chrono::system_clock::now();
}

tunnel::model::TunnelIdentity Tunnel::Identity() const {
  tunnel::model::TunnelIdentity id;
  id.ID = ID();
  id.Name = Name();
  id.Type = Type();
  id.Tags = Tags();
  id.Endpoints = Endpoints();
  id.ServiceType = ServiceType();
  id.DirectionType = DirectionType();
  id.VisibilityType = VisibilityType();
  return id;
}

Context Tunnel::Done() const { return conn_->Done(); }

asio::awaitable<brinmor::Status> Tunnel::Start(Context ctx) {
  if (state_machine_.CanTransitionTo(State::kConnecting)) {
    brinmor::Status moved = state_machine_.TransitionTo(State::kConnecting);
    if (!moved) co_return Errorf("failed to transition to starting: %w", moved.error());
    logger_.Debug().Msg("starting tunnel lifecycle");
    ping_group_->Spawn(PingLoop(weak_from_this(), ctx, conn_->Done(), ticker_, options_.PingPeriod, ticker_start_));
    moved = state_machine_.TransitionTo(State::kConnected);
    if (!moved) co_return Errorf("failed to transition to running: %w", moved.error());
    // The loop's first tick may be a full period away, so this ping gives IsHealthy a time to
    // judge early. Its result is dropped: a failed first ping does not fail Start.
    Duration first = co_await Ping();
    (void)first;
    logger_.Info().Msg("tunnel started and running");
    co_return Ok();
  }
  State state = state_machine_.Current();
  if (state == State::kConnected || state == State::kConnecting) co_return Error(ErrTunnelAlreadyStarted);
  co_return Errorf("cannot start tunnel in state %s", StateName(state));
}

// Static and handed all it needs as arguments, so between ticks the coroutine keeps only a weak
// reference and does not hold the tunnel in memory.
asio::awaitable<void> Tunnel::PingLoop(std::weak_ptr<Tunnel> self, Context ctx, Context conn_done,
                                           Context ticker, Duration period, TimePoint first_tick) {
  // One context for the three ends: the caller's context, the connection's end, the ticker's stop.
  auto [loop_ctx, cancel] = WithCancel(ctx);
  Context::Registration on_conn = conn_done.OnDone(cancel);
  Context::Registration on_ticker = ticker.OnDone(cancel);
  // Counting from the creation time puts the ticks at whole periods after it. With a 30 s period,
  // a ping that ends 95 s after creation moves next from 30 over 60 and 90 to 120. The period must
  // be above zero, or the inner loop never passes now.
  TimePoint next = first_tick;
  for (;;) {
    // The ticks keep their phase from the tunnel's creation; missed ones are skipped.
    TimePoint now = Clock::now();
    while (next <= now) next += period.Chrono();
    brinmor::Status slept = co_await Sleep(loop_ctx, Duration(next - now));
    if (!slept) break;
    // Locked only after the sleep and released at the end of the turn, so the loop owns the tunnel
    // for one ping at a time; null means the tunnel is gone.
    std::shared_ptr<Tunnel> tunnel = self.lock();
    if (!tunnel) break;
    Duration rtt = co_await tunnel->Ping();
    (void)rtt;
  }
  cancel();
}

asio::awaitable<Duration> Tunnel::Ping() {
  // Keeps the tunnel alive across the wait even if its last owner lets go; shared_from_this throws
  // when no shared_ptr owns the object.
  std::shared_ptr<Tunnel> keep = shared_from_this();
  Result<Duration> rtt = co_await session_->Ping(Background());
  if (!rtt) {
    // A session shut down is an ordinary end, so it is not logged. After any failure the last ping
    // time stays as it was, and repeated failures let the tunnel age into unhealthy.
    if (!rtt.error().Is(yamux::ErrSessionShutdown)) logger_.Error().Err(rtt.error()).Msg("failed to ping");
    co_return Duration{};
  }
  if (logger_.Enabled(log::Level::Trace)) {
    logger_.Trace()
        .Str("local_addr", session_->LocalAddr().String())
        .Str("remote_addr", session_->RemoteAddr().String())
        .Uint("num_streams", session_->NumStreams())
        .Dur("ping", *rtt)
        .Msg("ping");
  }
  {
    // Both values change under one lock, so Status cannot pair a new round trip with an old time.
    std::unique_lock lock(ping_mu_);
    last_ping_ = *rtt;
    last_ping_time_ = Now();
  }
  co_return *rtt;
}

tunnel::model::TunnelStatus Tunnel::Status() const {
  tunnel::model::TunnelStatus status;
  {
    std::shared_lock lock(ping_mu_);
    status.Ping = last_ping_;
    status.LastPingTime = tunnel::model::Time(last_ping_time_);
  }
  if (metrics_) {
    status.StartTime = tunnel::model::Time(metrics_->StartTime());
    status.Elapsed = metrics_->Duration();
    status.BytesRead = metrics_->BytesRead();
    status.BytesWritten = metrics_->BytesWritten();
  }
  status.Established = state_machine_.Current() == State::kConnected;
  return status;
}

bool Tunnel::IsHealthy() const {
  if (state_machine_.Current() != State::kConnected) return false;
  std::chrono::system_clock::time_point last;
  {
    std::shared_lock lock(ping_mu_);
    last = last_ping_time_;
  }
  if (last == std::chrono::system_clock::time_point{}) return false;
  // Strictly less than two periods: at 30 s an answer 59 s old still counts and one 60 s old does
  // not, so a single missed ping is forgiven.
  return Duration(Now() - last) < 2 * options_.PingPeriod;
}

brinmor::Status Tunnel::Stop(Context) {
  for (;;) {
    State state = state_machine_.Current();
    switch (state) {
      case State::kClosed:
        return Error(ErrTunnelAlreadyStopped);
      case State::kConnecting:
      case State::kConnected:
      case State::kFailed: {
        // This transition claims the closing. Another caller that looks meanwhile finds kClosing
        // and gets ErrTunnelNotRunning from the default case, or ErrTunnelAlreadyStopped once the
        // state is kClosed.
        if (!state_machine_.TransitionTo(State::kClosing)) continue;  // moved meanwhile: look again
        logger_.Debug().Msg("stopping tunnel");
        CloseResources();
        brinmor::Status closed = state_machine_.TransitionTo(State::kClosed);
        if (!closed) return Errorf("failed to transition to stopped: %w", closed.error());
        logger_.Info().Msg("tunnel stopped");
        return Ok();
      }
      case State::kRegistered:
        // Never started, so there is no ping loop to end, but the connection and session exist
        // since MakeParts and still need closing.
        if (!state_machine_.TransitionTo(State::kClosed)) continue;
        CloseResources();
        logger_.Info().Msg("tunnel stopped");
        return Ok();
      default:
        return Error(ErrTunnelNotRunning);
    }
  }
}

brinmor::Status Tunnel::Close() {
  // Stop waits for nothing, so the budget the lifecycle expects is kept by construction.
  auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
  brinmor::Status stopped = Stop(ctx);
  cancel();
  return stopped;
}

void Tunnel::CloseResources() {
  // The ticker goes first to end the loop, then the session while this function has not yet closed
  // the connection under it. A connection close error is at most logged, so it does not keep Stop
  // from reaching kClosed.
  stop_ticker_();
  session_->Close();
  brinmor::Status closed = conn_->CloseConn();
  if (!closed && !common::conn::IsBenignConnCloseError(closed.error()))
    logger_.Error().Err(closed.error()).Msg("error closing tunnel connection");
}

// The base is built before tunnel_info_, so *info is read while info still holds the summary.
ReverseTunnel::ReverseTunnel(Parts parts, std::shared_ptr<const ReverseTunnelInfo> info, log::Logger logger,
                             TunnelOptions options)
    : Tunnel(std::move(parts), *info, std::move(logger), std::move(options)), tunnel_info_(std::move(info)) {}

ForwardTunnel::ForwardTunnel(Parts parts, std::shared_ptr<const ForwardTunnelInfo> info, log::Logger logger,
                             TunnelOptions options)
    : Tunnel(std::move(parts), *info, std::move(logger), std::move(options)), tunnel_info_(std::move(info)) {}

const std::vector<std::string>& ForwardTunnel::Endpoints() const { return kNoEndpoints; }

namespace {

// The common part of both constructors: the wrapped connection and the session in `role`.
template <class T, class Info>
Result<std::shared_ptr<T>> NewTunnelWithLogger(pnet::ConnPtr conn, std::shared_ptr<const Info> info,
                                              log::Logger logger, TunnelOptions options, Tunnel::Role role) {
  BRINMOR_CHECK(info != nullptr, "a tunnel needs its request summary");
  BRINMOR_TRY_ASSIGN(Tunnel::Parts parts, Tunnel::MakeParts(std::move(conn), role, logger));
  // Shared ownership is required: Start calls weak_from_this and Ping calls shared_from_this.
  return std::make_shared<T>(std::move(parts), std::move(info), std::move(logger), std::move(options));
}

}  // namespace

Result<ReverseTunnelPtr> NewReverseTunnelWithLogger(pnet::ConnPtr conn, std::shared_ptr<const ReverseTunnelInfo> info,
                                                    log::Logger logger, TunnelOptions options) {
  // The yamux role follows who opens the streams, not whose connection it is: the server takes the
  // agent's connection over, yet acts as the client.
  return NewTunnelWithLogger<ReverseTunnel>(std::move(conn), std::move(info), std::move(logger), std::move(options),
                                            Tunnel::Role::kClient);
}

Result<ForwardTunnelPtr> NewForwardTunnelWithLogger(pnet::ConnPtr conn, std::shared_ptr<const ForwardTunnelInfo> info,
                                                    log::Logger logger, TunnelOptions options) {
  return NewTunnelWithLogger<ForwardTunnel>(std::move(conn), std::move(info), std::move(logger), std::move(options),
                                            Tunnel::Role::kServer);
}

}  // namespace brinmor::server::tunnels
