/*
 * Serves a message body from memory and collects a streamed body into one string. StringBody hands
 * out its data from a moving offset, and ReadAll keeps calling Read until net::ErrEOF.
 */
#include "platform/http/body.h"

#include <algorithm>
#include <cstring>

namespace brinmor::platform::http {

asio::awaitable<Result<size_t>> StringBody::Read(net::MutableBytes buf) {
  if (closed_) co_return Error(ErrBodyReadAfterClose);
  if (offset_ >= data_.size()) co_return Error(net::ErrEOF);
  size_t n = std::min(buf.size(), data_.size() - offset_);
  std::memcpy(buf.data(), data_.data() + offset_, n);
  offset_ += n;
  co_return n;
}

asio::awaitable<Result<std::string>> ReadAll(BodyPtr body, size_t limit) {
  std::string out;
  if (!body) co_return out;
  char chunk[16384];
  for (;;) {
    auto n = co_await body->Read(net::MutableBytes(reinterpret_cast<uint8_t*>(chunk), sizeof chunk));
    if (!n) {
      if (n.error().Is(net::ErrEOF)) co_return out;
      co_return n.error();
    }
    // Checked before the append: with limit 5, a read of 5 bytes is kept, and one byte more closes
    // the body and fails.
    if (out.size() + *n > limit) {
      body->Close();
      co_return Error(ErrBodyTooLarge);
    }
    out.append(chunk, *n);
  }
}

}  // namespace brinmor::platform::http
