/*
 * Decides whether a request goes through a proxy and opens CONNECT tunnels. ProxyFor picks the
 * setting by URL scheme, parses it, then lets UseProxy apply the NO_PROXY list to the host:port
 * that CanonicalAddr builds. DialConnect is a separate step: it dials the proxy, sends the CONNECT
 * head and returns the connection once a 2xx answer arrives.
 */
#include "platform/base/strings.h"
#include "platform/http/proxy.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/base/format.h"
#include "platform/http/buffered_conn.h"
#include "platform/http/request.h"
#include "platform/http/wire.h"
#include "platform/net/dial.h"
#include "platform/net/hostport.h"
#include "platform/net/ip.h"

namespace brinmor::platform::http {

namespace {

std::string Env(const char* upper, const char* lower) {
  // A variable that is set but empty counts as unset, so the lower-case name is still tried.
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

Result<std::optional<URL>> ParseProxy(const std::string& proxy) {
  if (proxy.empty()) return std::optional<URL>();
  auto u = URL::Parse(proxy);
  if (!u || u->Scheme.empty() || u->Host.empty()) {
    if (auto with_scheme = URL::Parse("http://" + proxy)) return std::optional<URL>(std::move(*with_scheme));
  }
  if (!u) return Errorf("invalid proxy address %q: %v", proxy, u.error());
  return std::optional<URL>(std::move(*u));
}

// Whether a request to host:port goes through the proxy under the NO_PROXY list.
bool UseProxy(std::string_view no_proxy, const std::string& addr) {
  auto hp = net::SplitHostPort(addr);
  if (!hp) return false;
  std::string host = ToLower(Trim(hp->Host, " \t"));
  const std::string& port = hp->Port;
  if (host == "localhost") return false;
  // Holds a value only when the host is a literal address. Names are not resolved here, so IP and
  // CIDR entries cannot match them.
  auto ip = net::IP::Parse(host);
  if (ip && ip->IsLoopback()) return false;
  while (!no_proxy.empty()) {
    auto comma = no_proxy.find(',');
    std::string entry = ToLower(Trim(no_proxy.substr(0, comma), " \t"));
    // The list advances before any of the continue statements below, which is what ends the loop.
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return false;
    // Tried before the host:port split because an IPv6 network contains colons itself.
    if (auto cidr = net::CIDR::Parse(entry)) {
      if (ip && cidr->Contains(*ip)) return false;
      continue;
    }
    std::string phost = entry, pport;
    if (auto ehp = net::SplitHostPort(entry)) {
      if (ehp->Host.empty()) continue;
      phost = ehp->Host;
      pport = ehp->Port;
    }
    // Brackets remain when an IPv6 entry has no port, as in "[::1]", and must go before the
    // address is parsed.
    if (phost.size() >= 2 && phost.front() == '[' && phost.back() == ']') phost = phost.substr(1, phost.size() - 2);
    if (auto pip = net::IP::Parse(phost)) {
      if (ip && *pip == *ip && (pport.empty() || pport == port)) return false;
      continue;
    }
    // "*.example.com" becomes ".example.com", which leaves match_host false and so covers
    // subdomains only.
    if (phost.starts_with("*.")) phost.erase(0, 1);
    bool match_host = false;
    if (phost[0] != '.') {
      match_host = true;
      phost = "." + phost;
    }
    // The leading dot keeps matches on label borders. Entry "example.com" becomes ".example.com":
    // "api.example.com" matches by suffix, "example.com" through match_host, and "badexample.com"
    // not at all.
    bool matched = host.ends_with(phost) || (match_host && host == std::string_view(phost).substr(1));
    if (matched && (pport.empty() || pport == port)) return false;
  }
  return true;
}

asio::awaitable<Result<net::ConnPtr>> DefaultDial(Context ctx, std::string network, std::string address) {
  co_return co_await net::Dial(std::move(ctx), std::move(network), std::move(address));
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment() {
  return ProxyConfig{Env("HTTP_PROXY", "http_proxy"), Env("HTTPS_PROXY", "https_proxy"), Env("NO_PROXY", "no_proxy")};
}

Result<std::optional<URL>> ProxyConfig::ProxyFor(const URL& url) const {
  std::optional<URL> proxy;
  if (url.Scheme == "https") {
    BRINMOR_TRY_ASSIGN(proxy, ParseProxy(HTTPSProxy));
  } else if (url.Scheme == "http") {
    BRINMOR_TRY_ASSIGN(proxy, ParseProxy(HTTPProxy));
  }
  // Also reached for schemes other than http and https, which go direct. The setting is parsed
  // before NO_PROXY is consulted, so a malformed one fails even for an exempt host.
  if (!proxy) return std::optional<URL>();
  if (!UseProxy(NoProxy, CanonicalAddr(url))) return std::optional<URL>();
  return proxy;
}

Result<std::optional<URL>> ProxyFromEnvironment(const Request& r) {
  // Initialised once, on the first call, so later changes to the environment have no effect.
  static const ProxyConfig config = ProxyConfig::FromEnvironment();
  return config.ProxyFor(r.URL);
}

std::string CanonicalAddr(const URL& url) {
  std::string port = url.Port();
  if (port.empty()) port = url.Scheme == "https" ? "443" : "80";
  return net::JoinHostPort(url.Hostname(), port);
}

std::string BasicAuth(std::string_view user, std::string_view password) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string in = std::string(user) + ":" + std::string(password);
  std::string out = "Basic ";
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Three bytes make four characters: "a:b" is 0x613A62, split into 24, 19, 41, 34, giving
    // "YTpi". The uint8_t casts stop bytes from 0x80 up being sign-extended into the other bits.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes may be left, padded with zero bits and "=" to four characters: ":" gives
  // "Og==" and "a:" gives "YTo=".
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

asio::awaitable<Result<net::ConnPtr>> DialConnect(Context ctx, URL proxy, std::string address, DialFunc dial) {
  if (!dial) dial = &DefaultDial;
  if (proxy.Scheme != "http") co_return Errorf("proxy %s: unsupported proxy scheme %q", proxy.Redacted(), proxy.Scheme);
  BRINMOR_CO_TRY_ASSIGN(auto conn, co_await dial(ctx, "tcp", CanonicalAddr(proxy)));
  // Closing the connection when the context ends makes a pending read or write below fail instead
  // of waiting on.
  auto reg = ctx.OnDone([conn] { conn->Close(); });
  conn->SetDeadline(ctx.Deadline());
  Header h;
  h.Set("Host", address);
  if (proxy.Username) h.Set("Proxy-Authorization", BasicAuth(*proxy.Username, proxy.Password.value_or("")));
  std::string head = internal::SerializeRequestHead("CONNECT", address, h);
  if (Status st = co_await conn->Write(net::AsBytes(head)); !st) {
    conn->Close();
    co_return Errorf("proxyconnect %s: %w", address, st.error());
  }
  internal::Reader reader(conn.get());
  // The answer to CONNECT has no body, whatever it declares.
  auto resp = co_await reader.ReadResponseHead(64 * 1024, true);
  if (!resp) {
    conn->Close();
    // Once the context has ended, the read error is probably just the result of that close, so the
    // context's error is reported instead.
    if (Error e = ctx.Err()) co_return Errorf("proxyconnect %s: %w", address, e);
    co_return Errorf("proxyconnect %s: %w", address, resp.error());
  }
  if (resp->Status < 200 || resp->Status > 299) {
    conn->Close();
    co_return Errorf("proxyconnect %s: proxy answered %d %s", address, resp->Status, resp->Reason);
  }
  // The tunnel outlives this call: without the release and the cleared deadline, the dialling
  // context could still cut it off later.
  reg.Release();
  conn->SetDeadline(std::nullopt);
  // The reader may have taken in tunnel bytes along with the head; they are handed on with the
  // connection so that its user gets them first.
  co_return internal::WithBuffered(conn, reader.TakeBuffered());
}

}  // namespace brinmor::platform::http
