/*
 * Checks a request against an HMAC-SHA256 signature made with the shared key. Authenticate runs
 * the steps in order: split the Authorization field, check the signing time, check the list of
 * signed names, read the body, then compare the signature with one computed over CanonicalData.
 * The checks on header fields come first, so a request they refuse costs no body read and no hash.
 * Config and clock sit in one const State, shared by the Handler and the handlers it wraps.
 */
#include "auth/http/hmac_handler.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <chrono>

#include "auth/authctx.h"
#include "auth/http/authmw.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/http/body.h"

namespace brinmor::auth::http::hmac {

namespace phttp = platform::http;

// Not changed after construction, so concurrent requests can read it without a lock.
struct Handler::State {
  ServerConfig Config;
  hmac::Options Options;
};

namespace {

using State = Handler::State;

// The trailing space belongs to the prefix, so what follows it starts at the principal. The match
// is case-sensitive.
constexpr std::string_view kScheme = "HMAC ";

struct Credentials {
  std::string Principal;
  std::string Signature;
};

// "HMAC bot:abc" gives principal "bot" and signature "abc". The split is at the first colon, so a
// principal cannot contain one; a second space after the scheme becomes part of the name.
Result<Credentials> ParseAuthHeader(std::string_view header) {
  if (header.empty()) return Error(ErrMissingAuthHeader);
  if (!header.starts_with(kScheme)) return Error(ErrInvalidAuthScheme);
  std::string_view rest = header.substr(kScheme.size());
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return Error(ErrInvalidAuthHeaderFormat);
  return Credentials{std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1))};
}

// from_chars takes no plus sign, so one is removed first; "+-5" would then read as -5 and is
// refused.
std::optional<int64_t> ParseInt64(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Requiring end to reach the last character refuses trailing text: "1700000000.5" stops at the
  // dot. A value past 64 bits is reported through ec.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Result<std::string> VerifyTimestamp(const State& state, const phttp::Request& r) {
  // Both arms yield a std::string, so the reference binds to a temporary that lives until the
  // function returns.
  const std::string& name = state.Config.TimestampHeader.empty() ? std::string("X-Timestamp") : state.Config.TimestampHeader;
  std::string value = r.Header.Get(name);
  if (value.empty()) return Errorf("missing timestamp header: %s", name);
  auto signed_at = ParseInt64(value);
  if (!signed_at) return Error(ErrInvalidTimestampFormat);
  const int64_t now = state.Options.Now();
  // Wide enough for any two 64-bit values.
  const __int128 age = static_cast<__int128>(now) - *signed_at;
  // Whole seconds, rounded toward zero: a limit of 10.9 s counts as 10.
  const int64_t max_age = state.Config.MaxTimestampDiff / Second;
  const int64_t max_lead = state.Config.MaxFutureTimestampDiff / Second;
  // Both limits are inclusive. With 5 minutes and now = 1700000000, a time of 1699999700 (age 300)
  // passes and 1699999699 is expired.
  if (age > max_age) return Error(ErrTimestampExpired);
  if (age < -static_cast<__int128>(max_lead)) return Error(ErrTimestampInFuture);
  // Returned as received, since the client signed this text: "+1700000000" must keep its plus sign
  // in the canonical form.
  return value;
}

// Empty items are kept, so "a,,b" gives three; an empty list gives none.
std::vector<std::string> SplitComma(std::string_view list) {
  std::vector<std::string> out;
  if (list.empty()) return out;
  for (;;) {
    size_t comma = list.find(',');
    out.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

Result<std::vector<std::string>> ValidateSignedHeaders(const State& state, const phttp::Request& r) {
  std::vector<std::string> names = SplitComma(r.Header.Get("X-Signed-Headers"));
  if (!state.Config.SignedHeaders || state.Config.SignedHeaders->empty()) return names;
  const std::vector<std::string>& want = *state.Config.SignedHeaders;
  if (names.empty()) return Error(ErrMissingSignedHeaders);
  if (names.size() != want.size()) return Error(ErrSignedHeadersMismatch);
  // Names are compared position by position, ignoring case and outer spaces. The client's own
  // spelling is what goes on to CanonicalData.
  for (size_t i = 0; i < names.size(); ++i)
    if (!EqualFold(TrimSpace(names[i]), TrimSpace(want[i]))) return Error(ErrSignedHeadersMismatch);
  return names;
}

asio::awaitable<Result<std::string>> ReadAndValidateBody(phttp::Request& r, int64_t limit) {
  Result<std::string> body = co_await phttp::ReadAll(r.Body, static_cast<size_t>(limit));
  if (!body) {
    if (body.error().Is(phttp::ErrBodyTooLarge)) co_return Error(ErrRequestBodyTooLarge);
    co_return Errorf("failed to read request body: %w", body.error());
  }
  // Reading used up the body, so it is put back for the next handler.
  r.SetBody(*body);
  co_return body;
}

Status VerifySignature(const State& state, const phttp::Request& r, const Credentials& c, std::string_view timestamp,
                       const std::vector<std::string>& names, std::string_view body) {
  auto want = Key(state.Config.SharedKey.UnmaskedString(), CanonicalData(r, c.Principal, timestamp, names, body));
  if (!want) return Errorf("failed to generate verification key: %w", want.error());
  // CRYPTO_memcmp needs equal lengths, hence the size test first; its running time does not depend
  // on where the bytes differ. The expected digits are lower case, so an upper-case signature is
  // refused.
  if (want->size() != c.Signature.size() || CRYPTO_memcmp(want->data(), c.Signature.data(), want->size()) != 0)
    return Error(ErrInvalidAuthToken);
  return {};
}

// Holding state by value keeps it alive while the coroutine is suspended. r is a reference, so the
// caller must keep the request until the result is there.
asio::awaitable<Result<Context>> Authenticate(std::shared_ptr<const Handler::State> state, phttp::Request& r) {
  BRINMOR_CO_TRY_ASSIGN(Credentials credentials, ParseAuthHeader(r.Header.Get("Authorization")));
  BRINMOR_CO_TRY_ASSIGN(std::string timestamp, VerifyTimestamp(*state, r));
  BRINMOR_CO_TRY_ASSIGN(std::vector<std::string> names, ValidateSignedHeaders(*state, r));
  const int64_t limit = state->Config.MaxRequestSize > 0 ? state->Config.MaxRequestSize : kDefaultMaxRequestSize;
  Result<std::string> body = co_await ReadAndValidateBody(r, limit);
  if (!body) co_return body.error();
  BRINMOR_CO_TRY(VerifySignature(*state, r, credentials, timestamp, names, *body));
  co_return auth::ContextWithAuthenticatedPrincipal(r.Context(), credentials.Principal);
}

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

Handler::Handler(ServerConfig config, Options options) {
  // Now is called without a null check later, so it must be set before State becomes const.
  if (!options.Now) options.Now = &SystemNow;
  state_ = std::make_shared<const State>(State{std::move(config), std::move(options)});
}

const ServerConfig& Handler::Config() const { return state_->Config; }

asio::awaitable<Result<Context>> Handler::AuthRequest(phttp::Request& r) const { return Authenticate(state_, r); }

phttp::HandlerPtr Handler::Wrap(phttp::HandlerPtr next) const {
  // The bound copy of state_ lets the wrapped handler outlive this Handler.
  return auth::http::Wrap(std::bind_front(&Authenticate, state_), &auth::http::Unauthorized, std::move(next));
}

Result<std::unique_ptr<Handler>> NewHandler(ServerConfig config, Options options) {
  if (config.SharedKey.UnmaskedString().empty()) return Error("hmac: shared key must not be empty");
  // Only zero is replaced. A Handler constructed directly with zero durations would accept just
  // the current second.
  if (config.MaxTimestampDiff.IsZero()) config.MaxTimestampDiff = 5 * Minute;
  if (config.MaxFutureTimestampDiff.IsZero()) config.MaxFutureTimestampDiff = 30 * Second;
  return std::make_unique<Handler>(std::move(config), std::move(options));
}

std::string CanonicalData(const phttp::Request& r, std::string_view principal, std::string_view timestamp,
                          const std::vector<std::string>& signed_headers, std::string_view body) {
  std::string out = r.Method;
  out += '\n';
  // The path is used as the parsed URL holds it, the query as raw text: "/a%20b?z=%20" becomes "/a
  // b?z=%20".
  out += r.URL.Path.empty() ? std::string_view("/") : std::string_view(r.URL.Path);
  if (!r.URL.RawQuery.empty()) {
    out += '?';
    out += r.URL.RawQuery;
  }
  out += '\n';
  out += timestamp;
  out += '\n';
  out += principal;
  out += '\n';
  for (size_t i = 0; i < signed_headers.size(); ++i) {
    if (i > 0) out += ',';
    out += ToLower(signed_headers[i]);
  }
  // Written even without signed names, which leaves an empty line before the body.
  out += '\n';
  for (const std::string& name : signed_headers) {
    out += ToLower(name);
    out += ':';
    out += TrimSpace(r.Header.Get(name));
    out += '\n';
  }
  out += body;
  return out;
}

Result<std::string> KeyBytes(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // HMAC wants a non-null key pointer even for an empty key.
  static const unsigned char kEmpty = 0;
  const void* key_data = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (::HMAC(EVP_sha256(), key_data, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
             data.size(), mac, &size) == nullptr)
    return Error("HMAC-SHA256 failed");
  // The size is passed because the digest may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(mac), size);
}

Result<std::string> Key(std::string_view key, std::string_view data) {
  BRINMOR_TRY_ASSIGN(std::string raw, KeyBytes(key, data));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  // unsigned char keeps the table index in 0 to 15: 0x9c gives 9 and 12, so "9c". A signed byte
  // from 0x80 up could index below the table.
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

}  // namespace brinmor::auth::http::hmac
