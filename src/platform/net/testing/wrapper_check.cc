/*
 * Runs a connection wrapper over a scripted connection and judges it by the record of calls that
 * reached the bottom. The connection before a move and the one after it share one ConnCalls, so
 * the counts span both. The check depends on its order: the input is scripted before the wrapper
 * is made, one held byte is read before the move, and the rest is read after it.
 */
#include "platform/net/testing/wrapper_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <string_view>

#include "platform/base/testing/run.h"

namespace brinmor::platform::net::testing {

RecordingConn::RecordingConn(asio::any_io_executor executor, std::shared_ptr<ConnCalls> calls, bool moved)
    : executor_(std::move(executor)), calls_(std::move(calls)), moved_(moved) {}

// Hands out bytes of at most one chunk per call. With "fresh bytes" (11 bytes) in front and a
// buffer of 4, it returns 4 and leaves 7 for the next call.
Result<size_t> RecordingConn::Next(MutableBytes buf) {
  if (calls_->Input.empty()) return ErrEOF;
  std::string& chunk = calls_->Input.front();
  size_t n = std::min(buf.size(), chunk.size());
  std::memcpy(buf.data(), chunk.data(), n);
  chunk.erase(0, n);
  if (chunk.empty()) calls_->Input.pop_front();
  return n;
}

asio::awaitable<Result<size_t>> RecordingConn::Read(MutableBytes buf) {
  if (spent_) co_return ErrClosed;
  // Counted before the input is looked at, so a read that ends in ErrEOF counts too.
  ++calls_->Reads;
  co_return Next(buf);
}

asio::awaitable<Result<size_t>> RecordingConn::ReadWhenReady(MutableBytes buf) {
  if (spent_) co_return ErrClosed;
  ++calls_->ReadyReads;
  co_return Next(buf);
}

asio::awaitable<Status> RecordingConn::Write(Bytes) {
  if (spent_) co_return ErrClosed;
  ++calls_->Writes;
  co_return Ok();
}

asio::awaitable<Status> RecordingConn::WriteBuffers(std::span<const Bytes> buffers) {
  if (spent_) co_return ErrClosed;
  // The bytes are copied, as the caller's buffers need not outlive the call. One entry per call,
  // split as the buffers were, shows a wrapper that joined or divided them.
  std::vector<std::string> parts;
  for (Bytes b : buffers) parts.emplace_back(AsText(b));
  calls_->Gathered.push_back(std::move(parts));
  co_return Ok();
}

asio::awaitable<Status> RecordingConn::CloseWrite() {
  if (spent_) co_return ErrClosed;
  co_return Ok();
}

Result<ConnPtr> RecordingConn::MoveTo(const asio::any_io_executor& target) {
  // The order decides the error: a connection already moved away from says ErrClosed, while the
  // one it became says ErrMovedOnce.
  if (spent_) return ErrClosed;
  if (moved_) return ErrMovedOnce;
  spent_ = true;
  ++calls_->Moves;
  return std::make_shared<RecordingConn>(target, calls_, true);
}

namespace {

// Reads through conn's ready read until `want` bytes came or it fails.
asio::awaitable<std::string> ReadReady(ConnPtr conn, size_t want, size_t chunk) {
  std::string got;
  std::array<uint8_t, 64> buf;
  // Each read asks for up to `chunk` bytes, not for what is still missing, so the result can be
  // longer than `want`; surplus bytes then show in the caller's comparison.
  while (got.size() < want) {
    auto n = co_await conn->ReadWhenReady(MutableBytes(buf.data(), std::min(chunk, buf.size())));
    if (!n) {
      ADD_FAILURE() << "ready read failed after " << got.size() << " bytes: " << n.error().Message();
      break;
    }
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return got;
}

// The gathered write of the check, and what the connection underneath must receive of it.
std::array<Bytes, 3> GatheredParts() {
  // Static, because the returned Bytes only view this text and are used after the function
  // returns.
  static constexpr std::string_view kParts[] = {"one ", "two ", "three"};
  return {AsBytes(kParts[0]), AsBytes(kParts[1]), AsBytes(kParts[2])};
}

std::vector<std::vector<std::string>> OneGatheredWrite() { return {{"one ", "two ", "three"}}; }

}  // namespace

asio::awaitable<void> ExpectPassesOn(WrapperCase c, asio::any_io_executor target) {
  SCOPED_TRACE(c.Name);
  auto ex = co_await asio::this_coro::executor;
  auto calls = std::make_shared<ConnCalls>();
  calls->Input.assign(c.Consumed.begin(), c.Consumed.end());
  const std::string fresh = "fresh bytes";
  calls->Input.push_back(fresh);
  ConnPtr wrapper = c.Wrap(std::make_shared<RecordingConn>(ex, calls, false));

  std::string got;
  // With nothing held, this read would reach the connection underneath and use up the one ready
  // read expected after the move.
  if (!c.Held.empty()) {
    std::string first = co_await ReadReady(wrapper, 1, 1);
    got += first;
  }
  auto moved = wrapper->MoveTo(target);
  if (!moved) {
    ADD_FAILURE() << "move failed: " << moved.error().Message();
    co_return;
  }
  EXPECT_EQ(calls->Moves, 1);
  EXPECT_TRUE((*moved)->Executor() == target);
  // The wrapper moved the connection itself: the one left behind is spent.
  Status spent = co_await wrapper->Write(AsBytes("late"));
  EXPECT_TRUE(!spent && spent.error().Is(ErrClosed)) << (spent ? "ok" : spent.error().Message());

  // For a Held of "abc", one byte came before the move, so this wants 3 - 1 + 11 = 13 bytes.
  std::string rest = co_await ReadReady(*moved, c.Held.size() - got.size() + fresh.size(), 64);
  got += rest;
  EXPECT_EQ(got, c.Held + fresh);
  EXPECT_EQ((*moved)->RemoteAddr().Address, c.Remote.empty() ? std::string("127.0.0.1:1002") : c.Remote);
  EXPECT_EQ(calls->ReadyReads, 1) << "the connection's own bytes did not come through its ready read";
  // The wrapper must take each consumed chunk with one plain Read; a further Read to look for more
  // would break the count.
  EXPECT_EQ(calls->Reads, static_cast<int>(c.Consumed.size()));

  const std::array<Bytes, 3> parts = GatheredParts();
  Status st = co_await (*moved)->WriteBuffers(parts);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(calls->Writes, 0);
  EXPECT_EQ(calls->Gathered, OneGatheredWrite());

  auto again = (*moved)->MoveTo(target);
  EXPECT_TRUE(!again && again.error().Is(ErrMovedOnce)) << (again ? "moved twice" : again.error().Message());
}

}  // namespace brinmor::platform::net::testing

namespace brinmor::platform::net::testing {

void ExpectEachPassesOn(const std::vector<WrapperCase>& cases) {
  for (const WrapperCase& c : cases) {
    // Declared before the run so that it outlives the coroutine, whose moved connection holds its
    // executor.
    asio::io_context other(1);
    brinmor::testing::RunCoroutine(ExpectPassesOn(c, other.get_executor()));
  }
}

}  // namespace brinmor::platform::net::testing
