/*
 * Wraps connections so that the wrapper closes its connection at most once and others can wait for
 * that. DoneConnImpl holds the underlying connection, a closed flag and a cancellable context; its
 * first CloseConn() closes the connection, then ends the context. ConnWithCloser sits on another
 * DoneConn, runs a hook before the close and leaves the closed state to the layer below. Reads,
 * writes, addresses and deadlines pass straight down. MoveTo() rebuilds the layers around the
 * moved connection, with MoveDone() recovering the DoneConn interface that the move's return type
 * drops.
 */
#include "net/done_conn.h"

#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "platform/base/format.h"
#include "platform/net/copy.h"

namespace brinmor::net {

namespace {

class DoneConnImpl final : public DoneConn, public pnet::Forwarder {
 public:
  explicit DoneConnImpl(pnet::ConnPtr c) : c_(std::move(c)) {
    auto [ctx, cancel] = WithCancel(Background());
    close_chan_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }

  Status CloseConn() override {
    Status result;
    {
      std::unique_lock lock(closed_mutex_);
      if (closed_) return pnet::ErrClosed;
      // Set before the close and kept even if that fails: a second call gets ErrClosed and does
      // not retry, so the first caller alone sees the failure.
      closed_ = true;
      // Qualified, because the member CloseConn hides the free function. The lock is held
      // throughout, so a Closed() call made meanwhile on another thread waits for the close to
      // finish and then sees true.
      result = net::CloseConn(*c_);
    }
    // Outside the lock: callbacks on Done() run on this thread and may ask Closed().
    cancel_();
    return result;
  }
  bool Closed() const override {
    std::shared_lock lock(closed_mutex_);
    return closed_;
  }
  const Context& Done() const override { return close_chan_; }
  pnet::ConnPtr NetConn() const override { return c_; }
  pnet::ConnPtr ForwardsTo() const override { return c_; }

  asio::awaitable<Result<size_t>> Read(pnet::MutableBytes buf) override { return c_->Read(buf); }
  asio::awaitable<Result<size_t>> ReadWhenReady(pnet::MutableBytes buf) override { return c_->ReadWhenReady(buf); }
  asio::awaitable<Status> Write(pnet::Bytes data) override { return c_->Write(data); }
  asio::awaitable<Status> WriteBuffers(std::span<const pnet::Bytes> buffers) override {
    return c_->WriteBuffers(buffers);
  }
  asio::awaitable<Status> CloseWrite() override { return c_->CloseWrite(); }
  // A new wrapper over the moved connection, with a Done() of its own; this one is spent.
  Result<pnet::ConnPtr> MoveTo(const asio::any_io_executor& target) override {
    // The exclusive lock keeps CloseConn() from closing c_ halfway through the move; a close that
    // came first makes the move fail with ErrClosed.
    std::unique_lock lock(closed_mutex_);
    if (closed_) return pnet::ErrClosed;
    BRINMOR_TRY_ASSIGN(pnet::ConnPtr moved, c_->MoveTo(target));
    return std::make_shared<DoneConnImpl>(std::move(moved));
  }
  pnet::Addr LocalAddr() const override { return c_->LocalAddr(); }
  pnet::Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  void SetReadDeadline(std::optional<TimePoint> t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<TimePoint> t) override { c_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return c_->Executor(); }

 private:
  pnet::ConnPtr c_;
  Context close_chan_;
  CancelFunc cancel_;
  bool closed_ = false;
  mutable std::shared_mutex closed_mutex_;
};

class ConnWithCloser final : public DoneConn, public pnet::Forwarder {
 public:
  ConnWithCloser(DoneConnPtr conn, CloseHook onClose) : conn_(std::move(conn)), on_close_(std::move(onClose)) {}

  // Closed() and the hook are not one atomic step: two first closes at once may both run the
  // hook, and the later close inside it then meets ErrClosed.
  Status CloseConn() override {
    if (conn_->Closed()) return pnet::ErrClosed;
    // The hook runs first, while this call has not yet closed the connection. It is given conn_,
    // not this wrapper, so a CloseConn() inside the hook does not start the hook again; the call
    // below then returns ErrClosed.
    if (on_close_) on_close_(*conn_);
    return conn_->CloseConn();
  }
  bool Closed() const override { return conn_->Closed(); }
  const Context& Done() const override { return conn_->Done(); }
  pnet::ConnPtr NetConn() const override { return conn_; }
  pnet::ConnPtr ForwardsTo() const override { return conn_; }

  asio::awaitable<Result<size_t>> Read(pnet::MutableBytes buf) override { return conn_->Read(buf); }
  asio::awaitable<Result<size_t>> ReadWhenReady(pnet::MutableBytes buf) override {
    return conn_->ReadWhenReady(buf);
  }
  asio::awaitable<Status> Write(pnet::Bytes data) override { return conn_->Write(data); }
  asio::awaitable<Status> WriteBuffers(std::span<const pnet::Bytes> buffers) override {
    return conn_->WriteBuffers(buffers);
  }
  asio::awaitable<Status> CloseWrite() override { return conn_->NetConn()->CloseWrite(); }
  // The hook goes with the connection, so that it runs once, when the moved connection closes.
  Result<pnet::ConnPtr> MoveTo(const asio::any_io_executor& target) override {
    // A failed move returns here, before on_close_ is moved from, so this wrapper still has its
    // hook for a later close.
    BRINMOR_TRY_ASSIGN(DoneConnPtr moved, MoveDone(*conn_, target));
    return std::make_shared<ConnWithCloser>(std::move(moved), std::move(on_close_));
  }
  pnet::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  pnet::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  void SetReadDeadline(std::optional<TimePoint> t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<TimePoint> t) override { conn_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return conn_->Executor(); }

 private:
  DoneConnPtr conn_;
  CloseHook on_close_;
};

}  // namespace

Result<DoneConnPtr> MoveDone(DoneConn& conn, const asio::any_io_executor& target) {
  BRINMOR_TRY_ASSIGN(pnet::ConnPtr moved, conn.MoveTo(target));
  auto done = std::dynamic_pointer_cast<DoneConn>(moved);
  if (!done) {
    // By now the connection has left conn, so it is closed here rather than dropped open with the
    // error.
    moved->Close();
    return Errorf("net: the moved connection is not done-aware");
  }
  return done;
}

DoneConnPtr NewDoneConn(pnet::ConnPtr conn) { return std::make_shared<DoneConnImpl>(std::move(conn)); }

DoneConnPtr NewConnWithCloser(pnet::ConnPtr conn, CloseHook hook) {
  return std::make_shared<ConnWithCloser>(NewDoneConn(std::move(conn)), std::move(hook));
}

Status CloseConn(pnet::Conn& conn) {
  // A StatusCloser reports how its close went; for other connections Ok() says only that Close()
  // was called.
  if (auto* closer = dynamic_cast<StatusCloser*>(&conn)) return closer->CloseConn();
  conn.Close();
  return Ok();
}

namespace internal {

bool isTLSCloseNotifyError(const Error& err) {
  return err && std::string_view(err.Message()).find("but connection was closed anyway") != std::string_view::npos;
}

}  // namespace internal

bool IsBenignConnCloseError(const Error& err) {
  // No error gives false, so the caller has to tell a clean close from a benign error.
  if (!err) return false;
  return err.Is(pnet::ErrClosed) || internal::isTLSCloseNotifyError(err);
}

}  // namespace brinmor::net
