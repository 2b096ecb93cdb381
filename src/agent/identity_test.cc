/*
 * Tests how the identity settings are chosen, when an agent gets a shared source, when that source
 * warns and notifies, which token claims reach the log, and how a tunnel waits. Most of the token
 * tests use a Rig, which puts a LoggingTokenSource over a scripted source, captures its log,
 * supplies a clock that the test moves by hand and counts change callbacks. Calls then asks for
 * tokens, using up one character of the script per request, so a position in the script is also
 * the number of a call.
 */
#include "agent/identity.h"

#include "common/cli/paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "auth/oidc/testing/env.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/jose/base64url.h"
#include "platform/log/testing/capture_writer.h"

namespace brinmor::agent {
namespace BRINMOR_UNITY_ID {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using brinmor::testing::RunCoroutine;
using platform::log::testing::CaptureWriter;
using Token = auth::Token;
using SysTime = std::chrono::system_clock::time_point;
using auth::oidc::testing::ScopedEnv;
using auth::oidc::testing::UnsignedJWT;

// Answers from a script: 'S' a token, 'F' a failure.
class ScriptedSource : public auth::TokenSource {
 public:
  explicit ScriptedSource(std::string script, std::string access_token = "opaque-access-token")
      : script_(std::move(script)), access_token_(std::move(access_token)) {}
  asio::awaitable<Result<auth::Token>> Token(Context) override {
    char next = 'F';
    {
      std::lock_guard lock(mu_);
      // Once the script is used up, next keeps its initial 'F', so further calls fail. A test that
      // needs a late success must spell it out in the script.
      if (at_ < script_.size()) next = script_[at_++];
    }
    // The warning test compares the logged error with this exact text.
    if (next == 'F') co_return Error("no token in file");
    auth::Token t;
    // Expiry keeps its default value, and the audit test still expects a token_expiry field for
    // it.
    t.AccessToken = auth::Secret(access_token_);
    t.TokenType = "Bearer";
    co_return t;
  }

 private:
  std::mutex mu_;
  std::string script_;
  size_t at_ = 0;
  std::string access_token_;
};

// The clock and the callback given to Source capture this Rig's address, so a Rig must stay where
// it was built: a copy would share a Source that still reads and counts in the first one.
struct Rig {
  std::shared_ptr<CaptureWriter> Writer = std::make_shared<CaptureWriter>();
  // An arbitrary fixed start. Time stands still until a test adds to Now, which lets tests compare
  // wait times for equality.
  SysTime Now = SysTime(std::chrono::seconds(1'700'000'000));
  int Notified = 0;
  std::shared_ptr<LoggingTokenSource> Source;

  explicit Rig(std::string script, std::string access_token = "opaque-access-token") {
    Source = std::make_shared<LoggingTokenSource>(std::make_shared<ScriptedSource>(std::move(script), access_token),
                                                  platform::log::Logger(Writer), [this] { return Now; });
    // Set before the first Token call, so the very first change of state is counted too.
    Source->SetOnChange([this] { ++Notified; });
  }
  int Count(std::string_view message) const {
    int n = 0;
    // Compares the whole message, and skips records that have none.
    for (const auto& r : Writer->TextRecords())
      if (r.count("message") && r.at("message") == message) ++n;
    return n;
  }
};

// Results are dropped because the callers look at the log and the state instead. The source is
// taken by value so that the coroutine holds its own reference while suspended.
asio::awaitable<void> Calls(std::shared_ptr<LoggingTokenSource> source, int n) {
  for (int i = 0; i < n; ++i) {
    Result<Token> t = co_await source->Token(Background());
    (void)t;
  }
}

TEST(EffectiveIdentityConfig, TheConfiguredSectionWinsWheneverAnyFieldIsSet) {
  struct Case {
    const char* Name;
    const char* IssuerEnv;
    auth::oidc::ClientConfig Configured;
    auth::oidc::ClientConfig Want;
  };
  auth::oidc::ClientConfig builtin;
  builtin.Type = "oidc";
  builtin.URL = std::string(kDefaultOIDCIssuer);
  builtin.ClientID = "brinmor-cli";
  // Where `agent auth` writes by default.
  builtin.TokenFile = common::cli::DefaultPersistenceFile("quarn", "brinmor", "auth").value();
  // Differs from the built-in identity in the URL alone, which shows that the variable changes
  // nothing else.
  auth::oidc::ClientConfig from_env = builtin;
  from_env.URL = "https://issuer.test/realms/own";
  auth::oidc::ClientConfig only_url;
  only_url.URL = "https://issuer.test";
  // Sets nothing but a field inside a nested struct, so this row fails if the emptiness test looks
  // at top-level fields only.
  auth::oidc::ClientConfig only_tls;
  only_tls.TLSClient.InsecureSkipVerify = true;
  auth::oidc::ClientConfig only_secret;
  only_secret.ClientSecret = auth::Secret("s3cret");
  const Case cases[] = {
      {"empty: the built-in identity", nullptr, {}, builtin},
      {"empty with the issuer variable", "https://issuer.test/realms/own", {}, from_env},
      {"an empty issuer variable counts as unset", "", {}, builtin},
      {"only url: used unchanged, nothing completed", "https://ignored.test", only_url, only_url},
      {"only a nested tls field counts as set", nullptr, only_tls, only_tls},
      {"only a secret counts as set", nullptr, only_secret, only_secret},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A null IssuerEnv is passed as nullopt and "" as a variable that is set but empty, so the two
    // rows stay distinct. Built anew in each round, before the settings are read, because the
    // issuer is looked up during the call below.
    ScopedEnv env({{"BRINMOR_AGENT_OIDC_ISSUER", c.IssuerEnv ? std::optional<std::string>(c.IssuerEnv) : std::nullopt}});
    auth::oidc::ClientConfig got = EffectiveIdentityConfig(c.Configured);
    EXPECT_EQ(got.Type, c.Want.Type);
    EXPECT_EQ(got.URL, c.Want.URL);
    EXPECT_EQ(got.ClientID, c.Want.ClientID);
    EXPECT_EQ(got.TokenFile, c.Want.TokenFile);
    EXPECT_EQ(got.ClientSecret.UnmaskedString(), c.Want.ClientSecret.UnmaskedString());
    EXPECT_EQ(got.TLSClient.InsecureSkipVerify, c.Want.TLSClient.InsecureSkipVerify);
    // No row sets these three, so a value here would mean that the code filled in something of its
    // own.
    EXPECT_EQ(got.KeycloakRealm, "");
    EXPECT_EQ(got.Audience, "");
    EXPECT_EQ(got.ClientSecretFile, "");
  }
}

TEST(NewAgentIdentity, WhoSignsTheTunnelsIn) {
  // Removes the issuer variable so that the outcome does not depend on the environment the tests
  // run in.
  ScopedEnv env({{"BRINMOR_AGENT_OIDC_ISSUER", std::nullopt}});
  auth::oidc::ClientConfig only_url;
  only_url.URL = "https://issuer.test";
  auth::oidc::ClientConfig token_file;
  token_file.URL = "https://issuer.test";
  token_file.ClientID = "agent";
  // The file does not exist, yet its row expects a source: a missing token is a matter for Token
  // calls, not for creation.
  token_file.TokenFile = "/nonexistent/auth.yaml";
  struct Case {
    const char* Name;
    auth::oidc::ClientConfig Configured;
    const char* Management;
    bool WantSource;
    std::string WantError;
    std::string WantClientId;
  };
  const Case cases[] = {
      {"no identity, no console: tunnels connect without a token", {}, "", false, "", ""},
      {"no identity with a console: the built-in sign-in", {}, "127.0.0.1:4444", true, "", "brinmor-cli"},
      {"a section that sets only url fails", only_url, "", false,
       "failed to create OIDC token source: failed to create token source from config: no identity information found in config", ""},
      {"a token file without a console", token_file, "", true, "", "agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Result<std::optional<AgentIdentity>> got = NewAgentIdentity(c.Configured, c.Management, platform::log::Logger());
    // The three outcomes are told apart in order: an error, a success that holds no identity, and
    // a success with one. The client id is compared only in the last.
    if (!c.WantError.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.WantError);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->has_value(), c.WantSource);
    if (!c.WantSource) continue;
    EXPECT_EQ((*got)->Config.ClientID, c.WantClientId);
    EXPECT_NE((*got)->Source, nullptr);
    EXPECT_TRUE(static_cast<bool>((*got)->TunnelSource));
  }
}

TEST(LoggingTokenSource, WarnsOnTheFirstAndEveryTwelfthFailureOverTheLifeOfTheSource) {
  struct Case {
    const char* Name;
    std::string Script;
    // 1-based indexes of the calls whose failure warns.
    std::vector<int> WarnAt;
  };
  // Positions count calls, while the warning rule counts failures. In the third row call 12
  // succeeds, so the 12th failure is call 13. In the fourth the first two calls succeed, so call 3
  // is the 1st failure and call 14 the 12th.
  const Case cases[] = {
      {"1st, 12th, 24th and 36th of 36 failures", std::string(36, 'F'), {1, 12, 24, 36}},
      {"2nd to 11th are quiet", std::string(11, 'F'), {1}},
      {"a success does not reset the count", std::string(11, 'F') + "S" + "F", {1, 13}},
      {"failures after successes: the first failure of the life warns", "SSF" + std::string(11, 'F'), {3, 14}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Rig rig(c.Script);
    std::vector<int> warned;
    for (int i = 1; i <= static_cast<int>(c.Script.size()); ++i) {
      // Records from this index on were written by call i. This relies on each captured line
      // giving one text record, as the line count serves as an index into the records.
      size_t before = rig.Writer->Lines().size();
      RunCoroutine(Calls(rig.Source, 1));
      auto records = rig.Writer->TextRecords();
      for (size_t r = before; r < records.size(); ++r) {
        // Rows with an 'S' also log the success message, which must not count as a warning.
        if (records[r]["message"] != "waiting for agent identity token, tunnels connect once signed in") continue;
        EXPECT_EQ(records[r]["level"], "warn");
        EXPECT_EQ(records[r]["error"], "no token in file");
        EXPECT_EQ(records[r]["hint"], "sign in from the management console, or with the agent's auth command");
        warned.push_back(i);
      }
    }
    EXPECT_THAT(warned, ElementsAreArray(c.WarnAt));
  }
}

TEST(LoggingTokenSource, SignInStateChangesNotifyOnceEach) {
  // Spent in four steps of 1, 1, 20 and 2 calls: a success, the failure that begins the wait,
  // failures during it, and two successes that end it.
  Rig rig("SF" + std::string(20, 'F') + "SS");
  RunCoroutine(Calls(rig.Source, 1));
  EXPECT_EQ(rig.Notified, 1) << "initial to signed in";
  EXPECT_TRUE(rig.Source->Status().SignedIn);
  EXPECT_FALSE(rig.Source->Status().WaitingSince.has_value());

  // The clock does not move during the call, so the start of the wait must equal this value
  // exactly.
  const SysTime failed_at = rig.Now;
  RunCoroutine(Calls(rig.Source, 1));
  EXPECT_EQ(rig.Notified, 2) << "signed in to waiting";
  IdentityStatus waiting = rig.Source->Status();
  EXPECT_FALSE(waiting.SignedIn);
  EXPECT_EQ(waiting.WaitingSince, failed_at);

  // Without this step, a wait wrongly restarted by a later failure would carry the same time and
  // go unnoticed.
  rig.Now += std::chrono::minutes(5);
  RunCoroutine(Calls(rig.Source, 20));
  EXPECT_EQ(rig.Notified, 2) << "further failures while waiting";
  EXPECT_EQ(rig.Source->Status().WaitingSince, failed_at) << "the wait keeps its start";

  RunCoroutine(Calls(rig.Source, 2));
  EXPECT_EQ(rig.Notified, 3) << "waiting to signed in, then nothing";
  EXPECT_TRUE(rig.Source->Status().SignedIn);
  EXPECT_FALSE(rig.Source->Status().WaitingSince.has_value());
  // Three calls have succeeded by now, one before the wait and two after it.
  EXPECT_EQ(rig.Count("obtained agent identity token"), 1) << "the success message appears once in the life";

  // A new Rig is needed to reach waiting straight from the initial state, as the first one has
  // already been signed in.
  Rig fresh("F");
  fresh.Source->SetOnChange({});
  RunCoroutine(Calls(fresh.Source, 1));
  EXPECT_EQ(fresh.Notified, 0) << "a removed callback is not called";
  EXPECT_TRUE(fresh.Source->Status().WaitingSince.has_value()) << "initial to waiting";
}

TEST(TokenAuditEvent, NamesIssuerAndSubjectOfAReadableTokenAndNeverTheToken) {
  struct Case {
    const char* Name;
    std::string Token;
    std::map<std::string, std::string> Want;  // fields besides token_expiry
  };
  // Rows with an empty Want still log the expiry; they only lack claims. In the wrong-type row the
  // numeric sub discards the valid iss as well, since the claims are read as a whole or not at
  // all.
  const Case cases[] = {
      {"issuer and subject", UnsignedJWT(R"({"iss":"https://issuer.test","sub":"agent-7","exp":1})"),
       {{"token_issuer", "https://issuer.test"}, {"token_subject", "agent-7"}}},
      {"subject only", UnsignedJWT(R"({"sub":"agent-7"})"), {{"token_subject", "agent-7"}}},
      {"empty claims add nothing", UnsignedJWT(R"({"iss":"","sub":""})"), {}},
      {"two parts", "aGVhZA.eyJzdWIiOiJ4In0", {}},
      {"four parts", UnsignedJWT(R"({"sub":"x"})") + ".more", {}},
      {"payload not base64url", "aGVhZA.!!!.c2ln", {}},
      {"padded payload is not unpadded base64url", "aGVhZA.eyJzdWIiOiJ4In0=.c2ln", {}},
      {"payload not JSON", "aGVhZA." + platform::jose::Base64URLEncode("not json") + ".c2ln", {}},
      {"a claim of the wrong type", UnsignedJWT(R"({"iss":"x","sub":7})"), {}},
      {"opaque token", "opaque-access-token", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Rig rig("S", c.Token);
    RunCoroutine(Calls(rig.Source, 1));
    auto records = rig.Writer->TextRecords();
    // The single success must give one record, so a change of state may not log a line of its own.
    ASSERT_EQ(records.size(), 1u);
    auto& r = records[0];
    EXPECT_EQ(r["message"], "obtained agent identity token");
    EXPECT_EQ(r["level"], "info");
    EXPECT_EQ(r.count("token_expiry"), 1u);
    // Checks both directions: a wanted field must have its value, and one that is not wanted must
    // be absent rather than empty.
    for (const char* key : {"token_issuer", "token_subject"}) {
      if (c.Want.count(key)) EXPECT_EQ(r[key], c.Want.at(key)) << key;
      else EXPECT_EQ(r.count(key), 0u) << key;
    }
    // Searches the raw line, so a token that slipped into any field or the message would be found.
    EXPECT_THAT(rig.Writer->Lines()[0], Not(HasSubstr(c.Token)));
  }
}

BRINMOR_CO_TEST(TunnelTokenSourceFactory, EachTunnelWaitsInAFreshSourceOverTheSharedOne) {
  // A tunnel's source waits over the shared one and gives up at its bound.
  Rig rig(std::string(100, 'F'));
  auto factory = NewTunnelTokenSourceFactory(rig.Source, false);
  auth::TokenSourcePtr tunnel_source = factory(Background());
  // The plain ASSERT macros leave the function with a return statement, which a coroutine may not
  // contain.
  BRINMOR_CO_ASSERT(tunnel_source != nullptr);
  EXPECT_NE(tunnel_source, factory(Background())) << "each tunnel client gets a fresh source";
  // 50 ms is far below both the 5 s poll interval and the 300 s bound, so the context ends the
  // wait and its error is the one returned.
  auto [ctx, cancel] = WithTimeout(Background(), 50 * Millisecond);
  Result<Token> got = co_await tunnel_source->Token(ctx);
  cancel();
  BRINMOR_CO_ASSERT(!got);
  EXPECT_EQ(got.error().Message(), "context deadline exceeded");
  // The tunnel's own source knows nothing of the Rig's counter. One notification means that a poll
  // reached the shared source, failed there and began its wait.
  EXPECT_EQ(rig.Notified, 1) << "the wait went through the shared source";
}

}  // namespace
}  // namespace brinmor::agent
