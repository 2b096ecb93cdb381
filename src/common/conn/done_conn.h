#pragma once

// Connections that signal their close. Whoever owns a tunnel stream waits on Done() for its end;
// the wrappers here close the connection underneath exactly once and answer every later close
// with platform::net::ErrClosed.

#include <functional>
#include <memory>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/net/conn.h"
#include "platform/net/wrapped_conn.h"

namespace brinmor::common::conn {

namespace asio = boost::asio;

// A connection whose close reports its outcome. The platform's Close() is quiet and idempotent;
// CloseConn() says whether this call closed the connection (its close result) or found it closed
// already (ErrClosed).
class StatusCloser {
 public:
  virtual ~StatusCloser() = default;
  virtual Status CloseConn() = 0;
};

// A wrapper that can say whether it was closed and whose Done() context ends at its first
// close. Close() of the platform interface is CloseConn() with the outcome dropped. Its reads
// and writes pass unchanged to the connection it wraps.
class DoneConn : public platform::net::WrappedConn, public StatusCloser {
 public:
  using WrappedConn::WrappedConn;

  bool PassesBytesOn() const override { return true; }
  virtual bool Closed() const = 0;
  // Ends (Done() true, Err() "context canceled") when the connection is first closed; wait on it
  // with WaitDone or OnDone.
  virtual const Context& Done() const = 0;

  void Close() override { (void)CloseConn(); }
};

using DoneConnPtr = std::shared_ptr<DoneConn>;

// Runs before the connection is closed, with the done-aware connection that is to be closed.
using CloseHook = std::function<void(DoneConn& conn)>;

// A done-aware wrapper over conn, which it owns: closing the wrapper closes conn.
DoneConnPtr NewDoneConn(platform::net::ConnPtr conn);

// conn.MoveTo(target) for a wrapper that must keep a done-aware connection under it.
Result<DoneConnPtr> MoveDone(DoneConn& conn, const asio::any_io_executor& target);

// A wrapper over NewDoneConn(conn) whose close runs hook first (when set). The hook may close the
// connection itself; the wrapper's close then returns ErrClosed.
DoneConnPtr NewConnWithCloser(platform::net::ConnPtr conn, CloseHook hook);

// CloseConn() when the connection offers it; else Close() and success.
Status CloseConn(platform::net::Conn& conn);

// True when err is worth no report: the connection was closed already (ErrClosed, anywhere in the
// chain), or TLS could not send its close alert on a connection that was closed all the same.
// False for no error.
bool IsBenignConnCloseError(const Error& err);

namespace internal {
bool IsTLSCloseNotifyError(const Error& err);
}  // namespace internal

}  // namespace brinmor::common::conn
