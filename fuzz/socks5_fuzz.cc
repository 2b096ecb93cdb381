// The SOCKS5 server's session with a client that sends the input: method negotiation, the user
// name and password method, the request and, for a CONNECT that is allowed, the relay.
// Names resolve and destinations dial in memory; nothing leaves the process.
//
// Property: a session that gets as far as the rule set hands it a request of a known command
// with the address that the resolver gave for the name.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "harness.h"
#include "platform/base/context.h"
#include "platform/net/pipe.h"
#include "platform/socks5/server.h"

namespace brinmor::fuzz {
namespace {

namespace net = platform::net;
namespace socks5 = platform::socks5;

net::IP Loopback() { return net::IP::V4(127, 0, 0, 1); }

asio::awaitable<Result<net::IP>> Resolve(Context, std::string name) {
  if (name.starts_with("fail")) co_return Error("no such host");
  co_return Loopback();
}

// Odd ports are refused; even ones reach a destination that has already hung up.
asio::awaitable<Result<net::ConnPtr>> Dial(Context, std::string, std::string, socks5::Request request) {
  if (request.Port % 2 == 1) co_return Error("connection refused");
  auto [near, far] = net::Pipe(co_await asio::this_coro::executor);
  far->Close();
  co_return near;
}

Status Allow(Context, const socks5::Request& request) {
  BRINMOR_FUZZ_CHECK(request.Command == socks5::kCommandConnect || request.Command == socks5::kCommandBind ||
                     request.Command == socks5::kCommandAssociate);
  if (!request.Name.empty()) BRINMOR_FUZZ_CHECK(request.Address == Loopback());
  BRINMOR_FUZZ_CHECK(!request.Destination().empty());
  if (request.Port == 0) return Error("port zero");
  return Ok();
}

asio::awaitable<void> Serve(net::ConnPtr conn, uint8_t choice, std::string_view /*rest*/) {
  socks5::Options options;
  if (choice & 1) {
    options.Authenticate = [](std::string_view user, std::string_view password) {
      return socks5::ConstantTimeEqual(user, "user") && socks5::ConstantTimeEqual(password, "secret");
    };
  }
  options.Allow = Allow;
  options.Dial = [](Context ctx, std::string network, std::string address, socks5::Request request) {
    return Dial(ctx, network, address, request);
  };
  options.Resolve = [](Context ctx, std::string name) { return Resolve(ctx, name); };
  options.ErrorLog = [](std::string_view) {};
  // No timer: a session that waits for ever is a finding (libFuzzer's -timeout).
  options.HandshakeTimeout = {};
  (void)co_await socks5::ServeConn(Background(), conn, options);
}

}  // namespace
}  // namespace brinmor::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One byte picks the mode and the piece size both.
  return brinmor::fuzz::ServeInput(data, size, 64 * 1024, brinmor::fuzz::PieceByte::kChoice, brinmor::fuzz::Serve);
}
