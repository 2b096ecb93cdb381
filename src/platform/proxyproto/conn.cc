/*
 * Takes a PROXY header off the start of a connection and then passes reads through. The first read
 * runs a loop that parses the bytes so far and reads more until they form a header, cannot be one,
 * or the read fails; Accept, NoHeader and Fail settle the state. Bytes behind the header wait in
 * buf_ from buf_pos_ on and are handed out before the wrapped connection is read again. Only a
 * timeout from the caller's deadline returns the state to pending, so that a later call can go on.
 */
#include "platform/proxyproto/conn.h"

#include <algorithm>
#include <cstring>

#include "platform/base/check.h"
#include "platform/base/format.h"

namespace brinmor::platform::proxyproto {
namespace {

// Bytes asked for per read while the header is read; what comes after the header stays
// buffered and is handed out first.
constexpr size_t kReadChunk = 512;

}  // namespace

Conn::Conn(net::ConnPtr inner, Options options) : WrappedConn(std::move(inner)), options_(options) {
  BRINMOR_CHECK(Wrapped() != nullptr, "proxyproto::Conn needs a connection");
}

// An unset deadline means no limit, so the other one counts alone; with both set the earlier wins.
std::optional<TimePoint> Conn::HeaderReadDeadline() const {
  if (!header_deadline_) return read_deadline_;
  if (!read_deadline_) return header_deadline_;
  return std::min(*header_deadline_, *read_deadline_);
}

// Keeps the error for later reads and drops the buffered bytes, so that nothing of a refused start
// reaches the caller.
Status Conn::Fail(Error err) {
  state_ = State::kFailed;
  err_ = err;
  header_.reset();
  buf_ = {};
  buf_pos_ = 0;
  Wrapped()->Close();
  return err;
}

// Leaves buf_pos_ at 0, so the bytes read while looking for a header go to the caller unchanged.
// An empty why means that no timeout was involved.
Status Conn::NoHeader(Error why) {
  if (options_.Policy == Policy::kRequire)
    return Fail(why ? Errorf("%w: %w", ErrNoProxyHeader, why) : Error(ErrNoProxyHeader));
  state_ = State::kDone;
  return Ok();
}

Status Conn::Accept(Parsed parsed) {
  switch (options_.Policy) {
    case Policy::kRefuse:
      return Fail(ErrHeaderRefused);
    case Policy::kIgnore:
      // header_ stays empty, which keeps the connection's own addresses; the header's bytes are
      // still skipped below.
      break;
    case Policy::kRequire:
    case Policy::kOptional:
      header_ = std::move(parsed.Header);
      break;
  }
  buf_pos_ = parsed.Size;
  state_ = State::kDone;
  return Ok();
}

asio::awaitable<Status> Conn::ReadHeader() {
  switch (state_) {
    case State::kDone:
      co_return Ok();
    case State::kFailed:
      co_return err_;
    case State::kReading:
      BRINMOR_CHECK(false, "a PROXY header read while another read is pending");
      break;
    case State::kPending:
      break;
  }
  state_ = State::kReading;
  // Set once, so a retry after the caller's deadline does not extend the header's time.
  if (!header_deadline_ && options_.HeaderTimeout > Duration())
    header_deadline_ = Clock::now() + options_.HeaderTimeout.Chrono();
  Wrapped()->SetReadDeadline(HeaderReadDeadline());

  Status result;
  for (;;) {
    // The signature alone settles a refusal; there is no wait for the rest of the header.
    if (options_.Policy == Policy::kRefuse && HasSignature(buf_)) {
      result = Fail(ErrHeaderRefused);
      break;
    }
    auto parsed = Parse(buf_);
    if (parsed) {
      result = Accept(std::move(*parsed));
      break;
    }
    if (Is(parsed.error(), ErrNotProxyHeader)) {
      result = NoHeader(Error());
      break;
    }
    if (!Is(parsed.error(), ErrNeedMore)) {
      result = Fail(parsed.error());
      break;
    }

    size_t old = buf_.size();
    // Grows by a whole chunk, then trims to what came: with 40 bytes held and 12 read, 552 and
    // then 52. A failed read trims back to 40.
    buf_.resize(old + kReadChunk);
    Result<size_t> n = co_await Wrapped()->Read(net::MutableBytes(buf_.data() + old, kReadChunk));
    buf_.resize(old + (n ? *n : 0));
    if (n) continue;

    Error err = n.error();
    // Both deadlines give the same timeout error, so the clock tells them apart; if both have
    // passed, the header's limit counts.
    if (Is(err, net::ErrIOTimeout) && header_deadline_ && Clock::now() >= *header_deadline_) {
      // The header's own time is up.
      if (HasSignature(buf_))
        result = Fail(Errorf("%w: incomplete header: %w", ErrMalformedHeader, err));
      else
        result = NoHeader(err);
    } else if (Is(err, net::ErrIOTimeout)) {
      // The caller's deadline: the header may still be read by a later call.
      state_ = State::kPending;
      Wrapped()->SetReadDeadline(read_deadline_);
      co_return err;
    } else if (Is(err, net::ErrEOF)) {
      // Lets ReadFrom report the end after the buffered bytes without reading underneath again.
      eof_ = true;
      if (HasSignature(buf_))
        result = Fail(Errorf("%w: incomplete header: %w", ErrMalformedHeader, err));
      else
        result = NoHeader(Error());
    } else {
      result = Fail(err);
    }
    break;
  }
  if (state_ == State::kDone) {
    // Lifts the header's limit, which would otherwise cut off later reads.
    Wrapped()->SetReadDeadline(read_deadline_);
    if (buf_pos_ == buf_.size()) {
      buf_ = {};
      buf_pos_ = 0;
    }
  }
  co_return result;
}

bool Conn::TakeBuffered(net::MutableBytes buf, size_t& n) {
  if (buf_pos_ >= buf_.size()) return false;
  n = std::min(buf.size(), buf_.size() - buf_pos_);
  std::memcpy(buf.data(), buf_.data() + buf_pos_, n);
  buf_pos_ += n;
  if (buf_pos_ == buf_.size()) {
    buf_ = {};
    buf_pos_ = 0;
  }
  return true;
}

asio::awaitable<Result<size_t>> Conn::Read(net::MutableBytes buf) { return ReadFrom(buf, false); }

asio::awaitable<Result<size_t>> Conn::ReadWhenReady(net::MutableBytes buf) { return ReadFrom(buf, true); }

// The order matters: buffered bytes came first on the wire, then a remembered end, and only then
// the connection underneath.
asio::awaitable<Result<size_t>> Conn::ReadFrom(net::MutableBytes buf, bool when_ready) {
  if (state_ != State::kDone) {
    Status st = co_await ReadHeader();
    if (!st) co_return st.error();
  }
  size_t n = 0;
  if (TakeBuffered(buf, n)) co_return n;
  if (eof_) co_return net::ErrEOF;
  if (when_ready) co_return co_await Wrapped()->ReadWhenReady(buf);
  co_return co_await Wrapped()->Read(buf);
}

// A pending header read still uses buf_, so a move must wait. The buffer is taken only after the
// inner move has succeeded; on an error this connection keeps its bytes.
Result<net::ConnPtr> Conn::MoveTo(const asio::any_io_executor& target) {
  if (state_ == State::kReading) return Errorf("proxyproto: cannot move while the header is read");
  if (state_ == State::kFailed) return err_;
  BRINMOR_TRY_ASSIGN(net::ConnPtr inner, Wrapped()->MoveTo(target));
  auto moved = std::make_shared<Conn>(std::move(inner), options_);
  moved->state_ = state_;
  moved->header_ = header_;
  moved->buf_ = std::move(buf_);
  moved->buf_pos_ = buf_pos_;
  moved->eof_ = eof_;
  moved->header_deadline_ = header_deadline_;
  moved->read_deadline_ = read_deadline_;
  buf_ = {};
  buf_pos_ = 0;
  return moved;
}

// A header without addresses, such as LOCAL, falls through to the connection's own.
net::Addr Conn::LocalAddr() const {
  if (header_ && header_->HasAddresses()) return *header_->DestinationAddr();
  return Wrapped()->LocalAddr();
}

net::Addr Conn::RemoteAddr() const {
  if (header_ && header_->HasAddresses()) return *header_->SourceAddr();
  return Wrapped()->RemoteAddr();
}

// During the header read a later deadline, or none, cannot lift the header's own limit.
void Conn::SetReadDeadline(std::optional<TimePoint> t) {
  read_deadline_ = t;
  Wrapped()->SetReadDeadline(state_ == State::kReading ? HeaderReadDeadline() : t);
}

ConnPtr NewConn(net::ConnPtr inner, Options options) {
  return std::make_shared<Conn>(std::move(inner), options);
}

asio::awaitable<Result<ConnPtr>> ReadConn(net::ConnPtr inner, Options options) {
  ConnPtr conn = NewConn(std::move(inner), options);
  Status st = co_await conn->ReadHeader();
  if (!st) co_return st.error();
  co_return conn;
}

// A header that cannot be formatted returns its error before anything is written.
asio::awaitable<Status> WriteHeader(net::ConnPtr conn, Header header) {
  BRINMOR_CO_TRY_ASSIGN(std::vector<uint8_t> bytes, header.Format());
  co_return co_await conn->Write(bytes);
}

}  // namespace brinmor::platform::proxyproto
