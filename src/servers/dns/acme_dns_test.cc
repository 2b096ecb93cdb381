/*
 * Checks the acme-dns update operation from the password generator up to a TXT answer fetched from
 * a running DNS server. Random sources with a known draw order make passwords predictable, so
 * tests can tell which account received which draw. The fixture builds one resource with two
 * accounts over its own store, and its Send passes a request straight to ServeUpdate and hands
 * back the recorded response, which tests compare with what the store then holds. The last two
 * tests go through a listening HTTP server instead, and the final one also queries a DNS server
 * that shares the store.
 */
#include "servers/dns/acme_dns.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <filesystem>
#include <regex>
#include <set>

#include "common/httpserver/server.h"
#include "common/httpserver/testing/server.h"
#include "common/tlsconfig/self_signed.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/http/recorder.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/log/testing/scoped_log_state.h"
#include "platform/process/process.h"
#include "servers/dns/embedded.h"

namespace brinmor::servers::dns {
namespace BRINMOR_UNITY_ID {

namespace phttp = platform::http;
using Values = std::vector<std::string>;

// Each draw fills its bytes with the draw's number (1, 2, ...), so the n-th password is that
// byte 24 times in hexadecimal.
RandomSource AcmeCountingSource() {
  // The count sits behind a shared_ptr because a RandomSource is a copyable std::function: every
  // copy advances the same count, instead of each starting again at 1.
  auto draws = std::make_shared<int>(0);
  return [draws](std::span<uint8_t> out) -> Status {
    ++*draws;
    for (uint8_t& b : out) b = static_cast<uint8_t>(*draws);
    return Ok();
  };
}

// Two digits per byte, so n = 3 gives "03" repeated 24 times, 48 digits in all. Keep n below 256:
// the counting source wraps there, while "%02x" would grow to three digits.
std::string AcmeNthPassword(int n) {
  std::string out;
  for (int i = 0; i < 24; ++i) out += Sprintf("%02x", n);
  return out;
}

// Fails from the given draw on (1-based).
RandomSource AcmeFailingSource(int from) {
  auto draws = std::make_shared<int>(0);
  return [draws, from](std::span<uint8_t> out) -> Status {
    // The count rises before the comparison. With from = 2 the first draw compares 1 >= 2 and
    // fills the span, the second compares 2 >= 2 and fails, and so does each later one.
    if (++*draws >= from) return Errorf("no entropy");
    for (uint8_t& b : out) b = 0xab;
    return Ok();
  };
}

// Covers the encoding with fixed bytes, the system's source with its real output, and the error
// path with a source that fails at once.
TEST(ACMEDNSPasswordTest, TwentyFourBytesAsLowerCaseHexHighNibbleFirst) {
  RandomSource fixed = [](std::span<uint8_t> out) -> Status {
    // The 24 bytes run from 0xf0 to 0xff and then wrap through the cast to 0x00 up to 0x07. The
    // expected text therefore shows both the digit order within a byte and that small bytes keep
    // their leading zero.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0xf0 + i);
    return Ok();
  };
  auto fixed_password = GenerateACMEDNSPassword(fixed);
  ASSERT_TRUE(fixed_password) << fixed_password.error().Message();
  EXPECT_EQ(*fixed_password, "f0cf6a2a5dfbda2991dae5c2d085aa6653795fdd29ecc1b8");

  // Real random output can't be compared with a fixed text, so the draws are checked for their
  // form and for being distinct; a repeat among four 192-bit values is not a realistic accident.
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto p = GenerateACMEDNSPassword(CryptoRandom);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_TRUE(std::regex_match(*p, std::regex("[0-9a-f]{48}"))) << *p;
    seen.insert(*p);
  }
  EXPECT_EQ(seen.size(), 4u) << "the system's source repeated a password";

  auto failed = GenerateACMEDNSPassword(AcmeFailingSource(1));
  ASSERT_FALSE(failed);
  // The source's message arrives bare, with no prefix added by the generator. The "failed to
  // generate password" wording seen in later tests comes from the account-making callers.
  EXPECT_EQ(failed.error().Message(), "no entropy");
}

// Only one dot is taken off before one is put on, so "example.org.." still ends in two. Letter
// case passes through unchanged here; it is the store that folds names to lower case when it is
// given one.
TEST(ACMEDNSNameTest, OneTrailingDotIsDropped) {
  const std::pair<const char*, const char*> cases[] = {
      {"example.org", "_acme-challenge.example.org."},
      {"example.org.", "_acme-challenge.example.org."},
      {"example.org..", "_acme-challenge.example.org.."},
      {"Mail.Example.ORG", "_acme-challenge.Mail.Example.ORG."},
  };
  for (const auto& [domain, want] : cases) {
    SCOPED_TRACE(domain);
    EXPECT_EQ(ACMEChallengeFQDN(domain), want);
  }
}

// The position in each message counts from 0, so a good account placed first moves the expected
// number to 1. Each case carries its own random source, which keeps one case's draws from shifting
// the failure point of another.
TEST(ACMEDNSResourceTest, ConstructionNamesTheFirstBadAccountByPosition) {
  struct Case {
    const char* Name;
    std::vector<ACMEDNSAccount> Accounts;
    RandomSource Random;
    const char* Want;
  };
  const ACMEDNSAccount good{"mail", "sub", "example.org"};
  // In the last case accounts 1 and 2 are duplicates of each other, yet the expected error is
  // about account 0, so a construction that went on past the first failure and reported a later
  // one would be noticed. The random failure case uses a source that fails from draw 2, which the
  // second account makes.
  const Case cases[] = {
      {"no user name", {good, {"", "s", "d"}}, AcmeCountingSource(),
       "acme-dns account 1: username, subdomain and domain are all required"},
      {"no subdomain", {{"u", "", "d"}}, AcmeCountingSource(),
       "acme-dns account 0: username, subdomain and domain are all required"},
      {"no domain", {good, {"v", "s", "d"}, {"u", "s", ""}}, AcmeCountingSource(),
       "acme-dns account 2: username, subdomain and domain are all required"},
      {"a user name taken by the first", {good, {"mail", "other", "example.net"}}, AcmeCountingSource(),
       "acme-dns account 1: duplicate username \"mail\""},
      {"the name is quoted with escapes", {{"a\"b", "s", "d"}, {"a\"b", "s", "d"}}, AcmeCountingSource(),
       "acme-dns account 1: duplicate username \"a\\\"b\""},
      {"the random source fails on the second", {good, {"v", "s", "d"}}, AcmeFailingSource(2),
       "acme-dns account 1: failed to generate password: no entropy"},
      {"the first failure ends it", {{"", "", ""}, good, good}, AcmeCountingSource(),
       "acme-dns account 0: username, subdomain and domain are all required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto made = NewACMEDNSResource(NewChallengeStore(), c.Accounts, c.Random);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Message(), c.Want);
  }
  // An empty account list is valid, and accounts can still be added later through Account.
  auto none = NewACMEDNSResource(NewChallengeStore(), {});
  EXPECT_TRUE(none) << "no accounts is a resource with none";
}

// Walks one resource through lookups, refusals and a new account. The order matters, because the
// password expected for the new account depends on how many draws came before it.
TEST(ACMEDNSResourceTest, AccountGivesTheHeldPasswordOrRefusesAnotherPair) {
  auto made = NewACMEDNSResource(NewChallengeStore(), {{"mail", "sub", "example.org"}, {"other", "o", "example.net"}},
                                 AcmeCountingSource());
  ASSERT_TRUE(made) << made.error().Message();
  ACMEDNSResource& resource = **made;

  auto configured = resource.Account("mail", "sub", "example.org");
  ASSERT_TRUE(configured) << configured.error().Message();
  // Construction draws once per configured account in list order, so "mail" holds draw 1 and
  // "other" draw 2. Looking them up draws nothing.
  EXPECT_EQ(*configured, AcmeNthPassword(1)) << "the configured account's own password";
  auto second = resource.Account("other", "o", "example.net");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, AcmeNthPassword(2));

  struct Refusal {
    const char* Name;
    const char* User;
    const char* Subdomain;
    const char* Domain;
    const char* Want;
  };
  // "Sub" against "sub" shows that the subdomain is compared byte for byte. The mismatch message
  // gives the held pair first and the requested pair after "not", each with the domain before the
  // subdomain.
  const Refusal refusals[] = {
      {"another domain", "mail", "sub", "example.net",
       "acme-dns account \"mail\" is for domain \"example.org\" and subdomain \"sub\", not \"example.net\" and \"sub\""},
      {"another subdomain", "mail", "Sub", "example.org",
       "acme-dns account \"mail\" is for domain \"example.org\" and subdomain \"sub\", not \"example.org\" and \"Sub\""},
      {"no user name", "", "sub", "example.org", "acme-dns account: username, subdomain and domain are all required"},
      {"no subdomain", "new", "", "example.org", "acme-dns account: username, subdomain and domain are all required"},
      {"no domain", "new", "s", "", "acme-dns account: username, subdomain and domain are all required"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.Name);
    auto refused = resource.Account(c.User, c.Subdomain, c.Domain);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), c.Want);
  }

  // A new user name gets a new account, and the same password on every later call.
  auto added = resource.Account("maddy", "mx", "mail.example.org");
  ASSERT_TRUE(added);
  // Draw 3 is expected because only the two configured accounts have drawn so far. Had a refused
  // call used up random bytes, this would be a higher number.
  EXPECT_EQ(*added, AcmeNthPassword(3));
  auto again = resource.Account("maddy", "mx", "mail.example.org");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *added);
  EXPECT_EQ(*resource.Account("mail", "sub", "example.org"), AcmeNthPassword(1)) << "a refusal changed nothing";

  // The configured account uses up the one draw that succeeds, so construction passes and the
  // first new account meets the failure.
  auto broken = NewACMEDNSResource(NewChallengeStore(), {{"mail", "sub", "example.org"}}, AcmeFailingSource(2));
  ASSERT_TRUE(broken);
  auto failed = (*broken)->Account("new", "s", "d");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "acme-dns account \"new\": failed to generate password: no entropy");
  // The same call is repeated because an entry stored before its password was made would now be
  // found and returned as a success.
  auto after = (*broken)->Account("new", "s", "d");
  EXPECT_FALSE(after) << "a failed creation leaves no account behind";
}

// A resource over a store of its own, with the accounts "mail" (subdomain "Sub", domain
// example.org) and "dotted" (domain example.org. with a trailing dot).
class ACMEDNSUpdateFixture : public ::testing::Test {
 protected:
  // The exact subdomain and domain given at construction must be repeated in the Account calls,
  // since another pair is an error and the results are dereferenced unchecked. "dotted" is looked
  // up with its trailing dot for the same reason.
  void SetUp() override {
    auto made = NewACMEDNSResource(store_, {{"mail", "Sub", "example.org"}, {"dotted", "d", "example.org."}},
                                   AcmeCountingSource());
    ASSERT_TRUE(made) << made.error().Message();
    resource_ = *made;
    key_ = *resource_->Account("mail", "Sub", "example.org");
    dotted_key_ = *resource_->Account("dotted", "d", "example.org.");
  }

  // The defaults describe a well-authenticated POST from "mail", so a case names only what
  // differs. An unset User sends no X-Api-User header, while an empty string sends the header with
  // an empty value.
  struct Sent {
    std::string Method = "POST";
    std::optional<std::string> User = "mail";
    std::optional<std::string> Key = std::nullopt;  // the account's key when unset
    std::string Body = {};
  };

  // Calls the resource directly, without a server or a socket. The request description is taken by
  // value so that the coroutine's own frame holds it across the suspension below.
  asio::awaitable<std::unique_ptr<phttp::ResponseRecorder>> Send(Sent s) {
    auto req = phttp::NewServerRequest(Background(), s.Method, "/update", s.Body);
    EXPECT_TRUE(req);
    if (s.User) req->Header.Set("X-Api-User", *s.User);
    // An unset key becomes "dotted"'s key for that user and "mail"'s key for anyone else,
    // including an unknown or absent user. That way "Mail" is refused for its name although the
    // key it sends is a good one.
    const std::string key = s.Key.value_or(s.User == std::optional<std::string>("dotted") ? dotted_key_ : key_);
    // An empty key means that the header is left out entirely, which is how the cases ask for a
    // request without a key.
    if (!key.empty()) req->Header.Set("X-Api-Key", key);
    auto rec = std::make_unique<phttp::ResponseRecorder>();
    co_await resource_->ServeUpdate(*rec, *req);
    co_return rec;
  }

  std::shared_ptr<ChallengeStore> store_ = NewChallengeStore();
  std::shared_ptr<ACMEDNSResource> resource_;
  std::string key_, dotted_key_;
};

// Both fixture accounts publish here: "example.org" and "example.org." lead to the same name.
constexpr const char* kAcmeName = "_acme-challenge.example.org.";

// The table follows the order of the checks: method, user name, key, body. A GET without
// credentials has to give 405 rather than 401, and a request with a valid body but a bad key has
// to stop at 401.
BRINMOR_CO_TEST_F(ACMEDNSUpdateFixture, RefusalsAreExactAndChangeNothing) {
  struct Case {
    const char* Name;
    Sent Request;
    int Status;
    const char* Body;
  };
  const std::string valid = R"({"subdomain":"Sub","txt":"v"})";
  // It has the right length but differs from the real key, which is "01" repeated 24 times. The
  // cases around it change the length by one digit each way, so a comparison that stopped at the
  // shorter text would be caught.
  const std::string wrong_same_length(48, '0');
  // The two limits of the body checks are worth noting: text after a complete object is an error,
  // not ignored, and the oversized body of 65537 spaces gives 413 although it is not JSON either,
  // so size is decided before parsing.
  const std::vector<Case> cases = {
      {"GET before any authentication", {.Method = "GET", .User = std::nullopt, .Key = ""}, 405, "method not allowed"},
      {"GET with good credentials", {.Method = "GET", .Body = valid}, 405, "method not allowed"},
      {"PUT", {.Method = "PUT", .Body = valid}, 405, "method not allowed"},
      {"no user header", {.User = std::nullopt, .Body = valid}, 401, "unknown username"},
      {"an empty user", {.User = "", .Body = valid}, 401, "unknown username"},
      {"an unknown user with a good key", {.User = "Mail", .Body = valid}, 401, "unknown username"},
      {"no key", {.Key = "", .Body = valid}, 401, "invalid api key"},
      {"a wrong key of the same length", {.Key = wrong_same_length, .Body = valid}, 401, "invalid api key"},
      {"the key without its last digit", {.Key = key_.substr(0, 47), .Body = valid}, 401, "invalid api key"},
      {"the key and one more digit", {.Key = key_ + "0", .Body = valid}, 401, "invalid api key"},
      {"the other account's key", {.Key = dotted_key_, .Body = valid}, 401, "invalid api key"},
      {"an empty body", {.Body = ""}, 400, "invalid request body"},
      {"not JSON", {.Body = "subdomain=Sub&txt=v"}, 400, "invalid request body"},
      {"a JSON array", {.Body = R"([{"subdomain":"Sub","txt":"v"}])"}, 400, "invalid request body"},
      {"JSON null", {.Body = "null"}, 400, "invalid request body"},
      {"a subdomain that is a number", {.Body = R"({"subdomain":1,"txt":"v"})"}, 400, "invalid request body"},
      {"a txt that is a list", {.Body = R"({"subdomain":"Sub","txt":["v"]})"}, 400, "invalid request body"},
      {"something after the object", {.Body = valid + "{}"}, 400, "invalid request body"},
      {"a cut-off object", {.Body = R"({"subdomain":"Sub","txt":"v")"}, 400, "invalid request body"},
      {"the subdomain in another case", {.Body = R"({"subdomain":"sub","txt":"v"})"}, 422,
       "subdomain does not match the authenticated account"},
      {"no subdomain", {.Body = R"({"txt":"v"})"}, 422, "subdomain does not match the authenticated account"},
      {"the other account's subdomain", {.Body = R"({"subdomain":"d","txt":"v"})"}, 422,
       "subdomain does not match the authenticated account"},
      {"an empty txt", {.Body = R"({"subdomain":"Sub","txt":""})"}, 400, "txt must not be empty"},
      {"no txt", {.Body = R"({"subdomain":"Sub","other":"v"})"}, 400, "txt must not be empty"},
      {"a body over the limit", {.Body = std::string(kACMEDNSMaxBody + 1, ' ')}, 413, "request body too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Sent request = c.Request;
    auto rec = co_await Send(std::move(request));
    EXPECT_EQ(rec->Code(), c.Status);
    EXPECT_EQ(rec->Body(), std::string(c.Body) + "\n");
    EXPECT_EQ(rec->ResultHeader().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(rec->ResultHeader().Get("X-Content-Type-Options"), "nosniff");
    // The store is shared by all the cases and starts empty, so this also holds only if no earlier
    // case published under the name.
    EXPECT_TRUE(store_->Lookup(kAcmeName).empty()) << "a refused request published something";
  }
}

// The request lists "txt" before "subdomain" and carries an extra member. The answer has a fixed
// member order and drops the extra one, so it is built from the parsed values rather than copied
// from the body.
BRINMOR_CO_TEST_F(ACMEDNSUpdateFixture, AnAcceptedValueIsEchoedAndPublishedUnderTheDomain) {
  Sent first{.Body = R"({"txt":"tok-1","extra":{"ignored":true},"subdomain":"Sub"})"};
  auto rec = co_await Send(std::move(first));
  EXPECT_EQ(rec->Code(), 200);
  EXPECT_EQ(rec->ResultHeader().Get("Content-Type"), "application/json");
  EXPECT_EQ(rec->Body(), "{\"subdomain\":\"Sub\",\"txt\":\"tok-1\"}\n");
  EXPECT_EQ(store_->Lookup(kAcmeName), Values{"tok-1"});
  EXPECT_TRUE(store_->Lookup("_acme-challenge.Sub.example.org.").empty()) << "the subdomain is no part of the name";

  // A body just at the limit is read whole.
  std::string padded = R"({"subdomain":"Sub","txt":"tok-2"})";
  // Trailing spaces are valid JSON whitespace, so the body reaches exactly 65536 bytes without
  // changing its meaning. One byte more is the 413 case of the refusal test.
  padded += std::string(kACMEDNSMaxBody - padded.size(), ' ');
  Sent full{.Body = padded};
  auto at_limit = co_await Send(std::move(full));
  EXPECT_EQ(at_limit->Code(), 200) << at_limit->Body();
  EXPECT_EQ(store_->Lookup(kAcmeName), (Values{"tok-1", "tok-2"}));
}

// Two values are kept because an ACME order for a domain and its wildcard needs two TXT values
// under the same name at once.
BRINMOR_CO_TEST_F(ACMEDNSUpdateFixture, ANameKeepsItsNewestTwoValues) {
  for (const char* txt : {"first", "second", "third"}) {
    Sent update{.Body = Sprintf(R"({"subdomain":"Sub","txt":"%s"})", txt)};
    auto rec = co_await Send(std::move(update));
    EXPECT_EQ(rec->Code(), 200) << txt;
  }
  // After two updates the name holds first and second; the third pushes out first. The comparison
  // also fixes the order, oldest to newest.
  EXPECT_EQ(store_->Lookup(kAcmeName), (Values{"second", "third"}));

  // Values added beside the API (the agent's own DNS-01 provider) make the name hold more;
  // every update then displaces only the oldest.
  store_->Add(kAcmeName, "provider");
  Sent fourth{.Body = R"({"subdomain":"Sub","txt":"fourth"})"};
  auto rec = co_await Send(std::move(fourth));
  EXPECT_EQ(rec->Code(), 200);
  // Before the fourth update the name holds second, third and provider. Only second is dropped, so
  // three values remain: an update makes room for itself but does not trim the name back to two.
  EXPECT_EQ(store_->Lookup(kAcmeName), (Values{"third", "provider", "fourth"}));
}

// The second value joins the first instead of starting a list of its own. Since the values are
// held by name and not by account, the two accounts also share the room for two values.
BRINMOR_CO_TEST_F(ACMEDNSUpdateFixture, ADomainWithATrailingDotSharesTheName) {
  Sent from_plain{.Body = R"({"subdomain":"Sub","txt":"from-plain"})"};
  auto plain = co_await Send(std::move(from_plain));
  EXPECT_EQ(plain->Code(), 200);
  Sent from_dotted{.User = "dotted", .Body = R"({"subdomain":"d","txt":"from-dotted"})"};
  auto dotted = co_await Send(std::move(from_dotted));
  EXPECT_EQ(dotted->Code(), 200) << dotted->Body();
  EXPECT_EQ(store_->Lookup(kAcmeName), (Values{"from-plain", "from-dotted"}));
}

// A writer whose body writes fail.
class AcmeBrokenWriter final : public phttp::ResponseWriter {
 public:
  phttp::Header& Header() override { return header_; }
  void WriteHeader(int status) override { status_ = status; }
  // Headers and status are accepted and only the body fails, which imitates a client whose
  // connection breaks after the update has been processed.
  asio::awaitable<Status> Write(platform::net::Bytes) override { co_return Errorf("connection reset"); }
  asio::awaitable<Status> Flush() override { co_return Ok(); }
  asio::awaitable<Result<platform::net::ConnPtr>> Hijack() override { co_return Error(phttp::ErrNotSupported); }
  // Kept readable so that a test can see which status was chosen even though no body got through.
  int status_ = 0;

 private:
  phttp::Header header_;
};

// The value is published before the answer is written, and a failed write does not take it back.
// The handler can only log at that point, because the 200 status has already been given out.
BRINMOR_CO_TEST_F(ACMEDNSUpdateFixture, AFailedAnswerIsLoggedAndTheValueStays) {
  auto logs = std::make_shared<platform::log::testing::CaptureWriter>();
  // The logger travels in the request's context, so the record is caught here without touching any
  // global logger.
  Context ctx = platform::log::WithLogger(Background(), platform::log::Logger(logs));
  auto req = phttp::NewServerRequest(ctx, "POST", "/update", R"({"subdomain":"Sub","txt":"v"})");
  // GoogleTest's ASSERT macros leave with a plain return, which a coroutine may not contain; the
  // BRINMOR_CO_ASSERT forms are used in coroutine tests instead.
  BRINMOR_CO_ASSERT(req.has_value());
  req->Header.Set("X-Api-User", "mail");
  req->Header.Set("X-Api-Key", key_);
  AcmeBrokenWriter w;
  co_await resource_->ServeUpdate(w, *req);
  EXPECT_EQ(w.status_, 200);
  auto records = logs->WithMessage("failed to write acme-dns update response");
  BRINMOR_CO_ASSERT(records.size() == 1u);
  EXPECT_EQ(records[0].value("level", ""), "error");
  EXPECT_EQ(store_->Lookup(kAcmeName), Values{"v"});
}

// Served by the framework's server with every record of its log kept, trace level included.
BRINMOR_CO_TEST_F(ACMEDNSUpdateFixture, TheKeyAppearsInNoLogRecord) {
  // Must come before the global level is changed, so that the state it restores at the end is the
  // one from before this test.
  platform::log::testing::ScopedLogState restore;
  platform::log::SetGlobalLevel(platform::log::Level::Trace);
  auto logs = std::make_shared<platform::log::testing::CaptureWriter>();
  common::httpserver::Options options;
  // The logger's own minimum is lowered along with the global level; if either stayed higher,
  // low-level records could be dropped and the search below would miss them.
  options.Logger = platform::log::Logger(logs).WithMinLevel(platform::log::Level::Trace);
  auto server = common::httpserver::NewServer({}, std::move(options));
  server->AddHandler("/update", resource_->UpdateHandler());
  TaskGroup tasks(co_await asio::this_coro::executor);
  auto running = co_await common::httpserver::testing::Start(tasks, server);
  BRINMOR_CO_ASSERT_OK(running);

  // It has the length of a real key, but "x" is no hexadecimal digit, so it can't match any
  // generated password. The refused request is searched for as well as the accepted one.
  const std::string wrong = std::string(47, '7') + "x";
  const std::vector<std::pair<std::string, int>> sent = {{key_, 200}, {wrong, 401}};
  for (const auto& [key, status] : sent) {
    std::vector<std::pair<std::string, std::string>> headers = {{"X-Api-User", "mail"}, {"X-Api-Key", key}};
    std::string url = running->Url + "/update";
    std::optional<std::string> body = R"({"subdomain":"Sub","txt":"logged-value"})";
    auto got = co_await common::httpserver::testing::Fetch("POST", std::move(url), std::move(headers), std::move(body));
    BRINMOR_CO_ASSERT_OK(got);
    EXPECT_EQ(got->Status, status);
  }
  // The lines are read only after the server has been stopped, as a request's record may be
  // written after its client already has the answer.
  co_await common::httpserver::testing::Stop(tasks, *running);
  const std::vector<std::string> lines = logs->Lines();
  // Without this, an empty log would pass the loop below with nothing searched. Two requests were
  // sent, hence at least two lines.
  EXPECT_GE(lines.size(), 2u) << "the access log wrote nothing, so this shows nothing";
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find(key_), std::string::npos) << line;
    EXPECT_EQ(line.find(wrong), std::string::npos) << line;
  }
}

// ---- the value answered by a DNS server over the same store

bool AcmeHaveTool(const char* path) {
  // On a developer's machine a missing tool just makes the caller return early, and the test
  // counts as passed. With CI set it is recorded as a failure, so the check can't vanish there
  // unnoticed.
  if (::access(path, X_OK) == 0) return true;
  if (std::getenv("CI") != nullptr) ADD_FAILURE() << path << " is missing (CI is set, so this fails)";
  return false;
}

asio::awaitable<std::string> AcmeRunKdig(std::vector<std::string> args) {
  // Both output callbacks hold the buffer through the shared_ptr, so it stays valid for as long as
  // the process object keeps them.
  auto out = std::make_shared<std::string>();
  platform::process::Command cmd;
  cmd.Path = args[0];
  cmd.Args = args;
  cmd.Stdout = [out](std::string_view chunk) { out->append(chunk); };
  cmd.Stderr = [out](std::string_view chunk) { out->append(chunk); };
  auto started = platform::process::Start(co_await asio::this_coro::executor, cmd);
  // A start failure is returned as if it were output. The caller's search then fails and prints
  // the reason.
  if (!started) co_return started.error().Message();
  // The limit of 20 seconds lies well inside the test's own 60, so a hanging query still leaves
  // time to report. The result of the wait is dropped because the caller judges the output alone.
  auto [ctx, cancel] = WithTimeout(Background(), 20 * Second);
  (void)co_await (*started)->Wait(ctx);
  cancel();
  co_return *out;
}

// Wraps a start hook: it runs the inner one, copies the addresses when that succeeded, and passes
// the result on unchanged. The parameters are by value, so the coroutine's frame owns them while
// the inner hook is awaited.
asio::awaitable<Result<std::unique_ptr<Instance>>> AcmeRecordingHook(StartHook inner,
                                                                     std::shared_ptr<std::vector<std::string>> seen,
                                                                     std::string text) {
  Result<std::unique_ptr<Instance>> got = co_await inner(std::move(text));
  if (got) *seen = (*got)->Addresses();
  co_return got;
}

// The whole path in one test: an HTTP update fills the store, and a DNS server over that same
// store answers with the value over TLS.
BRINMOR_CO_TEST_LIMIT(ACMEDNSServedTest, AnUpdateIsAnsweredAsTXTByTheDNSServer, 60 * Second) {
  if (!AcmeHaveTool("/usr/bin/kdig")) co_return;
  testing::TempDir dir;
  common::tlsconfig::SelfSignedConfig cert_config;
  cert_config.Subject.CommonName = "dns.test";
  cert_config.SAN.IPAddresses = {"127.0.0.1"};
  cert_config.Duration = "1h";
  cert_config.Bits = 2048;
  const std::string cert = (dir.Path() / "dns.crt").string(), key = (dir.Path() / "dns.key").string();
  BRINMOR_CO_ASSERT_OK(common::tlsconfig::CreateAndSaveSelfSignedKeyPair(cert, key, cert_config));

  // This one store is handed to both the resource and the DNS server further down; nothing else
  // connects the two.
  auto store = NewChallengeStore();
  auto made = NewACMEDNSResource(store, {{"mail", "sub", "example.test"}});
  BRINMOR_CO_ASSERT_OK(made);
  // This resource uses the system's random source, so the password can't be predicted and has to
  // be asked for.
  auto password = (*made)->Account("mail", "sub", "example.test");
  BRINMOR_CO_ASSERT_OK(password);
  auto server = common::httpserver::NewServer({});
  server->AddHandler("/update", (*made)->UpdateHandler());
  TaskGroup tasks(co_await asio::this_coro::executor);
  auto running = co_await common::httpserver::testing::Start(tasks, server);
  BRINMOR_CO_ASSERT_OK(running);

  auto config = std::make_shared<TemplateConfig>();
  config->ListenProtocol = "tls";
  config->EnableTLS = true;
  config->CertificatePath = cert;
  config->CertificateKeyPath = key;
  config->ListenInterface = "127.0.0.1";
  config->BaseDomain = "example.test";
  auto dns = NewEmbeddedServer(nullptr, "example.test", "", config, store, {});
  auto seen = std::make_shared<std::vector<std::string>>();
  // bind_front copies the current hook before the assignment replaces it, so the wrapper calls the
  // original and not itself.
  dns->Hook = std::bind_front(&AcmeRecordingHook, dns->Hook, seen);
  auto [ctx, cancel] = WithCancel(Background());
  BRINMOR_CO_ASSERT_OK(co_await dns->Start(ctx));
  BRINMOR_CO_ASSERT(seen->size() == 1u);
  // The configuration above sets no port, so the port in use is read from the running instance.
  // Searching from the right takes the last colon: an address ending in ":41234" gives "41234",
  // whatever colons come before.
  const std::string port = (*seen)[0].substr((*seen)[0].rfind(':') + 1);

  std::vector<std::pair<std::string, std::string>> headers = {{"X-Api-User", "mail"}, {"X-Api-Key", *password}};
  std::string url = running->Url + "/update";
  std::optional<std::string> body = R"({"subdomain":"sub","txt":"dns-served-value"})";
  auto got = co_await common::httpserver::testing::Fetch("POST", std::move(url), std::move(headers), std::move(body));
  BRINMOR_CO_ASSERT_OK(got);
  EXPECT_EQ(got->Status, 200) << got->Body;

  // With "+tls" alone kdig encrypts the query but does not verify the certificate, so the
  // self-signed one is enough.
  std::vector<std::string> args = {"/usr/bin/kdig", "@127.0.0.1", "-p", port, "+tls", "_acme-challenge.example.test", "TXT"};
  const std::string answer = co_await AcmeRunKdig(args);
  // kdig separates the fields with tabs: name, a time to live of 5 seconds, class, type, and the
  // value in quotes. The flags checked next, qr and aa, mark a response that is authoritative.
  EXPECT_NE(answer.find("_acme-challenge.example.test.\t5\tIN\tTXT\t\"dns-served-value\""), std::string::npos) << answer;
  EXPECT_NE(answer.find("Flags: qr aa"), std::string::npos) << answer;

  co_await dns->Stop();
  cancel();
  co_await common::httpserver::testing::Stop(tasks, *running);
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::servers::dns
