#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/result.h"
#include "platform/net/conn.h"

namespace brinmor::platform::http {

namespace asio = boost::asio;

// A body read past its limit.
inline constexpr Sentinel ErrBodyTooLarge{"http: request body too large"};
// A read of a body whose request has ended, or whose response was closed.
inline constexpr Sentinel ErrBodyReadAfterClose{"http: invalid Read on closed Body"};

// A message body read as a stream.
class Body {
 public:
  virtual ~Body() = default;
  // Reads at least one byte into buf; net::ErrEOF at the end of the body.
  virtual asio::awaitable<Result<size_t>> Read(net::MutableBytes buf) = 0;
  // Stops reading; later reads fail. What is left unread is discarded.
  virtual void Close() = 0;
};

using BodyPtr = std::shared_ptr<Body>;

// A body held in memory; the client sends it with its length and can send it again.
class StringBody final : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  asio::awaitable<Result<size_t>> Read(net::MutableBytes buf) override;
  void Close() override { closed_ = true; }
  const std::string& Data() const { return data_; }

 private:
  std::string data_;
  size_t offset_ = 0;
  bool closed_ = false;
};

// Reads a body to its end; fails with ErrBodyTooLarge when it holds more than limit bytes. A
// null body reads as empty.
asio::awaitable<Result<std::string>> ReadAll(BodyPtr body, size_t limit);

}  // namespace brinmor::platform::http
