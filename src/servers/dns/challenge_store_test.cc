/*
 * Checks the challenge store and the provider built on it, from name handling up to a full present
 * and clean-up. The store tests call it directly and compare what Lookup returns after each
 * change. The readiness tests cover the three ways a wait can end: ready, timed out or cancelled.
 * The provider tests then join both halves, since Present must hold its value back until MarkReady
 * and publish nothing when the wait fails.
 */
#include "servers/dns/challenge_store.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"

namespace brinmor::servers::dns {
namespace BRINMOR_UNITY_ID {

using Values = std::vector<std::string>;
// SHA-256("token.thumbprint") in unpadded base64url, computed with openssl and basenc.
constexpr const char* kChallengeTestDigest = "61rBZ_4knHblO0MNoxFsXZ_eTFUHum0B6IVRbhvUn5I";

TEST(ChallengeStoreTest, NamesAreNormalised) {
  struct Case {
    const char* In;
    const char* Want;
  };
  // An odd number of backslashes before the last dot makes that dot literal, so another is added:
  // A.B\. becomes a.b\.. in full. Two backslashes escape each other, which leaves the dot a real
  // terminator and the name unchanged but for case.
  const Case cases[] = {
      {"_acme-challenge.Example.ORG", "_acme-challenge.example.org."},
      {"_acme-challenge.example.org.", "_acme-challenge.example.org."},
      {"A.B\\.", "a.b\\.."},    // an escaped dot is part of the label
      {"a.b\\\\.", "a.b\\\\."},  // an escaped backslash before a real dot
      {"", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(NormalizeFQDN(c.In), c.Want);
  }
}

TEST(ChallengeStoreTest, EveryFormOfANameSharesOneEntry) {
  ChallengeStore store;
  store.Add("_acme-challenge.Example.ORG", "v1");
  for (const char* form : {"_acme-challenge.example.org.", "_ACME-CHALLENGE.EXAMPLE.ORG", "_acme-challenge.example.org"}) {
    SCOPED_TRACE(form);
    EXPECT_EQ(store.Lookup(form), Values{"v1"});
  }
  EXPECT_TRUE(store.Lookup("other.example.org").empty());
}

TEST(ChallengeStoreTest, RemoveTakesOneOccurrenceAndKeepsOrder) {
  ChallengeStore store;
  store.Add("n.example", "a");
  store.Add("n.example", "b");
  store.Add("n.example", "a");
  // From a, b, a this must leave b, a. Removing the last match would leave a, b, and removing
  // every match would leave only b.
  store.Remove("n.example", "a");
  EXPECT_EQ(store.Lookup("n.example"), (Values{"b", "a"}));
  // An unknown value and an unknown name are both ignored without disturbing the list that exists.
  store.Remove("n.example", "missing");
  store.Remove("absent.example", "a");
  EXPECT_EQ(store.Lookup("n.example"), (Values{"b", "a"}));
  store.Remove("N.EXAMPLE.", "b");
  store.Remove("n.example", "a");
  EXPECT_TRUE(store.Lookup("n.example").empty());
  // An emptied name is gone: a new value starts a new list.
  store.Add("n.example", "c");
  EXPECT_EQ(store.Lookup("n.example"), Values{"c"});
}

TEST(ChallengeStoreTest, LookupIsACopy) {
  ChallengeStore store;
  store.Add("n.example", "a");
  Values got = store.Lookup("n.example");
  got.push_back("changed");
  EXPECT_EQ(store.Lookup("n.example"), Values{"a"});
}

BRINMOR_CO_TEST(ChallengeStoreTest, WaitReadyAfterMarkReadyIgnoresTheTimeout) {
  ChallengeStore store;
  store.MarkReady();
  store.MarkReady();
  // A zero time-out passes only because readiness is looked at before the clock; the second
  // MarkReady shows that repeating it is harmless.
  BRINMOR_CO_ASSERT_OK(co_await store.WaitReady(Background(), Duration{}));
}

BRINMOR_CO_TEST(ChallengeStoreTest, WaitReadyTimesOutWithTheDuration) {
  ChallengeStore store;
  Status got = co_await store.WaitReady(Background(), 1 * Millisecond);
  BRINMOR_CO_ASSERT(!got);
  EXPECT_EQ(got.error().Message(), "acme challenge store: dns server not ready after 1ms");
}

BRINMOR_CO_TEST(ChallengeStoreTest, WaitReadyEndsWithTheContext) {
  ChallengeStore store;
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the wait begins, so the long time-out cannot be what ends it.
  cancel();
  Status got = co_await store.WaitReady(ctx, 120 * Second);
  BRINMOR_CO_ASSERT(!got);
  EXPECT_EQ(got.error().Message(), "context canceled");
}

TEST(ChallengeStoreTest, ChallengeRecordIsTheDigestOfTheKeyAuthorisation) {
  auto [name, value] = ChallengeRecord("www.Example.org", "token.thumbprint");
  // The domain's case is kept here and only the dot is added; lower-casing happens in the store,
  // when the name is used as a key.
  EXPECT_EQ(name, "_acme-challenge.www.Example.org.");
  EXPECT_EQ(value, kChallengeTestDigest);
}

// The pointers are taken by value so that the detached task keeps them alive even if the test
// returns early. The status is written before the event is set, so whoever waits on the event
// reads a finished result.
asio::awaitable<void> ChallengePresentInTask(std::shared_ptr<ChallengeProvider> provider, std::shared_ptr<Status> out,
                                             std::shared_ptr<Event> done) {
  *out = co_await provider->Present(Background(), "example.org", "tok", "token.thumbprint");
  done->Set();
}

BRINMOR_CO_TEST(ChallengeProviderTest, PresentWaitsForReadinessThenPublishes) {
  auto store = NewChallengeStore();
  auto provider = NewChallengeProvider(store, 120 * Second);
  // Starts as an error, so the later success check cannot pass unless the task has really stored
  // its result.
  auto out = std::make_shared<Status>(Errorf("not run"));
  auto done = std::make_shared<Event>();
  asio::co_spawn(co_await asio::this_coro::executor, ChallengePresentInTask(provider, out, done), asio::detached);
  // The task is suspended on readiness: nothing is published yet.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  EXPECT_FALSE(done->IsSet());
  EXPECT_TRUE(store->Lookup("_acme-challenge.example.org").empty());
  store->MarkReady();
  BRINMOR_CO_ASSERT_OK(co_await done->Wait(Background()));
  BRINMOR_CO_ASSERT_OK(*out);
  EXPECT_EQ(store->Lookup("_acme-challenge.example.org"), Values{kChallengeTestDigest});

  BRINMOR_CO_ASSERT_OK(co_await provider->CleanUp(Background(), "example.org", "tok", "token.thumbprint"));
  EXPECT_TRUE(store->Lookup("_acme-challenge.example.org").empty());
  // A clean-up of what is not there still succeeds.
  BRINMOR_CO_ASSERT_OK(co_await provider->CleanUp(Background(), "example.org", "tok", "token.thumbprint"));
}

BRINMOR_CO_TEST(ChallengeProviderTest, PresentFailsWhenTheServerIsNotReady) {
  auto store = NewChallengeStore();
  auto provider = NewChallengeProvider(store, 1 * Millisecond);
  Status got = co_await provider->Present(Background(), "example.org", "tok", "token.thumbprint");
  BRINMOR_CO_ASSERT(!got);
  // The provider puts its own prefix before the store's error, so both layers show in one message.
  EXPECT_EQ(got.error().Message(),
            "dns server not ready to answer acme challenges: acme challenge store: dns server not ready after 1ms");
  // A failed wait must leave no value behind, because the caller has nothing to clean up after an
  // error.
  EXPECT_TRUE(store->Lookup("_acme-challenge.example.org").empty());
  auto [wait, poll] = provider->Timeout();
  EXPECT_EQ(wait, 30 * Second);
  EXPECT_EQ(poll, 1 * Second);
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::servers::dns
