#include "server/http/upgrade.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/base/format.h"

namespace brinmor::server::http {

namespace asio = boost::asio;
namespace http = platform::http;

namespace {

std::string TypeName(const http::ResponseWriter& w) {
  const char* mangled = typeid(w).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  std::free(demangled);
  return name;
}

}  // namespace

std::string FormatUpgradeResponse(const http::Header& headers) {
  std::vector<std::pair<std::string, std::string>> lines;
  lines.reserve(headers.size());
  for (const auto& [name, value] : headers) lines.emplace_back(http::CanonicalHeaderKey(name), value);
  // Stable: the values of one name keep their order.
  std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "HTTP/1.1 101 Switching Protocols\r\n";
  for (const auto& [name, value] : lines) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

asio::awaitable<Result<platform::net::ConnPtr>> Hijack(http::ResponseWriter& w, http::Header headers) {
  auto conn = co_await w.Hijack();
  if (!conn) {
    if (conn.error().Is(http::ErrNotSupported)) {
      co_return Errorf("hijacking not supported by response writer %s", TypeName(w));
    }
    co_await http::WriteError(w, conn.error().Message(), 500);
    co_return conn.error();
  }
  const std::string answer = FormatUpgradeResponse(headers);
  const auto* bytes = reinterpret_cast<const uint8_t*>(answer.data());
  auto written = co_await (*conn)->Write(platform::net::Bytes(bytes, answer.size()));
  if (!written) co_return Errorf("failed to write upgrade response: %w", written.error());
  co_return *conn;
}

}  // namespace brinmor::server::http
