#pragma once

// HTTP/1.1 message framing over a net::Conn, on Beast's parser and serializer. Internal to this
// package: included by its .cc files only, so Beast stays in wire.cc.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/http/header.h"
#include "platform/net/conn.h"

namespace brinmor::platform::http::internal {

namespace asio = boost::asio;

// A message that does not parse, or whose header is too large.
inline constexpr Sentinel ErrMalformed{"malformed HTTP message"};
inline constexpr Sentinel ErrHeaderTooLarge{"header too large"};

struct MessageHead {
  std::string Method;  // requests
  std::string Target;  // requests: the request target as sent ("/a?b=c", or "host:port" for CONNECT)
  int Status = 0;      // responses
  std::string Reason;  // responses: the text after the code ("Not Found"); may be empty
  int Version = 11;    // 10 or 11
  http::Header Header;       // names canonical
  int64_t ContentLength = -1;  // the declared length, -1 when none
  bool Chunked = false;  // "Transfer-Encoding: chunked": the body comes in chunks
  bool KeepAlive = true;  // the connection may carry another message, by version and Connection
  bool HasBody = false;  // bytes follow the head
};

// Reads messages from a connection, one after another. Bytes read beyond a message stay buffered
// for the next one (or for whoever takes the connection over). Input is read into the thread's
// lent buffer and parsed there; only what is left over is copied into the reader's own buffer,
// which a reader waiting between messages gives back once it has grown.
class Reader {
 public:
  explicit Reader(net::Conn* conn);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Reads a request head. ErrEOF when the connection ends before any byte; ErrMalformed or
  // ErrHeaderTooLarge (with the failure text) for a bad head. first_byte is called once the
  // first byte of the message is in (when not null; it must outlive the read).
  asio::awaitable<Result<MessageHead>> ReadRequestHead(uint32_t header_limit, const std::function<void()>* first_byte);
  // Reads a response head; a HEAD request's answer has no body whatever it declares.
  asio::awaitable<Result<MessageHead>> ReadResponseHead(uint32_t header_limit, bool head_request);
  // Reads body bytes of the current message; ErrEOF at its end.
  asio::awaitable<Result<size_t>> ReadBody(net::MutableBytes out);
  bool BodyDone() const;
  // Body bytes of the current message still to come, when its length is declared.
  std::optional<uint64_t> BodyRemaining() const;
  // Reads more raw bytes into the buffer: what a connection waiting between messages receives.
  asio::awaitable<Status> Fill();
  size_t Buffered() const;
  // The buffered raw bytes, removed from the reader.
  std::string TakeBuffered();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The status line and header of a response, ending with the empty line.
std::string SerializeResponseHead(int status, const Header& header, int version);
// The same, appended to out, with a Date field last when date is not empty.
void AppendResponseHead(std::string& out, int status, const Header& header, int version, std::string_view date);
// The request line and header, ending with the empty line.
std::string SerializeRequestHead(std::string_view method, std::string_view target, const Header& header);
// Chunked framing: one chunk of data (none for empty data), and the last chunk.
void AppendChunk(std::string& out, net::Bytes data);
void AppendLastChunk(std::string& out);
// The line that opens a chunk of `size` bytes; the chunk's data and "\r\n" follow.
void AppendChunkHeader(std::string& out, size_t size);

}  // namespace brinmor::platform::http::internal
