#pragma once

// One request written on a connection that the caller dialled and owns, and the head of its
// answer read from it: the exchanges that take a connection over (an upgrade, a CONNECT), where
// no pool and no dialling of the client's are wanted.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/result.h"
#include "platform/http/client.h"
#include "platform/http/request.h"
#include "platform/net/conn.h"

namespace brinmor::platform::http {

// The request as it goes on the wire: the request line (the URL's path and query, "/" when
// empty), Host (the request's Host, else the URL's host with its port as written), the header
// fields in order, and the body held in memory: sent with its Content-Length, or in the chunked
// coding when ContentLength is -1. A body that is not held in memory is an error.
Result<std::string> SerializeRequest(const Request& req);

// The answer read from a connection of the caller's.
struct ConnResponse {
  // Its Body reads the rest of the message from the connection, as its framing says. After a
  // 101 answer, or a 2xx answer to CONNECT, the message has no body and Upgraded is the
  // connection with the bytes already read past the head in front.
  Response Answer;
  // How many bytes were read past the head of a 101 or CONNECT answer.
  size_t Buffered = 0;
};

// Reads the head of the answer to a request of `method` from conn; interim 1xx answers other
// than 101 are skipped. The connection stays the caller's: nothing here closes it.
asio::awaitable<Result<ConnResponse>> ReadResponse(net::ConnPtr conn, std::string method, uint32_t header_limit);

}  // namespace brinmor::platform::http
