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

Result<std::string> FormatUpgradeResponse(const http::Header& headers) {
  std::vector<std::pair<std::string, std::string>> lines;
  lines.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    // Values come from tokens and requests: one with a line break would add lines of its sender's
    // choosing to the answer, or end it early.
    if (!http::ValidHeaderName(name)) return Errorf("invalid header name %q in upgrade response", name);
    if (!http::ValidHeaderValue(value)) return Errorf("invalid value of header %s in upgrade response", name);
    lines.emplace_back(http::CanonicalHeaderKey(name), value);
  }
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
  // Checked before the hand-over, while the refusal can still be answered.
  Result<std::string> answer = FormatUpgradeResponse(headers);
  if (!answer) {
    co_await http::WriteError(w, "invalid tunnel metadata", 500);
    co_return Errorf("failed to write upgrade response: %w", answer.error());
  }
  auto conn = co_await w.Hijack();
  if (!conn) {
    if (conn.error().Is(http::ErrNotSupported)) {
      co_return Errorf("hijacking not supported by response writer %s", TypeName(w));
    }
    co_await http::WriteError(w, conn.error().Message(), 500);
    co_return conn.error();
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(answer->data());
  auto written = co_await (*conn)->Write(platform::net::Bytes(bytes, answer->size()));
  if (!written) co_return Errorf("failed to write upgrade response: %w", written.error());
  co_return *conn;
}

}  // namespace brinmor::server::http
