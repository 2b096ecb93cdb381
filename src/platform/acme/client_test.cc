/*
 * Runs the ACME client against a fake authority and checks nonce retries, error answers,
 * concurrent use from several event loops, and key authorizations. The networked tests share one
 * shape: a TaskGroup on the current executor carries the authority, NewClient points a client with
 * a new key at it, and the authority is stopped before the group. Replies come from the fake
 * itself, from RejectNonces for a number of refusals, or from SetAnswer for a fixed body at one
 * path. NoncesUsed then shows what the client really sent, which its return values alone would
 * not.
 */
#include "platform/acme/client.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <optional>
#include <set>
#include <vector>

#include "platform/base/task_group.h"
#include "platform/base/wait_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/http/client.h"
#include "platform/net/loops.h"
#include "test/fakes/acme_authority.h"
#include "test/fakes/issuer.h"

namespace brinmor::platform::acme {
namespace BRINMOR_UNITY_ID {

namespace fakes = test::fakes;
using brinmor::testing::RunCoroutine;

// `http` null: the loopback client of the fakes.
Client NewClient(const fakes::ACMEAuthority& ca, int retries, std::optional<http::Client> http = std::nullopt) {
  ClientOptions o;
  o.DirectoryURL = ca.DirectoryURL();
  o.Transport = NewHTTPTransport(http ? *http : fakes::LoopbackClient());
  // A new key for each client, so no account carries over from one test to another.
  auto key = tls::PrivateKey::GenerateECDSA();
  // EXPECT rather than ASSERT: gtest's ASSERT macros return without a value, which a function
  // returning a Client can't do.
  EXPECT_TRUE(key.has_value());
  o.AccountKey = *key;
  o.BadNonceRetries = retries;
  return Client(std::move(o));
}

// One row of the retry table. With a limit of 3 retries, Posts is the smaller of Rejected and 3,
// plus one for the first attempt: 2 rejections give 3 posts, 4 rejections give 4.
struct NonceCase {
  std::string Name;
  int Rejected;  // badNonce answers before the real one
  bool Registered;
  size_t Posts;  // signed requests the authority saw
};

// Registers once against an authority that refuses the first c.Rejected nonces, then compares both
// the outcome and the number of nonces spent with the row.
asio::awaitable<void> RegisterAfterRejections(NonceCase c) {
  TaskGroup tasks(co_await asio::this_coro::executor);
  auto ca = fakes::ACMEAuthority::Start(tasks);
  BRINMOR_CO_ASSERT_OK(ca);
  // The 3 here is the limit that the rows of the table are counted against; change both together.
  Client client = NewClient(**ca, 3);
  (*ca)->RejectNonces(c.Rejected);
  std::vector<std::string> contact(1, "mailto:ops@example.test");
  auto url = co_await client.Register(Background(), contact, true);
  EXPECT_EQ(url.has_value(), c.Registered);
  if (url.has_value()) {
    EXPECT_EQ(*url, (*ca)->URL() + "/account/1");
  } else {
    // Once the retries are used up, the authority's last refusal must come back as a typed
    // Problem, so that callers can tell badNonce from other errors without reading the text.
    const Problem* p = url.error().As<Problem>();
    EXPECT_NE(p, nullptr) << url.error().Message();
    if (p != nullptr) {
      EXPECT_EQ(p->Type, kBadNonce);
      EXPECT_EQ(p->Status, 400);
    }
  }
  auto used = (*ca)->NoncesUsed();
  EXPECT_EQ(used.size(), c.Posts);
  // Every attempt is signed with a nonce of its own, the one the last answer handed out.
  std::set<std::string> distinct(used.begin(), used.end());
  EXPECT_EQ(distinct.size(), used.size());
  for (const auto& n : used) EXPECT_FALSE(n.empty());
  co_await (*ca)->Stop();
  co_await tasks.Stop(5 * Second);
}

// The last two rows pin the boundary: 3 rejections still leave one attempt that succeeds, while a
// fourth uses up the last attempt.
TEST(ClientTest, BadNonceIsRetriedWithAFreshNonceUpToTheLimit) {
  for (const auto& c : std::vector<NonceCase>{{"accepted at once", 0, true, 1},
                                              {"two rejections", 2, true, 3},
                                              {"as many as the retries", 3, true, 4},
                                              {"one more than the retries", 4, false, 4}}) {
    SCOPED_TRACE(c.Name);
    // Each row gets its own coroutine and with it a new authority, which is why every successful
    // row can expect account 1.
    RunCoroutine(RegisterAfterRejections(c));
  }
}

// Goes through the ways an authority says no, one call at a time, with a fixed answer set just
// before each call. Only the registration at the start has to succeed.
BRINMOR_CO_TEST(ClientTest, ProblemDocumentsAndInvalidObjectsAreErrors) {
  TaskGroup tasks(co_await asio::this_coro::executor);
  auto ca = fakes::ACMEAuthority::Start(tasks);
  BRINMOR_CO_ASSERT_OK(ca);
  Client client = NewClient(**ca, 3);
  BRINMOR_CO_ASSERT_OK(co_await client.Register(Background(), {}, true));
  const std::string base = (*ca)->URL();

  // A refused order carries the problem document, subproblems included.
  (*ca)->SetAnswer("/order", 403, "application/problem+json",
                   R"({"type":"urn:ietf:params:acme:error:rejectedIdentifier","detail":"policy forbids",)"
                   R"("subproblems":[{"type":"urn:ietf:params:acme:error:caa","detail":"CAA forbids",)"
                   R"("identifier":{"type":"dns","value":"b.test"}}]})");
  std::vector<std::string> names;
  names.push_back("a.test");
  names.push_back("b.test");
  auto refused = co_await client.NewOrder(Background(), names);
  BRINMOR_CO_ASSERT(!refused.has_value());
  // The message joins the problem's type and detail, then adds each subproblem after a semicolon,
  // led by the name it concerns.
  EXPECT_EQ(refused.error().Message(),
            "acme: urn:ietf:params:acme:error:rejectedIdentifier: policy forbids; b.test: "
            "urn:ietf:params:acme:error:caa: CAA forbids");
  const Problem* p = refused.error().As<Problem>();
  BRINMOR_CO_ASSERT(p != nullptr);
  // The body has no "status" member, so the 403 can only come from the HTTP response.
  EXPECT_EQ(p->Status, 403);
  BRINMOR_CO_ASSERT(p->Subproblems.size() == 1u);
  EXPECT_EQ(p->Subproblems[0].Ident.Value, "b.test");

  // An invalid authorization ends the wait with its challenge's problem.
  (*ca)->SetAnswer("/authz/1", 200, "application/json",
                   R"({"status":"invalid","identifier":{"type":"dns","value":"a.test"},"challenges":[)"
                   R"({"type":"tls-alpn-01","url":"x","token":"t","status":"invalid",)"
                   R"("error":{"type":"urn:ietf:params:acme:error:connection","detail":"refused"}}]})");
  auto authz = co_await client.WaitAuthorization(Background(), base + "/authz/1");
  BRINMOR_CO_ASSERT(!authz.has_value());
  EXPECT_EQ(authz.error().Message(),
            "acme: authorization for a.test is invalid: acme: urn:ietf:params:acme:error:connection: refused");

  // An order that turns invalid ends the wait too, instead of polling on.
  (*ca)->SetAnswer("/order/1", 200, "application/json",
                   R"({"status":"invalid","error":{"type":"urn:ietf:params:acme:error:badCSR","detail":"bad"}})");
  auto order = co_await client.WaitOrder(Background(), base + "/order/1");
  BRINMOR_CO_ASSERT(!order.has_value());
  EXPECT_EQ(order.error().Message(), "acme: order is invalid: acme: urn:ietf:params:acme:error:badCSR: bad");

  // A certificate URL that answers no PEM chain is an error, not an empty certificate.
  (*ca)->SetAnswer("/cert/1", 200, "application/json", "{}");
  auto cert = co_await client.FetchCertificate(Background(), base + "/cert/1");
  EXPECT_FALSE(cert.has_value());
  co_await (*ca)->Stop();
  co_await tasks.Stop(5 * Second);
}

// Takes the client by value, as copies share one state, and writes its result before calling Done,
// so whoever waits on the group can read it. The caller must keep out alive until then.
asio::awaitable<void> RegisterInto(Client client, Result<std::string>* out, std::shared_ptr<WaitGroup> done) {
  std::vector<std::string> contact(1, "mailto:ops@example.test");
  *out = co_await client.Register(Background(), contact, true);
  done->Done();
}

asio::awaitable<void> RegisterFromSeveralLoops(size_t callers) {
  TaskGroup tasks(co_await asio::this_coro::executor);
  auto ca = fakes::ACMEAuthority::Start(tasks);
  BRINMOR_CO_ASSERT_OK(ca);
  // No connection is kept between requests: a kept one would belong to a loop that ends first.
  http::ClientConfig one_shot;
  one_shot.Proxy = nullptr;
  one_shot.DisableKeepAlives = true;
  Client client = NewClient(**ca, 3, http::Client(one_shot));
  net::Loops loops(3);
  loops.Start();
  // Sized up front so that the pointers handed to the tasks stay valid, and each task writes only
  // its own element. The placeholder error makes a call that never ran fail the check below.
  std::vector<Result<std::string>> got(callers, Error("not called"));
  auto done = std::make_shared<WaitGroup>();
  // Counted before the first Spawn: a task on another thread may finish before the loop below
  // does.
  done->Add(callers);
  // Callers are dealt out in turn: with 9 callers on 3 loops, callers 0, 3 and 6 share the first
  // loop.
  for (size_t i = 0; i < callers; ++i) tasks.Spawn(loops.Get(i % loops.Size()), RegisterInto(client, &got[i], done));
  BRINMOR_CO_ASSERT_OK(co_await done->Wait(Background()));
  for (const auto& url : got) EXPECT_TRUE(url.has_value()) << url.error().Message();
  // Each nonce the client kept went to one request only: none was refused as replayed.
  auto used = (*ca)->NoncesUsed();
  // Equality also rules out hidden retries: a nonce refused and replaced would show up as one more
  // than the number of callers.
  EXPECT_EQ(used.size(), callers);
  EXPECT_EQ(std::set<std::string>(used.begin(), used.end()).size(), used.size());
  co_await (*ca)->Stop();
  co_await tasks.Stop(5 * Second);
}

// One client serves every event loop: requests signed on several threads at once never share a
// nonce.
TEST(ClientTest, RequestsFromSeveralLoopsEachTakeANonceOfTheirOwn) { RunCoroutine(RegisterFromSeveralLoops(9)); }

// Needs no authority: the value is computed from the account key and the token alone.
TEST(ClientTest, KeyAuthorizationIsTokenDotThumbprint) {
  auto key = tls::PrivateKey::GenerateECDSA();
  ASSERT_TRUE(key.has_value());
  ClientOptions o;
  o.AccountKey = *key;
  Client client(o);
  auto a = client.KeyAuthorization("tok");
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_TRUE(a->starts_with("tok."));
  // 4 for "tok." and 43 for the hash: 32 bytes are 256 bits, and at 6 bits a character that takes
  // 43 characters.
  EXPECT_EQ(a->size(), 4u + 43u);  // an unpadded base64url SHA-256
  EXPECT_EQ(*client.KeyAuthorization("tok"), *a);

  // Without an account key there is no thumbprint, so the call must return an error.
  Client keyless{ClientOptions{}};
  EXPECT_FALSE(keyless.KeyAuthorization("tok").has_value());
}

}  // namespace
}  // namespace brinmor::platform::acme
