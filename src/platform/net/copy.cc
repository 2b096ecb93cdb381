#include "platform/net/copy.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/base/defer.h"
#include "platform/base/format.h"
#include "platform/net/socket_internal.h"
#include "platform/net/splice_pipes.h"
#include "platform/net/wrapped_conn.h"

namespace brinmor::platform::net {

namespace {

constexpr size_t kSplice = 1 << 20;  // the most one splice call asks for

// Buffers of the copies of this thread: a copy holds one only while it writes what it read,
// so an idle copy holds none. A few are kept for the next write; the rest are freed.
constexpr size_t kKeptBuffers = 4;

// Pieces of a lent input sent with one system call.
constexpr size_t kLentPieces = 16;

struct CopyBuffers {
  std::vector<std::unique_ptr<uint8_t[]>> Spare;
  size_t InUse = 0;
  size_t Taken = 0;
  uint64_t Copied = 0;  // bytes moved by memcpy
};

CopyBuffers& ThreadBuffers() {
  thread_local CopyBuffers buffers;
  return buffers;
}

class HeldBuffer {
 public:
  HeldBuffer() {
    CopyBuffers& b = ThreadBuffers();
    if (b.Spare.empty()) {
      buf_.reset(new uint8_t[LentBuffer().size()]);
    } else {
      buf_ = std::move(b.Spare.back());
      b.Spare.pop_back();
    }
    ++b.InUse;
    ++b.Taken;
  }
  ~HeldBuffer() {
    CopyBuffers& b = ThreadBuffers();
    --b.InUse;
    if (b.Spare.size() < kKeptBuffers) b.Spare.push_back(std::move(buf_));
  }
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;
  uint8_t* data() { return buf_.get(); }
  static size_t size() { return LentBuffer().size(); }

 private:
  std::unique_ptr<uint8_t[]> buf_;
};

bool Again(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// The connection that a copy reaches through a chain of forwarding wrappers, and the wrappers,
// told of the bytes moved past them. A source's walk stops at a wrapper that still holds input
// of its own: that input comes first.
class Reach {
 public:
  enum class Side { kSource, kDestination };
  // moved, when not null, counts the bytes read through this reach (CopyPair::Moved).
  Reach(const ConnPtr& conn, Side side, uint64_t* moved = nullptr) : end_(conn), moved_(moved) {
    while (depth_ < wrappers_.size()) {
      // Only the end itself: a layer that is no wrapper has nothing under it.
      auto* w = TopLayer<WrappedConn>(end_);
      if (w == nullptr || !w->PassesBytesOn()) break;
      if (side == Side::kSource && w->HoldsInput()) {
        holding_ = w;
        break;
      }
      ConnPtr inner = w->Wrapped();
      if (!inner) break;
      wrappers_[depth_++] = w;
      end_ = std::move(inner);
    }
  }
  Conn* End() const { return end_.get(); }
  // The wrapper the walk stopped at because it holds input; null when none did.
  const WrappedConn* Holding() const { return holding_; }
  void Read(size_t n) const {
    Count(n);
    for (size_t i = 0; i < depth_ && n > 0; ++i) wrappers_[i]->Forwarded(n, 0);
  }
  // Bytes read from a source that is not this reach's end (a read through wrappers' own calls).
  void Count(size_t n) const {
    if (moved_ != nullptr) *moved_ += n;
  }
  void Wrote(size_t n) const {
    for (size_t i = 0; i < depth_ && n > 0; ++i) wrappers_[i]->Forwarded(0, n);
  }

 private:
  ConnPtr end_;
  uint64_t* moved_ = nullptr;
  std::array<WrappedConn*, 8> wrappers_{};
  size_t depth_ = 0;
  const WrappedConn* holding_ = nullptr;
};

void CountCopied(size_t n) { ThreadBuffers().Copied += n; }

// Sends what the socket takes now of the pieces, in order, without waiting; how much, or the
// failure.
Result<size_t> SendNow(internal::SocketHandle* out, std::span<const Bytes> pieces) {
  size_t sent = 0;
  if (out->Spent() || out->WriteClosed()) return sent;  // the write below says why
  std::array<iovec, kLentPieces> iov;
  size_t first = 0;  // the piece that `skip` bytes of were sent already
  size_t skip = 0;
  while (first < pieces.size()) {
    size_t k = 0;
    for (size_t i = first; i < pieces.size() && k < iov.size(); ++i, ++k) {
      size_t off = i == first ? skip : 0;
      iov[k] = iovec{const_cast<uint8_t*>(pieces[i].data() + off), pieces[i].size() - off};
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = k;
    ssize_t m = ::sendmsg(out->Descriptor(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (m > 0) {
      sent += static_cast<size_t>(m);
      size_t left = static_cast<size_t>(m);
      while (first < pieces.size() && left >= pieces[first].size() - skip) {
        left -= pieces[first].size() - skip;
        skip = 0;
        ++first;
      }
      skip += left;
      continue;
    }
    if (m < 0 && errno == EINTR) continue;
    if (m < 0 && Again(errno)) break;
    return out->SystemFailure(m < 0 ? errno : EPIPE, true);
  }
  return sent;
}

Result<size_t> SendNow(internal::SocketHandle* out, Bytes data) { return SendNow(out, std::span<const Bytes>(&data, 1)); }

// The end of the source: dst is half-closed.
asio::awaitable<Result<uint64_t>> EndCopy(ConnPtr dst, Error err, uint64_t total) {
  if (!err.Is(ErrEOF)) co_return err;
  BRINMOR_CO_TRY(co_await dst->CloseWrite());
  co_return total;
}

// Sends a lending source's bytes from its own buffers. A socket takes what it has room for;
// the rest stays with the source (unread, so the source's peer is told of no room for it)
// until the socket is writable. Other destinations write from a held buffer: the one copy.
asio::awaitable<Result<uint64_t>> CopyLent(ConnPtr dst, internal::SocketHandle* out, InputLender* in, const Reach* from,
                                           const Reach* to) {
  uint64_t total = 0;
  std::array<Bytes, kLentPieces> pieces;
  for (;;) {
    Result<size_t> ready = co_await in->AwaitInput();
    if (!ready) co_return co_await EndCopy(dst, ready.error(), total);
    size_t k = in->LendInput(pieces);
    if (k == 0) continue;  // closed meanwhile: the next wait says so
    std::span<const Bytes> lent(pieces.data(), k);
    if (out != nullptr && !out->Spent() && !out->WriteClosed()) {
      Result<size_t> sent = SendNow(out, lent);
      if (!sent) co_return sent.error();
      in->TakeInput(*sent);
      from->Read(*sent);
      to->Wrote(*sent);
      total += *sent;
      size_t size = 0;
      for (Bytes b : lent) size += b.size();
      if (*sent < size) BRINMOR_CO_TRY(co_await out->AwaitReady(true));
      continue;
    }
    HeldBuffer held;
    size_t n = 0;
    for (Bytes b : lent) {
      size_t m = std::min(b.size(), HeldBuffer::size() - n);
      std::memcpy(held.data() + n, b.data(), m);
      n += m;
      if (n == HeldBuffer::size()) break;
    }
    CountCopied(n);
    in->TakeInput(n);
    from->Read(n);
    Status st = co_await dst->Write(Bytes(held.data(), n));
    if (!st) co_return st.error();
    total += n;
  }
}

// Reads a socket straight into the buffer that is then written: a buffer is taken only once
// the socket is readable (or was full at the last read), so an idle copy holds none.
asio::awaitable<Result<uint64_t>> CopyFromSocket(ConnPtr dst, internal::SocketHandle* in, const Reach* from) {
  uint64_t total = 0;
  bool try_first = false;  // the last read filled its buffer: more is likely there
  for (;;) {
    if (!try_first) BRINMOR_CO_TRY(co_await in->AwaitReady(false));
    if (in->Spent()) co_return ErrClosed;
    HeldBuffer held;
    ssize_t n = ::recv(in->Descriptor(), held.data(), HeldBuffer::size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      try_first = false;
      if (Again(errno)) continue;
      co_return in->SystemFailure(errno, false);
    }
    if (n == 0) {
      BRINMOR_CO_TRY(co_await dst->CloseWrite());
      co_return total;
    }
    try_first = static_cast<size_t>(n) == HeldBuffer::size();
    from->Read(static_cast<size_t>(n));
    Status st = co_await dst->Write(Bytes(held.data(), static_cast<size_t>(n)));
    if (!st) co_return st.error();
    total += static_cast<uint64_t>(n);
  }
}

// Waits for input with no buffer (the read lands in the loop's lent buffer), and keeps the
// bytes in a buffer of the thread's only while they are written. A socket destination (`out`)
// first takes what it has room for from the lent buffer: no copy and no wait for those bytes.
// With `holding` (a wrapper of src that holds input of its own) it stops once a read has left
// the wrapper holding none, and sets *more: the rest is for the chain underneath.
asio::awaitable<Result<uint64_t>> CopyThroughBuffer(ConnPtr dst, internal::SocketHandle* out, ConnPtr src,
                                                    const Reach* to, const WrappedConn* holding, bool* more) {
  uint64_t total = 0;
  for (;;) {
    MutableBytes lent = LentBuffer();
    auto n = co_await src->ReadWhenReady(lent);
    if (!n) {
      if (!n.error().Is(ErrEOF)) co_return n.error();
      BRINMOR_CO_TRY(co_await dst->CloseWrite());
      co_return total;
    }
    to->Count(*n);
    Bytes rest(lent.data(), *n);
    if (out != nullptr) {
      Result<size_t> sent = SendNow(out, rest);
      if (!sent) co_return sent.error();
      to->Wrote(*sent);
      rest = rest.subspan(*sent);
    }
    if (!rest.empty()) {
      HeldBuffer held;
      std::memcpy(held.data(), rest.data(), rest.size());
      CountCopied(rest.size());
      Status st = co_await dst->Write(Bytes(held.data(), rest.size()));
      if (!st) co_return st.error();
    }
    total += *n;
    if (holding != nullptr && !holding->HoldsInput()) {
      *more = true;
      co_return total;
    }
  }
}

asio::awaitable<Result<uint64_t>> CopyThroughBuffer(ConnPtr dst, internal::SocketHandle* out, ConnPtr src,
                                                    const Reach* to) {
  bool more = false;
  co_return co_await CopyThroughBuffer(std::move(dst), out, std::move(src), to, nullptr, &more);
}

}  // namespace

size_t CopyBuffersInUse() { return ThreadBuffers().InUse; }
size_t CopyBuffersTaken() { return ThreadBuffers().Taken; }
uint64_t CopyBytesCopied() { return ThreadBuffers().Copied; }

namespace {

asio::awaitable<Result<uint64_t>> Splice(ConnPtr dst, internal::SocketHandle* out, ConnPtr src,
                                         internal::SocketHandle* in, CopyOptions options, const Reach* from,
                                         const Reach* to) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<internal::SplicePipes::Pool> pool =
      internal::SplicePipes::Of(asio::query(ex, asio::execution::context));
  std::optional<internal::SplicePipe> pipe = pool->Take();
  if (!pipe) co_return co_await CopyThroughBuffer(dst, out, src, to);
  uint64_t total = 0;
  // Bytes spliced into the pipe and not yet out of it: the pipe goes back to the loop's pool
  // only when this is zero, whichever way the copy ends.
  size_t in_pipe = 0;
  Defer give_back([&] { pool->Give(*pipe, in_pipe == 0); });
  bool eof = false;
  if (options.AwaitInput) BRINMOR_CO_TRY(co_await in->AwaitReady(false));
  for (;;) {
    if (in->Spent() || out->Spent()) co_return ErrClosed;
    if (!eof) {
      ssize_t n = ::splice(in->Descriptor(), nullptr, pipe->Write, nullptr, kSplice, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        in_pipe += static_cast<size_t>(n);
        from->Read(static_cast<size_t>(n));
      } else if (n == 0) {
        eof = true;
      } else if (Again(errno)) {
        // The pipe may be full rather than the socket empty: write first when it holds bytes.
        if (in_pipe == 0) {
          BRINMOR_CO_TRY(co_await in->AwaitReady(false));
          continue;
        }
      } else {
        co_return in->SystemFailure(errno, false);
      }
    }
    while (in_pipe > 0) {
      if (out->WriteClosed()) co_return ErrClosed;
      ssize_t m = ::splice(pipe->Read, nullptr, out->Descriptor(), nullptr, in_pipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        in_pipe -= static_cast<size_t>(m);
        to->Wrote(static_cast<size_t>(m));
        total += static_cast<uint64_t>(m);
        continue;
      }
      if (m < 0 && Again(errno)) {
        BRINMOR_CO_TRY(co_await out->AwaitReady(true));
        continue;
      }
      co_return out->SystemFailure(m < 0 ? errno : EPIPE, true);
    }
    if (eof) {
      // The second of a pair to end leaves dst to the caller's close.
      if (options.Pair && options.Pair->Ended++ > 0) co_return total;
      BRINMOR_CO_TRY(co_await dst->CloseWrite());
      co_return total;
    }
  }
}

}  // namespace

namespace {

// What a copy moved in total: the bytes before its last walk of the chain, then the rest.
Result<uint64_t> Plus(uint64_t before, Result<uint64_t> rest) {
  if (!rest) return rest.error();
  return before + *rest;
}

}  // namespace

asio::awaitable<Result<uint64_t>> Copy(ConnPtr dst, ConnPtr src, CopyOptions options) {
  // Through forwarding wrappers to the connections that move the bytes. Writes pass any wrapper
  // that forwards; reads stop at one that holds input of its own (peeked bytes, the rest of a
  // header's read) until a read through it has taken that input.
  uint64_t* moved = options.Pair ? &options.Pair->Moved : nullptr;
  // The destination's reach counts nothing by itself: a buffered copy counts its reads on it.
  const Reach to(dst, Reach::Side::kDestination, moved);
  auto* out = dynamic_cast<internal::SocketHandle*>(to.End());
  uint64_t total = 0;
  for (;;) {
    const Reach from(src, Reach::Side::kSource, moved);
    if (from.Holding() == nullptr) {
      // Each way of moving the bytes awaited here, not in a coroutine of its own: a copy runs
      // twice per carried connection, and each layer is a frame.
      auto* in = dynamic_cast<internal::SocketHandle*>(from.End());
      if (in != nullptr && out != nullptr) {
        Result<uint64_t> rest = co_await Splice(dst, out, src, in, std::move(options), &from, &to);
        co_return Plus(total, std::move(rest));
      }
      if (auto* lender = dynamic_cast<InputLender*>(from.End())) {
        Result<uint64_t> rest = co_await CopyLent(dst, out, lender, &from, &to);
        co_return Plus(total, std::move(rest));
      }
      if (in != nullptr) {
        Result<uint64_t> rest = co_await CopyFromSocket(dst, in, &from);
        co_return Plus(total, std::move(rest));
      }
      // Other connections (TLS, streams) end with a half-close of their own (a TLS close alert)
      // that their close need not send: the buffered copy always half-closes.
      bool unused = false;
      Result<uint64_t> rest = co_await CopyThroughBuffer(dst, out, src, &to, nullptr, &unused);
      co_return Plus(total, std::move(rest));
    }
    bool more = false;
    Result<uint64_t> head = co_await CopyThroughBuffer(dst, out, src, &to, from.Holding(), &more);
    if (!head) co_return head.error();
    total += *head;
    if (!more) co_return total;
  }
}

asio::awaitable<Result<uint64_t>> Copy(ConnPtr dst, ConnPtr src) {
  CopyOptions none;
  co_return co_await Copy(std::move(dst), std::move(src), std::move(none));
}

}  // namespace brinmor::platform::net
