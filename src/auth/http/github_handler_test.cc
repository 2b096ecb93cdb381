/*
 * Exercises the GitHub handler and authenticator against a fake GitHub API that the fixture starts
 * with known users and application credentials. The handler tests send requests through Wrap and
 * compare status, body and principal; the authenticator tests call AuthenticateToken directly and
 * compare the profile, the error text and the requests the fake received. That request list
 * accumulates within a test, so the place where it is checked matters.
 */
#include "auth/http/github_handler.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <functional>

#include "auth/http/testing/serve.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/fake_fixture.h"
#include "platform/base/testing/run.h"
#include "platform/http/recorder.h"
#include "platform/log/logger.h"
#include "platform/log/testing/capture_writer.h"
#include "test/fakes/github_api.h"
#include "test/fakes/issuer.h"

namespace brinmor::auth::http::github {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;
using test::fakes::GitHubAPI;
using test::fakes::GitHubEmail;
using test::fakes::GitHubUser;
namespace phttp = platform::http;
using platform::log::testing::CaptureWriter;

// Each user stands for one case: alice has a full profile and her primary address in second place,
// bob an unverified primary address and little else, carol a primary address out of reach, dave no
// address. The two flags of an address are primary, then verified.
void AddUsers(GitHubAPI& api) {
  api.AddUser("gho_alice",
              {.Login = "alice", .Name = "Alice A.", .Company = "Quarn", .Blog = "https://alice.example",
               .Location = "Lisbon", .PlanName = "pro"},
              {{"old@example.com", false, true}, {"alice@example.com", true, true}});
  api.AddUser("gho_bob", {.Login = "bob"}, {{"bob@example.com", true, false}});
  std::vector<GitHubEmail> many;
  // These ten fill the one page that is requested with per_page=10, so carol's primary address,
  // the eleventh, is never seen and her login fails with "not found".
  for (int i = 0; i < 10; ++i) many.push_back({"c" + std::to_string(i) + "@example.com", false, true});
  many.push_back({"carol@example.com", true, true});
  api.AddUser("gho_carol", {.Login = "carol"}, many);
  api.AddUser("gho_dave", {.Login = "dave"}, {});
}

// The fake with its users, and the section and options of its application.
class GitHubFixture : public brinmor::testing::FakeFixture<GitHubAPI> {
 protected:
  Result<std::unique_ptr<GitHubAPI>> StartFake(TaskGroup& tasks) override {
    BRINMOR_TRY_ASSIGN(auto api, GitHubAPI::Start(tasks, "app-id", "app-secret"));
    // Added before the fake is handed to the fixture, so no test can meet it without users.
    AddUsers(*api);
    return api;
  }
  // The ID and secret must equal those given to GitHubAPI::Start above; with another secret the
  // token check is answered 401, as Refusals shows.
  static ServerConfig Config() {
    ServerConfig config;
    config.ClientID = "app-id";
    config.ClientSecret = common::util::NewMaskedString("app-secret");
    return config;
  }
  github::Options FakeOptions() const { return Options{Fake().URL(), test::fakes::LoopbackClient()}; }
};

struct Case {
  const char* Name;
  // nullopt leaves the header out altogether, which differs from sending an empty one.
  std::optional<std::string> Authorization;
  int Code;
  std::string Cause;  // AuthRequest's error, when refused
  std::string Login;
};

// The causes show where a request stopped. Errors in the header's form come bare from TokenOf,
// while those after a call to GitHub carry the prefixes added by Authenticate and
// AuthenticateToken, outermost first.
std::vector<Case> Cases() {
  return {
      {"bearer", "Bearer gho_alice", 200, "", "alice"},
      {"token scheme", "token gho_alice", 200, "", "alice"},
      {"scheme in capitals", "BEARER gho_alice", 200, "", "alice"},
      {"unverified primary address", "Bearer gho_bob", 200, "", "bob"},
      {"basic scheme", "Basic Z2hvX2FsaWNl", 401, "invalid auth type", ""},
      {"two spaces", "Bearer  gho_alice", 401, "invalid auth header", ""},
      {"no header", std::nullopt, 401, "invalid auth header", ""},
      {"trailing token part", "Bearer gho_alice x", 401, "invalid auth header", ""},
      {"primary address past the first page", "Bearer gho_carol", 401,
       "failed to authenticate token: failed to fetch user info: not found", ""},
      {"no addresses", "Bearer gho_dave", 401, "failed to authenticate token: failed to fetch user info: not found", ""},
  };
}

using GitHubHandler = GitHubFixture;

// A refused request is run twice: through Wrap for the status and body, then through AuthRequest
// for the cause, which the response leaves out.
BRINMOR_CO_TEST_F(GitHubHandler, Tokens) {
  auto handler = NewHandler(Config(), FakeOptions());

  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.Name);
    // A new writer for each case, so that the last record read below cannot stem from an earlier
    // one.
    auto lines = std::make_shared<CaptureWriter>();
    // The "authn" line is logged at debug level, so the logger has to let that level through.
    Context ctx = platform::log::WithLogger(Background(), platform::log::Logger(lines).WithMinLevel(platform::log::Level::Debug));
    auto r = phttp::NewServerRequest(ctx, "GET", "/");
    BRINMOR_CO_ASSERT_OK(r);
    if (c.Authorization) r->Header.Set("Authorization", *c.Authorization);
    // Copied before serving, so that the second run starts from the request as it was.
    phttp::Request again = *r;
    // bind_front copies the Handler, which is cheap: the copy shares the same State.
    testing::Answer a = co_await testing::Serve(std::bind_front(&Handler::Wrap, *handler), *r);
    EXPECT_EQ(a.Code, c.Code);
    if (c.Code != 200) {
      // The same text for each 401, whatever the cause.
      EXPECT_EQ(a.Body, "Unauthorized\n");
      EXPECT_FALSE(a.Passed);
      Result<Context> got = co_await handler->AuthRequest(again);
      BRINMOR_CO_ASSERT(!got.has_value());
      EXPECT_EQ(got.error().Message(), c.Cause);
      continue;
    }
    EXPECT_EQ(a.Principal, c.Login);
    BRINMOR_CO_ASSERT(a.GitHub != nullptr);
    EXPECT_EQ(a.GitHub->Login, c.Login);
    std::vector<std::map<std::string, std::string>> records = lines->TextRecords();
    BRINMOR_CO_ASSERT(!records.empty());
    std::map<std::string, std::string> line = records.back();
    EXPECT_EQ(line["message"], "authn");
    EXPECT_EQ(line["level"], "debug");
    EXPECT_EQ(line["principal"], c.Login);
    // Of the users that pass, alice is the one with a company; bob's must come out empty.
    EXPECT_EQ(line["company"], c.Login == "alice" ? "Quarn" : "");
  }
}

using GitHubAuthenticator = GitHubFixture;

// Compares a full and a sparse profile field by field, then the requests behind them.
BRINMOR_CO_TEST_F(GitHubAuthenticator, UserInfo) {
  GitHubAPI& api = Fake();
  // The added "/" tests that the constructor strips it; left in place, the paths recorded below
  // would start with "//".
  auto authenticator = NewGitHubAuthenticator(Config(), Options{api.URL() + "/", test::fakes::LoopbackClient()});

  Result<GitHubUserInfo> alice = co_await authenticator->AuthenticateToken(Background(), "gho_alice");
  BRINMOR_CO_ASSERT_OK(alice);
  EXPECT_EQ(alice->Login, "alice");
  EXPECT_EQ(alice->Name, "Alice A.");
  EXPECT_EQ(alice->Company, "Quarn");
  EXPECT_EQ(alice->WebSite, "https://alice.example");
  EXPECT_EQ(alice->Location, "Lisbon");
  EXPECT_EQ(alice->PlanName, "pro");
  EXPECT_EQ(alice->PrimaryEmail, "alice@example.com");
  EXPECT_TRUE(alice->PrimaryEmailVerified);

  Result<GitHubUserInfo> bob = co_await authenticator->AuthenticateToken(Background(), "gho_bob");
  BRINMOR_CO_ASSERT_OK(bob);
  // bob was added with a login alone, and what is missing must read as empty without failing the
  // call.
  EXPECT_EQ(bob->PlanName, "");
  EXPECT_EQ(bob->Name, "");
  EXPECT_EQ(bob->PrimaryEmail, "bob@example.com");
  EXPECT_FALSE(bob->PrimaryEmailVerified);

  // The exact calls: the check as the application, then two with the user's token.
  EXPECT_EQ(api.Requests(), (std::vector<std::string>{"POST /applications/app-id/token", "GET /user",
                                                         "GET /user/emails?page=1&per_page=10",
                                                         "POST /applications/app-id/token", "GET /user",
                                                         "GET /user/emails?page=1&per_page=10"}));
}

// Covers three ways the token check can fail: an unknown token, an unexpected success status and
// wrong application credentials.
BRINMOR_CO_TEST_F(GitHubAuthenticator, Refusals) {
  GitHubAPI& api = Fake();
  ServerConfig config = Config();
  auto authenticator = NewGitHubAuthenticator(config, FakeOptions());

  // A token GitHub does not know: refused, and the user's profile is never asked for.
  Result<GitHubUserInfo> unknown = co_await authenticator->AuthenticateToken(Background(), "gho_nobody");
  BRINMOR_CO_ASSERT(!unknown.has_value());
  // This error is Call's own, without the "failed to authenticate token" prefix, because 404 lies
  // outside 2xx.
  EXPECT_EQ(unknown.error().Message(), "POST " + api.URL() + "/applications/app-id/token: 404 Not Found");
  // One entry proves that the check ended the sequence: neither GET was sent.
  EXPECT_EQ(api.Requests(), std::vector<std::string>{"POST /applications/app-id/token"});

  // A success status other than 200.
  api.SetCheckStatus(202);
  Result<GitHubUserInfo> accepted = co_await authenticator->AuthenticateToken(Background(), "gho_alice");
  BRINMOR_CO_ASSERT(!accepted.has_value());
  // 202 passes Call's range and is stopped by AuthenticateToken's comparison with 200, hence the
  // other wording. The token itself is a valid one, so the status is the sole reason.
  EXPECT_EQ(accepted.error().Message(), "failed to authenticate token: 202 Accepted");
  // Ends the forced 202; the next step needs the fake to judge the credentials itself.
  api.SetCheckStatus(0);

  // The application's credentials are the configured ones.
  ServerConfig wrong = config;
  wrong.ClientSecret = common::util::NewMaskedString("not-the-secret");
  auto other = NewGitHubAuthenticator(wrong, FakeOptions());
  // alice's token is good, so the refusal can come from the changed secret alone.
  Result<GitHubUserInfo> refused = co_await other->AuthenticateToken(Background(), "gho_alice");
  BRINMOR_CO_ASSERT(!refused.has_value());
  EXPECT_NE(refused.error().Message().find("401 Unauthorized"), std::string::npos) << refused.error().Message();
}

// Alice and Bob hold the status expected for each user's token under the given lists.
struct PrincipalCase {
  const char* Name;
  common::acl::PrincipalACLConfig Principals;
  int Alice;
  int Bob;
};

// The first two rows differ in one list: with nothing configured both users pass, while naming
// alice in the allow list shuts bob out. The last row shows that AllowByDefault = false refuses
// everyone when no list names them.
std::vector<PrincipalCase> PrincipalCases() {
  common::acl::PrincipalACLConfig allow, deny, nobody;
  allow.AllowList = {"alice"};
  deny.DenyList = {"alice"};
  nobody.AllowByDefault = false;
  return {
      {"no lists", {}, 200, 200},
      {"allow list", allow, 200, 403},
      {"deny list", deny, 403, 200},
      {"allow-by-default false and nobody listed", nobody, 403, 403},
  };
}

BRINMOR_CO_TEST_F(GitHubHandler, PrincipalListsApplyToTheLogin) {
  for (const PrincipalCase& c : PrincipalCases()) {
    SCOPED_TRACE(c.Name);
    ServerConfig config = Config();
    config.PrincipalACLConfig = c.Principals;
    // The lists are fixed when a handler is built, so each case needs a new one.
    auto handler = NewHandler(config, FakeOptions());
    // Both tokens authenticate, so a refusal here must be the lists' 403 and never a 401.
    for (auto [token, want] : {std::pair<std::string, int>("gho_alice", c.Alice), std::pair<std::string, int>("gho_bob", c.Bob)}) {
      SCOPED_TRACE(token);
      auto r = phttp::NewServerRequest(Background(), "GET", "/");
      BRINMOR_CO_ASSERT_OK(r);
      r->Header.Set("Authorization", "Bearer " + token);
      testing::Answer a = co_await testing::Serve(std::bind_front(&Handler::Wrap, *handler), *r);
      EXPECT_EQ(a.Code, want);
      // The wrapped handler may run on a 200 and at no other time.
      EXPECT_EQ(a.Passed, want == 200);
      if (want == 403) {
        EXPECT_EQ(a.Body, "Forbidden\n");
      }
    }
  }
}

}  // namespace
}  // namespace brinmor::auth::http::github
