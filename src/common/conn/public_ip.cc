/*
 * Finds the host's public addresses by asking an HTTP service and parsing the body it returns.
 * GetMyIPv4 and GetMyIPv6 pick an endpoint and share FetchPublicIP, while GetMyIPs hands both to
 * GetMyIPsFromFuncs, which awaits its lookups one after another. A lookup's error surfaces only
 * when no lookup succeeds.
 */
#include "common/conn/public_ip.h"

#include <utility>

#include "platform/base/format.h"
#include "platform/http/client.h"
#include "platform/http/request.h"

namespace brinmor::common::conn {

namespace pnet = platform::net;
namespace phttp = platform::http;

namespace {
// An address and a line feed; anything much longer is not an answer of the service.
constexpr size_t kMaxBody = 64 * 1024;
}  // namespace

namespace internal {

asio::awaitable<Result<pnet::IP>> FetchPublicIP(Context ctx, std::string endpoint) {
  BRINMOR_CO_TRY_ASSIGN(phttp::Request request, phttp::Request::New(ctx, "GET", endpoint));
  phttp::Client client;
  BRINMOR_CO_TRY_ASSIGN(phttp::Response response, co_await client.Do(ctx, std::move(request)));
  auto body = co_await response.ReadBody(kMaxBody);
  // Closed before the read result is examined, so the error return below releases the body too.
  if (response.Body) response.Body->Close();
  if (!body.has_value()) co_return Errorf("read response body: %w", body.error());
  std::string text = std::move(*body);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  auto ip = pnet::IP::Parse(text);
  if (!ip.has_value()) co_return Errorf("could not parse IP address %v: %w", text, ip.error());
  co_return *ip;
}

}  // namespace internal

// Plain functions over the coroutines below: the default service argument never enters a
// coroutine frame.
asio::awaitable<Result<pnet::IP>> GetMyIPv4(Context ctx, PublicIPService service) {
  return internal::FetchPublicIP(std::move(ctx), std::move(service.IPv4Endpoint));
}

asio::awaitable<Result<pnet::IP>> GetMyIPv6(Context ctx, PublicIPService service) {
  return internal::FetchPublicIP(std::move(ctx), std::move(service.IPv6Endpoint));
}

asio::awaitable<Result<std::vector<pnet::IP>>> GetMyIPs(Context ctx, PublicIPService service) {
  std::vector<IPLookupFunc> lookups;
  // The lambda holds its own copy of service: the lookups run after this plain function has
  // returned and its parameter is gone.
  lookups.push_back([service](Context c) { return GetMyIPv6(std::move(c), service); });
  lookups.push_back([service](Context c) { return GetMyIPv4(std::move(c), service); });
  return GetMyIPsFromFuncs(std::move(ctx), std::move(lookups));
}

asio::awaitable<Result<std::vector<pnet::IP>>> GetMyIPsFromFuncs(Context ctx, std::vector<IPLookupFunc> lookups) {
  std::vector<pnet::IP> found;
  Error last;
  // The vector is a by-value coroutine parameter, so it lives in the frame and this reference
  // stays valid across the co_await.
  for (const IPLookupFunc& lookup : lookups) {
    Result<pnet::IP> ip = co_await lookup(ctx);
    if (ip.has_value())
      found.push_back(*ip);
    else
      last = ip.error();
  }
  if (!found.empty()) co_return found;
  // Each failure overwrites the one before; with an empty list nothing was ever stored and the
  // fixed message follows.
  if (last) co_return last;
  co_return Error("could not fetch IP address");
}

}  // namespace brinmor::common::conn
