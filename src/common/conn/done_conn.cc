#include "common/conn/done_conn.h"

#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "platform/base/format.h"

namespace brinmor::common::conn {

namespace {

class DoneConnImpl final : public DoneConn {
 public:
  explicit DoneConnImpl(platform::net::ConnPtr c) : DoneConn(std::move(c)) {
    auto [ctx, cancel] = WithCancel(Background());
    close_chan_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }

  Status CloseConn() override {
    Status result;
    {
      std::unique_lock lock(closed_mutex_);
      if (closed_) return platform::net::ErrClosed;
      closed_ = true;
      result = common::conn::CloseConn(*Wrapped());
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

  // A new wrapper over the moved connection, with a Done() of its own; this one is spent.
  Result<platform::net::ConnPtr> MoveTo(const asio::any_io_executor& target) override {
    std::unique_lock lock(closed_mutex_);
    if (closed_) return platform::net::ErrClosed;
    BRINMOR_TRY_ASSIGN(platform::net::ConnPtr moved, Wrapped()->MoveTo(target));
    return std::make_shared<DoneConnImpl>(std::move(moved));
  }

 private:
  Context close_chan_;
  CancelFunc cancel_;
  bool closed_ = false;
  mutable std::shared_mutex closed_mutex_;
};

class ConnWithCloser final : public DoneConn {
 public:
  ConnWithCloser(DoneConnPtr conn, CloseHook onClose)
      : DoneConn(conn), conn_(conn.get()), on_close_(std::move(onClose)) {}

  // Closed() and the hook are not one atomic step: two first closes at once may both run the
  // hook, and the later close inside it then meets ErrClosed.
  Status CloseConn() override {
    if (conn_->Closed()) return platform::net::ErrClosed;
    if (on_close_) on_close_(*conn_);
    return conn_->CloseConn();
  }
  bool Closed() const override { return conn_->Closed(); }
  const Context& Done() const override { return conn_->Done(); }

  // Past the done-aware layer too, as that layer would.
  asio::awaitable<Status> CloseWrite() override { return conn_->Wrapped()->CloseWrite(); }
  // The hook goes with the connection, so that it runs once, when the moved connection closes.
  Result<platform::net::ConnPtr> MoveTo(const asio::any_io_executor& target) override {
    BRINMOR_TRY_ASSIGN(DoneConnPtr moved, MoveDone(*conn_, target));
    return std::make_shared<ConnWithCloser>(std::move(moved), std::move(on_close_));
  }

 private:
  DoneConn* conn_;  // Wrapped(), as the done-aware connection it is
  CloseHook on_close_;
};

}  // namespace

Result<DoneConnPtr> MoveDone(DoneConn& conn, const asio::any_io_executor& target) {
  BRINMOR_TRY_ASSIGN(platform::net::ConnPtr moved, conn.MoveTo(target));
  auto done = std::dynamic_pointer_cast<DoneConn>(moved);
  if (!done) {
    moved->Close();
    return Errorf("net: the moved connection is not done-aware");
  }
  return done;
}

DoneConnPtr NewDoneConn(platform::net::ConnPtr conn) { return std::make_shared<DoneConnImpl>(std::move(conn)); }

DoneConnPtr NewConnWithCloser(platform::net::ConnPtr conn, CloseHook hook) {
  return std::make_shared<ConnWithCloser>(NewDoneConn(std::move(conn)), std::move(hook));
}

Status CloseConn(platform::net::Conn& conn) {
  if (auto* closer = dynamic_cast<StatusCloser*>(&conn)) return closer->CloseConn();
  conn.Close();
  return Ok();
}

namespace internal {

bool IsTLSCloseNotifyError(const Error& err) {
  return err && std::string_view(err.Message()).find("but connection was closed anyway") != std::string_view::npos;
}

}  // namespace internal

bool IsBenignConnCloseError(const Error& err) {
  if (!err) return false;
  return err.Is(platform::net::ErrClosed) || internal::IsTLSCloseNotifyError(err);
}

}  // namespace brinmor::common::conn
