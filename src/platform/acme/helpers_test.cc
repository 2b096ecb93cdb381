/*
 * Exercises the small building blocks of the ACME package: challenge answers, the CSR, host name
 * conversion, the renewal rule, call sharing, the folder cache and TXT lookups. The certificate
 * and CSR checks read the results back through OpenSSL, so they test the encoded form and not the
 * helper's own view of it. Cache and DNS checks live in coroutines of their own, since a plain
 * TEST body cannot await; the test sets up the folder or server, keeps it alive and drives the
 * coroutine with RunCoroutine. The call-sharing test is a coroutine itself and steers its tasks
 * with events instead of sleeps.
 */
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>
#include <filesystem>

#include "platform/acme/challenge.h"
#include "platform/acme/dir_cache.h"
#include "platform/acme/dns_lookup.h"
#include "platform/acme/idna.h"
#include "platform/acme/renewal.h"
#include "platform/acme/single_flight.h"
#include "platform/base/event.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/base/testing/temp_dir.h"
#include "test/fakes/dns_server.h"

namespace brinmor::platform::acme {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;
using std::chrono::hours;
using Time = std::chrono::system_clock::time_point;

// A path that cannot be read gives 0, which matches neither mode the cache test expects, so a
// missing file fails there. The mask drops the file type bits but keeps set-id and sticky bits, so
// those would show up too.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(ChallengeTest, TLSALPN01CertificateCarriesTheDigestInACriticalExtension) {
  auto pair = TLSALPN01Certificate("a.test", "token.thumb");
  ASSERT_TRUE(pair.has_value()) << pair.error().Message();
  const auto& leaf = pair->Leaf();
  EXPECT_EQ(leaf.DNSNames(), std::vector<std::string>{"a.test"});
  X509* x = leaf.Native();
  // The final 1 makes OpenSSL accept only the dotted numeric form, not a registered name. The
  // object belongs to the caller and is needed only for the search, so it is freed before the
  // assertion that may return early.
  ASN1_OBJECT* oid = OBJ_txt2obj(std::string(kACMEIdentifierOID).c_str(), 1);
  int at = X509_get_ext_by_OBJ(x, oid, -1);
  ASN1_OBJECT_free(oid);
  ASSERT_GE(at, 0);
  // The extension and its data point into the certificate, which pair owns; neither is freed here.
  X509_EXTENSION* ext = X509_get_ext(x, at);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
  // The length is passed explicitly because a digest may contain zero bytes.
  std::string value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data));
  // DER OCTET STRING of SHA-256("token.thumb").
  unsigned char digest[32];
  unsigned int len = 0;
  // 11 is the length of "token.thumb", without the terminating zero.
  EVP_Digest("token.thumb", 11, digest, &len, EVP_sha256(), nullptr);
  // 0x04 is the DER tag for an OCTET STRING and 0x20 its length, 32. With the digest that makes 34
  // bytes, compared whole, so trailing data would fail as well.
  EXPECT_EQ(value, std::string("\x04\x20", 2) + std::string(reinterpret_cast<char*>(digest), 32));
}

TEST(ChallengeTest, ValidationHandshakesOfferOnlyACMETLS) {
  struct Case {
    std::string Name;
    std::vector<std::string> Protocols;
    bool Validation;
  };
  // acme-tls/1 has to be the only protocol offered. A client that lists it beside http/1.1 counts
  // as ordinary traffic, as does one that offers no protocol.
  for (const auto& c : std::vector<Case>{{"only acme-tls/1", {"acme-tls/1"}, true},
                                         {"none", {}, false},
                                         {"with http/1.1", {"http/1.1", "acme-tls/1"}, false},
                                         {"h2", {"h2"}, false}}) {
    SCOPED_TRACE(c.Name);
    tls::ClientHello hello;
    hello.ServerName = "a.test";
    hello.Protocols = c.Protocols;
    EXPECT_EQ(IsTLSALPN01Hello(hello), c.Validation);
  }
}

TEST(ChallengeTest, DNS01RecordNameAndValue) {
  EXPECT_EQ(DNS01RecordName("a.test"), "_acme-challenge.a.test");
  // A wildcard is proved at its base name, so "*.a.test" and "a.test" share one record name and
  // may need two TXT values there at once.
  EXPECT_EQ(DNS01RecordName("*.a.test"), "_acme-challenge.a.test");
  // base64url(SHA-256) of a key authorization, computed elsewhere.
  EXPECT_EQ(DNS01RecordValue("evaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA.9jg46WB3rR_AHD-EBXdN7cBkH1WOu0tA3M9fm21mqTI"),
            "lCM7cZyQXcVHK2nnW3jjAhNT3Fvm18UN-kWZZknKoYM");
}

TEST(ChallengeTest, CSRNamesEveryDomain) {
  auto key = tls::PrivateKey::GenerateECDSA();
  ASSERT_TRUE(key.has_value());
  auto der = CreateCSR(*key, {"a.test", "b.test"});
  ASSERT_TRUE(der.has_value()) << der.error().Message();
  // d2i_X509_REQ moves the pointer it is given past what it read, hence a separate variable.
  const unsigned char* p = der->data();
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size()));
  ASSERT_NE(req, nullptr);
  // The request must be signed by the key it carries, which proves possession of that key.
  EXPECT_EQ(X509_REQ_verify(req, key->Native()), 1);
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  // Both calls return structures the caller owns: names is decoded afresh from exts, so each is
  // released separately below.
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  std::vector<std::string> got;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS)
      got.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)), ASN1_STRING_length(g->d.dNSName));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a.test", "b.test"}));
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(req);
  // A request without names is refused instead of yielding a CSR that certifies nothing.
  EXPECT_FALSE(CreateCSR(*key, {}).has_value());
}

TEST(IDNATest, ASCIIForms) {
  struct Case {
    std::string in, want;  // want empty: an error
  };
  // "." is only a final dot, so removing it leaves an empty name, which is an error just like "".
  // A name already in its xn-- form has to come back unchanged.
  for (const auto& c : std::vector<Case>{{"Bücher.example", "xn--bcher-kva.example"},
                                         {"A.Test.", "a.test"},
                                         {"xn--bcher-kva.example", "xn--bcher-kva.example"},
                                         {"", ""},
                                         {".", ""}}) {
    SCOPED_TRACE(c.in);
    auto got = ToASCII(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(RenewalTest, ThirtyDaysOrAThirdOfTheLifetimeWhicheverIsShorter) {
  const Time start{};
  struct Case {
    std::string Name;
    hours lifetime, at;
    bool Due;
  };
  const hours day(24);
  // For 90 days both limits are 30 days, so renewal starts at day 60. A third of 365 days is over
  // 121, so the 30 days win and day 335 is the first due. A third of 6 days is 2, so day 4 is due,
  // and an hour earlier is not. The exact boundary counts as due.
  for (const auto& c : std::vector<Case>{
           {"90 days, day 59", 90 * day, 59 * day, false},
           {"90 days, day 60 (30 days left)", 90 * day, 60 * day, true},
           {"1 year, 31 days left", 365 * day, 334 * day, false},
           {"1 year, 30 days left", 365 * day, 335 * day, true},
           {"6 days, 2 days and an hour left", 6 * day, 4 * day - hours(1), false},
           {"6 days, a third left", 6 * day, 4 * day, true},
           {"6 days, at start", 6 * day, hours(0), false},
           {"expired", 6 * day, 7 * day, true},
       }) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(DueForRenewal(start, start + c.lifetime, start + c.at), c.Due);
  }
}

// Counts its runs; the second run sets two_running.
struct Runs {
  int Count = 0;
  Event TwoRunning;
};

// Stays in flight until release is set, so that other callers can arrive during the run. The count
// goes up when the body starts, before the first wait.
asio::awaitable<Result<int>> Held(std::shared_ptr<Event> release, std::shared_ptr<Runs> runs, int value) {
  if (++runs->Count == 2) runs->TwoRunning.Set();
  BRINMOR_CO_TRY(co_await release->Wait(Background()));
  co_return value;
}

asio::awaitable<void> CallOnce(SingleFlight<int>* group, std::string key, std::shared_ptr<Event> release,
                               std::shared_ptr<Runs> runs, int value, Result<int>* out) {
  // Each caller brings a different value, so the result tells whose work ran. The shared pointers
  // are captured by value and passed on by value, which keeps both objects alive while the run is
  // suspended.
  SingleFlight<int>::Work work = [release, runs, value] { return Held(release, runs, value); };
  *out = co_await group->Do(Background(), key, std::move(work));
}

BRINMOR_CO_TEST(SingleFlightTest, ConcurrentCallsWithOneKeyShareOneRun) {
  SingleFlight<int> group;
  auto release = std::make_shared<Event>();
  auto runs = std::make_shared<Runs>();
  Result<int> a = 0, b = 0, c = 0;
  {
    // The tasks write through pointers to a, b, c and group, which are declared outside this block
    // and so outlive the task group.
    TaskGroup tasks(co_await asio::this_coro::executor);
    tasks.Spawn(CallOnce(&group, "k", release, runs, 1, &a));
    tasks.Spawn(CallOnce(&group, "k", release, runs, 2, &b));
    tasks.Spawn(CallOnce(&group, "other", release, runs, 3, &c));
    // Tasks start in order: once "other" runs, the second "k" caller is already waiting.
    EXPECT_TRUE((co_await runs->TwoRunning.Wait(Background())).has_value());
    // Releasing earlier could let the first "k" run finish before the second caller came, which
    // would then rightly start a run of its own.
    release->Set();
    EXPECT_TRUE(co_await tasks.Wait(5 * Second));
  }
  EXPECT_EQ(runs->Count, 2);  // one for "k", one for "other"
  EXPECT_EQ(*a, 1);
  EXPECT_EQ(*b, 1);  // the second caller got the first one's result
  EXPECT_EQ(*c, 3);
  // Finished calls leave the map, so a later call with the same key would run its work again and
  // not get an old result.
  EXPECT_EQ(group.InFlight(), 0u);
}

// Names that would leave the folder, name no file or reach into a subfolder.
std::vector<std::string> BadNames() { return {"../x", "", "..", "a/b"}; }

asio::awaitable<void> CacheEntries(std::string dir) {
  // Neither level of this path exists yet, so the first Get also shows that a missing folder is a
  // miss and not an error; Put has to create both.
  DirCache cache(dir + "/nested/acme");
  auto miss = co_await cache.Get(Background(), "a");
  BRINMOR_CO_ASSERT_OK(miss);
  // Two layers: the outer result tells whether the read worked, the inner optional whether there
  // was an entry.
  EXPECT_FALSE(miss->has_value());
  BRINMOR_CO_ASSERT_OK(co_await cache.Put(Background(), "a", "secret"));
  EXPECT_EQ(ModeOf(dir + "/nested/acme"), 0700u);
  EXPECT_EQ(ModeOf(dir + "/nested/acme/a"), 0600u);
  auto hit = co_await cache.Get(Background(), "a");
  BRINMOR_CO_ASSERT_OK(hit);
  EXPECT_EQ(hit->value_or(""), "secret");
  for (const std::string& bad : BadNames()) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE((co_await cache.Put(Background(), bad, "x")).has_value());
    EXPECT_FALSE((co_await cache.Get(Background(), bad)).has_value());
  }
  // "../x" taken from nested/acme would land exactly here, so this catches a Put that writes first
  // and reports an error afterwards.
  EXPECT_FALSE(std::filesystem::exists(dir + "/nested/x"));
}

TEST(DirCacheTest, EntriesAreWrittenPrivatelyAndStayInTheFolder) {
  brinmor::testing::TempDir dir("brinmor-acme");
  RunCoroutine(CacheEntries(dir.Path().string()));
}

asio::awaitable<void> LookUps(std::string server, test::fakes::DNSServer* dns) {
  auto none = co_await LookupTXT(Background(), "_acme-challenge.a.test", std::vector<std::string>(1, server));
  BRINMOR_CO_ASSERT_OK(none);
  // A name without TXT records is a successful, empty answer, which lets WaitForTXT tell "not yet"
  // from a failed lookup.
  EXPECT_TRUE(none->empty());
  dns->AddTXT("_acme-challenge.a.test", "one");
  // One character-string holds at most 255 bytes, so 300 need at least two; the comparison below
  // expects them joined into one value.
  dns->AddTXT("_acme-challenge.a.test", std::string(300, 'x'));  // more than one character-string
  auto two = co_await LookupTXT(Background(), "_acme-challenge.a.test", std::vector<std::string>(1, server));
  BRINMOR_CO_ASSERT_OK(two);
  EXPECT_EQ(*two, (std::vector<std::string>{"one", std::string(300, 'x')}));

  Status missing = co_await WaitForTXT(Background(), "_acme-challenge.b.test", "v", std::vector<std::string>(1, server), 300 * Millisecond,
                                       50 * Millisecond);
  BRINMOR_CO_ASSERT(!missing.has_value());
  EXPECT_EQ(missing.error().Message(), "dns: TXT record _acme-challenge.b.test not visible after 300ms");
  // With 50ms between rounds, about six fit into 300ms. Asking for only two proves the polling
  // without failing on a slow machine.
  EXPECT_GE(dns->TXTQueries("_acme-challenge.b.test"), 2);
  // One matching record is enough, even with the long one beside it.
  EXPECT_TRUE((co_await WaitForTXT(Background(), "_acme-challenge.a.test", "one", std::vector<std::string>(1, server), Second,
                                   50 * Millisecond)).has_value());
  std::vector<std::string> bad_server(1, "not-an-address");
  EXPECT_FALSE((co_await LookupTXT(Background(), "a.test", bad_server)).has_value());
}

TEST(DNSLookupTest, TXTRecordsFromTheNameserverGiven) {
  auto dns = test::fakes::DNSServer::Start();
  ASSERT_TRUE(dns.has_value()) << dns.error().Message();
  // The coroutine gets a bare pointer to the server; dns keeps ownership and lives until
  // RunCoroutine has returned.
  RunCoroutine(LookUps((*dns)->Address(), dns->get()));
}

}  // namespace
}  // namespace brinmor::platform::acme
