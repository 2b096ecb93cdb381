/*
 * Builds the URLs shown for an agent: one to reach the console from its listen address, and one
 * per named host of a tunnel endpoint.
 */
#include "agent/status/urls.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "platform/base/format.h"
#include "platform/net/hostport.h"

namespace brinmor::agent::status {

namespace {

// 0.0.0.0, ::, and their other spellings.
bool Unspecified(const std::string& host) {
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET, host.c_str(), bytes.data()) == 1) return std::all_of(bytes.begin(), bytes.begin() + 4, [](unsigned char b) { return b == 0; });
  if (::inet_pton(AF_INET6, host.c_str(), bytes.data()) != 1) return false;
  bool mapped = std::all_of(bytes.begin(), bytes.begin() + 10, [](unsigned char b) { return b == 0; }) &&
                bytes[10] == 0xff && bytes[11] == 0xff;
  return std::all_of(bytes.begin() + (mapped ? 12 : 0), bytes.end(), [](unsigned char b) { return b == 0; });
}

}  // namespace

std::string ConsoleURL(std::string_view address) {
  auto split = platform::net::SplitHostPort(address);
  if (!split) return "http://" + std::string(address);
  std::string host = split->Host;
  if (host.empty() || Unspecified(host)) host = "localhost";
  // A colon left in the host means IPv6, whose brackets are put back so the port stays separable.
  if (host.find(':') != std::string::npos) return Sprintf("http://[%s]:%s", host, split->Port);
  return Sprintf("http://%s:%s", host, split->Port);
}

std::vector<std::string> EndpointURLs(std::string_view scheme, std::string_view port,
                                      const std::vector<std::string>& hosts) {
  std::vector<std::string> out;
  if (scheme.empty() || port.empty()) return out;
  for (const auto& host : hosts) {
    if (!host.empty()) out.push_back(Sprintf("%s://%s:%s", scheme, host, port));
  }
  return out;
}

}  // namespace brinmor::agent::status
