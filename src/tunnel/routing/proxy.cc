#include "tunnel/routing/proxy.h"

#include <openssl/rand.h>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>

#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/base/task_group.h"
#include "platform/log/repeat_limiter.h"
#include "platform/net/listen.h"
#include "platform/net/loops.h"
#include "platform/proxyproto/listener.h"
#include "tunnel/routing/client_hello.h"
#include "tunnel/routing/dial_proxy.h"
#include "tunnel/routing/http_host.h"
#include "tunnel/routing/starttls.h"

namespace brinmor::tunnel::routing {

namespace pnet = platform::net;

void LogLine(const Logger& logger, std::string_view line) {
  if (logger) {
    logger(line);
    return;
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s %.*s\n", stamp, static_cast<int>(line.size()), line.data());
}

RouteId RouteId::New() {
  RouteId id;
  if (RAND_bytes(id.Bytes.data(), static_cast<int>(id.Bytes.size())) != 1) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    for (auto& b : id.Bytes) b = static_cast<uint8_t>(rng());
  }
  id.Bytes[6] = static_cast<uint8_t>((id.Bytes[6] & 0x0f) | 0x40);
  id.Bytes[8] = static_cast<uint8_t>((id.Bytes[8] & 0x3f) | 0x80);
  return id;
}

std::string RouteId::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < Bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[Bytes[i] >> 4];
    out += kHex[Bytes[i] & 0xf];
  }
  return out;
}

// ---- peeking

asio::awaitable<Result<std::span<const uint8_t>>> PeekReader::Peek(size_t n) {
  if (n > kPeekSize) co_return Error(ErrBufferFull);
  while (buf_.size() < n) {
    // A connection that ended or failed stays so: the next peek reports the same.
    if (err_) co_return err_;
    size_t have = buf_.size();
    buf_.resize(kPeekSize);
    auto got = co_await conn_->Read(pnet::MutableBytes(buf_.data() + have, kPeekSize - have));
    buf_.resize(have + (got ? *got : 0));
    if (!got) {
      err_ = got.error();
      co_return err_;
    }
  }
  co_return std::span<const uint8_t>(buf_).first(n);
}

asio::awaitable<std::string> PeekReader::ServerName() {
  if (server_name_) co_return *server_name_;
  std::string name;
  if (auto head = co_await Peek(5); head) {
    size_t size = HandshakeRecordSize(*head);
    if (size > 0) {
      if (auto record = co_await Peek(size); record) name = ClientHelloServerName(*record);
    }
  }
  server_name_ = name;
  co_return name;
}

// ---- the connection handed to targets

Conn::Conn(pnet::ConnPtr inner, std::string host_name, std::vector<uint8_t> peeked)
    : WrappedConn(std::move(inner)), host_name_(std::move(host_name)), peeked_(std::move(peeked)) {}

void Conn::ClearPeeked() {
  peeked_.clear();
  peeked_.shrink_to_fit();
  peeked_pos_ = 0;
}

bool Conn::TakePeeked(pnet::MutableBytes buf, size_t& n) {
  auto rest = Peeked();
  if (rest.empty()) return false;
  n = std::min(rest.size(), buf.size());
  std::copy_n(rest.begin(), n, buf.begin());
  peeked_pos_ += n;
  if (Peeked().empty()) ClearPeeked();
  return true;
}

asio::awaitable<Result<size_t>> Conn::Read(pnet::MutableBytes buf) {
  size_t n = 0;
  if (TakePeeked(buf, n)) co_return n;
  co_return co_await Wrapped()->Read(buf);
}

asio::awaitable<Result<size_t>> Conn::ReadWhenReady(pnet::MutableBytes buf) {
  size_t n = 0;
  if (TakePeeked(buf, n)) co_return n;
  co_return co_await Wrapped()->ReadWhenReady(buf);
}

Result<pnet::ConnPtr> Conn::MoveTo(const asio::any_io_executor& target) {
  BRINMOR_TRY_ASSIGN(pnet::ConnPtr moved, Wrapped()->MoveTo(target));
  auto rest = Peeked();
  std::vector<uint8_t> peeked(rest.begin(), rest.end());
  ClearPeeked();
  return std::make_shared<Conn>(std::move(moved), host_name_, std::move(peeked));
}

// ---- routes

namespace {

class FixedRoute final : public Route {
 public:
  explicit FixedRoute(TargetPtr target) : target_(std::move(target)) {}
  asio::awaitable<Match> Matches(PeekReader&) override { co_return Match{target_, {}}; }

 private:
  TargetPtr target_;
};

class SNIRoute final : public Route {
 public:
  SNIRoute(Matcher matcher, TargetPtr target) : matcher_(std::move(matcher)), target_(std::move(target)) {}
  asio::awaitable<Match> Matches(PeekReader& reader) override {
    std::string name = co_await reader.ServerName();
    if (name.empty()) co_return Match{};
    if (matcher_(Background(), name)) co_return Match{target_, std::move(name)};
    co_return Match{nullptr, std::move(name)};
  }

 private:
  Matcher matcher_;
  TargetPtr target_;
};

class SNIFuncRoute final : public Route {
 public:
  explicit SNIFuncRoute(SNITargetFunc fn) : fn_(std::move(fn)) {}
  asio::awaitable<Match> Matches(PeekReader& reader) override {
    std::string name = co_await reader.ServerName();
    if (name.empty()) co_return Match{};
    TargetPtr target = fn_(Background(), name);
    co_return Match{std::move(target), std::move(name)};
  }

 private:
  SNITargetFunc fn_;
};

using RouteList = std::vector<std::pair<RouteId, std::shared_ptr<Route>>>;

}  // namespace

namespace internal {

// The route table of one listen address.
struct RouteTable {
  explicit RouteTable(std::string address) : IpPort(std::move(address)) {}

  // What routing a connection needs, taken under one lock.
  struct Routing {
    std::shared_ptr<const RouteList> routes;
    TargetPtr default_target;
    NegotiateFunc negotiate;
  };
  Routing Take() const {
    std::lock_guard lock(Mu);
    return Routing{Routes, DefaultTarget, Negotiate};
  }

  mutable std::mutex Mu;  // guards routes, default_target, enable_proxy_protocol, negotiate
  // Replaced as a whole on every change, so a connection being routed keeps the list it took.
  std::shared_ptr<const RouteList> Routes = std::make_shared<RouteList>();
  TargetPtr DefaultTarget;
  bool EnableProxyProtocol = false;
  NegotiateFunc Negotiate;
  const std::string IpPort;
};

// What the proxy's tasks share with it, so that they may outlive it.
struct ProxyState {
  ProxyState(asio::any_io_executor executor, Proxy::Options o) : Options(std::move(o)), Conns(std::move(executor)) {}

  void Log(std::string_view line) const { LogLine(Options.Logger, line); }
  // A line that a stranger can cause with every connection: once an interval, with a count.
  template <class MakeLine>
  void LogRepeated(platform::log::RepeatLimiter& limiter, const MakeLine& make_line) const {
    if (auto held = limiter.Admit()) Log(platform::log::RepeatLimiter::WithCount(make_line(), *held));
  }
  void Reject(const RouteTable& table, RejectReason reason) const {
    if (Options.OnReject) Options.OnReject(table.IpPort, reason);
  }
  void Finish(Error err) {
    {
      std::lock_guard lock(Mu);
      if (Finished) return;
      Finished = true;
      FirstErr = std::move(err);
    }
    Done.Set();
  }

  const Proxy::Options Options;
  // One for each kind of line that unrouted connections cause.
  mutable platform::log::RepeatLimiter NoRouteForNameLines{platform::log::kRepeatInterval, Options.LogClock};
  mutable platform::log::RepeatLimiter NoRouteLines{platform::log::kRepeatInterval, Options.LogClock};
  mutable platform::log::RepeatLimiter DefaultTargetLines{platform::log::kRepeatInterval, Options.LogClock};
  mutable std::mutex Mu;  // guards tables, listeners, started, finished, first_err
  std::map<std::string, std::shared_ptr<RouteTable>, std::less<>> Tables;
  std::vector<pnet::ListenerPtr> Listeners;
  bool Started = false;
  bool Finished = false;
  Error FirstErr;
  Event Done;
  // Apart from the state: a connection on its target's loop may outlive the proxy, whose
  // listeners belong to the accepting loop.
  std::shared_ptr<std::atomic<int64_t>> InUse = std::make_shared<std::atomic<int64_t>>(0);
  // Every connection's task, on whichever loop it runs: the proxy's stop ends and waits for
  // them. Its context is the one targets are handed.
  TaskGroup Conns;
};

}  // namespace internal

namespace {

using internal::ProxyState;
using internal::RouteTable;

// Whether the n-th of the targets matched so far replaces the one chosen before it: so each of
// them is chosen with the same chance, without a list of them.
bool TakesOver(size_t n) {
  if (n == 1) return true;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng) == 0;
}

asio::awaitable<RejectReason> RouteRejectReason(PeekReader& reader, std::string host_name) {
  if (!host_name.empty()) co_return kNoRoute;
  auto first = co_await reader.Peek(1);
  if (!first) co_return first.error().Is(pnet::ErrIOTimeout) ? kHandshakeTimeout : kNoData;
  co_return (*first)[0] == 22 ? kNoSNI : kNotTLS;
}

RejectReason NegotiationRejectReason(const Error& err) {
  if (err.Is(pnet::ErrIOTimeout)) return kHandshakeTimeout;
  if (err.Is(ErrNoStartTLS)) return kNoStartTLS;
  return kNegotiationFailed;
}

// A connection's place under MaxConnections, given back when the connection's last task ends,
// on whichever loop that is.
class ConnSlot {
 public:
  explicit ConnSlot(const ProxyState& state)
      : in_use_(state.Options.MaxConnections > 0 ? state.InUse : nullptr) {}
  ConnSlot(ConnSlot&& other) noexcept = default;
  ConnSlot& operator=(ConnSlot&&) = delete;
  ~ConnSlot() {
    if (in_use_) in_use_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<int64_t>> in_use_;
};

// Whether the proxy's stop has cancelled the task of this state: then routing failed because of
// it, not because of the client, and nothing is logged or counted as a refusal.
bool Stopping(const asio::cancellation_state& task) { return task.cancelled() != asio::cancellation_type::none; }

asio::awaitable<void> HandOver(TargetPtr target, Context ctx, pnet::ConnPtr conn, ConnSlot slot) {
  // The proxy's stop cancels the operation this task awaits; the target still runs its own way
  // out to the end (a bridge closes both sides and waits for its other direction).
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await target->HandleConn(std::move(ctx), std::move(conn));
  (void)slot;
}

// One accepted connection: routing, then the target's HandleConn, in this task; or, for a target
// on another loop, in a task of that loop.
asio::awaitable<void> ServeConn(std::shared_ptr<ProxyState> state, std::shared_ptr<RouteTable> table,
                                pnet::ConnPtr conn, ConnSlot slot) {
  // The proxy's stop cancels the operation this task awaits (a read while routing fails at
  // once); routing and the target still run their own way out to the end.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto& options = state->Options;
  const Context ctx = state->Conns.Ctx();
  const asio::cancellation_state task = co_await asio::this_coro::cancellation_state;
  RouteTable::Routing routing = table->Take();
  const NegotiateFunc& negotiate = routing.negotiate;
  std::optional<TimePoint> bound;
  if (options.HandshakeTimeout > Duration()) {
    bound = Clock::now() + options.HandshakeTimeout.Chrono();
    conn->SetDeadline(bound);
  } else if (options.ClientHelloTimeout > Duration()) {
    bound = Clock::now() + options.ClientHelloTimeout.Chrono();
    // A pre-dialogue also writes: a client that does not read holds it up no longer.
    if (negotiate) conn->SetDeadline(bound);
    else conn->SetReadDeadline(bound);
  }
  std::vector<uint8_t> read_ahead;
  if (negotiate) {
    Result<std::vector<uint8_t>> negotiated = co_await negotiate(conn);
    if (!negotiated) {
      if (Stopping(task)) {
        conn->Close();
        co_return;
      }
      state->Log(Sprintf("tcpproxy: negotiation failed for conn %v/%v: %v; closing", conn->RemoteAddr().Address,
                         conn->LocalAddr().Address, negotiated.error()));
      state->Reject(*table, NegotiationRejectReason(negotiated.error()));
      conn->Close();
      co_return;
    }
    read_ahead = std::move(*negotiated);
    // The routes as they are now that the pre-dialogue is over.
    routing = table->Take();
  }
  const auto& routes = routing.routes;
  const TargetPtr& default_target = routing.default_target;
  PeekReader reader(conn, std::move(read_ahead));
  TargetPtr target;
  size_t matched = 0;
  std::string host_name;
  for (const auto& [id, route] : *routes) {
    auto m = co_await route->Matches(reader);
    if (m.Target && TakesOver(++matched)) target = std::move(m.Target);
    host_name = std::move(m.HostName);
  }
  RejectReason reason;
  if (!target && !default_target) {
    if (routes->empty()) {
      reason = kNoRoute;
    } else {
      reason = co_await RouteRejectReason(reader, host_name);
    }
  }
  if (bound) conn->SetDeadline(std::nullopt);
  if (Stopping(task)) {
    conn->Close();
    co_return;
  }

  if (!target && !default_target) {
    if (!host_name.empty()) {
      state->LogRepeated(state->NoRouteForNameLines, [&] {
        return Sprintf("tcpproxy: no route matched '%s', conn %v/%v; closing", host_name, conn->RemoteAddr().Address,
                       conn->LocalAddr().Address);
      });
    } else {
      state->LogRepeated(state->NoRouteLines, [&] {
        return Sprintf("tcpproxy: no routes matched conn %v/%v; closing", conn->RemoteAddr().Address,
                       conn->LocalAddr().Address);
      });
    }
    state->Reject(*table, reason);
    conn->Close();
    co_return;
  }
  if (!target) {
    state->LogRepeated(state->DefaultTargetLines, [&] {
      return Sprintf("tcpproxy: no matching routes found for %s. using default target %s", host_name,
                     default_target->String());
    });
    target = default_target;
  }

  // The one move of the connection: to the loop of the target that serves it.
  std::optional<asio::any_io_executor> loop = target->Loop();
  bool moved = false;
  if (loop && *loop != conn->Executor()) {
    if (auto m = conn->MoveTo(*loop); m) {
      conn = std::move(*m);
      moved = true;
    }
  }
  std::vector<uint8_t> peeked = reader.Take();
  if (!peeked.empty()) conn = std::make_shared<Conn>(std::move(conn), std::move(host_name), std::move(peeked));
  if (moved) {
    // Nothing of the connection stays behind on the accepting loop, which may be gone before
    // the connection ends.
    state->Conns.Spawn(*loop, HandOver(std::move(target), ctx, std::move(conn), std::move(slot)));
  } else {
    co_await target->HandleConn(ctx, std::move(conn));
  }
}

asio::awaitable<void> ServeListener(std::shared_ptr<ProxyState> state, std::shared_ptr<RouteTable> table,
                                    pnet::ListenerPtr listener, Context ctx) {
  const auto& options = state->Options;
  Duration delay;
  for (;;) {
    auto accepted = co_await listener->Accept();
    if (!accepted) {
      const Error& err = accepted.error();
      bool transient = !err.Is(pnet::ErrClosed) && !err.Is(ErrCanceled) && err.Is(pnet::ErrIOTimeout);
      if (!transient) {
        state->Finish(err);
        co_return;
      }
      delay = delay.IsZero() ? 5 * Millisecond : std::min(delay * 2, Duration(Second));
      state->Log(Sprintf("tcpproxy:accept error on %v: %v; retrying in %v", listener->Address().Address, err, delay));
      if (!co_await Sleep(ctx, delay)) {
        state->Finish(ctx.Err());
        co_return;
      }
      continue;
    }
    delay = Duration();
    pnet::ConnPtr conn = std::move(*accepted);
    if (options.MaxConnections > 0 && state->InUse->fetch_add(1) >= options.MaxConnections) {
      state->InUse->fetch_sub(1);
      state->Log(Sprintf("tcpproxy: connection limit %d reached; closing conn %v/%v", options.MaxConnections,
                         conn->RemoteAddr().Address, conn->LocalAddr().Address));
      state->Reject(*table, kOverCapacity);
      conn->Close();
      continue;
    }
    auto ex = conn->Executor();
    state->Conns.Spawn(std::move(ex), ServeConn(state, table, std::move(conn), ConnSlot(*state)));
  }
}

// Matches one name, in any letter case.
Matcher EqualFoldMatcher(std::string_view name) {
  return [name = std::string(name)](Context, std::string_view got) { return EqualFold(name, got); };
}

}  // namespace

// ---- the proxy

Proxy::Proxy(asio::any_io_executor executor, Options options)
    : executor_(executor), state_(std::make_shared<ProxyState>(executor, std::move(options))), tasks_(executor) {}

Proxy::~Proxy() {
  (void)Close();
  state_->Conns.Cancel();
}

std::shared_ptr<RouteTable> Proxy::TableFor(std::string_view listen_address) {
  std::lock_guard lock(state_->Mu);
  auto it = state_->Tables.find(listen_address);
  if (it == state_->Tables.end()) {
    it = state_->Tables.emplace(std::string(listen_address), std::make_shared<RouteTable>(std::string(listen_address)))
             .first;
  }
  return it->second;
}

RouteId Proxy::AddRoute(std::string_view listen_address, std::shared_ptr<Route> route) {
  RouteId id = RouteId::New();
  auto table = TableFor(listen_address);
  std::lock_guard lock(table->Mu);
  auto next = std::make_shared<RouteList>(*table->Routes);
  next->emplace_back(id, std::move(route));
  table->Routes = std::move(next);
  return id;
}

RouteId Proxy::AddRoute(std::string_view listen_address, TargetPtr target) {
  return AddRoute(listen_address, std::make_shared<FixedRoute>(std::move(target)));
}

RouteId Proxy::AddSNIRoute(std::string_view listen_address, std::string_view server_name, TargetPtr target) {
  return AddSNIMatchRoute(listen_address, EqualFoldMatcher(server_name), std::move(target));
}

RouteId Proxy::AddSNIMatchRoute(std::string_view listen_address, Matcher matcher, TargetPtr target) {
  return AddRoute(listen_address, std::make_shared<SNIRoute>(std::move(matcher), std::move(target)));
}

RouteId Proxy::AddSNIRouteFunc(std::string_view listen_address, SNITargetFunc fn) {
  return AddRoute(listen_address, std::make_shared<SNIFuncRoute>(std::move(fn)));
}

RouteId Proxy::AddHTTPHostRoute(std::string_view listen_address, std::string_view host, TargetPtr target) {
  return AddHTTPHostMatchRoute(listen_address, EqualFoldMatcher(host), std::move(target));
}

RouteId Proxy::AddHTTPHostMatchRoute(std::string_view listen_address, Matcher matcher, TargetPtr target) {
  return AddRoute(listen_address, NewHTTPHostRoute(std::move(matcher), std::move(target)));
}

RouteId Proxy::AddSNIStartTLSFunc(std::string_view listen_address, NegotiateFunc negotiate, SNITargetFunc fn) {
  {
    auto table = TableFor(listen_address);
    std::lock_guard lock(table->Mu);
    table->Negotiate = std::move(negotiate);
  }
  return AddSNIRouteFunc(listen_address, std::move(fn));
}

RouteId Proxy::AddSMTPSNIRouteFunc(std::string_view listen_address, std::string host_name, SNITargetFunc fn) {
  return AddSNIStartTLSFunc(listen_address, NegotiateSMTPStartTLS(std::move(host_name)), std::move(fn));
}

RouteId Proxy::AddIMAPSNIRouteFunc(std::string_view listen_address, SNITargetFunc fn) {
  return AddSNIStartTLSFunc(listen_address, NegotiateIMAPStartTLS(), std::move(fn));
}

void Proxy::SetDefaultTarget(std::string_view listen_address, TargetPtr target) {
  auto table = TableFor(listen_address);
  std::lock_guard lock(table->Mu);
  table->DefaultTarget = std::move(target);
}

void Proxy::EnableProxyProtocol(std::string_view listen_address, bool enable) {
  auto table = TableFor(listen_address);
  std::lock_guard lock(table->Mu);
  table->EnableProxyProtocol = enable;
}

void Proxy::RemoveRouteById(std::string_view listen_address, const RouteId& id) {
  std::shared_ptr<RouteTable> table;
  {
    std::lock_guard lock(state_->Mu);
    auto it = state_->Tables.find(listen_address);
    if (it == state_->Tables.end()) return;
    table = it->second;
  }
  std::lock_guard lock(table->Mu);
  auto next = std::make_shared<RouteList>();
  for (const auto& r : *table->Routes) {
    if (!(r.first == id)) next->push_back(r);
  }
  table->Routes = std::move(next);
}

Status Proxy::Start() {
  std::vector<std::shared_ptr<RouteTable>> tables;
  {
    std::lock_guard lock(state_->Mu);
    if (state_->Started) return Error(ErrAlreadyStarted);
    state_->Started = true;
    for (const auto& [address, table] : state_->Tables) tables.push_back(table);
  }
  struct Opened {
    std::shared_ptr<RouteTable> Table;
    pnet::ListenerPtr Listener;
    asio::any_io_executor Executor;  // where it accepts
  };
  std::vector<Opened> opened;
  pnet::Loops* loops = state_->Options.Loops;
  // Set once on each listener rather than on every connection a DialProxy carries.
  // The loops take their connections from one queue: a connection waits only while every loop
  // is busy, not while the one a hash would have given it is (on a loaded machine, a loop
  // whose thread is not running).
  const pnet::TcpListenOptions accepted{.KeepAlive = kDefaultKeepAlivePeriod, .OneQueue = true};
  for (const auto& table : tables) {
    // Over loops, each loop accepts connections itself, so that none is handed from the
    // accepting loop to another.
    std::vector<std::pair<pnet::ListenerPtr, asio::any_io_executor>> listeners;
    Status st;
    if (state_->Options.ListenFunc) {
      auto l = state_->Options.ListenFunc("tcp", table->IpPort);
      if (l) listeners.emplace_back(std::move(*l), executor_);
      else st = l.error();
    } else if (loops != nullptr) {
      auto ls = pnet::ListenPerLoop(*loops, "tcp", table->IpPort, accepted);
      if (ls) {
        for (size_t i = 0; i < ls->size(); ++i) listeners.emplace_back((*ls)[i], loops->Get(i));
      } else {
        st = ls.error();
      }
    } else {
      auto l = pnet::Listen(executor_, "tcp", table->IpPort, pnet::ListenOptions{.Loops = nullptr, .Tcp = accepted});
      if (l) listeners.emplace_back(std::move(*l), executor_);
      else st = l.error();
    }
    if (!st) {
      for (auto& o : opened) o.Listener->Close();
      return st.error();
    }
    bool proxy_protocol;
    {
      std::lock_guard lock(table->Mu);
      proxy_protocol = table->EnableProxyProtocol;
    }
    for (auto& [l, ex] : listeners) {
      if (proxy_protocol) l = platform::proxyproto::NewListener(std::move(l), platform::proxyproto::Options{});
      opened.push_back({table, std::move(l), ex});
    }
  }
  {
    std::lock_guard lock(state_->Mu);
    for (auto& o : opened) state_->Listeners.push_back(o.Listener);
  }
  for (auto& o : opened) tasks_.Spawn(o.Executor, ServeListener(state_, o.Table, o.Listener, tasks_.Ctx()));
  return Ok();
}

asio::awaitable<Status> Proxy::Wait(Context ctx) {
  auto state = state_;
  BRINMOR_CO_TRY(co_await state->Done.Wait(ctx));
  std::lock_guard lock(state->Mu);
  if (state->FirstErr) co_return state->FirstErr;
  co_return Ok();
}

asio::awaitable<Status> Proxy::Run(Context ctx) {
  BRINMOR_CO_TRY(Start());
  co_return co_await Wait(ctx);
}

asio::awaitable<bool> Proxy::Stop(Duration budget) {
  (void)Close();
  // Both at once: a connection accepted meanwhile starts cancelled and is closed at once.
  tasks_.Cancel();
  state_->Conns.Cancel();
  const TimePoint until = Clock::now() + budget.Chrono();
  bool accepting_ended = co_await tasks_.Wait(budget);
  Duration left = std::max(Duration(until - Clock::now()), Duration());
  bool served = co_await state_->Conns.Wait(left);
  co_return accepting_ended && served;
}

Status Proxy::Close() {
  std::vector<pnet::ListenerPtr> listeners;
  {
    std::lock_guard lock(state_->Mu);
    listeners = state_->Listeners;
  }
  for (auto& l : listeners) l->Close();
  return Ok();
}

std::vector<pnet::Addr> Proxy::Addresses() const {
  std::lock_guard lock(state_->Mu);
  std::vector<pnet::Addr> out;
  for (const auto& l : state_->Listeners) out.push_back(l->Address());
  return out;
}

}  // namespace brinmor::tunnel::routing
