#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "platform/http/handler.h"

namespace brinmor::common::httpserver {

namespace asio = boost::asio;

// A ResponseWriter that passes everything on and records the status and the body bytes
// written. Status() is 0 until a final status is written (or a body without one, which sends
// 200).
class StatusWriter final : public platform::http::ResponseWriter {
 public:
  explicit StatusWriter(platform::http::ResponseWriter& inner) : inner_(inner) {}

  platform::http::Header& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override;
  asio::awaitable<brinmor::Status> Write(platform::net::Bytes data) override;
  asio::awaitable<brinmor::Status> Flush() override;
  asio::awaitable<Result<platform::net::ConnPtr>> Hijack() override;

  int Status() const { return status_; }
  int64_t Size() const { return size_; }

 private:
  platform::http::ResponseWriter& inner_;
  int status_ = 0;
  int64_t size_ = 0;
};

}  // namespace brinmor::common::httpserver
