/*
 * Hands each call to the connection held inside, layer by layer, until one answers for itself. The
 * pointer is used without a null check, so a wrapper needs a real connection.
 */
#include "platform/net/wrapped_conn.h"

#include <utility>

namespace brinmor::platform::net {

// Each forward returns the wrapped connection's own awaitable: no coroutine frame of its own.

WrappedConn::WrappedConn(ConnPtr wrapped) : wrapped_(std::move(wrapped)) {}

asio::awaitable<Result<size_t>> WrappedConn::Read(MutableBytes buf) { return wrapped_->Read(buf); }

asio::awaitable<Result<size_t>> WrappedConn::ReadWhenReady(MutableBytes buf) { return wrapped_->ReadWhenReady(buf); }

asio::awaitable<Status> WrappedConn::Write(Bytes data) { return wrapped_->Write(data); }

// Goes down by its own path, not through Write, so a wrapper that overrides Write alone does not
// see these bytes. The buffers must stay valid until the awaitable completes.
asio::awaitable<Status> WrappedConn::WriteBuffers(std::span<const Bytes> buffers) {
  return wrapped_->WriteBuffers(buffers);
}

asio::awaitable<Status> WrappedConn::CloseWrite() { return wrapped_->CloseWrite(); }

void WrappedConn::Close() { wrapped_->Close(); }

Addr WrappedConn::LocalAddr() const { return wrapped_->LocalAddr(); }

Addr WrappedConn::RemoteAddr() const { return wrapped_->RemoteAddr(); }

void WrappedConn::SetReadDeadline(std::optional<TimePoint> t) { wrapped_->SetReadDeadline(t); }

void WrappedConn::SetWriteDeadline(std::optional<TimePoint> t) { wrapped_->SetWriteDeadline(t); }

asio::any_io_executor WrappedConn::Executor() const { return wrapped_->Executor(); }

}  // namespace brinmor::platform::net
