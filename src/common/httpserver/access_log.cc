#include "common/httpserver/access_log.h"

#include <array>
#include <exception>

#include "common/httpserver/client_ip.h"
#include "common/httpserver/status_writer.h"

namespace brinmor::common::httpserver {

namespace phttp = platform::http;
namespace plog = platform::log;

namespace {

bool LoggerEnabled(const plog::Logger& l) { return l.GetWriter() != nullptr && l.MinLevel() < plog::Level::Disabled; }

constexpr std::array<std::string_view, 8> kSecretParams = {
    "code", "state", "token", "access_token", "id_token", "refresh_token", "client_secret", "password"};

bool IsSecretParam(std::string_view escaped_key) {
  auto key = phttp::QueryUnescape(escaped_key);
  std::string_view k = key ? std::string_view(*key) : escaped_key;
  for (auto s : kSecretParams)
    if (k == s) return true;
  return false;
}

// The query with the values of secret parameters replaced; everything else as it was sent.
std::string RedactQuery(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  while (true) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && IsSecretParam(part.substr(0, eq))) {
      out.append(part.substr(0, eq + 1));
      out.append("xxxxx");
    } else {
      out.append(part);
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    query.remove_prefix(amp + 1);
  }
  return out;
}

constexpr std::array<std::string_view, 6> kForwardingHeaders = {"X-Forwarded-For",   "X-Forwarded-Host", "X-Forwarded-Proto",
                                                                 "Forwarded",         "Via",              "X-Real-IP"};

struct AccessLog {
  plog::Logger Logger;
  StructuredLoggerFormatter Formatter;
  phttp::HandlerPtr Next;
};

asio::awaitable<void> ServeAccessLog(std::shared_ptr<const AccessLog> a, phttp::ResponseWriter& w, phttp::Request& r) {
  Context ctx = WithValue(r.Context(), kRequestFieldsInjectedKey, std::make_shared<RequestLogState>());
  ctx = plog::WithLogger(ctx, a->Logger);
  phttp::Request req = r.WithContext(std::move(ctx));
  StatusWriter sw(w);
  TimePoint start = Clock::now();
  try {
    co_await a->Next->ServeHTTP(sw, req);
  } catch (...) {
    a->Formatter(req, sw.Status(), sw.Size(), Duration(Clock::now() - start)).Info().Msg("accessLog");
    throw;
  }
  a->Formatter(req, sw.Status(), sw.Size(), Duration(Clock::now() - start)).Info().Msg("accessLog");
}

}  // namespace

bool HasRequestLogger(Context ctx) {
  const auto* marker = ctx.Value(kRequestFieldsInjectedKey);
  return marker && *marker && LoggerEnabled(plog::FromContext(ctx));
}

void UpdateRequestLogger(Context ctx, const std::function<plog::Logger(const plog::Logger&)>& update) {
  if (!HasRequestLogger(ctx)) return;
  plog::UpdateContextLogger(ctx, update);
}

std::string HeaderToSnakeCase(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '-')
      c = '_';
    else
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string RedactedURL(const phttp::URL& url) {
  phttp::URL u = url;
  if (!u.RawQuery.empty()) u.RawQuery = RedactQuery(u.RawQuery);
  return u.Redacted();
}

HandlerWrapper StructuredLogHandler(plog::Logger logger) {
  return StructuredLogHandlerWithFormatter(std::move(logger), &StandardLogger);
}

HandlerWrapper StructuredLogHandlerWithFormatter(plog::Logger logger, StructuredLoggerFormatter formatter) {
  return [logger = std::move(logger), formatter = std::move(formatter)](phttp::HandlerPtr next) {
    auto a = std::make_shared<const AccessLog>(AccessLog{logger, formatter, std::move(next)});
    return phttp::MakeHandler(std::bind_front(&ServeAccessLog, std::move(a)));
  };
}

plog::Logger StandardLogger(const phttp::Request& r, int status, int64_t size, Duration duration) {
  auto fc = plog::FromContext(r.Context()).With();
  fc.Int("status", status).Int("size", size).Dur("duration", duration).Str("referer", r.Header.Get("Referer"));
  fc.Str("resolved_client_ip", GetClientIP(r)).Str("proto", r.Proto);
  const auto* marker = r.Context().Value(kRequestFieldsInjectedKey);
  if (!marker || !*marker || !(*marker)->FieldsInjected.load()) {
    fc.Str("method", r.Method)
        .Str("url", RedactedURL(r.URL))
        .Str("user_agent", r.Header.Get("User-Agent"))
        .Str("remote_addr", r.RemoteAddr)
        .Str("host", r.Host);
  }
  for (std::string_view h : kForwardingHeaders) {
    std::string v = r.Header.Get(h);
    if (!v.empty()) fc.Str(HeaderToSnakeCase(h), v);
  }
  return fc.Logger();
}

}  // namespace brinmor::common::httpserver
