/*
 * Drives the tunnel client against a scripted server and checks what goes over the wire, how
 * refusals are classified, and when the attempt loop waits, goes on or gives up. In the tests
 * built on the fixture, the answers are queued first, then a coroutine starts the fixture, adjusts
 * its configuration, builds the client and makes the call. Configuration has to be set before the
 * client is built, because the client keeps its own copy. The checks then read state shared
 * through the fixture: the requests the server received, the sleeps its clock recorded and the log
 * records. The parsing and clamping helpers are called directly, and the timeout tests use a bare
 * listener and real time instead.
 */
#include "tunnel/client/client.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/base/format.h"
#include "tunnel/client/errors.h"
#include "tunnel/client/testing_internal.h"

namespace brinmor::tunnel::client {
namespace BRINMOR_UNITY_ID {

using namespace fixture;  // NOLINT: the test fixture

// Yields the same credential on each call and ignores the context, so the expected Authorization
// field can be written as a literal.
class FixedToken final : public auth::TokenSource {
 public:
  asio::awaitable<Result<auth::Token>> Token(Context) override {
    auth::Token t;
    t.TokenType = "bearer";  // written "Bearer" on the wire
    t.AccessToken = auth::Secret("tok-123");
    co_return t;
  }
};

// Built outside the coroutine: g++ 12 rejects string literals in some braced forms there.
std::string ExpectedRequest(const std::string& host, const std::string& id) {
  // The whole encoding is pinned, including key order, explicit nulls for unset lists and the
  // newline that ends the JSON. Changing the tunnel returned by WebTunnel means changing this text
  // too.
  const std::string body =
      "{\"type\":\"tcp\",\"endpoints\":[\"app\",\"a\",\"b\"],\"custom_domains\":null,\"subdomain\":\"\","
      "\"network_acl\":{\"allow_by_default\":false},\"tags\":null}\n";
  // The chunk size is hexadecimal and counts the JSON's final newline: the body here is 133 bytes,
  // so the size line reads 85. The zero-size chunk and the blank line after it end the request.
  std::string expected = Sprintf(
      "POST /brinmor/https HTTP/1.1\r\n"
      "Host: %s\r\n"
      "X-Quarn-Request-Id: %s\r\n"
      "Connection: Upgrade\r\n"
      "Authorization: Bearer tok-123\r\n"
      "Transfer-Encoding: chunked\r\n"
      "\r\n"
      "%x\r\n%s\r\n0\r\n\r\n",
      host, id, body.size(), body);
  return expected;
}

// The upgrade request as the server receives it: line, fields, and the JSON body in one chunk.
asio::awaitable<void> ExactRequest(Fixture* f) {
  co_await f->Start();
  // Set before NewClient, as the client works from the configuration it is given at that moment.
  f->Config.TokenSource = std::make_shared<FixedToken>();
  auto client = co_await f->NewClient();
  // The 502 is worth a quick retry and the 400 is not, so the call ends on the second answer with
  // a configuration error although more attempts were allowed.
  auto ln = co_await client->CreateReverseTunnel(Background(), WebTunnel());
  EXPECT_FALSE(ln);
  EXPECT_TRUE(IsConfigurationError(ln.error()));
  EXPECT_EQ(f->Server.Requests.size(), 2u);
  // The check is repeated as a plain co_return because gtest's ASSERT macros use return, which a
  // coroutine cannot contain. Going on with fewer requests would index past the end below.
  if (f->Server.Requests.size() != 2) co_return;
  std::vector<std::string> ids;
  for (const auto& req : f->Server.Requests) {
    size_t at = req.find("X-Quarn-Request-Id: ");
    EXPECT_NE(at, std::string::npos);
    if (at == std::string::npos) co_return;
    // The field name with its colon and space is 20 characters, and a UUID in text form is 36.
    ids.push_back(req.substr(at + 20, 36));
  }
  EXPECT_NE(ids[0], ids[1]);  // every attempt is a new request
  // Index 14 of a textual UUID is the version digit: 8 digits, a hyphen, 4 digits and a hyphen
  // come before it. A 4 marks a random UUID.
  EXPECT_EQ(ids[0][14], '4');
  // The id differs from run to run, so the one received is put into the expected text; the rest is
  // compared byte for byte, including the order of the fields.
  std::string expected = ExpectedRequest(f->Server.Ln->Address().Address, ids[0]);
  EXPECT_EQ(f->Server.Requests[0], expected);
}

TEST(ClientTest, UpgradeRequestIsExact) {
  Fixture f;
  // Two different answers are needed: the first keeps the loop going so that a second id can be
  // compared, the second stops it.
  f.Server.Answers = {Answer(502, "Bad Gateway", "", ""), Answer(400, "Bad Request", "", "")};
  RunTest(&f, ExactRequest(&f));
}

// Encodes to {"type":"tcp","tags":["x"]} and a newline, the text NoToken searches for.
std::string ForwardBody() { return EncodeBody(ForwardTunnelRequestBody{"tcp", std::vector<std::string>{"x"}}); }

asio::awaitable<void> NoToken(Fixture* f) {
  co_await f->Start();
  auto client = co_await f->NewClient();
  // Calls the single exchange rather than the attempt loop, so one queued answer gives exactly one
  // request.
  auto r = co_await client->MakeTunnelConnection(Background(), ForwardBody());
  EXPECT_FALSE(r);
  EXPECT_EQ(f->Server.Requests.size(), 1u);
  if (f->Server.Requests.empty()) co_return;
  EXPECT_EQ(f->Server.Requests[0].find("Authorization"), std::string::npos);
  // The leading line break closes the chunk's size line and the trailing one closes the chunk, so
  // a match shows that the JSON forms one whole chunk with its own newline inside.
  EXPECT_NE(f->Server.Requests[0].find("\r\n{\"type\":\"tcp\",\"tags\":[\"x\"]}\n\r\n"), std::string::npos);
}

TEST(ClientTest, WithoutTokenSourceNoAuthorizationIsSent) {
  Fixture f;
  f.Server.Answers = {Answer(404, "Not Found", "", "")};
  RunTest(&f, NoToken(&f));
}

// How each refusal is classified, as the retry policy must see it.
struct RefusalCase {
  // Shown through SCOPED_TRACE when a check fails, to tell the rows apart.
  const char* Name;
  std::string Answer;
  enum Kind { kRateLimit, kDenied, kConfiguration, kServer } kind;
  std::string Text;  // the error's text
  std::string Reason;
  // The wait that RetryAfterOf must read from the error; nullopt means that the error carries
  // none.
  std::optional<Duration> Delay;
};

// Shared by the 404 row with an empty body and the one with a truncated body: both must give the
// same text, which shows that an incomplete body is not quoted in the error.
const std::string kBase404 = "unexpected HTTP status response, expected 101; received 404";

RefusalCase Row(const char* name, std::string answer, RefusalCase::Kind kind, std::string text, std::string reason,
                std::optional<Duration> delay) {
  return RefusalCase{name, std::move(answer), kind, std::move(text), std::move(reason), delay};
}

// One row per rule of the classification, each with the raw answer and the error it must become.
// Where a complete body is present, a denied or configuration error quotes it after the status,
// while the 429 text leaves its body out.
std::vector<RefusalCase> RefusalCases() {
  std::vector<RefusalCase> rows;
  rows.push_back(Row("429 with Retry-After", Answer(429, "Too Many Requests", "Retry-After: 120\r\n", "slow down"),
       RefusalCase::kRateLimit, "rate limited by server (HTTP 429) (retry after: 2m0s)", "", 120 * Second));
  rows.push_back(Row("429 without Retry-After", Answer(429, "Too Many Requests", "", ""), RefusalCase::kRateLimit,
       "rate limited by server (HTTP 429)", "", std::nullopt));
  rows.push_back(Row("401", Answer(401, "Unauthorized", "", ""), RefusalCase::kDenied,
       "request denied (HTTP 401): unexpected HTTP status response, expected 101; received 401", "", std::nullopt));
  rows.push_back(Row("403 with a reason", Answer(403, "Forbidden", "", R"({"reason":"policy","x":1})"), RefusalCase::kDenied,
       R"(request denied (HTTP 403): unexpected HTTP status response, expected 101; received 403: {"reason":"policy","x":1})",
       "policy", std::nullopt));
  // A 400 is normally a configuration error, but this reason turns it into a denial, which stays
  // open to slow retries. The key is spelled Reason here and reason elsewhere, so the key's case
  // must not matter.
  rows.push_back(Row("400 quota_exceeded", Answer(400, "Bad Request", "", R"({"Reason":"quota_exceeded"})"), RefusalCase::kDenied,
       R"(request denied (HTTP 400): unexpected HTTP status response, expected 101; received 400: {"Reason":"quota_exceeded"})",
       "quota_exceeded", std::nullopt));
  // The value, unlike the key, is compared with its case: Quota_Exceeded is not the known reason,
  // so the 400 stays a configuration error, though the reason is still recorded.
  rows.push_back(Row("400 Quota_Exceeded", Answer(400, "Bad Request", "", R"({"reason":"Quota_Exceeded"})"),
       RefusalCase::kConfiguration,
       R"(configuration error (HTTP 400): unexpected HTTP status response, expected 101; received 400: {"reason":"Quota_Exceeded"})",
       "Quota_Exceeded", std::nullopt));
  rows.push_back(Row("404 empty", Answer(404, "Not Found", "", ""), RefusalCase::kConfiguration,
       "configuration error (HTTP 404): " + kBase404, "", std::nullopt));
  rows.push_back(Row("503 with Retry-After", Answer(503, "Service Unavailable", "Retry-After: 60\r\n", ""), RefusalCase::kServer,
       "server error (HTTP 503): unexpected HTTP status response, expected 101; received 503", "", 60 * Second));
  // The same field that gives a 503 its 60 s delay is ignored on a 502, so no delay is attached.
  rows.push_back(Row("502 with Retry-After", Answer(502, "Bad Gateway", "Retry-After: 60\r\n", ""), RefusalCase::kServer,
       "server error (HTTP 502): unexpected HTTP status response, expected 101; received 502", "", std::nullopt));
  // Even a success status is a refusal here, since nothing but 101 upgrades the connection.
  rows.push_back(Row("200", Answer(200, "OK", "", ""), RefusalCase::kServer,
       "server error (HTTP 200): unexpected HTTP status response, expected 101; received 200", "", std::nullopt));
      // A body larger than one read of the head, read to its end before it is classified.
  rows.push_back(Row("403 with a large body", Answer(403, "Forbidden", "", "{\"reason\":\"big\",\"pad\":\"" + std::string(9000, 'p') + "\"}"),
       RefusalCase::kDenied, "", "big", std::nullopt));
      // A body cut short: classified by its status alone.
  rows.push_back(Row("404 with a truncated body",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\n{\"reason\":\"x\"", RefusalCase::kConfiguration,
       "configuration error (HTTP 404): " + kBase404, "", std::nullopt));
  return rows;
}

// Makes one exchange and checks the error's type, text, delay and retry class. The case is taken
// by value so that it lives in the coroutine's frame across suspensions.
asio::awaitable<void> Classify(Fixture* f, RefusalCase c) {
  co_await f->Start();
  auto client = co_await f->NewClient();
  auto r = co_await client->MakeTunnelConnection(Background(), "{}\n");
  EXPECT_FALSE(r);
  if (r) co_return;
  const Error& err = r.error();
  // Searching backwards from position 0 can match only at the start, so this says the text must
  // not begin with that prefix: the server did answer, and the error has to describe the answer.
  EXPECT_EQ(err.Message().rfind("connection request failed", 0), std::string::npos) << err.Message();
  // The row with the large body leaves the text empty, which skips this comparison; its reason is
  // still checked below.
  if (!c.Text.empty()) {
    EXPECT_EQ(err.Message(), c.Text);
  }
  EXPECT_EQ(tunnel::model::RetryAfterOf(err), c.Delay);
  switch (c.kind) {
    case RefusalCase::kRateLimit:
      EXPECT_NE(err.As<RateLimitError>(), nullptr);
      // A rate limit is left to the quick attempts, so it must not count as a slow-retry error,
      // unlike a denial or a server error.
      EXPECT_FALSE(tunnel::model::IsSlowRetryError(err));
      break;
    case RefusalCase::kDenied:
      EXPECT_TRUE(IsDeniedError(err));
      if (IsDeniedError(err)) {
        EXPECT_EQ(err.As<DeniedError>()->Reason, c.Reason);
      }
      EXPECT_TRUE(tunnel::model::IsSlowRetryError(err));
      // A denial may be lifted later, so it must be slow to retry but not permanent; a
      // configuration error is permanent.
      EXPECT_FALSE(tunnel::model::IsPermanentError(err));
      break;
    case RefusalCase::kConfiguration:
      EXPECT_TRUE(IsConfigurationError(err));
      if (IsConfigurationError(err)) {
        EXPECT_EQ(err.As<ConfigurationError>()->Reason, c.Reason);
      }
      EXPECT_TRUE(tunnel::model::IsPermanentError(err));
      break;
    case RefusalCase::kServer:
      EXPECT_TRUE(IsServerError(err));
      EXPECT_TRUE(tunnel::model::IsSlowRetryError(err));
      break;
  }
}

TEST(ClientTest, RefusalsAreClassified) {
  for (const auto& c : RefusalCases()) {
    SCOPED_TRACE(c.Name);
    Fixture f;
    f.Server.Answers = {c.Answer};
    RunTest(&f, Classify(&f, c));
  }
}

// Covers both forms of the field, seconds and an HTTP date. Zero, negative, unreadable and past
// values give no delay. Leading digits are enough, so "30 seconds" gives 30 s, and a number too
// large for 64 bits is held at 365 days instead of overflowing.
TEST(ClientTest, RetryAfterForms) {
  // A fixed present makes the date rows exact: 22:14:20 lies 60 s ahead, while 22:13:19 is one
  // second past and gives nothing.
  auto now = std::chrono::system_clock::from_time_t(1700000000);  // Tue, 14 Nov 2023 22:13:20 GMT
  struct Case {
    const char* Value;
    std::optional<Duration> Want;
  } cases[] = {
      {"", std::nullopt},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"soon", std::nullopt},
      {"30 seconds", 30 * Second},
      {"  7", 7 * Second},
      {"Tue, 14 Nov 2023 22:14:20 GMT", 60 * Second},
      {"Tue, 14 Nov 2023 22:13:19 GMT", std::nullopt},
      {"99999999999999999999", 365 * 24 * Hour},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    EXPECT_EQ(internal::ParseRetryAfter(c.Value, now), c.Want);
  }
}

// The attempt loop: how many attempts, how far apart, and how it ends.
struct LoopCase {
  const char* Name;
  std::vector<std::string> Answers;
  size_t Attempts;
  // The waits between attempts, one fewer than the attempts, as nothing is waited for after the
  // last.
  std::vector<Duration> Sleeps;
  std::string Prefix;  // of the final error's text
};

// Runs the loop to its failure and compares three independent traces of it: the requests received,
// the sleeps asked of the clock and the log records.
asio::awaitable<void> Loop(Fixture* f, LoopCase c) {
  co_await f->Start();
  auto client = co_await f->NewClient();
  auto r = co_await client->CreateTunnel(Background(), "{}\n");
  EXPECT_FALSE(r);
  if (r) co_return;
  EXPECT_EQ(f->Server.Requests.size(), c.Attempts);
  // The fixture's clock records the waits, so both their number and their lengths can be compared.
  EXPECT_EQ(f->Clock->Sleeps, c.Sleeps);
  EXPECT_EQ(r.error().Message().rfind(c.Prefix, 0), 0u) << r.error().Message();
  auto failed = f->Records->WithMessage("tunnel connection attempt failed");
  // The last failure is logged as well, so the records match the attempts and not the retries.
  EXPECT_EQ(failed.size(), c.Attempts);
  for (size_t i = 0; i < failed.size(); ++i) {
    // Attempts are counted from 1, and the maximum is the first attempt plus the default 3
    // retries, also when the loop stops early.
    EXPECT_EQ(failed[i]["attempt"], i + 1);
    EXPECT_EQ(failed[i]["max_attempts"], 4);
  }
}

TEST(ClientTest, AttemptLoop) {
  const std::string bad = Answer(502, "Bad Gateway", "", "");
  const std::string limited = Answer(429, "Too Many Requests", "Retry-After: 5\r\n", "");
  // A 429 with a delay is waited out within the loop, whereas the 503 with a delay ends it at
  // once. The requested delay covers just the wait after that answer: in the last row the sleeps
  // are 5 s, then the default 2 s twice.
  std::vector<LoopCase> cases = {
      {"four 502", {bad, bad, bad, bad}, 4, {2 * Second, 2 * Second, 2 * Second}, "all connection attempts failed: server error (HTTP 502)"},
      {"503 with delay", {Answer(503, "Service Unavailable", "Retry-After: 60\r\n", "")}, 1, {}, "tunnel server unavailable: server error (HTTP 503)"},
      {"403", {Answer(403, "Forbidden", "", "")}, 1, {}, "tunnel request denied: request denied (HTTP 403)"},
      {"400", {Answer(400, "Bad Request", "", "")}, 1, {}, "tunnel configuration error: configuration error (HTTP 400)"},
      {"429 waits as asked", {limited, limited, limited, limited}, 4, {5 * Second, 5 * Second, 5 * Second},
       "all connection attempts failed: rate limited by server (HTTP 429)"},
      {"429 then 502", {limited, bad, bad, bad}, 4, {5 * Second, 2 * Second, 2 * Second}, "all connection attempts failed: server error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Fixture f;
    f.Server.Answers = c.Answers;
    RunTest(&f, Loop(&f, c));
  }
}

asio::awaitable<void> CancelDuringDelay(Fixture* f) {
  co_await f->Start();
  auto [ctx, cancel] = WithCancel(Background());
  // Gives the clock the means to end the context, so that the cancellation falls within the wait
  // after the first 502 and not during an exchange.
  f->Clock->Cancel = cancel;
  auto client = co_await f->NewClient();
  auto r = co_await client->CreateTunnel(ctx, "{}\n");
  EXPECT_FALSE(r);
  if (r) co_return;
  EXPECT_EQ(r.error().Message(), "context canceled during retry delay: context canceled");
  // The cause must stay reachable through the added text, so that callers can tell a cancellation
  // from a failed tunnel.
  EXPECT_TRUE(r.error().Is(ErrCanceled));
  EXPECT_EQ(f->Server.Requests.size(), 1u);
}

TEST(ClientTest, CancelDuringRetryDelay) {
  Fixture f;
  // The second answer should stay unused: had the loop gone on after the cancellation, it would
  // show up as a second request.
  f.Server.Answers = {Answer(502, "Bad Gateway", "", ""), Answer(502, "Bad Gateway", "", "")};
  RunTest(&f, CancelDuringDelay(&f));
}

// Exactly zero selects the default and other values are clamped. So -1 retries become 0 rather
// than 3, and a delay of -1 s becomes the 100 ms minimum rather than the default 2 s.
TEST(ClientTest, RetrySettingsAreResolved) {
  EXPECT_EQ(internal::ResolveRetryAttempts(0), 3);
  EXPECT_EQ(internal::ResolveRetryAttempts(1), 1);
  EXPECT_EQ(internal::ResolveRetryAttempts(-1), 0);
  EXPECT_EQ(internal::ResolveRetryAttempts(25), 10);
  EXPECT_EQ(internal::ResolveRetryDelay(Duration()), 2 * Second);
  EXPECT_EQ(internal::ResolveRetryDelay(10 * Millisecond), 100 * Millisecond);
  EXPECT_EQ(internal::ResolveRetryDelay(-1 * Second), 100 * Millisecond);
  EXPECT_EQ(internal::ResolveRetryDelay(Minute), 30 * Second);
  EXPECT_EQ(internal::ResolveRetryDelay(5 * Second), 5 * Second);
}

}  // namespace
}  // namespace brinmor::tunnel::client

namespace brinmor::tunnel::client {
namespace BRINMOR_UNITY_ID {

using namespace fixture;  // NOLINT: the test fixture

asio::awaitable<Result<platform::net::IP>> FoundV4(Context) { co_return platform::net::IP::V4(198, 51, 100, 20); }
asio::awaitable<Result<platform::net::IP>> NoAddress(Context) { co_return Error("no route to the lookup service"); }
// Fails the test from inside the lookup, so an unwanted call is noticed even if the client
// discards the error it returns.
asio::awaitable<Result<platform::net::IP>> MustNotLook(Context) {
  ADD_FAILURE() << "a literal address needs no lookup";
  co_return Error("looked up");
}

struct PublicIPCase {
  const char* Name;
  std::string Setting;
  common::conn::IPLookupFunc v4, v6;
  std::string Announced;  // the body's public_ip_addresses as JSON; empty: the creation fails first
  std::string Error;
};

// Observes the address list through the request body, since the creation itself fails in all
// cases: either before anything is sent or on the server's 404.
asio::awaitable<void> PublicIP(Fixture* f, PublicIPCase c) {
  co_await f->Start();
  f->Config.IPv4Lookup = c.v4;
  f->Config.IPv6Lookup = c.v6;
  // A negative value means no retries, leaving a single request to inspect.
  f->Config.RetryAttempts = -1;
  auto client = co_await f->NewClient();
  auto config = WebTunnel();
  config->PublishPublicIP = c.Setting;
  auto ln = co_await client->CreateReverseTunnel(Background(), config);
  EXPECT_FALSE(ln);  // the server refuses every request
  if (ln) co_return;
  // When the addresses cannot be determined, the creation must stop before it contacts the server,
  // so no request may have arrived.
  if (c.Announced.empty()) {
    EXPECT_TRUE(f->Server.Requests.empty());
    EXPECT_EQ(ln.error().Message().rfind(c.Error, 0), 0u) << ln.error().Message();
    co_return;
  }
  EXPECT_EQ(f->Server.Requests.size(), 1u);
  if (f->Server.Requests.empty()) co_return;
  std::string req = f->Server.Requests[0];
  // The comma before the field and the brace and newline after it pin it as the last member of the
  // body.
  EXPECT_NE(req.find(",\"public_ip_addresses\":" + c.Announced + "}\n"), std::string::npos) << req;
}

// With "auto", one address family is enough and the creation fails only if both lookups do. Other
// settings must be literal addresses and are sent in normal form, so 2001:DB8::1 becomes
// 2001:db8::1. The keyword is case-sensitive: AUTO is parsed as an address and rejected, as is a
// host name.
TEST(ClientTest, PublicAddressesOfTheBody) {
  std::vector<PublicIPCase> cases = {
      {"auto, IPv6 failing", "auto", &FoundV4, &NoAddress, "[\"198.51.100.20\"]", ""},
      {"auto, both failing", "auto", &NoAddress, &NoAddress, "",
       "failed to create reverse tunnel request body: failed to get public IP addresses: failed to get IP addresses: "},
      {"a literal address", "203.0.113.77", &MustNotLook, &MustNotLook, "[\"203.0.113.77\"]", ""},
      {"a literal IPv6 address", "2001:DB8::1", &MustNotLook, &MustNotLook, "[\"2001:db8::1\"]", ""},
      {"AUTO is no keyword", "AUTO", &MustNotLook, &MustNotLook, "",
       "failed to create reverse tunnel request body: failed to get public IP addresses: invalid IP address format: "},
      {"a host name", "example.test", &MustNotLook, &MustNotLook, "",
       "failed to create reverse tunnel request body: failed to get public IP addresses: invalid IP address format: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Fixture f;
    f.Server.Answers = {Answer(404, "Not Found", "", "")};
    RunTest(&f, PublicIP(&f, c));
  }
}

}  // namespace
}  // namespace brinmor::tunnel::client

namespace brinmor::tunnel::client {
namespace BRINMOR_UNITY_ID {

using namespace fixture;  // NOLINT: the test fixture

// Uses up the three queued answers in order: 503 for the single check, then 502 and 204 for the
// wait.
asio::awaitable<void> Health(Fixture* f) {
  co_await f->Start();
  f->Config.TokenSource = std::make_shared<FixedToken>();
  auto client = co_await f->NewClient();
  auto first = co_await client->HealthCheck(Background());
  // The first operand says that an answer came, the second that it was not a 2xx. Testing the
  // result alone would take an unhealthy endpoint for a healthy one.
  EXPECT_TRUE(first && !*first);  // 503: not healthy, no error
  EXPECT_TRUE(co_await client->WaitForHealthy(Background(), 3 * Second));
  // 502 and then 204: the first check comes one interval after the call, then one per interval.
  EXPECT_EQ(f->Clock->Sleeps, (std::vector<Duration>{3 * Second, 3 * Second}));
  // One request from the single check and two from the wait, which must stop at the first healthy
  // answer.
  EXPECT_EQ(f->Server.Requests.size(), 3u);
  for (const auto& r : f->Server.Requests) {
    EXPECT_TRUE(r.starts_with("GET /brinmor/https HTTP/1.1\r\n")) << r;
    EXPECT_NE(r.find("Authorization: Bearer tok-123\r\n"), std::string::npos) << r;
  }
}

TEST(ClientTest, HealthProbe) {
  Fixture f;
  f.Server.Answers = {Answer(503, "Service Unavailable", "", ""), Answer(502, "Bad Gateway", "", ""),
                      Answer(204, "No Content", "", "")};
  RunTest(&f, Health(&f));
}

// A server that completes the TCP handshake (the kernel does it) and then says nothing: the dial
// must end by its own limit, the TLS handshake's for https (which also bounds a CONNECT proxy's
// answer) and the answer's for http, each without the other's help. The test's context is the back stop: were a limit not applied, the
// attempt would end only when that context did.
struct SilentCase {
  const char* Name;
  const char* Scheme;
  Duration Handshake;
  Duration Answer;
  bool ViaProxy = false;  // the silent listener is the CONNECT proxy of a live-looking endpoint
};

// Sends any endpoint through the given address. The address is captured by value because the
// function is kept in the client's configuration and called after this one has returned.
ProxyFunc SilentProxy(std::string address) {
  return [address](const platform::http::URL&) -> Result<std::optional<platform::http::URL>> {
    return std::optional<platform::http::URL>(*platform::http::URL::Parse("http://" + address));
  };
}

// Listens without accepting, so connections succeed and then stay silent. It uses real time, since
// the limits under test are those of the dial and not the waits between attempts.
asio::awaitable<void> Silent(SilentCase c) {
  auto ln = platform::net::Listen(co_await asio::this_coro::executor, "tcp", "127.0.0.1:0");
  EXPECT_TRUE(ln);
  if (!ln) co_return;
  ClientConfig config;
  std::string silent = (*ln)->Address().Address;
  // In the proxy case the endpoint is only a name for the CONNECT request: the silent proxy gives
  // no answer, so the endpoint itself is not reached.
  config.EndpointURL = *platform::http::URL::Parse(std::string(c.Scheme) + "://" + (c.ViaProxy ? "127.0.0.1:9" : silent) +
                                         "/brinmor/https");
  // The default takes the proxy from the environment, which could put another server between the
  // client and the silent listener.
  config.Proxy = nullptr;
  if (c.ViaProxy) config.Proxy = SilentProxy(silent);
  config.Clock = std::make_shared<FakeClock>();
  config.RetryAttempts = -1;
  config.HandshakeTimeout = c.Handshake;
  config.AnswerTimeout = c.Answer;
  auto client = co_await Client::New(Background(), config);
  EXPECT_TRUE(client);
  if (!client) co_return;
  // Lies between the two limits of each case, 200 ms and 60 s. If the short one were not applied,
  // this context would end first and the check on ctx.Err() would fail.
  auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);
  auto r = co_await (*client)->MakeTunnelConnection(ctx, "{}\n");
  EXPECT_FALSE(r);
  if (!r) {
    EXPECT_TRUE(r.error().Is(platform::net::ErrIOTimeout)) << r.error().Message();
  }
  // Has to come before cancel(), which would itself put an error on the context.
  EXPECT_FALSE(ctx.Err()) << "the attempt outlived its limit";
  cancel();
  (*ln)->Close();
}

// Each case makes one limit short and the other far longer than the test's context, so the short
// one must end the attempt alone. The proxy case relies on the handshake limit, as no TLS can
// start until the proxy has answered.
TEST(ClientTest, SilentServersAreCutOffByTheirLimits) {
  const SilentCase cases[] = {
      {"no TLS handshake", "https", 200 * Millisecond, 60 * Second},
      {"no answer to the upgrade", "http", 60 * Second, 200 * Millisecond},
      {"no answer from the CONNECT proxy", "https", 200 * Millisecond, 60 * Second, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    brinmor::testing::RunCoroutine(Silent(c));
  }
}

}  // namespace
}  // namespace brinmor::tunnel::client
