#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>

#include "platform/acme/transport.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/client.h"
#include "platform/log/logger.h"

namespace brinmor::common::tlsconfig::internal {

namespace asio = boost::asio;

// The most of a JSON answer that is inspected; a longer one is passed on without a log line.
inline constexpr size_t kMaxInspectedBody = 1 << 20;

// The transport under the TLS-ALPN-01 manager's ACME client: it passes every exchange on, and
// turns the authority's problem documents and invalid objects into warn lines (a "badNonce" at
// debug). Logging never changes the answer or fails the request.
class ACMEProblemLogger final : public platform::acme::Transport {
 public:
  ACMEProblemLogger(platform::log::Logger logger, platform::acme::TransportPtr next)
      : logger_(std::move(logger)), next_(std::move(next)) {}

  asio::awaitable<Result<platform::http::Response>> RoundTrip(Context ctx, platform::http::Request request) override;

 private:
  platform::log::Logger logger_;
  platform::acme::TransportPtr next_;
};

struct PeekedBody {
  std::string Bytes;  // at most kMaxInspectedBody + 1
  bool Whole = false;  // bytes are the complete body
  Error Err;  // the read's failure before the end of the body; none at EOF
};

// Reads at most kMaxInspectedBody + 1 bytes of the body and gives the response a body that
// replays them before the unread rest; closing it closes the original.
asio::awaitable<PeekedBody> PeekBody(platform::http::Response& response);

}  // namespace brinmor::common::tlsconfig::internal
