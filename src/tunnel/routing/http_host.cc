/*
 * Picks a target for a plain-text HTTP connection from the host its request names, without
 * consuming anything from the connection. The route peeks until a whole head has arrived, which
 * goes through the strict parser, or until no more can be had, when a plain search for a Host line
 * takes over. Either result, even an empty one, goes to the matcher. The parser answers with an
 * empty string for whatever it rejects, so callers can't tell a malformed head from one without a
 * host.
 */
#include "tunnel/routing/http_host.h"

#include <vector>

#include "platform/base/strings.h"
#include "tunnel/routing/client_hello.h"

namespace brinmor::tunnel::routing {

namespace {

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// The size test comes first, so the indexes up to 7 stay in range: "HTTP/1.1" passes, while
// "HTTP/2" has six characters and fails.
bool ValidVersion(std::string_view v) {
  return v.size() == 8 && v.starts_with("HTTP/") && v[5] >= '0' && v[5] <= '9' && v[6] == '.' && v[7] >= '0' &&
         v[7] <= '9';
}

// The authority of an absolute request target ("http://user@host:port/path"), without the user
// part; empty for an origin-form target.
std::string AuthorityOf(std::string_view target) {
  size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  for (size_t i = 0; i < scheme_end; ++i) {
    char c = target[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return {};
  }
  std::string_view rest = target.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest);
}

// The lines of a head, each without its line ending; the empty line ends it.
std::vector<std::string_view> HeadLines(std::string_view head) {
  // The lines are views into head, so they are good only as long as its bytes are.
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    head.remove_prefix(lf + 1);
  }
  return lines;
}

class HTTPHostRoute final : public Route {
 public:
  HTTPHostRoute(Matcher matcher, TargetPtr target) : matcher_(std::move(matcher)), target_(std::move(target)) {}

  asio::awaitable<Match> Matches(PeekReader& reader) override {
    std::string host = co_await HostOf(reader);
    // The matcher also sees an empty host, so one that accepts an empty string takes connections
    // that name no host. Without a match the name is still returned, with a null target, for the
    // proxy's log line and reject reason.
    if (matcher_(Background(), host)) co_return Match{target_, std::move(host)};
    co_return Match{nullptr, std::move(host)};
  }

 private:
  // Peeks a byte more at a time (or whatever more has come) until the head is complete, the
  // client stops sending, or the read-ahead is full.
  static asio::awaitable<std::string> HostOf(PeekReader& reader) {
    for (size_t n = 1;; ++n) {
      auto peeked = co_await reader.Peek(n);
      std::span<const uint8_t> buffered = reader.Buffered();
      std::string_view bytes(reinterpret_cast<const char*>(buffered.data()), buffered.size());
      if (!peeked) co_return HTTPHostFromBytes(bytes);
      // A successful peek holds at least one byte, so the index is in range. A first byte that is
      // no capital letter, such as the 22 that opens a TLS handshake record, ends the wait at
      // once.
      if (bytes[0] < 'A' || bytes[0] > 'Z') co_return std::string();
      if (bytes.find("\r\n\r\n") != std::string_view::npos || bytes.find("\n\n") != std::string_view::npos)
        co_return HTTPHostFromHead(bytes);
      // With the loop's increment, the next peek asks for one byte more than has already come:
      // after 40 buffered bytes it asks for 41. Without this, the loop would scan the same bytes
      // again for each smaller n.
      n = bytes.size();
      if (n >= kPeekSize) co_return HTTPHostFromBytes(bytes);
    }
  }

  Matcher matcher_;
  TargetPtr target_;
};

}  // namespace

std::shared_ptr<Route> NewHTTPHostRoute(Matcher matcher, TargetPtr target) {
  return std::make_shared<HTTPHostRoute>(std::move(matcher), std::move(target));
}

std::string HTTPHostFromHead(std::string_view head) {
  std::vector<std::string_view> lines = HeadLines(head);
  if (lines.empty()) return {};
  // The request line: method, target, version, one blank between each.
  std::string_view request_line = lines[0];
  size_t first = request_line.find(' ');
  if (first == std::string_view::npos) return {};
  std::string_view method = request_line.substr(0, first);
  std::string_view rest = request_line.substr(first + 1);
  size_t second = rest.find(' ');
  if (second == std::string_view::npos) return {};
  std::string_view target = rest.substr(0, second);
  std::string_view version = rest.substr(second + 1);
  if (!IsToken(method) || target.empty() || !ValidVersion(version)) return {};
  std::string url_host;
  // CONNECT names host and port with no scheme, so its target is taken whole, as in
  // "tunnel.example.test:443".
  if (method == "CONNECT" && !target.starts_with('/')) {
    url_host = std::string(target);  // authority form
  } else if (target.front() != '/' && target != "*") {
    url_host = AuthorityOf(target);
    if (url_host.empty()) return {};
  }
  std::string header_host;
  int host_headers = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    size_t colon = line.find(':');
    // No folded continuation lines, no blanks before the colon.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return {};
    if (EqualFold(line.substr(0, colon), "Host")) {
      ++host_headers;
      header_host = std::string(TrimSpace(line.substr(colon + 1)));
    }
  }
  // This comes before the target's own host is considered, so a repeated Host header empties the
  // result even for an absolute target.
  if (host_headers > 1) return {};
  return url_host.empty() ? header_host : url_host;
}

std::string HTTPHostFromBytes(std::string_view bytes) {
  // The leading line feed keeps a match to the start of a header line, and the 6 added below is
  // the length of this pattern. The capitalised spelling is looked for in all the bytes before the
  // lower-case one is tried.
  size_t at = bytes.find("\nHost:");
  if (at == std::string_view::npos) at = bytes.find("\nhost:");
  if (at == std::string_view::npos) return {};
  std::string_view rest = bytes.substr(at + 6);
  return std::string(TrimSpace(rest.substr(0, rest.find('\n'))));
}

}  // namespace brinmor::tunnel::routing
