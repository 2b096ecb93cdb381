/*
 * Gets web identity tokens from AWS STS with a signed GetWebIdentityToken request. The first Token
 * call settles the signing region and the endpoint, and the outcome is kept in the source under a
 * mutex for later calls. Each Token call then looks up credentials, in the environment first and
 * then from the instance role, builds and signs the form, posts it and picks the token and its
 * expiry out of the XML answer. Tokens and credentials are not kept between calls. Metadata and
 * STS requests alike go out through Call, which turns any status but 200 into an error.
 */
#include "auth/oidc/machine/aws_token_source.h"

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>

#include "auth/oidc/machine/oidcutil.h"
#include "platform/base/defer.h"
#include "platform/base/event.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/http/url.h"
#include "platform/oauth2/sigv4.h"

namespace brinmor::auth::oidc::machine::aws {

namespace asio = boost::asio;
namespace http = platform::http;
namespace oauth2 = platform::oauth2;
using json = nlohmann::ordered_json;

namespace {

constexpr Duration kPrepareTimeout = 5 * Second;
// Covers the credential lookup, with up to four metadata requests, and the STS request together;
// the preparation has its own limit.
constexpr Duration kCallTimeout = 5 * Second;
constexpr char kMetadataTokenHeader[] = "X-aws-ec2-metadata-token";

std::string ProcessGetenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

struct Prepared {
  std::string Region;  // the signing region
  http::URL Endpoint;
};

// The text of the first <name> element; none when there is none. STS answers are small and
// flat, and a token or a time stamp holds no markup; the five predefined entities are decoded.
std::optional<std::string> ElementText(std::string_view xml, std::string_view name) {
  // Only a bare tag matches: an element with attributes or a namespace prefix counts as absent.
  const std::string open = "<" + std::string(name) + ">", close = "</" + std::string(name) + ">";
  size_t start = xml.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  start += open.size();
  size_t end = xml.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view raw = xml.substr(start, end - start);
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  // Entities are decoded in a single pass: "&amp;lt;" becomes "&lt;" and not "<", because the scan
  // goes on after the replaced text. An entity outside the table is copied as it stands.
  for (size_t i = 0; i < raw.size(); ++i) {
    bool replaced = false;
    if (raw[i] == '&')
      for (const auto& [entity, c] : kEntities)
        if (raw.substr(i, entity.size()) == entity) {
          out += c;
          // The loop adds the last step itself: for "&amp;" at 0, i becomes 4 here and 5 at the
          // next turn.
          i += entity.size() - 1;
          replaced = true;
          break;
        }
    if (!replaced) out += raw[i];
  }
  return std::string(TrimSpace(out));
}

// "2025-12-15T14:00:00Z", with or without a fraction of a second.
Result<auth::WallTime> ParseTimestamp(std::string_view text) {
  std::tm tm{};
  int consumed = 0;
  std::string s(text);
  // %n stores how far the scan got and is not counted in the result, hence 6 and not 7.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &consumed) != 6)
    return Error(Sprintf("invalid time stamp %q", text));
  // For "2025-12-15T14:00:00.25Z" consumed is 19 and rest is ".25Z"; skipping the fraction leaves
  // "Z", the one zone accepted.
  std::string_view rest = text.substr(static_cast<size_t>(consumed));
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
  }
  if (rest != "Z") return Error(Sprintf("invalid time stamp %q", text));
  // tm counts years from 1900 and months from 0, so 2025-12 becomes 125 and 11.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC, where mktime would apply the local time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

class TokenSource final : public auth::TokenSource {
 public:
  explicit TokenSource(Options options) : options_(std::move(options)) {
    if (!options_.Getenv) options_.Getenv = &ProcessGetenv;
    if (!options_.Client) options_.Client.emplace(http::ClientConfig{});
    if (!options_.Now) options_.Now = [] { return std::chrono::system_clock::now(); };
  }

  asio::awaitable<Result<auth::Token>> Token(Context ctx) override {
    BRINMOR_CO_TRY_ASSIGN(Prepared prepared, co_await PrepareOnce(ctx));
    auto [call_ctx, cancel] = WithTimeout(ctx, kCallTimeout);
    Defer end_call(cancel);
    auto answer = co_await GetWebIdentityToken(call_ctx, prepared);
    if (!answer) co_return Errorf("failed to get web identity token: %w", answer.error());
    if (answer->empty()) co_return Error("received nil response from GetWebIdentityToken");
    auto web_token = ElementText(*answer, "WebIdentityToken");
    auto expiration = ElementText(*answer, "Expiration");
    if (!web_token || web_token->empty() || !expiration || expiration->empty())
      co_return Error("response missing required fields: WebIdentityToken or Expiration");
    auto expiry = ParseTimestamp(*expiration);
    if (!expiry) co_return Errorf("failed to get web identity token: %w", expiry.error());
    auth::Token out;
    out.AccessToken = auth::Secret(std::move(*web_token));
    out.TokenType = "bearer";
    out.Expiry = *expiry;
    co_return out;
  }

 private:
  // Concurrent first callers wait for one preparation; its result, a failure included, holds for
  // the life of the source.
  asio::awaitable<Result<Prepared>> PrepareOnce(Context ctx) {
    bool mine = false;
    std::shared_ptr<Event> ready;
    {
      // The lock is given back before any co_await below; held across a suspension, it could block
      // threads that other callers run on.
      std::lock_guard lock(mu_);
      if (prepared_) co_return *prepared_;
      mine = !started_;
      started_ = true;
      ready = ready_;
    }
    if (mine) {
      // Not the caller's context: its end must not become the source's permanent failure.
      auto [prepare_ctx, cancel] = WithTimeout(Background(), kPrepareTimeout);
      Defer end_prepare(cancel);
      auto result = co_await Prepare(prepare_ctx);
      {
        std::lock_guard lock(mu_);
        // Stored before the event is set, so a woken waiter finds prepared_ filled.
        prepared_ = std::move(result);
      }
      ready->Set();
    } else {
      // A waiter whose own context ends gives up alone; the preparation goes on for the others.
      BRINMOR_CO_TRY(co_await ready->Wait(ctx));
    }
    std::lock_guard lock(mu_);
    co_return *prepared_;
  }

  asio::awaitable<Result<Prepared>> Prepare(Context ctx) {
    // The first non-empty source wins: the options, AWS_REGION, AWS_DEFAULT_REGION, then the
    // instance metadata.
    std::string region = options_.Region;
    if (region.empty()) region = options_.Getenv("AWS_REGION");
    if (region.empty()) region = options_.Getenv("AWS_DEFAULT_REGION");
    if (region.empty()) {
      // A failed query leaves the region unset, silently.
      auto reported = co_await Metadata(ctx, "/latest/meta-data/placement/region");
      if (reported) region = std::string(TrimSpace(*reported));
    }
    std::string endpoint = options_.Getenv("AWS_ENDPOINT_URL_STS");
    if (endpoint.empty()) endpoint = options_.Getenv("AWS_ENDPOINT_URL");
    if (endpoint.empty())
      endpoint = region.empty() ? "https://sts.amazonaws.com" : "https://sts." + region + ".amazonaws.com";
    auto url = http::URL::Parse(endpoint);
    if (!url || (url->Scheme != "https" && url->Scheme != "http") || url->Host.empty())
      co_return Errorf("failed to load AWS config: %w", Error(Sprintf("invalid STS endpoint %q", endpoint)));
    // Signing needs a region even when none was found; us-east-1 then stands in, while the default
    // endpoint is the global host without a region in its name.
    co_return Prepared{region.empty() ? "us-east-1" : region, std::move(*url)};
  }

  // A GET of the instance metadata service, with a session token (IMDSv2).
  asio::awaitable<Result<std::string>> Metadata(Context ctx, std::string path) {
    // Also shuts off the role credentials, which come through here too.
    if (EqualFold(options_.Getenv("AWS_EC2_METADATA_DISABLED"), "true"))
      co_return Error("instance metadata service disabled");
    std::string base = options_.Getenv("AWS_EC2_METADATA_SERVICE_ENDPOINT");
    if (base.empty()) base = "http://169.254.169.254";
    while (base.ends_with('/')) base.pop_back();
    BRINMOR_CO_TRY_ASSIGN(auto token_request, http::Request::New(ctx, "PUT", base + "/latest/api/token", ""));
    token_request.Header.Set("X-aws-ec2-metadata-token-ttl-seconds", "21600");
    BRINMOR_CO_TRY_ASSIGN(auto session, co_await Call(ctx, std::move(token_request)));
    BRINMOR_CO_TRY_ASSIGN(auto request, http::Request::New(ctx, "GET", base + path));
    request.Header.Set(kMetadataTokenHeader, std::string(TrimSpace(session)));
    co_return co_await Call(ctx, std::move(request));
  }

  // The body of a 200 answer.
  asio::awaitable<Result<std::string>> Call(Context ctx, http::Request request) {
    // Taken now because the request is moved away in the next statement.
    const std::string what = request.Method + " " + request.URL.Path;
    BRINMOR_CO_TRY_ASSIGN(auto response, co_await options_.Client->Do(ctx, std::move(request)));
    // Read before the status is looked at, since the body of a failed answer may hold the Code and
    // Message for the error.
    BRINMOR_CO_TRY_ASSIGN(auto body, co_await response.ReadBody(kMaxAnswerBody));
    if (response.StatusCode != 200) {
      auto code = ElementText(body, "Code");
      auto message = ElementText(body, "Message");
      if (code)
        co_return Error(Sprintf("%s: status %d: %s: %s", what, response.StatusCode, *code, message.value_or("")));
      co_return Error(Sprintf("%s: status %d", what, response.StatusCode));
    }
    co_return body;
  }

  // Runs for each token, so renewed role credentials are picked up, unlike a change of region or
  // endpoint.
  asio::awaitable<Result<oauth2::SigV4Credentials>> Credentials(Context ctx) {
    oauth2::SigV4Credentials c{options_.Getenv("AWS_ACCESS_KEY_ID"), options_.Getenv("AWS_SECRET_ACCESS_KEY"),
                               options_.Getenv("AWS_SESSION_TOKEN")};
    // Half a pair is not used: with an empty secret key, all three values are replaced by those of
    // the role.
    if (!c.AccessKeyID.empty() && !c.SecretAccessKey.empty()) co_return c;
    const std::string base = "/latest/meta-data/iam/security-credentials/";
    auto roles = co_await Metadata(ctx, base);
    if (!roles) co_return Errorf("no AWS credentials: not in the environment, and from instance metadata: %w",
                                 roles.error());
    std::string role(TrimSpace(std::string_view(*roles).substr(0, roles->find('\n'))));
    if (role.empty()) co_return Error("no AWS credentials: the instance has no role");
    BRINMOR_CO_TRY_ASSIGN(auto text, co_await Metadata(ctx, base + role));
    // With exceptions off, malformed text gives a discarded value, which is no object, so each
    // field reads as empty and the check below reports it.
    json doc = json::parse(text, nullptr, false);
    auto field = [&](const char* name) {
      auto it = doc.is_object() ? doc.find(name) : doc.end();
      return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    c = {field("AccessKeyId"), field("SecretAccessKey"), field("Token")};
    if (c.AccessKeyID.empty() || c.SecretAccessKey.empty())
      co_return Error("no AWS credentials: the instance role's credentials are incomplete");
    co_return c;
  }

  asio::awaitable<Result<std::string>> GetWebIdentityToken(Context ctx, Prepared prepared) {
    BRINMOR_CO_TRY_ASSIGN(auto credentials, co_await Credentials(ctx));
    http::Values form;
    form.Set("Action", "GetWebIdentityToken");
    form.Set("Version", "2011-06-15");
    form.Set("Audience.member.1", options_.Audience);
    form.Set("SigningAlgorithm", "RS256");
    // The same text is signed and sent; changing it after signing would make the signature wrong.
    const std::string body = form.Encode();
    http::URL url = prepared.Endpoint;
    // The path is signed too, so an empty one becomes "/" before both the request and the
    // signature take it.
    if (url.Path.empty()) url.Path = "/";
    BRINMOR_CO_TRY_ASSIGN(auto request, http::Request::New(ctx, "POST", url.String(), body));
    request.Host = url.Host;
    request.Header.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    // Content-Type is read back from the request so that the signed and the sent value cannot
    // differ.
    oauth2::SigV4Request to_sign{"POST", url.EscapedPath(), url.RawQuery,
                                 {{"Host", url.Host}, {"Content-Type", request.Header.Get("Content-Type")}}, body};
    auto signature = oauth2::SignV4(to_sign, credentials, prepared.Region, "sts", options_.Now());
    for (auto& [k, v] : signature.Headers) request.Header.Set(k, std::move(v));
    co_return co_await Call(ctx, std::move(request));
  }

  Options options_;
  std::mutex mu_;
  bool started_ = false;
  std::shared_ptr<Event> ready_ = std::make_shared<Event>();
  // Empty until the preparation has ended; then a value or an error, not written again.
  std::optional<Result<Prepared>> prepared_;
};

}  // namespace

// Sends nothing and reads no environment variable; that waits for the first Token call.
std::shared_ptr<auth::TokenSource> NewTokenSource(Options options) {
  return std::make_shared<TokenSource>(std::move(options));
}

}  // namespace brinmor::auth::oidc::machine::aws
