/*
 * Adapts an HTTP client to the Transport interface. The transport owns its client, and RoundTrip
 * moves the context and request into it and passes its answer or error back unchanged.
 */
#include "platform/acme/transport.h"

namespace brinmor::platform::acme {

namespace {

class HTTPTransport final : public Transport {
 public:
  explicit HTTPTransport(http::Client client) : client_(std::move(client)) {}
  asio::awaitable<Result<http::Response>> RoundTrip(Context ctx, http::Request request) override {
    return client_.Do(std::move(ctx), std::move(request));
  }

 private:
  http::Client client_;
};

}  // namespace

TransportPtr NewHTTPTransport(http::Client client) { return std::make_shared<HTTPTransport>(std::move(client)); }

}  // namespace brinmor::platform::acme
