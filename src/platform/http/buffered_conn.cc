#include "platform/http/buffered_conn.h"

#include <algorithm>
#include <cstring>

namespace brinmor::platform::http::internal {

namespace asio = boost::asio;

namespace {

class BufferedConn final : public net::Conn {
 public:
  BufferedConn(net::ConnPtr inner, std::string buffered) : inner_(std::move(inner)), buffered_(std::move(buffered)) {}

  asio::awaitable<Result<size_t>> Read(net::MutableBytes buf) override {
    if (offset_ < buffered_.size()) {
      if (buf.empty()) co_return size_t{0};
      size_t n = std::min(buf.size(), buffered_.size() - offset_);
      std::memcpy(buf.data(), buffered_.data() + offset_, n);
      offset_ += n;
      if (offset_ == buffered_.size()) {
        buffered_.clear();
        buffered_.shrink_to_fit();
        offset_ = 0;
      }
      co_return n;
    }
    co_return co_await inner_->Read(buf);
  }
  asio::awaitable<Status> Write(net::Bytes data) override { co_return co_await inner_->Write(data); }
  asio::awaitable<Status> CloseWrite() override { co_return co_await inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(std::optional<TimePoint> t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<TimePoint> t) override { inner_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return inner_->Executor(); }

 private:
  net::ConnPtr inner_;
  std::string buffered_;
  size_t offset_ = 0;
};

}  // namespace

net::ConnPtr WithBuffered(net::ConnPtr conn, std::string buffered) {
  if (buffered.empty()) return conn;
  return std::make_shared<BufferedConn>(std::move(conn), std::move(buffered));
}

}  // namespace brinmor::platform::http::internal
