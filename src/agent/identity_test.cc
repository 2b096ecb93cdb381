#include "agent/identity.h"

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
namespace {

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
      if (at_ < script_.size()) next = script_[at_++];
    }
    if (next == 'F') co_return Error("no token in file");
    auth::Token t;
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

struct Rig {
  std::shared_ptr<CaptureWriter> writer = std::make_shared<CaptureWriter>();
  SysTime now = SysTime(std::chrono::seconds(1'700'000'000));
  int notified = 0;
  std::shared_ptr<LoggingTokenSource> source;

  explicit Rig(std::string script, std::string access_token = "opaque-access-token") {
    source = std::make_shared<LoggingTokenSource>(std::make_shared<ScriptedSource>(std::move(script), access_token),
                                                  platform::log::Logger(writer), [this] { return now; });
    source->SetOnChange([this] { ++notified; });
  }
  int Count(std::string_view message) const {
    int n = 0;
    for (const auto& r : writer->TextRecords())
      if (r.count("message") && r.at("message") == message) ++n;
    return n;
  }
};

asio::awaitable<void> Calls(std::shared_ptr<LoggingTokenSource> source, int n) {
  for (int i = 0; i < n; ++i) {
    Result<Token> t = co_await source->Token(Background());
    (void)t;
  }
}

TEST(EffectiveIdentityConfig, TheConfiguredSectionWinsWheneverAnyFieldIsSet) {
  struct Case {
    const char* name;
    const char* issuer_env;
    auth::oidc::ClientConfig configured;
    auth::oidc::ClientConfig want;
  };
  auth::oidc::ClientConfig builtin;
  builtin.Type = "oidc";
  builtin.URL = std::string(kDefaultOIDCIssuer);
  builtin.ClientID = "brinmor-cli";
  builtin.TokenFile = "~/.config/quarn/brinmor/auth.yaml";
  auth::oidc::ClientConfig from_env = builtin;
  from_env.URL = "https://issuer.test/realms/own";
  auth::oidc::ClientConfig only_url;
  only_url.URL = "https://issuer.test";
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
    SCOPED_TRACE(c.name);
    ScopedEnv env({{"BRINMOR_AGENT_OIDC_ISSUER", c.issuer_env ? std::optional<std::string>(c.issuer_env) : std::nullopt}});
    auth::oidc::ClientConfig got = EffectiveIdentityConfig(c.configured);
    EXPECT_EQ(got.Type, c.want.Type);
    EXPECT_EQ(got.URL, c.want.URL);
    EXPECT_EQ(got.ClientID, c.want.ClientID);
    EXPECT_EQ(got.TokenFile, c.want.TokenFile);
    EXPECT_EQ(got.ClientSecret.UnmaskedString(), c.want.ClientSecret.UnmaskedString());
    EXPECT_EQ(got.TLSClient.InsecureSkipVerify, c.want.TLSClient.InsecureSkipVerify);
    EXPECT_EQ(got.KeycloakRealm, "");
    EXPECT_EQ(got.Audience, "");
    EXPECT_EQ(got.ClientSecretFile, "");
  }
}

TEST(NewAgentIdentity, WhoSignsTheTunnelsIn) {
  ScopedEnv env({{"BRINMOR_AGENT_OIDC_ISSUER", std::nullopt}});
  auth::oidc::ClientConfig only_url;
  only_url.URL = "https://issuer.test";
  auth::oidc::ClientConfig token_file;
  token_file.URL = "https://issuer.test";
  token_file.ClientID = "agent";
  token_file.TokenFile = "/nonexistent/auth.yaml";
  struct Case {
    const char* name;
    auth::oidc::ClientConfig configured;
    const char* management;
    bool want_source;
    std::string want_error;
    std::string want_client_id;
  };
  const Case cases[] = {
      {"no identity, no console: tunnels connect without a token", {}, "", false, "", ""},
      {"no identity with a console: the built-in sign-in", {}, "127.0.0.1:4444", true, "", "brinmor-cli"},
      {"a section that sets only url fails", only_url, "", false,
       "failed to create OIDC token source: failed to create token source from config: no identity information found in config", ""},
      {"a token file without a console", token_file, "", true, "", "agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::optional<AgentIdentity>> got = NewAgentIdentity(c.configured, c.management, platform::log::Logger());
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->has_value(), c.want_source);
    if (!c.want_source) continue;
    EXPECT_EQ((*got)->Config.ClientID, c.want_client_id);
    EXPECT_NE((*got)->Source, nullptr);
    EXPECT_TRUE(static_cast<bool>((*got)->TunnelSource));
  }
}

TEST(LoggingTokenSource, WarnsOnTheFirstAndEveryTwelfthFailureOverTheLifeOfTheSource) {
  struct Case {
    const char* name;
    std::string script;
    // 1-based indexes of the calls whose failure warns.
    std::vector<int> warn_at;
  };
  const Case cases[] = {
      {"1st, 12th, 24th and 36th of 36 failures", std::string(36, 'F'), {1, 12, 24, 36}},
      {"2nd to 11th are quiet", std::string(11, 'F'), {1}},
      {"a success does not reset the count", std::string(11, 'F') + "S" + "F", {1, 13}},
      {"failures after successes: the first failure of the life warns", "SSF" + std::string(11, 'F'), {3, 14}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.script);
    std::vector<int> warned;
    for (int i = 1; i <= static_cast<int>(c.script.size()); ++i) {
      size_t before = rig.writer->Lines().size();
      RunCoroutine(Calls(rig.source, 1));
      auto records = rig.writer->TextRecords();
      for (size_t r = before; r < records.size(); ++r) {
        if (records[r]["message"] != "waiting for agent identity token, tunnels connect once signed in") continue;
        EXPECT_EQ(records[r]["level"], "warn");
        EXPECT_EQ(records[r]["error"], "no token in file");
        EXPECT_EQ(records[r]["hint"], "sign in from the management console, or with the agent's auth command");
        warned.push_back(i);
      }
    }
    EXPECT_THAT(warned, ElementsAreArray(c.warn_at));
  }
}

TEST(LoggingTokenSource, SignInStateChangesNotifyOnceEach) {
  Rig rig("SF" + std::string(20, 'F') + "SS");
  RunCoroutine(Calls(rig.source, 1));
  EXPECT_EQ(rig.notified, 1) << "initial to signed in";
  EXPECT_TRUE(rig.source->Status().SignedIn);
  EXPECT_FALSE(rig.source->Status().WaitingSince.has_value());

  const SysTime failed_at = rig.now;
  RunCoroutine(Calls(rig.source, 1));
  EXPECT_EQ(rig.notified, 2) << "signed in to waiting";
  IdentityStatus waiting = rig.source->Status();
  EXPECT_FALSE(waiting.SignedIn);
  EXPECT_EQ(waiting.WaitingSince, failed_at);

  rig.now += std::chrono::minutes(5);
  RunCoroutine(Calls(rig.source, 20));
  EXPECT_EQ(rig.notified, 2) << "further failures while waiting";
  EXPECT_EQ(rig.source->Status().WaitingSince, failed_at) << "the wait keeps its start";

  RunCoroutine(Calls(rig.source, 2));
  EXPECT_EQ(rig.notified, 3) << "waiting to signed in, then nothing";
  EXPECT_TRUE(rig.source->Status().SignedIn);
  EXPECT_FALSE(rig.source->Status().WaitingSince.has_value());
  EXPECT_EQ(rig.Count("obtained agent identity token"), 1) << "the success message appears once in the life";

  Rig fresh("F");
  fresh.source->SetOnChange({});
  RunCoroutine(Calls(fresh.source, 1));
  EXPECT_EQ(fresh.notified, 0) << "a removed callback is not called";
  EXPECT_TRUE(fresh.source->Status().WaitingSince.has_value()) << "initial to waiting";
}

TEST(TokenAuditEvent, NamesIssuerAndSubjectOfAReadableTokenAndNeverTheToken) {
  struct Case {
    const char* name;
    std::string token;
    std::map<std::string, std::string> want;  // fields besides token_expiry
  };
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
    SCOPED_TRACE(c.name);
    Rig rig("S", c.token);
    RunCoroutine(Calls(rig.source, 1));
    auto records = rig.writer->TextRecords();
    ASSERT_EQ(records.size(), 1u);
    auto& r = records[0];
    EXPECT_EQ(r["message"], "obtained agent identity token");
    EXPECT_EQ(r["level"], "info");
    EXPECT_EQ(r.count("token_expiry"), 1u);
    for (const char* key : {"token_issuer", "token_subject"}) {
      if (c.want.count(key)) EXPECT_EQ(r[key], c.want.at(key)) << key;
      else EXPECT_EQ(r.count(key), 0u) << key;
    }
    EXPECT_THAT(rig.writer->Lines()[0], Not(HasSubstr(c.token)));
  }
}

BRINMOR_CO_TEST(TunnelTokenSourceFactory, EachTunnelWaitsInAFreshSourceOverTheSharedOne) {
  // A tunnel's source waits over the shared one and gives up at its bound.
  Rig rig(std::string(100, 'F'));
  auto factory = NewTunnelTokenSourceFactory(rig.source, false);
  auth::TokenSourcePtr tunnel_source = factory(Background());
  BRINMOR_CO_ASSERT(tunnel_source != nullptr);
  EXPECT_NE(tunnel_source, factory(Background())) << "each tunnel client gets a fresh source";
  auto [ctx, cancel] = WithTimeout(Background(), 50 * Millisecond);
  Result<Token> got = co_await tunnel_source->Token(ctx);
  cancel();
  BRINMOR_CO_ASSERT(!got);
  EXPECT_EQ(got.error().Message(), "context deadline exceeded");
  EXPECT_EQ(rig.notified, 1) << "the wait went through the shared source";
}

}  // namespace
}  // namespace brinmor::agent
