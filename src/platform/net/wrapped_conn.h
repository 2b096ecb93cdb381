#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/net/conn.h"

namespace brinmor::platform::net {

// A connection over another one, which it owns. Every operation goes to the wrapped connection
// unless the wrapper overrides it, so a wrapper states only what it changes. MoveTo is the one
// exception: a moved inner connection would come back without this layer, so a wrapper that
// can move says how (Conn's default, ErrNotMovable, otherwise).
class WrappedConn : public Conn {
 public:
  explicit WrappedConn(ConnPtr wrapped);

  // The connection this one wraps.
  const ConnPtr& Wrapped() const { return wrapped_; }

  asio::awaitable<Result<size_t>> Read(MutableBytes buf) override;
  asio::awaitable<Result<size_t>> ReadWhenReady(MutableBytes buf) override;
  asio::awaitable<Status> Write(Bytes data) override;
  asio::awaitable<Status> WriteBuffers(std::span<const Bytes> buffers) override;
  asio::awaitable<Status> CloseWrite() override;
  void Close() override;
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override;
  void SetReadDeadline(std::optional<TimePoint> t) override;
  void SetWriteDeadline(std::optional<TimePoint> t) override;
  asio::any_io_executor Executor() const override;

  // What a copy (net::Copy) may do with this layer. A layer whose reads and writes reach the
  // wrapped connection unchanged (it adds what closing does, or counts bytes) passes bytes on:
  // a copy then moves the bytes on the connection underneath directly (in the kernel between
  // two sockets, from a stream's own buffers) and tells this layer through Forwarded how many it
  // moved past it; it still half-closes, and writes whatever it holds, through this layer. A
  // layer that changes the bytes (TLS) does not, and a copy reads and writes through it.
  virtual bool PassesBytesOn() const { return false; }
  // Whether a read still returns something other than the wrapped connection's next bytes:
  // input this layer holds (bytes peeked at, or read past a header), or a header it has yet to
  // read. While it does, a copy from it reads through it, and looks again after each read; its
  // writes go to the connection underneath all along.
  virtual bool HoldsInput() const { return false; }
  // Bytes that a copy read from the connection underneath, or wrote to it, past this layer.
  virtual void Forwarded(size_t read, size_t written) {
    (void)read;
    (void)written;
  }

 private:
  ConnPtr wrapped_;
};

// The first layer of conn's chain (conn itself, then what each WrappedConn wraps) that is a T;
// null when none is. T may be a connection type or an interface that a layer implements. The
// only way to look under a wrapper: no code casts a connection to find what it wraps.
template <class T>
T* FindLayer(const Conn* conn) {
  while (conn != nullptr) {
    if (auto* found = dynamic_cast<T*>(const_cast<Conn*>(conn))) return found;
    auto* wrapper = dynamic_cast<const WrappedConn*>(conn);
    if (wrapper == nullptr) return nullptr;
    conn = wrapper->Wrapped().get();
  }
  return nullptr;
}

template <class T>
T* FindLayer(const ConnPtr& conn) {
  return FindLayer<T>(conn.get());
}

template <class T>
T* FindLayer(const Conn& conn) {
  return FindLayer<T>(&conn);
}

// conn's own layer as a T, not looking under it; null when it is not one. For a caller to whom the
// layers under a wrapper are that wrapper's business.
template <class T>
T* TopLayer(const ConnPtr& conn) {
  return dynamic_cast<T*>(conn.get());
}

// FindLayer, sharing the ownership of the layer found: for a caller that keeps the layer
// beyond the life of its hold on conn.
template <class T>
std::shared_ptr<T> ShareLayer(const ConnPtr& conn) {
  const ConnPtr* layer = &conn;
  while (*layer) {
    if (auto* found = dynamic_cast<T*>(layer->get())) return std::shared_ptr<T>(*layer, found);
    auto* wrapper = dynamic_cast<const WrappedConn*>(layer->get());
    if (wrapper == nullptr) return nullptr;
    layer = &wrapper->Wrapped();
  }
  return nullptr;
}

}  // namespace brinmor::platform::net
