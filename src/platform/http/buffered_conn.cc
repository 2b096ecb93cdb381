/*
 * Puts bytes already taken from a connection back in front of its reads. Both read methods drain
 * buffered_ through TakeBuffered first and then go straight to the wrapped connection.
 */
#include "platform/http/buffered_conn.h"

#include <algorithm>
#include <cstring>

#include "platform/net/wrapped_conn.h"

namespace brinmor::platform::http::internal {

namespace asio = boost::asio;

namespace {

class BufferedConn final : public net::WrappedConn {
 public:
  BufferedConn(net::ConnPtr inner, std::string buffered) : WrappedConn(std::move(inner)), buffered_(std::move(buffered)) {}

  asio::awaitable<Result<size_t>> Read(net::MutableBytes buf) override {
    if (offset_ < buffered_.size()) co_return TakeBuffered(buf);
    co_return co_await Wrapped()->Read(buf);
  }
  asio::awaitable<Result<size_t>> ReadWhenReady(net::MutableBytes buf) override {
    if (offset_ < buffered_.size()) co_return TakeBuffered(buf);
    co_return co_await Wrapped()->ReadWhenReady(buf);
  }
  // The bytes not read yet go with the moved connection.
  Result<net::ConnPtr> MoveTo(const asio::any_io_executor& target) override {
    // Moves the inner connection first, so a failed move returns with the unread bytes still here.
    BRINMOR_TRY_ASSIGN(net::ConnPtr moved, Wrapped()->MoveTo(target));
    std::string rest = buffered_.substr(offset_);
    buffered_.clear();
    offset_ = 0;
    return WithBuffered(std::move(moved), std::move(rest));
  }

 private:
  // Never waits for the connection to fill buf: with 6 bytes held and room for 4, reads return 4,
  // then 2. Callers check that bytes remain.
  size_t TakeBuffered(net::MutableBytes buf) {
    size_t n = std::min(buf.size(), buffered_.size() - offset_);
    std::memcpy(buf.data(), buffered_.data() + offset_, n);
    offset_ += n;
    // Once drained, the memory is freed and offset_ returns to 0.
    if (offset_ == buffered_.size()) {
      buffered_.clear();
      buffered_.shrink_to_fit();
      offset_ = 0;
    }
    return n;
  }

  std::string buffered_;
  size_t offset_ = 0;
};

}  // namespace

net::ConnPtr WithBuffered(net::ConnPtr conn, std::string buffered) {
  if (buffered.empty()) return conn;
  return std::make_shared<BufferedConn>(std::move(conn), std::move(buffered));
}

}  // namespace brinmor::platform::http::internal
