/*
 * Tests the authorisation step with a scripted extractor and a scripted authoriser, then the retry
 * arithmetic and the tunnel request errors by themselves. Exchange sends one request through a
 * wrapped handler into a recorder and keeps what each party saw: the authoriser's arguments, the
 * context the next handler found, the log records and the metrics. Table tests that send requests
 * build a new Exchange for each case, because the counters and log lines they check are totals for
 * a single request.
 */
#include "server/http/authorisation.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/base/format.h"
#include "platform/base/testing/run.h"
#include "platform/http/recorder.h"
#include "platform/log/logger.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/prometheus/registry.h"
#include "platform/prometheus/text.h"
#include "server/http/tunnel_request_error.h"

namespace brinmor::server::http {
namespace BRINMOR_UNITY_ID {

namespace asio = boost::asio;
namespace http = platform::http;
namespace log = platform::log;

using server::authz::TunnelAuthorisation;

// Records what the authoriser was asked. The test and the authoriser share it, so the test can
// still read it after the authoriser has been handed to the middleware.
struct Asked {
  int Calls = 0;
  std::string Principal;
  std::vector<std::string> Roles;
};

// Gives the same answer to every question, whoever asks, and notes the arguments of the latest
// call. Privileges is const, so the notes are written through the shared pointer and not into the
// object itself.
class ScriptedAuthoriser final : public server::authz::TunnelAuthoriser {
 public:
  ScriptedAuthoriser(Result<std::optional<TunnelAuthorisation>> answer, std::shared_ptr<Asked> asked)
      : answer_(std::move(answer)), asked_(std::move(asked)) {}
  std::string_view Name() const override { return "scripted"; }
  asio::awaitable<Result<std::optional<TunnelAuthorisation>>> Privileges(
      Context, std::string principal, std::vector<std::string> roles) const override {
    asked_->Calls++;
    asked_->Principal = principal;
    asked_->Roles = roles;
    co_return answer_;
  }

 private:
  Result<std::optional<TunnelAuthorisation>> answer_;
  std::shared_ptr<Asked> asked_;
};

// Gives its result without looking at the context, so a test needs no token and no validator to
// have a principal, or to have none.
class ScriptedExtractor final : public auth::PrincipalExtractor {
 public:
  explicit ScriptedExtractor(Result<auth::PrincipalContextPtr> answer) : answer_(std::move(answer)) {}
  Result<auth::PrincipalContextPtr> ExtractPrincipal(Context) const override { return answer_; }

 private:
  Result<auth::PrincipalContextPtr> answer_;
};

// What the next handler saw.
struct Seen {
  bool Called = false;
  std::shared_ptr<const TunnelAuthorisation> Authorisation;
  auth::PrincipalContextPtr Principal;
};

// The handler behind the middleware. It answers 204, a status the middleware never gives by
// itself, so that code marks a request that was let through. The log line is written with the
// context's logger to show which fields the request inherited.
asio::awaitable<void> Record(std::shared_ptr<Seen> seen, http::ResponseWriter& w, http::Request& r) {
  seen->Called = true;
  seen->Authorisation = TunnelAuthorisationFromContext(r.Context());
  seen->Principal = auth::PrincipalContextFromContext(r.Context());
  log::FromContext(r.Context()).Info().Msg("next handler");
  w.WriteHeader(204);
  co_return;
}

// Has two roles in a fixed order, so that a test notices if they are dropped or rearranged on the
// way to the authoriser.
auth::PrincipalContextPtr Alice() {
  return std::make_shared<const auth::PrincipalContext>(auth::PrincipalContext{
      .ID = "alice", .Source = "jwt", .Attributes = nullptr, .Roles = std::vector<std::string>{"ops", "dev"}});
}

// Sets the custom domain privilege and no other, so a test can check one privilege that is held
// and one that is not. The name given here is the authoriser's own and may differ from the
// identifier that was extracted.
TunnelAuthorisation Grant(std::string principal) {
  server::authz::PrivilegeConfig p;
  p.HasCustomDomain = true;
  return TunnelAuthorisation{std::make_shared<const server::authz::PrivilegeConfig>(p), std::move(principal)};
}

// One request through the middleware, on a recorder, with a capturing logger and a registry.
struct Exchange {
  http::ResponseRecorder Rec;
  std::shared_ptr<platform::log::testing::CaptureWriter> Logs = std::make_shared<platform::log::testing::CaptureWriter>();
  // The type is written as struct Seen because the member of the same name hides it inside this
  // class; the same goes for Asked below.
  std::shared_ptr<struct Seen> Seen = std::make_shared<struct Seen>();
  std::shared_ptr<struct Asked> Asked = std::make_shared<struct Asked>();
  platform::prometheus::Registry Registry;

  // Wraps Record with the scripted parties and runs the request to its end before returning, so
  // the members can be checked straight afterwards. The ASSERT macros return from this function
  // only, not from the test that called it.
  void Serve(Result<std::optional<TunnelAuthorisation>> answer, Result<auth::PrincipalContextPtr> principal) {
    auto metrics = server::tunnels::NewMetricsCollector(Registry, log::Logger());
    ASSERT_TRUE(metrics.has_value());
    TunnelAuthorisationHandler h{
        .Authoriser = std::make_shared<ScriptedAuthoriser>(std::move(answer), Asked),
        .Extractor = std::make_shared<ScriptedExtractor>(std::move(principal)),
        .Metrics = std::shared_ptr<server::tunnels::MetricsCollector>(std::move(*metrics)),
    };
    auto handler = h.Wrap(http::MakeHandler(std::bind_front(&Record, Seen)));
    // The capturing logger goes in through the request's context, which is where the middleware
    // takes its logger from.
    auto req = http::NewServerRequest(log::WithLogger(Background(), log::Logger(Logs)), "POST", "/brinmor/svc/");
    ASSERT_TRUE(req.has_value());
    testing::RunCoroutine(handler->ServeHTTP(Rec, *req));
  }

  // If gathering fails, the error's text is returned in place of the metrics. The searches then
  // fail and print it.
  std::string Metrics() {
    auto text = platform::prometheus::GatherText(Registry);
    return text ? *text : text.error().Message();
  }

  // Checks the refusal made before the authoriser is asked: a 401 and nothing served.
  void ExpectUnauthorisedUnasked() {
    EXPECT_EQ(Rec.Code(), 401);
    EXPECT_EQ(Rec.Body(), "{\"error\":\"unauthorized\"}\n");
    EXPECT_FALSE(Seen->Called);
    EXPECT_EQ(Asked->Calls, 0);
  }

  // The number of log lines with this message and, unless it is null, this error.
  int LogLines(std::string_view message, const char* error = nullptr) {
    int lines = 0;
    // The error field is read only on a line whose message matches, and only when an error was
    // asked for, because at throws on a record that lacks the field.
    for (const auto& rec : Logs->TextRecords())
      if (rec.at("message") == message && (error == nullptr || rec.at("error") == error)) lines++;
    return lines;
  }
};

// Wraps the typed error once more, so every test that uses it also shows that the hint is found
// further down the chain. A zero duration means that the authoriser gives no hint.
Error Unavailable(Duration retry_after) {
  return Errorf("failed to get privileges: %w",
                server::authz::NewAuthoriserUnavailableError(retry_after, Error("account service down")));
}

// Follows each kind of answer to all the places where it shows: the response, the next handler,
// the error log and the two counters.
TEST(TunnelAuthorisationTest, AuthoriserAnswers) {
  struct Case {
    std::string Name;
    // Qualified because the member called Result further down takes over the plain name within
    // this struct.
    brinmor::Result<std::optional<TunnelAuthorisation>> Answer;
    int Status;
    std::string ContentType;
    std::string Body;  // empty: not checked (the next handler answered)
    std::string Result;  // the authorisation result counted
    bool QuotaCounted = false;
  };
  const std::string kJSON = "application/json; charset=utf-8";
  // A refusal can arrive as an error or as an empty optional; the two denied cases must look the
  // same to the agent. The case that wraps both quota and unavailable fixes the order of the tests
  // in WriteAuthorisationError: it must give 403 and no Retry-After.
  std::vector<Case> cases = {
      {"granted", std::optional<TunnelAuthorisation>(Grant("alice")), 204, "", "", "granted"},
      {"quota exceeded", Errorf("dynamic: %w", server::authz::ErrAccountQuotaExceeded), 403,
       "application/problem+json; charset=utf-8",
       "{\"reason\":\"quota_exceeded\",\"status\":403,\"title\":\"account quota exceeded\",\"type\":\"about:blank\"}\n",
       "quota_exceeded", true},
      {"quota wins over unavailable",
       Errorf("%w: %w", server::authz::ErrAccountQuotaExceeded, Unavailable(Second)), 403,
       "application/problem+json; charset=utf-8",
       "{\"reason\":\"quota_exceeded\",\"status\":403,\"title\":\"account quota exceeded\",\"type\":\"about:blank\"}\n",
       "quota_exceeded", true},
      {"unavailable", Unavailable(Second), 503, kJSON,
       "{\"error\":\"authorisation temporarily unavailable\"}\n", "unavailable"},
      {"no authorisation", Errorf("%w: alice", server::authz::ErrNoAuthorisation), 403, kJSON,
       "{\"error\":\"forbidden\"}\n", "denied"},
      {"an authoriser without an entry", std::optional<TunnelAuthorisation>(), 403, kJSON,
       "{\"error\":\"forbidden\"}\n", "denied"},
      {"any other error", Error("boom"), 500, kJSON, "{\"error\":\"problem with authorisation\"}\n", "error"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Exchange run;
    run.Serve(c.Answer, Alice());
    EXPECT_EQ(run.Rec.Code(), c.Status);
    EXPECT_EQ(run.Asked->Calls, 1);
    EXPECT_EQ(run.Asked->Principal, "alice");
    EXPECT_EQ(run.Asked->Roles, (std::vector<std::string>{"ops", "dev"}));
    // 204 comes only from Record, so the status and the flag have to agree in every case.
    EXPECT_EQ(run.Seen->Called, c.Status == 204);
    if (!c.Body.empty()) {
      EXPECT_EQ(run.Rec.ResultHeader().Get("Content-Type"), c.ContentType);
      EXPECT_EQ(run.Rec.Body(), c.Body);
      // Only a 503 invites the agent back; a 403 or a 500 must not carry the header.
      EXPECT_EQ(run.Rec.ResultHeader().Has("Retry-After"), c.Status == 503);
      // One error line, with the authoriser's error.
      auto errors = 0;
      for (const auto& rec : run.Logs->TextRecords())
        if (rec.at("level") == "error") {
          errors++;
          // Holds only if the refusal is written with the request that carries the new logger, not
          // with the one that came in.
          EXPECT_EQ(rec.at("principal"), "alice");
          EXPECT_NE(rec.at("error"), "");
        }
      EXPECT_EQ(errors, 1);
    }
    const std::string metrics = run.Metrics();
    // The newline is part of the text searched for, so that a count of 1 does not also match 10 or
    // 12.
    EXPECT_NE(metrics.find(Sprintf("brinmor_authorization_results_total{result=\"%s\"} 1\n", c.Result)),
              std::string::npos)
        << metrics;
    // The quota counter has a line even at 0, so it is looked for in every case and shows that
    // other refusals leave it alone.
    EXPECT_NE(metrics.find(Sprintf("brinmor_quota_exceeded_total %d\n", c.QuotaCounted ? 1 : 0)),
              std::string::npos)
        << metrics;
  }
}

TEST(TunnelAuthorisationTest, GrantReachesTheNextHandlerWithPrincipalAndLogFields) {
  Exchange run;
  // The authoriser settles on a name of its own; the principal context keeps the caller's.
  run.Serve(std::optional<TunnelAuthorisation>(Grant("alice@example.com")), Alice());
  ASSERT_TRUE(run.Seen->Called);
  ASSERT_NE(run.Seen->Authorisation, nullptr);
  EXPECT_EQ(run.Seen->Authorisation->Principal, "alice@example.com");
  EXPECT_TRUE(run.Seen->Authorisation->HasPrivilege(server::authz::PrivilegeCustomDomain));
  EXPECT_FALSE(run.Seen->Authorisation->HasPrivilege(server::authz::PrivilegeNetworkACL));
  ASSERT_NE(run.Seen->Principal, nullptr);
  EXPECT_EQ(run.Seen->Principal->ID, "alice");
  bool found = false;
  for (const auto& rec : run.Logs->TextRecords()) {
    // Only the next handler's own line proves that the fields travelled in the context; the
    // middleware's lines come from the logger it holds itself.
    if (rec.at("message") != "next handler") continue;
    found = true;
    EXPECT_EQ(rec.at("principal"), "alice");
    EXPECT_EQ(rec.at("auth_source"), "jwt");
  }
  // Without this check, the loop would pass if the line had never been logged.
  EXPECT_TRUE(found);
}

// A logger that a server puts into the context of every request is shared by them: one
// principal's fields must not reach another request's lines through it.
TEST(TunnelAuthorisationTest, SharedLoggerKeepsNoPrincipal) {
  auto logs = std::make_shared<platform::log::testing::CaptureWriter>();
  const Context server_ctx = log::WithLogger(Background(), log::Logger(logs));
  auto seen = std::make_shared<Seen>();
  // There is no metrics collector here, so this request also covers the path on which nothing is
  // recorded.
  TunnelAuthorisationHandler h{
      .Authoriser = std::make_shared<ScriptedAuthoriser>(std::optional<TunnelAuthorisation>(Grant("alice")),
                                                         std::make_shared<Asked>()),
      .Extractor = std::make_shared<ScriptedExtractor>(Alice()),
      .Metrics = nullptr,
  };
  auto handler = h.Wrap(http::MakeHandler(std::bind_front(&Record, seen)));
  auto req = http::NewServerRequest(server_ctx, "POST", "/brinmor/svc/");
  ASSERT_TRUE(req.has_value());
  http::ResponseRecorder rec;
  testing::RunCoroutine(handler->ServeHTTP(rec, *req));
  ASSERT_TRUE(seen->Called);
  // Logs through the server's own context once the request is over, as a later request would. Had
  // the middleware changed the shared logger, alice would appear on this line.
  log::FromContext(server_ctx).Info().Msg("next request");
  auto records = logs->TextRecords();
  ASSERT_FALSE(records.empty());
  // Makes sure that the record checked next is the line just written and not one left by the
  // request.
  EXPECT_EQ(records.back().at("message"), "next request");
  EXPECT_EQ(records.back().count("principal"), 0u);
}

// Covers both ways in which an extractor can come back without a principal. The authoriser is
// scripted to grant, so the refusal can only come from the extraction.
TEST(TunnelAuthorisationTest, PrincipalNotExtracted) {
  struct Case {
    std::string Name;
    Result<auth::PrincipalContextPtr> Principal;
  };
  std::vector<Case> cases = {
      {"extractor fails", Errorf("%w: tried sources [jwt]", auth::ErrNoPrincipalFound)},
      {"extractor finds nobody", auth::PrincipalContextPtr()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Exchange run;
    run.Serve(std::optional<TunnelAuthorisation>(Grant("alice")), c.Principal);
    run.ExpectUnauthorisedUnasked();
    // The request's context was given a logger but no claims, hence false.
    EXPECT_EQ(run.LogLines("failed to extract principal (claims present: false)"), 1);
    const std::string metrics = run.Metrics();
    EXPECT_NE(metrics.find("brinmor_authorization_results_total{result=\"unauthenticated\"} 1\n"), std::string::npos)
        << metrics;
  }
}

// Refused identifiers must be stopped before the authoriser is asked, and the log must give the
// exact reason. The authoriser would grant every case, so CheckPrincipalID alone decides the
// outcome.
TEST(TunnelAuthorisationTest, PrincipalThatCannotNameATunnelIsRefused) {
  struct Case {
    std::string Name;
    std::string ID;
    std::string Error;  // empty: let through
  };
  // The NUL case passes a length because a string built from the bare literal would end at the
  // NUL. The DEL literal is split in two because a hex escape takes in every hex digit after it,
  // and b is one. 40 << 10 is 40960, the length its message gives.
  std::vector<Case> cases = {
      {"a line of its own", "evil\r\nSet-Cookie: injected=1", "principal holds a control character"},
      {"the end of the head", "\r\n\r\nHTTP/1.1 200 OK", "principal holds a control character"},
      {"a NUL", std::string("a\0b", 3), "principal holds a control character"},
      {"a tab", "a\tb", "principal holds a control character"},
      {"a DEL", "a\x7f" "b", "principal holds a control character"},
      {"40 KB", std::string(40 << 10, 'a'), "principal exceeds max length: 40960 > 255"},
      {"at the bound", std::string(kMaxPrincipalLength, 'a'), ""},
      {"just past it", std::string(kMaxPrincipalLength + 1, 'a'), "principal exceeds max length: 256 > 255"},
      {"a mail address with a plus", "alice+ops@example.com", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Exchange run;
    // These principals have no role list at all, so the cases let through also cover its
    // replacement by an empty one.
    run.Serve(std::optional<TunnelAuthorisation>(Grant("alice")),
              std::make_shared<const auth::PrincipalContext>(auth::PrincipalContext{
                  .ID = c.ID, .Source = "jwt", .Attributes = nullptr, .Roles = std::nullopt}));
    if (c.Error.empty()) {
      EXPECT_TRUE(run.Seen->Called);
      continue;
    }
    run.ExpectUnauthorisedUnasked();
    EXPECT_EQ(run.LogLines("principal refused", c.Error.c_str()), 1);
  }
}

// The draw is random here, so only the range can be checked: 20 % either way makes 24 to 36 of 30
// s and 240 to 360 of 300 s. One second varies from 0.8 to 1.2 and rounds to 1 each time.
TEST(TunnelAuthorisationTest, RetryAfterHeaderFollowsTheAuthoriser) {
  struct Case {
    std::string Name;
    Error Err;
    int64_t Least;
    int64_t Most;
  };
  std::vector<Case> cases = {
      {"one second", Unavailable(Second), 1, 1},
      {"no hint", Unavailable(Duration()), 24, 36},
      {"sentinel only", Errorf("x: %w", server::authz::ErrAuthoriserUnavailable), 24, 36},
      {"five minutes", Unavailable(300 * Second), 240, 360},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Exchange run;
    run.Serve(c.Err, Alice());
    EXPECT_EQ(run.Rec.Code(), 503);
    const int64_t v = std::stoll(run.Rec.ResultHeader().Get("Retry-After"));
    EXPECT_GE(v, c.Least);
    EXPECT_LE(v, c.Most);
  }
}

TEST(RetryAfterSecondsTest, JitterAndRounding) {
  struct Case {
    std::string Name;
    Error Err;
    double U;
    int64_t Want;
  };
  // The largest value JitterDraw can return. It leaves the factor a hair under 1.2, and rounding
  // still brings 30 s to 36 and 300 s to 360.
  const double kLast = 1 - 0x1.0p-53;
  // With u = 0.5 the jitter vanishes, so these cases show the rounding alone: 2.5 s gives 3 and
  // 2.4 s gives 2. A hint of -5 s is ignored and leaves the base of 30 s. One second at the lowest
  // draw is 0.8 and rounds back up to 1.
  std::vector<Case> cases = {
      {"30 s base, lowest draw", Unavailable(Duration()), 0, 24},
      {"30 s base, middle draw", Unavailable(Duration()), 0.5, 30},
      {"30 s base, highest draw", Unavailable(Duration()), kLast, 36},
      {"negative hint is no hint", Unavailable(-5 * Second), 0.5, 30},
      {"sentinel only", Error(server::authz::ErrAuthoriserUnavailable), 0, 24},
      {"10 s", Unavailable(10 * Second), 0.75, 11},
      {"300 s lowest", Unavailable(300 * Second), 0, 240},
      {"300 s highest", Unavailable(300 * Second), kLast, 360},
      {"half rounds away from zero", Unavailable(2500 * Millisecond), 0.5, 3},
      {"fraction of the hint counts", Unavailable(2400 * Millisecond), 0.5, 2},
      {"never below one second", Unavailable(Second), 0, 1},
      {"a short hint still one second", Unavailable(100 * Millisecond), kLast, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(RetryAfterSecondsWithDraw(c.Err, c.U), c.Want);
  }
}

// Shows that the real random source reaches both ends of the range. The values 24 and 36 each
// cover half a second of the 12 s range and the others a whole second, so the ends are the rarest.
// The chance that 400 draws miss a given end is (23/24)^400, about 4 in 100 million.
TEST(RetryAfterSecondsTest, DrawsSpreadOverTheWholeRange) {
  std::set<int64_t> seen;
  for (int i = 0; i < 400; i++) {
    const int64_t v = RetryAfterSeconds(Unavailable(Duration()));
    ASSERT_GE(v, 24);
    ASSERT_LE(v, 36);
    seen.insert(v);
  }
  // 13 values, each drawn with a chance of at least 1/24 per try.
  EXPECT_EQ(seen.size(), 13u);
}

// Checks that a request error keeps its status when other errors wrap it, and that its text
// includes that status. Errors of any other kind, and the empty error, count as 500.
TEST(TunnelRequestErrorTest, TextStatusAndChain) {
  struct Case {
    std::string Name;
    Error Err;
    bool Is;
    int Status;
    std::string Text;
  };
  const Error cause("tag too long");
  // When a request error has another as its cause, the outer one decides: 409 wins over the inner
  // 400, and the cause does not appear in the text.
  std::vector<Case> cases = {
      {"bad request", BadRequestError("invalid tags"), true, 400, "HTTP 400: invalid tags"},
      {"forbidden", ForbiddenError("principal a is not authorized to use custom domains"), true, 403,
       "HTTP 403: principal a is not authorized to use custom domains"},
      {"wrapped keeps the status",
       Errorf("failed to create forward tunnel info: %w", ForbiddenError("no")), true, 403,
       "failed to create forward tunnel info: HTTP 403: no"},
      {"any status", NewTunnelRequestError(503, "later"), true, 503, "HTTP 503: later"},
      {"the first in the chain",
       Errorf("a: %w", NewTunnelRequestError(409, "outer", {BadRequestError("inner")})), true, 409,
       "a: HTTP 409: outer"},
      {"plain error", Error("boom"), false, 500, "boom"},
      {"no error", Error(), false, 500, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(IsTunnelRequestError(c.Err), c.Is);
    EXPECT_EQ(TunnelRequestErrorStatus(c.Err), c.Status);
    EXPECT_EQ(c.Err.Message(), c.Text);
  }
  // A cause given to the refusal stays findable.
  const Error wrapped = BadRequestError("invalid tags: tag too long", {cause});
  EXPECT_TRUE(wrapped.Is(cause));
}

}  // namespace
}  // namespace brinmor::server::http
