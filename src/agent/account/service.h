#pragma once

// The account summary the tunnel server gives the signed-in user: a GET of /api/account/summary
// on the server's control listener with the agent's identity token. The management console
// relays the answer to the browser as it came.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "auth/token.h"
#include "common/tlsconfig/client_config.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/http/client.h"
#include "platform/tls/config.h"

namespace brinmor::agent::account {

namespace asio = boost::asio;

inline constexpr char kSummaryPath[] = "/api/account/summary";
// The largest answer read.
inline constexpr size_t kMaxSummaryBytes = 1 << 20;
// The longest a request may take, the answer read included.
inline constexpr Duration kSummaryTimeout = 30 * Second;

// An answer of the server, whatever its status.
struct Summary {
  int StatusCode = 0;  // the server's status code
  std::string Body;    // the answer's body as it came
};

struct Options {
  // The endpoint of the agent's tunnel defaults: the tunnel server; may be empty.
  std::string ServerURL = {};
  // The agent's shared identity source; may be null.
  auth::TokenSourcePtr TokenSource = nullptr;
  // The TLS towards the server; none: the system's roots and the URL's host as the name.
  std::optional<platform::tls::ClientConfig> TLS = std::nullopt;
  // The HTTP client's settings (its TLS is set from TLS above; a zero Timeout is
  // kSummaryTimeout); tests go direct.
  platform::http::ClientConfig HTTP = {};
};

class Service {
 public:
  explicit Service(Options options);

  // The options with TLS built from the tunnel defaults' tls-client (its files read on the
  // blocking pool): "failed to build account service TLS config: %w".
  static asio::awaitable<Result<std::shared_ptr<const Service>>> New(Context ctx, Options options,
                                                                       common::tlsconfig::ClientConfig tls_client);

  // A server URL and a token source are there; without them the console answers 404 and asks
  // nothing.
  bool Available() const;

  // Asks the server; an error means that no answer came (a bad URL, no token, a transport
  // failure), any answer is returned as it came. No state is kept between calls.
  asio::awaitable<Result<Summary>> GetSummary(Context ctx) const;

 private:
  Options options_;
};

}  // namespace brinmor::agent::account
