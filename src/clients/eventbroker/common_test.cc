/*
 * Tests the parts that the broker clients share, with no broker running: settings checks, request
 * headers, the readiness URL, retrying, TLS setup, counters and events. Several tests walk a table
 * of named rows, and SCOPED_TRACE puts the row's name into a failure message. Time is faked where
 * it matters: the retry tables record their waits and do not sleep, and the counter test moves its
 * own clock. Certificate files are created per test in a temporary directory. Many error texts are
 * compared word for word, so rewording a message in the code breaks a row here.
 */
#include <gtest/gtest.h>

#include "clients/eventbroker/config.h"
#include "clients/eventbroker/event.h"
#include "clients/eventbroker/http_client.h"
#include "clients/eventbroker/metrics.h"
#include "clients/eventbroker/readiness.h"
#include "clients/eventbroker/retry.h"
#include "platform/base/format.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/run.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/tls/self_signed.h"

namespace brinmor::clients::eventbroker {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;
using namespace std::chrono_literals;

// Each row starts from valid defaults and spoils one or two fields. The row with an empty URL and
// a zero time-out pins the order of the checks: the URL is reported and the time-out is not
// mentioned.
TEST(ValidateConfig, ReportsTheFirstProblemOnly) {
  struct Case {
    const char* Name;
    void (*change)(Config&);
    const char* Want;  // empty: valid
  } cases[] = {
      {"defaults", [](Config&) {}, ""},
      {"empty URL and zero time-out", [](Config& c) { c.BrokerURL.clear(); c.Timeout = Duration(); },
       "broker URL cannot be empty"},
      {"zero time-out", [](Config& c) { c.Timeout = Duration(); }, "timeout must be positive"},
      {"negative time-out", [](Config& c) { c.Timeout = -1 * Second; }, "timeout must be positive"},
      {"negative retries", [](Config& c) { c.RetryAttempts = -1; }, "retry attempts cannot be negative"},
      {"no retries", [](Config& c) { c.RetryAttempts = 0; }, ""},
      {"zero back-off", [](Config& c) { c.RetryBackoff = Duration(); }, "retry backoff must be positive"},
      {"zero maximum back-off", [](Config& c) { c.MaxRetryBackoff = Duration(); },
       "max retry backoff must be positive"},
      {"maximum below first", [](Config& c) { c.MaxRetryBackoff = c.RetryBackoff - 1 * Millisecond; },
       "max retry backoff must be greater than or equal to retry backoff"},
      {"maximum equal to first", [](Config& c) { c.MaxRetryBackoff = c.RetryBackoff; }, ""},
      {"URL form not checked", [](Config& c) { c.BrokerURL = "::not a url"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Rebuilt for each row, so that one row's change cannot leak into the next.
    Config cfg = DefaultConfig();
    c.change(cfg);
    Status st = ValidateConfig(&cfg);
    if (std::string(c.Want).empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      // ASSERT leaves the whole test, not just this row. That is needed here, because the next
      // line reads an error that exists only on failure.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.Want);
    }
  }
  // A null pointer has to be answered with an error before any field is read.
  Status null = ValidateConfig(nullptr);
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().Message(), "config cannot be nil");
}

// The rows pin the order of precedence: key first, configured headers over it, User-Agent last.
// The third row configures the name in lower case and still expects it to replace the bearer
// value, so names must match without regard to case.
TEST(SetDefaultHeaders, ConfiguredHeadersOverrideTheKeyAndLoseToTheUserAgent) {
  struct Case {
    const char* Name;
    std::string ApiKey;
    std::map<std::string, std::string> Headers;
    std::map<std::string, std::string> Want;  // "" value: absent
  } cases[] = {
      {"nothing configured", "", {}, {{"Authorization", ""}, {"User-Agent", "eventbroker-sdk/1.0"}}},
      {"key", "k1", {}, {{"Authorization", "Bearer k1"}}},
      {"configured authorization wins",
       "k1",
       {{"authorization", "Basic eDp5"}},
       {{"Authorization", "Basic eDp5"}}},
      {"user agent always replaced",
       "",
       {{"User-Agent", "mine/2"}, {"x-tenant", "t1"}},
       {{"User-Agent", "eventbroker-sdk/1.0"}, {"X-Tenant", "t1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Config cfg = DefaultConfig();
    cfg.APIKey = c.ApiKey;
    cfg.Headers = c.Headers;
    platform::http::Request req;
    // A value that is already there shows that the User-Agent is replaced even on a request that
    // has one.
    req.Header.Set("User-Agent", "earlier");
    SetDefaultHeaders(req, cfg);
    for (const auto& [name, value] : c.Want) {
      EXPECT_EQ(req.Header.Get(name), value) << name;
      // At most one value per name: this catches an append where a replacement is meant, which Get
      // alone would not show.
      EXPECT_LE(req.Header.Values(name).size(), 1u) << name;
    }
  }
}

// Trailing slashes of the base path are dropped before the route is added, so "/base//" gives
// "/base/health/ready". User info, query and fragment stay in place, and the escaped slash in the
// last row comes out as a plain one.
TEST(ReadinessURL, AppendsTheReadyRouteToTheBrokerPath) {
  struct Case {
    const char* Url;
    const char* Want;
  } cases[] = {
      {"http://broker:8080", "http://broker:8080/health/ready"},
      {"http://broker:8080/", "http://broker:8080/health/ready"},
      {"https://broker/base/", "https://broker/base/health/ready"},
      {"https://broker/base//", "https://broker/base/health/ready"},
      {"http://u:p@broker/a%2Fb?x=1#frag", "http://u:p@broker/a/b/health/ready?x=1#frag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Url);
    auto got = ReadinessURL(c.Url);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.Want);
  }
  // The bracket of the IPv6 host is never closed, so the URL cannot be parsed.
  auto bad = ReadinessURL("http://[::1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("invalid broker URL: ")) << bad.error().Message();
  // The parser's own reason must follow the prefix; its wording is left open.
  EXPECT_GT(bad.error().Message().size(), std::string("invalid broker URL: ").size());
}

// An operation that fails its first `failures` runs.
struct FlakyOp {
  int failures;
  int runs = 0;
};
// Counts the run before deciding, so the number in the error is 1-based: with failures = 2 the
// first two runs give "attempt 1 refused" and "attempt 2 refused", and the third succeeds. The
// pointer must outlive the coroutine.
asio::awaitable<Status> RunFlaky(FlakyOp* op) {
  ++op->runs;
  if (op->runs <= op->failures) co_return Errorf("attempt %d refused", op->runs);
  co_return Ok();
}

// Stands in for the real sleep: it notes the requested waits and returns at once, so the tests
// spend no time waiting.
struct SleepLog {
  std::vector<Duration> waits;
  // Cancels this context on the wait with this number (1-based); 0: never.
  int cancel_on = 0;
  CancelFunc cancel;
};
asio::awaitable<Status> RecordSleep(SleepLog* log, Context ctx, Duration d) {
  log->waits.push_back(d);
  // The wait is logged before this check, so the size is the number of the current wait. With
  // cancel_on at 0 it never matches, and cancel may then stay unset.
  if (static_cast<int>(log->waits.size()) == log->cancel_on) {
    log->cancel();
    co_return ctx.Err();
  }
  co_return Ok();
}

// The number of runs is one more than the retries, and there is one wait between two runs but none
// after the last. In the capped row the waits go 1 s, 2 s, then 3 s in place of 4 s, and stay at 3
// s. The final error quotes the last failure, not the first.
TEST(RetryWithBackoff, DoublesTheWaitUpToTheCapAndWrapsTheLastFailure) {
  struct Case {
    const char* name;
    int64_t attempts;
    Duration first, cap;
    int failures;
    int want_runs;
    std::vector<Duration> want_waits;
    const char* want;  // empty: success
  } cases[] = {
      {"no retries", 0, 1 * Second, 30 * Second, 9, 1, {}, "all retry attempts failed, last error: attempt 1 refused"},
      {"server settings, all fail", 3, 1 * Second, 30 * Second, 9, 4, {1 * Second, 2 * Second, 4 * Second},
       "all retry attempts failed, last error: attempt 4 refused"},
      {"succeeds on the third", 3, 1 * Second, 30 * Second, 2, 3, {1 * Second, 2 * Second}, ""},
      {"first succeeds", 3, 1 * Second, 30 * Second, 0, 1, {}, ""},
      {"capped", 4, 1 * Second, 3 * Second, 9, 5, {1 * Second, 2 * Second, 3 * Second, 3 * Second},
       "all retry attempts failed, last error: attempt 5 refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = DefaultConfig();
    cfg.RetryAttempts = c.attempts;
    cfg.RetryBackoff = c.first;
    cfg.MaxRetryBackoff = c.cap;
    // Every row needs a fresh operation and a fresh log, since both count upwards.
    FlakyOp op{c.failures};
    SleepLog log;
    Operation run = [&op] { return RunFlaky(&op); };
    SleepFunc sleep = [&log](Context ctx, Duration d) { return RecordSleep(&log, std::move(ctx), d); };
    Status st = RunCoroutine(RetryWithBackoff(Background(), cfg, run, sleep, platform::log::Logger()));
    EXPECT_EQ(op.runs, c.want_runs);
    // Compares the exact sequence, so an extra wait after the final failure would show up here.
    EXPECT_EQ(log.waits, c.want_waits);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

// The second wait cancels the context, so the trace is run, wait, run, cancelled wait: two runs.
// The result is the context's error and not the "all retry attempts failed" text.
TEST(RetryWithBackoff, ContextEndingDuringAWaitReturnsItsErrorAndTheFirstAttemptAlwaysRuns) {
  auto [ctx, cancel] = WithCancel(Background());
  FlakyOp op{9};
  SleepLog log;
  log.cancel_on = 2;
  log.cancel = cancel;
  Operation run = [&op] { return RunFlaky(&op); };
  SleepFunc sleep = [&log](Context c, Duration d) { return RecordSleep(&log, std::move(c), d); };
  Status st = RunCoroutine(RetryWithBackoff(ctx, DefaultConfig(), run, sleep, platform::log::Logger()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context canceled");
  EXPECT_EQ(op.runs, 2);

  // Already ended: one attempt, then the wait fails at once (the real sleep).
  FlakyOp again{9};
  Operation run_again = [&again] { return RunFlaky(&again); };
  // Uses the context cancelled above and passes neither sleep nor logger, so the defaults of
  // RetryWithBackoff are covered too.
  Status ended = RunCoroutine(RetryWithBackoff(ctx, DefaultConfig(), run_again));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Message(), "context canceled");
  EXPECT_EQ(again.runs, 1);
  FlakyOp ok{0};
  Operation run_ok = [&ok] { return RunFlaky(&ok); };
  // A first attempt that succeeds needs no wait, so even an ended context gives success.
  EXPECT_TRUE(RunCoroutine(RetryWithBackoff(ctx, DefaultConfig(), run_ok)));
}

// Gives each test its own directory with a client certificate, its key, a root file and a file
// without certificates.
class TLSFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::tls::SelfSignedOptions opts;
    opts.Subject.CommonName = "client";
    opts.Validity = 1 * Hour;
    opts.ClientAuth = true;
    auto pair = platform::tls::CreateSelfSigned(opts);
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs on
    // half-written files.
    ASSERT_TRUE(pair) << pair.error().Message();
    Write("cert.pem", pair->Leaf().PEM());
    auto key = pair->Key.PEM();
    ASSERT_TRUE(key);
    Write("key.pem", *key);
    // The certificate is self-signed, so it can serve as its own root.
    Write("ca.pem", pair->Leaf().PEM());
    // Readable text without a PEM block: reading succeeds and parsing finds nothing, which
    // separates the parse error from the read error.
    Write("empty.pem", "no certificates here\n");
  }
  void Write(const std::string& name, const std::string& text) { dir.Write(name, text); }
  std::string Path(const std::string& name) const { return dir.File(name); }
  brinmor::testing::TempDir dir{"eventbroker-tls"};
};

// Half a key pair is not an error: it still yields a configuration, only without a certificate. An
// empty path means the setting is not given. The mismatched row passes the certificate file as the
// key, so loading the pair must fail.
TEST_F(TLSFiles, BuildClientTLSConfigLoadsWhatIsGiven) {
  struct Case {
    const char* name;
    std::string cert, key, ca;
    bool insecure;
    bool want_config;
    bool want_certificate;
    size_t want_roots;  // 0: system roots
    const char* want_error;
  } cases[] = {
      {"nothing", "", "", "", false, false, false, 0, ""},
      {"insecure only", "", "", "", true, true, false, 0, ""},
      {"certificate without key", Path("cert.pem"), "", "", false, true, false, 0, ""},
      {"key without certificate", "", Path("key.pem"), "", false, true, false, 0, ""},
      {"key pair", Path("cert.pem"), Path("key.pem"), "", false, true, true, 0, ""},
      {"key pair and roots", Path("cert.pem"), Path("key.pem"), Path("ca.pem"), false, true, true, 1, ""},
      {"mismatched pair", Path("cert.pem"), Path("cert.pem"), "", false, false, false, 0,
       "failed to load client certificate: "},
      {"roots without a certificate", "", "", Path("empty.pem"), false, false, false, 0,
       "failed to parse CA certificate"},
      {"missing roots file", "", "", Path("absent.pem"), false, false, false, 0, "failed to read CA certificate: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = DefaultConfig();
    cfg.CertFile = c.cert;
    cfg.KeyFile = c.key;
    cfg.CAFile = c.ca;
    cfg.InsecureSkipVerify = c.insecure;
    // A new capture per row, so that the warning count below belongs to this row alone.
    auto capture = std::make_shared<platform::log::testing::CaptureWriter>();
    auto got = BuildClientTLSConfig(cfg, platform::log::Logger(capture));
    if (std::string(c.want_error).size()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Message().starts_with(c.want_error)) << got.error().Message();
      // The same settings must also stop the client from being built, which shows that HTTPClient
      // passes the TLS error on.
      EXPECT_FALSE(HTTPClient(cfg));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    // Two layers: the result says whether the settings could be loaded, the optional inside it
    // whether there are any TLS settings at all.
    ASSERT_EQ(got->has_value(), c.want_config);
    EXPECT_TRUE(HTTPClient(cfg));
    // Must equal the text logged by BuildClientTLSConfig character for character; change both
    // together.
    auto warnings = capture->WithMessage(
        "TLS certificate verification is disabled (InsecureSkipVerify) — this client will accept any server "
        "certificate and is vulnerable to man-in-the-middle attacks");
    EXPECT_EQ(warnings.size(), c.insecure ? 1u : 0u);
    if (!c.want_config) continue;
    const auto& tls = **got;
    EXPECT_EQ(tls.InsecureSkipVerify, c.insecure);
    EXPECT_EQ(tls.Certificate != nullptr, c.want_certificate);
    EXPECT_EQ(tls.RootCas.has_value(), c.want_roots > 0);
    if (tls.RootCas) {
      EXPECT_EQ(tls.RootCas->Certificates().size(), c.want_roots);
    }
  }
}

// Compares addresses, so a copy or a newly built client would fail. Without a configured client,
// one has to be built.
TEST(ResolveHTTPClient, UsesTheConfiguredClient) {
  Config cfg = DefaultConfig();
  cfg.HTTPClient = std::make_shared<platform::http::Client>();
  auto got = ResolveHTTPClient(cfg);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get(), cfg.HTTPClient.get());
  cfg.HTTPClient = nullptr;
  auto built = ResolveHTTPClient(cfg);
  ASSERT_TRUE(built);
  EXPECT_NE(*built, nullptr);
}

// The rows build on each other: the counts are running totals on one object, so moving or removing
// a row changes what the later ones must expect.
TEST(SafeMetrics, CountsAndStampsTheLastActivity) {
  auto now = std::chrono::system_clock::time_point(1000s);
  // The clock reads the local variable by reference, so changing it moves the time that the
  // counters see.
  SafeMetrics m([&now] { return now; });
  EXPECT_EQ(m.GetMetrics().LastActivity, std::chrono::system_clock::time_point(1000s));
  struct Step {
    const char* name;
    void (*apply)(SafeMetrics&);
    int64_t published, errors, received, buffered, dropped;
    bool touches;
  } steps[] = {
      {"buffer", [](SafeMetrics& s) { s.IncrementBuffered(); }, 0, 0, 0, 1, 0, true},
      {"buffer again", [](SafeMetrics& s) { s.IncrementBuffered(); }, 0, 0, 0, 2, 0, true},
      {"unbuffer", [](SafeMetrics& s) { s.DecrementBuffered(); }, 0, 0, 0, 1, 0, true},
      {"drop 0", [](SafeMetrics& s) { s.IncrementDropped(0); }, 0, 0, 0, 1, 0, false},
      {"drop -2", [](SafeMetrics& s) { s.IncrementDropped(-2); }, 0, 0, 0, 1, 0, false},
      {"drop 3", [](SafeMetrics& s) { s.IncrementDropped(3); }, 0, 0, 0, 1, 3, true},
      {"publish", [](SafeMetrics& s) { s.IncrementPublished(); }, 1, 0, 0, 1, 3, true},
      {"error", [](SafeMetrics& s) { s.IncrementPublishErrors(); }, 1, 1, 0, 1, 3, true},
      {"receive", [](SafeMetrics& s) { s.IncrementReceived(); }, 1, 1, 1, 1, 3, true},
      {"reset keeps buffered", [](SafeMetrics& s) { s.Reset(); }, 0, 0, 0, 1, 0, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto before = m.GetMetrics().LastActivity;
    // Moves the clock before each step, so a stamp can be told from no stamp. After "unbuffer" the
    // time is 1021 s; the two ignored drops happen at 1028 s and 1035 s and leave it there, and
    // "drop 3" moves it to 1042 s.
    now += 7s;
    s.apply(m);
    EventMetrics got = m.GetMetrics();
    EXPECT_EQ(got.Published, s.published);
    EXPECT_EQ(got.PublishErrors, s.errors);
    EXPECT_EQ(got.Received, s.received);
    EXPECT_EQ(got.Buffered, s.buffered);
    EXPECT_EQ(got.Dropped, s.dropped);
    EXPECT_TRUE(got.ProcessingTime.IsZero());
    EXPECT_EQ(got.LastActivity, s.touches ? now : before);
  }
}

TEST(AtomicInt64, OperationsReturnWhatTheyDocument) {
  // The value runs 5, 8, 9, 8, then 2 by the swap. The failed exchange leaves 2 in place, and the
  // next one turns it into 4.
  AtomicInt64 a = NewAtomicInt64(5);
  EXPECT_EQ(a.Add(3), 8);
  EXPECT_EQ(a.Increment(), 9);
  EXPECT_EQ(a.Decrement(), 8);
  EXPECT_EQ(a.Swap(2), 8);
  EXPECT_FALSE(a.CompareAndSwap(3, 4));
  EXPECT_EQ(a.Load(), 2);
  EXPECT_TRUE(a.CompareAndSwap(2, 4));
  a.Store(-1);
  EXPECT_EQ(a.Load(), -1);
}

TEST(Event, ToCloudEventCarriesTheAttributesAndJSONData) {
  Event e;
  e.ID = GenerateEventID();
  e.Source = "brinmor";
  e.Type = "TunnelConnected";
  e.Subject = "s";
  e.Time = std::chrono::system_clock::time_point(1714568645s);
  // Deliberately not JSON, to show that the wire form ignores it.
  e.DataContentType = "text/plain";
  e.Extensions = {{"region", "eu1"}};
  e.Data = {{"Principal", "p1"}, {"Tags", nullptr}};
  auto ce = e.ToCloudEvent();
  ASSERT_TRUE(ce) << ce.error().Message();
  EXPECT_EQ(ce->SpecVersion, "1.0");
  EXPECT_EQ(ce->ID, e.ID);
  EXPECT_EQ(ce->Source, "brinmor");
  EXPECT_EQ(ce->Type, "TunnelConnected");
  EXPECT_EQ(ce->Subject, "s");
  EXPECT_EQ(ce->Time, e.Time);
  EXPECT_EQ(ce->DataContentType, "application/json");
  EXPECT_EQ(ce->Extensions, e.Extensions);
  // An exact text comparison is possible because Data keeps its keys in insertion order. A null
  // value is written out, not left out.
  EXPECT_EQ(ce->Data, R"({"Principal":"p1","Tags":null})");

  // These two bytes cannot occur in UTF-8, so the JSON encoder refuses the string.
  e.Data = std::string("\xff\xfe");
  EXPECT_FALSE(e.ToCloudEvent());
}

TEST(Event, GenerateEventIDGivesDistinctVersion4UUIDs) {
  std::string a = GenerateEventID(), b = GenerateEventID();
  EXPECT_NE(a, b);
  // Fatal, because the lines below index into the string.
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  // In a UUID's text form the character at 14 is the version, and the one at 19 holds the variant
  // bits, which leaves only these four digits.
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  for (size_t i : {8, 13, 18, 23}) EXPECT_EQ(a[i], '-');
}

}  // namespace
}  // namespace brinmor::clients::eventbroker
