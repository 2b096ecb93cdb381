#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/client.h"
#include "platform/http/request.h"

namespace brinmor::platform::acme {

namespace asio = boost::asio;

// Sends one HTTP exchange of the ACME client. Callers wrap it to watch the authority's answers.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual asio::awaitable<Result<http::Response>> RoundTrip(Context ctx, http::Request request) = 0;
};

using TransportPtr = std::shared_ptr<Transport>;

// A transport over an HTTP client.
TransportPtr NewHTTPTransport(http::Client client);

}  // namespace brinmor::platform::acme
