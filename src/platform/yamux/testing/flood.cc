/*
 * Plays one end of a yamux connection with hand-built frames. For each flood a writer coroutine
 * sends the openings and data while a reader coroutine counts resets, both sharing one state
 * struct. An event hands the right to write from the first to the second, so their frames never
 * mix on the connection. The reader then pings until an answer shows no reset before it. The
 * round-based variant repeats this with rising stream ids, waiting between rounds for a holder
 * that accepts and keeps the streams on the session's side.
 */
#include "platform/yamux/testing/flood.h"

#include <array>
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <vector>

#include "platform/base/event.h"
#include "platform/yamux/frame.h"

namespace brinmor::platform::yamux::testing {

namespace {

using namespace asio::experimental::awaitable_operators;
using Header = std::array<uint8_t, kHeaderSize>;

// Streams whose frames go out in one gathered write.
constexpr uint32_t kStreamsPerWrite = 64;

// State of one flood, owned by the coroutine frame of Flood. The writer reads Options, the reader
// fills Got.
struct Shared {
  FloodOptions Options;
  FloodResult Got;
  Event Flooded;  // the flood and its first ping are written: the reader may write now
};

Header Encode(FrameHeader h) {
  Header out;
  EncodeHeader(h, out.data());
  return out;
}

// The encoded bytes live in this coroutine's frame, so they stay valid until the write completes.
asio::awaitable<Status> WriteHeader(net::Conn& conn, FrameHeader h) {
  Header b = Encode(h);
  co_return co_await conn.Write(b);
}

// Repeats short reads until buf is full, so a header split over two reads is still decoded whole.
// An empty buf succeeds without reading.
asio::awaitable<Status> ReadFull(net::Conn& conn, net::MutableBytes buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await conn.Read(buf.subspan(got));
    if (!n) co_return n.error();
    got += *n;
  }
  co_return Ok();
}

asio::awaitable<void> WriteFlood(net::ConnPtr conn, Shared* s) {
  const FloodOptions& o = s->Options;
  static const std::vector<uint8_t> payload(kInitialWindow);
  // The cap keeps each data frame inside both the shared payload buffer and the stream's initial
  // window, as no window update is awaited.
  const uint32_t each = std::min(o.BytesEach, kInitialWindow);
  std::vector<Header> headers;
  std::vector<net::Bytes> iov;
  // iov points into headers, so headers must not reallocate while a batch is built. A stream adds
  // at most two headers and three buffers: 128 and 192 for 64 streams.
  headers.reserve(2 * kStreamsPerWrite);
  iov.reserve(3 * kStreamsPerWrite);
  for (uint32_t i = 0; i < o.Streams;) {
    headers.clear();
    iov.clear();
    for (uint32_t k = 0; k < kStreamsPerWrite && i < o.Streams; ++k, ++i) {
      // Ids of one side step by two: FirstId 1 gives 1, 3, 5.
      const uint32_t id = o.FirstId + 2 * i;
      headers.push_back(Encode(MakeHeader(FrameType::kWindowUpdate, kFlagSYN, id, 0)));
      iov.emplace_back(headers.back().data(), kHeaderSize);
      if (each == 0) continue;
      headers.push_back(Encode(MakeHeader(FrameType::kData, 0, id, each)));
      iov.emplace_back(headers.back().data(), kHeaderSize);
      iov.emplace_back(payload.data(), each);
    }
    if (Status w = co_await conn->WriteBuffers(iov); !w) {
      // Set on failure too, so that a reader waiting on the event is not left suspended.
      s->Flooded.Set();
      co_return;  // the reader sees the end
    }
  }
  (void)co_await WriteHeader(*conn, MakeHeader(FrameType::kPing, kFlagSYN, 0, 1));
  s->Flooded.Set();
}

// Ping 1 follows the flood. If its answer comes, ping 2 goes out; with three resets before answer
// 2, ping 3 follows, and if none precedes answer 3 the reader is done. So at least two answers are
// needed.
asio::awaitable<void> ReadAnswers(net::ConnPtr conn, Shared* s) {
  uint32_t ping = 1;            // the ping whose answer is awaited
  uint32_t resets_since = 0;    // resets read since the last answer
  std::vector<uint8_t> skip(64 * 1024);
  for (;;) {
    Header b;
    if (Status r = co_await ReadFull(*conn, b); !r) {
      s->Got.Ended = true;
      co_return;
    }
    FrameHeader h = DecodeHeader(b.data());
    switch (static_cast<FrameType>(h.Type)) {
      case FrameType::kData:
        // The payload has to be drained before the next header can be read. A length of 150000
        // takes reads of 65536, 65536 and 18928 bytes.
        for (uint32_t left = h.Length; left > 0;) {
          uint32_t n = std::min<uint32_t>(left, static_cast<uint32_t>(skip.size()));
          if (Status r = co_await ReadFull(*conn, net::MutableBytes(skip.data(), n)); !r) {
            s->Got.Ended = true;
            co_return;
          }
          left -= n;
        }
        // A data frame may carry the reset flag as well.
        [[fallthrough]];
      case FrameType::kWindowUpdate:
        if (h.Flags & kFlagRST) {
          ++s->Got.Reset;
          ++resets_since;
          if (s->Got.FirstResetId == 0 || h.StreamId < s->Got.FirstResetId) s->Got.FirstResetId = h.StreamId;
        }
        break;
      case FrameType::kPing:
        // A ping carries its value in the length field. The other side's own pings and answers
        // with another value are passed over.
        if (!(h.Flags & kFlagACK) || h.Length != ping) break;
        // The first answer only says that every opening was read; a later one with no reset
        // before it, that every reset was written.
        if (ping > 1 && resets_since == 0) co_return;
        resets_since = 0;
        (void)co_await s->Flooded.Wait(Background());
        ++ping;
        if (Status w = co_await WriteHeader(*conn, MakeHeader(FrameType::kPing, kFlagSYN, 0, ping)); !w) {
          s->Got.Ended = true;
          co_return;
        }
        break;
      case FrameType::kGoAway:
        s->Got.Ended = true;
        co_return;
    }
  }
}

}  // namespace

asio::awaitable<Result<FloodResult>> Flood(net::ConnPtr conn, FloodOptions options) {
  Shared s;
  s.Options = options;
  // Waits for both coroutines, which keeps the pointers to s valid for as long as either runs.
  co_await (WriteFlood(conn, &s) && ReadAnswers(conn, &s));
  co_return s.Got;
}

std::shared_ptr<StreamHolder> StreamHolder::Start(Session* session) {
  auto self = std::make_shared<StreamHolder>();
  // Run gets its own reference, so the holder lives until accepting ends even if the caller drops
  // it. The session is a plain pointer and must outlive that loop.
  asio::co_spawn(session->Executor(), Run(session, self), asio::detached);
  return self;
}

asio::awaitable<void> StreamHolder::Run(Session* session, std::shared_ptr<StreamHolder> self) {
  for (;;) {
    auto s = co_await session->Accept();
    if (!s) co_return;
    self->held_.push_back(std::move(*s));
    if (self->reached_ && self->held_.size() >= self->want_) self->reached_->Set();
  }
}

// Supports one wait at a time: a second call replaces want_ and reached_, and Run then no longer
// signals the earlier event.
asio::awaitable<Status> StreamHolder::WaitFor(size_t n, Context ctx) {
  want_ = n;
  auto reached = std::make_shared<Event>();
  reached_ = reached;
  // Enough streams may be held already, and no later accept might come to set the event.
  if (held_.size() >= n) reached->Set();
  co_return co_await reached->Wait(ctx);
}

asio::awaitable<Result<FloodResult>> FloodInRounds(net::ConnPtr conn, FloodOptions options, uint32_t round,
                                                   StreamHolder* holder, size_t admits) {
  FloodResult sum;
  const uint32_t total = options.Streams;
  // 1000 streams in rounds of 256 make rounds of 256, 256, 256 and 232, starting at ids 1, 513,
  // 1025 and 1537 when FirstId is 1. round must be above zero, or done would not advance.
  for (uint32_t done = 0; done < total;) {
    FloodOptions o = options;
    o.FirstId = options.FirstId + 2 * done;
    o.Streams = std::min(round, total - done);
    BRINMOR_CO_TRY_ASSIGN(FloodResult r, co_await Flood(conn, o));
    done += o.Streams;
    sum.Reset += r.Reset;
    // Later rounds open only higher ids, so the first one found is kept.
    if (r.FirstResetId && !sum.FirstResetId) sum.FirstResetId = r.FirstResetId;
    if (r.Ended) {
      sum.Ended = true;
      break;
    }
    // With 300 admitted, the waits are for 256 streams, then 300 each time; waiting for more than
    // the cap would not end.
    BRINMOR_CO_TRY(co_await holder->WaitFor(std::min<size_t>(done, admits), Background()));
  }
  co_return sum;
}

}  // namespace brinmor::platform::yamux::testing
