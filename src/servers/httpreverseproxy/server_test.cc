/*
 * Tests the reverse proxy's address checks at three levels: the validator asked about bare IPs,
 * URLs and dials, the server type built through a registry, and a running Server placed between
 * curl and a backend. Name lookups go through FakeResolver, whose table a test can change between
 * requests; the localhost rows use the system's resolver instead. For the proxying tests
 * StartProxied puts the proxy in front of a backend that runs Describe, which echoes the request
 * it received, so curl's output shows what the proxy sent on. Those tests end with StopProxied,
 * which takes the proxy down before the backend.
 */
#include "servers/httpreverseproxy/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/types/registry.h"
#include "auth/http/testing/users_file.h"
#include "platform/base/format.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/peer.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/http/testing/server.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/net/listen.h"
#include "servers/testing/serve.h"
#include "tunnel/model/retry.h"

namespace brinmor::servers::httpreverseproxy {
namespace BRINMOR_UNITY_ID {

namespace phttp = platform::http;
namespace pnet = platform::net;
using brinmor::testing::RunCommandOffLoop;
using brinmor::testing::RunCoroutine;
using platform::log::Logger;
using ::testing::HasSubstr;
using ::testing::Not;

// Dereferences the parse result directly, so the text must be a valid address literal.
pnet::IP IPOf(std::string_view text) { return *pnet::IP::Parse(text); }

// Builds a new validator for each row, so one row's ranges and switches cannot affect the next.
TEST(AddressValidatorTest, AddressesFromATable) {
  struct Case {
    const char* Name;
    std::vector<std::string> Allowed;
    bool Enabled;
    bool Metadata;
    const char* Ip;
    const char* Error;  // empty: allowed
  };
  // The rows keep the c_str() pointer of this string, so it has to outlive the table.
  const std::string kMetadataV4 =
      "access to cloud metadata endpoint 169.254.169.254 is blocked (set allow-cloud-metadata: true to enable)";
  const Case cases[] = {
      {"loopback", {}, true, false, "127.0.0.1", ""},
      {"private ten", {}, true, false, "10.1.2.3", ""},
      {"private 172.16", {}, true, false, "172.31.255.1", ""},
      {"just past 172.16/12", {}, true, false, "172.32.0.1", "IP address 172.32.0.1 is not in allowed ranges"},
      {"private 192.168", {}, true, false, "192.168.7.7", ""},
      {"documentation address", {}, true, false, "192.0.2.10", "IP address 192.0.2.10 is not in allowed ranges"},
      {"public", {}, true, false, "8.8.8.8", "IP address 8.8.8.8 is not in allowed ranges"},
      {"v6 loopback", {}, true, false, "::1", ""},
      {"v6 unique local", {}, true, false, "fd12:3456::1", ""},
      {"v6 link local", {}, true, false, "fe80::1", ""},
      {"v6 public", {}, true, false, "2001:db8::1", "IP address 2001:db8::1 is not in allowed ranges"},
      {"metadata v4", {}, true, false, "169.254.169.254", kMetadataV4.c_str()},
      {"metadata v4, its range listed", {"169.254.0.0/16"}, true, false, "169.254.169.254", kMetadataV4.c_str()},
      {"metadata v6 inside the allowed fc00::/7", {}, true, false, "fd00:ec2::254",
       "access to cloud metadata endpoint fd00:ec2::254 is blocked (set allow-cloud-metadata: true to enable)"},
      {"metadata v6 neighbour", {}, true, false, "fd00:ec2::253", ""},
      {"metadata allowed though not listed", {"10.0.0.0/8"}, true, true, "169.254.169.254", ""},
      {"metadata v6 allowed", {"10.0.0.0/8"}, true, true, "fd00:ec2::254", ""},
      {"mapped private as v4", {}, true, false, "::ffff:10.1.2.3", ""},
      {"mapped public as v4", {}, true, false, "::ffff:8.8.8.8", "IP address 8.8.8.8 is not in allowed ranges"},
      {"mapped metadata as v4", {}, true, false, "::ffff:169.254.169.254", kMetadataV4.c_str()},
      {"mapped, v4 range listed", {"192.0.2.0/24"}, true, false, "::ffff:192.0.2.1", ""},
      {"own ranges replace the defaults", {"192.0.2.0/24"}, true, false, "127.0.0.1",
       "IP address 127.0.0.1 is not in allowed ranges"},
      {"disabled allows public", {}, false, false, "8.8.8.8", ""},
      {"disabled allows metadata", {}, false, false, "169.254.169.254", ""},
      {"disabled reads no ranges", {"nonsense"}, false, false, "8.8.8.8", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto v = NewAddressValidator(c.Allowed, c.Enabled, c.Metadata);
    // Also covers the disabled row whose range is "nonsense": construction has to succeed there,
    // because the ranges are not parsed when validation is off.
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    Status st = (*v)->ValidateIP(IPOf(c.Ip));
    // The string_view compares characters; comparing the const char* with "" would compare
    // addresses.
    if (std::string_view(c.Error).empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.Error);
    }
  }
  // A valid entry in front does not rescue the list. Only the start of the message is compared, as
  // the parser's own text follows it.
  auto bad = NewAddressValidator({"10.0.0.0/8", "nonsense"}, true, false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("invalid CIDR nonsense: "));
}

// Answers from a table; what a name resolves to can change between calls.
struct FakeResolver {
  // Guards the table and the counter, so that Set can replace an answer while lookups are being
  // made.
  std::mutex Mu;
  std::map<std::string, std::vector<pnet::IP>> Answers;
  int Calls = 0;
  // Replaces the whole answer for the name. An empty list is an answer too, and differs from a
  // name that was never set.
  void Set(const std::string& name, std::vector<pnet::IP> ips) {
    std::lock_guard lock(Mu);
    Answers[name] = std::move(ips);
  }
};

// Takes the table as a shared_ptr so that a bound LookupFunc keeps it alive. The lock may be held
// in this coroutine because nothing is awaited while it is. A missing name gives an error and a
// name set to {} gives an empty list, two cases the validator reports with different messages.
asio::awaitable<Result<std::vector<pnet::IP>>> FakeLookup(std::shared_ptr<FakeResolver> r, Context, std::string host) {
  std::lock_guard lock(r->Mu);
  ++r->Calls;
  auto it = r->Answers.find(host);
  if (it == r->Answers.end()) co_return Errorf("lookup %s: no such host", host);
  // Copies the addresses, so a later Set does not alter a result already handed out.
  co_return it->second;
}

BRINMOR_CO_TEST(AddressValidatorTest, URLsAreTestedByEveryAddressTheirNameResolvesTo) {
  auto resolver = std::make_shared<FakeResolver>();
  resolver->Set("app.test", {IPOf("10.0.0.5"), IPOf("fd00::5")});
  resolver->Set("multi.test", {IPOf("10.0.0.1"), IPOf("192.0.2.7")});
  resolver->Set("meta.test", {IPOf("169.254.169.254")});
  resolver->Set("none.test", {});
  struct Case {
    const char* Name;
    const char* Url;
    bool System;  // the system's resolver instead of the table
    std::vector<std::string> Allowed;
    const char* Error;
  };
  const Case cases[] = {
      {"IP literal", "http://127.0.0.1:8080/x", false, {}, ""},
      {"mapped literal", "http://[::ffff:10.1.2.3]:80/", false, {}, ""},
      {"public literal", "http://192.0.2.10/", false, {}, "IP address 192.0.2.10 is not in allowed ranges"},
      {"every address allowed", "https://app.test/", false, {}, ""},
      {"one address refused", "http://multi.test:81/", false, {},
       "hostname multi.test resolved to disallowed IP 192.0.2.7: IP address 192.0.2.7 is not in allowed ranges"},
      {"a name for the metadata service", "http://meta.test/", false, {},
       "hostname meta.test resolved to disallowed IP 169.254.169.254: access to cloud metadata endpoint "
       "169.254.169.254 is blocked (set allow-cloud-metadata: true to enable)"},
      {"nothing resolved", "http://none.test/", false, {}, "hostname none.test resolved to no IP addresses"},
      {"lookup failure", "http://gone.test/", false, {}, "failed to resolve hostname gone.test: lookup gone.test: no such host"},
      {"empty host", "http:///path", false, {}, "empty hostname in URL"},
      {"localhost by the system", "http://localhost:8080/", true, {}, ""},
      {"localhost outside the ranges", "http://localhost:8080/", true, {"10.0.0.0/8"},
       "hostname localhost resolved to disallowed IP 127.0.0.1: IP address 127.0.0.1 is not in allowed ranges"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // An empty LookupFunc makes the validator fall back to the system's resolver.
    LookupFunc lookup = c.System ? LookupFunc() : LookupFunc(std::bind_front(&FakeLookup, resolver));
    auto v = NewAddressValidator(c.Allowed, true, false, lookup);
    BRINMOR_CO_ASSERT_OK(v);
    auto url = phttp::URL::Parse(c.Url);
    BRINMOR_CO_ASSERT_OK(url);
    Status st = co_await (*v)->ValidateURL(Background(), *url);
    if (std::string_view(c.Error).empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      // Googletest's fatal assertions leave with a plain `return`, which a coroutine cannot
      // contain, so the check is non-fatal and the `if` keeps error() from being read on a
      // success.
      EXPECT_FALSE(st.has_value());
      if (!st) {
        EXPECT_EQ(st.error().Message(), c.Error);
      }
    }
  }
}

// The dial hook: an address outside the ranges is never connected to, a name is resolved at
// the time of the dial.
BRINMOR_CO_TEST(AddressValidatorTest, EveryAddressIsTestedWhenItIsDialled) {
  // The listener needs an executor, and the coroutine's own one puts it on the loop that runs the
  // test.
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system pick a free port, so runs side by side do not collide.
  auto listener = pnet::Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(listener);
  std::string port = (*listener)->Address().Address.substr((*listener)->Address().Address.rfind(':') + 1);
  auto resolver = std::make_shared<FakeResolver>();
  // The refused address comes first on purpose: a dial that gave up at the first refusal, or
  // connected without testing, would not end at 127.0.0.1. ValidateURL would refuse the same name,
  // since it wants all addresses to pass.
  resolver->Set("app.test", {IPOf("192.0.2.1"), IPOf("127.0.0.1")});
  resolver->Set("meta.test", {IPOf("169.254.169.254")});
  auto v = NewAddressValidator({"127.0.0.0/8"}, true, false, std::bind_front(&FakeLookup, resolver));
  BRINMOR_CO_ASSERT_OK(v);

  // A refused address is skipped; the next one of the name is connected to.
  auto conn = co_await (*v)->DialContext(Background(), "tcp", "app.test:" + port);
  BRINMOR_CO_ASSERT_OK(conn);
  // The remote address proves which of the two answers was used. Nothing calls Accept: the system
  // completes a TCP connection to a listening socket by itself.
  EXPECT_EQ((*conn)->RemoteAddr().Address, "127.0.0.1:" + port);
  (*conn)->Close();

  struct Case {
    const char* Name;
    std::string Address;
    std::string Error;
  };
  // The message carries the address as the caller gave it, then the reason. For the name, the
  // reason comes from the address it resolved to, so the refusal can be traced to the rule that
  // made it.
  const Case cases[] = {
      {"a name of refused addresses only", "meta.test:" + port,
       "failed to dial tcp meta.test:" + port +
           ": access to cloud metadata endpoint 169.254.169.254 is blocked (set allow-cloud-metadata: true to enable)"},
      {"an IP outside the ranges", "10.9.9.9:" + port,
       "failed to dial tcp 10.9.9.9:" + port + ": IP address 10.9.9.9 is not in allowed ranges"},
      {"no port", "app.test", "failed to dial tcp app.test: unexpected dial address \"app.test\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto refused = co_await (*v)->DialContext(Background(), "tcp", c.Address);
    EXPECT_FALSE(refused.has_value());
    if (!refused) {
      // Compares a prefix because the row without a port ends in text that this test does not fix.
      EXPECT_THAT(refused.error().Message(), ::testing::StartsWith(c.Error));
    }
  }
  (*listener)->Close();
}

// ---- the type ----

agent::types::ReverseConfig TunnelOf(const nlohmann::ordered_json& block) {
  // Goes through the same settings block a configured tunnel has, so the type's own decoding is
  // part of what the tests exercise.
  agent::types::ReverseConfig config;
  config.TunnelType = "httpreverseproxy";
  agent::types::ServerTypeSettings settings;
  // Copies the top-level keys only; a nested section such as "address-validation" stays one JSON
  // value under its key.
  for (const auto& [key, value] : block.items()) settings[key] = value;
  config.TunnelConfig = settings;
  return agent::types::NewReverseConfigWithMetadata(config, {});
}

// Shows which errors appear while building and which wait for Serve. An IP literal is tested at
// once, but app.invalid builds although the name cannot resolve, because building does no lookup.
// AFailedStartIsAPermanentFailureOfTheTunnel covers the check of a name at the start.
TEST(HTTPReverseProxyTypeTest, TheConstructorRefusesWhatItCanWithoutWaiting) {
  agent::types::Registry registry;
  ASSERT_TRUE(registry.Register(NewServerType("httpreverseproxy")));
  struct Case {
    const char* Name;
    nlohmann::ordered_json Block;
    std::string Error;  // empty: built
  };
  // A refused row gives the start of its message; where it ends in ": ", the parser's own reason
  // follows. The upper-case HTTPS row shows that the scheme is compared without regard to case.
  const Case cases[] = {
      {"loopback target", {{"target-url", "http://127.0.0.1:8080/base"}}, ""},
      {"scheme in upper case", {{"target-url", "HTTPS://127.0.0.1:8443"}}, ""},
      {"a name waits for the start", {{"target-url", "http://app.invalid:8080"}}, ""},
      {"unparsable", {{"target-url", "http://[::1"}}, "failed to parse target-url \"http://[::1\": "},
      {"other scheme", {{"target-url", "ftp://127.0.0.1/"}},
       "invalid target-url scheme \"ftp\": only http and https are supported"},
      {"no scheme", {{"target-url", "/just/a/path"}}, "invalid target-url scheme \"\": only http and https are supported"},
      {"bad range",
       {{"target-url", "http://127.0.0.1/"}, {"address-validation", {{"allowed-ip-ranges", {"10.0.0.0/8", "10.0.0.0/33"}}}}},
       "invalid CIDR 10.0.0.0/33: "},
      {"public target", {{"target-url", "http://192.0.2.10/"}},
       "target-url validation failed (SSRF protection): IP address 192.0.2.10 is not in allowed ranges"},
      {"metadata target, range listed",
       {{"target-url", "http://169.254.169.254/"}, {"address-validation", {{"allowed-ip-ranges", {"169.254.0.0/16"}}}}},
       "target-url validation failed (SSRF protection): access to cloud metadata endpoint 169.254.169.254 is blocked "
       "(set allow-cloud-metadata: true to enable)"},
      {"metadata target allowed",
       {{"target-url", "http://169.254.169.254/"}, {"address-validation", {{"allow-cloud-metadata", true}}}}, ""},
      {"validation off", {{"target-url", "http://8.8.8.8/"}, {"address-validation", {{"enabled", false}}}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    agent::types::ReverseConfig granted = TunnelOf(c.Block);
    auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
    // The logger travels in the context, which is how the lines written during the build reach
    // this row's writer.
    auto built = RunCoroutine(registry.GetServer(platform::log::WithLogger(Background(), Logger(writer)), granted));
    if (c.Error.empty()) {
      ASSERT_TRUE(built.has_value()) << built.error().Message();
      // Expected for http targets as well, so the traffic protocol does not follow the target's
      // scheme.
      EXPECT_EQ(granted.TrafficProtocol(), "https");
      continue;
    }
    ASSERT_FALSE(built.has_value());
    EXPECT_THAT(built.error().Message(), ::testing::StartsWith(c.Error));
    // Only an address refusal is expected to log this line; the parse, scheme and CIDR rows are
    // checked by their message alone.
    if (c.Error.starts_with("target-url validation failed")) {
      auto logged = writer->WithMessage("target URL failed its initial validation check");
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0]["level"], "error");
      // The line carries the URL as it was configured, so an operator can find the setting.
      EXPECT_EQ(logged[0]["target_url"], c.Block["target-url"]);
    }
  }
}

// Puts a recognisable value in each secret setting, builds the server and searches the log for
// those values.
TEST(HTTPReverseProxyTypeTest, TheTraceLineOfTheSettingsShowsNoSecret) {
  agent::types::Registry registry;
  ASSERT_TRUE(registry.Register(NewServerType("httpreverseproxy")));
  nlohmann::ordered_json block = {
      {"target-url", "http://127.0.0.1:8080"},
      {"authentication",
       {{"hmac", {{"shared-key", "hmac-key-never-shown"}}},
        {"oidc", {{"client-secret", "client-secret-never-shown"}, {"cookie-secret", "cookie-secret-never-shown"}}}}},
  };
  auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
  agent::types::ReverseConfig granted = TunnelOf(block);
  auto built = RunCoroutine(registry.GetServer(platform::log::WithLogger(Background(), Logger(writer)), granted));
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  auto logged = writer->WithMessage("tunnelServerConfig");
  // Needed for the search below to mean anything: with no settings line logged, the secrets would
  // be absent for the wrong reason.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["level"], "trace");
  // The setting is spelled target-url and the logged field target_url. Finding its value shows
  // that the record really was written out, not left out as a whole.
  EXPECT_EQ(logged[0]["config"]["target_url"], "http://127.0.0.1:8080");
  // Joins all captured lines, so a secret written by another log call during the build is found as
  // well.
  std::string all;
  for (const std::string& line : writer->Lines()) all += line;
  for (const char* secret : {"hmac-key-never-shown", "client-secret-never-shown", "cookie-secret-never-shown"}) {
    SCOPED_TRACE(secret);
    EXPECT_THAT(all, Not(HasSubstr(secret)));
  }
}

// ---- proxying through the type, with curl ----

constexpr const char* kForwardingFields[] = {"X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto",
                                             "X-Forwarded-User", "Authorization"};

// Answers with what it saw: the request line's target, Host, the forwarding fields and any
// credentials.
asio::awaitable<void> Describe(phttp::ResponseWriter& w, phttp::Request& r) {
  // Closing the connection keeps the proxy from reusing it, so the next request has to dial and
  // its address is tested again.
  if (r.URL.Path == "/close") w.Header().Set("Connection", "close");
  std::string out = "URI: " + r.RequestURI + "\nHost: " + r.Host + "\n";
  // A field that did not arrive prints no line at all, which lets the tests check for its absence
  // by name.
  for (const char* name : kForwardingFields) {
    if (r.Header.Has(name)) out += std::string(name) + ": " + r.Header.Get(name) + "\n";
  }
  (void)co_await w.WriteString(out);
}

// A backend, and the type's server on a loopback listener in front of it.
struct Proxied {
  platform::http::testing::Served Backend;
  servers::testing::Served Proxy;
};

Result<Proxied> StartProxied(TaskGroup& tasks, Config config, Logger logger, LookupFunc lookup, std::string target_suffix) {
  phttp::ServerConfig backend_cfg;
  backend_cfg.Handler = phttp::MakeHandler(&Describe);
  Proxied p;
  BRINMOR_TRY_ASSIGN(p.Backend, platform::http::testing::StartServer(tasks, backend_cfg));
  std::string port = p.Backend.Addr.substr(p.Backend.Addr.rfind(':') + 1);
  config.TargetURL.replace(config.TargetURL.find("PORT"), 4, port);
  config.TargetURL += target_suffix;
  auto server = std::make_shared<Server>(std::move(config), std::move(logger), std::move(lookup));
  BRINMOR_TRY_ASSIGN(p.Proxy, servers::testing::ServeLoopback(tasks, server));
  return p;
}

// Ends the proxy's Serve through its context, then shuts the backend down.
asio::awaitable<void> StopProxied(Proxied* p, TaskGroup* tasks) {
  p->Proxy.Stop();
  // Waits until Serve has returned before the backend goes, so the proxy does not outlive its
  // target.
  EXPECT_TRUE(co_await p->Proxy.Serving->Wait(5 * Second));
  co_await platform::http::testing::Stop(p->Backend, tasks);
}

asio::awaitable<std::string> Curl(std::string args) {
  // The command line is read by a shell, so callers put URLs in single quotes to protect
  // characters such as ? and &. Sending stderr to stdout makes a failed transfer show up in the
  // assertion's output. Curl's limit of 15 seconds is below the outer 30, so a hang ends with
  // curl's own message. It runs off the loop because the proxy and the backend need the loop to
  // answer.
  co_return co_await RunCommandOffLoop("curl -sS --max-time 15 " + args + " 2>&1", 30 * Second);
}

// Follows the target's path and query and the forwarding fields through a real request. The target
// ends in /base?k=v, so /api/items?x=1 arrives as /base/api/items?k=v&x=1, with the target's query
// first.
BRINMOR_CO_TEST_LIMIT(HTTPReverseProxyTypeTest, RequestsReachTheTargetWithTheForwardingFields, 60 * Second) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  Config config;
  config.TargetURL = "http://127.0.0.1:PORT";
  auto p = StartProxied(tasks, config, Logger(), nullptr, "/base?k=v");
  BRINMOR_CO_ASSERT_OK(p);
  const std::string backend_host = p->Backend.Addr;
  struct Case {
    const char* Name;
    std::string Args;
    std::vector<std::string> Want;
    std::vector<std::string> Absent;
  };
  // X-Forwarded-Proto is absent for an ordinary request, whose request line has only a path, and
  // is http once the line carries a full URL. That URL's host, app.example, is also forwarded in
  // place of the proxy's address.
  const Case cases[] = {
      {"path and query joined, the target as Host, the client's host forwarded",
       "'" + p->Proxy.Url + "/api/items?x=1'",
       {"URI: /base/api/items?k=v&x=1\n", "Host: " + backend_host + "\n", "X-Forwarded-Host: " + p->Proxy.Addr + "\n",
        "X-Forwarded-For: 127.0.0.1\n"},
       {"X-Forwarded-Proto", "X-Forwarded-User"}},
      {"a client's X-Forwarded-For is continued; its X-Forwarded-User is dropped",
       "-H 'X-Forwarded-For: 203.0.113.9' -H 'X-Forwarded-User: mallory' '" + p->Proxy.Url + "/'",
       {"URI: /base/?k=v\n", "X-Forwarded-For: 203.0.113.9, 127.0.0.1\n"},
       {"mallory", "X-Forwarded-User"}},
      {"an absolute request line gives its scheme",
       "--request-target 'http://app.example/abs' '" + p->Proxy.Url + "/'",
       {"URI: /base/abs?k=v\n", "X-Forwarded-Proto: http\n", "X-Forwarded-Host: app.example\n"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Curl fetches one row at a time, so each output belongs to a single request.
    std::string out = co_await Curl(c.Args);
    for (const std::string& w : c.Want) EXPECT_THAT(out, HasSubstr(w));
    for (const std::string& a : c.Absent) EXPECT_THAT(out, Not(HasSubstr(a)));
  }
  // The expectations in the loop are non-fatal, so the shutdown is reached even when a row fails.
  co_await StopProxied(&*p, &tasks);
}

// Covers both sides of the login: a request without valid credentials gets 401, and an admitted
// one carries the name that was verified, not the one the client claimed.
BRINMOR_CO_TEST_LIMIT(HTTPReverseProxyTypeTest, TheAuthenticatedUserIsTheOnlyForwardedUser, 60 * Second) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auth::http::testing::UsersFile users;
  Config config;
  config.TargetURL = "http://127.0.0.1:PORT";
  // Setting the password file is what turns on the login for this proxy; the other proxying tests
  // leave it empty and are served without one.
  config.Authentication.BasicAuthConfig.HTPasswdFile = users.Path();
  auto p = StartProxied(tasks, config, Logger(), nullptr, "");
  BRINMOR_CO_ASSERT_OK(p);
  std::string url = "'" + p->Proxy.Url + "/who'";
  // Discards the body and prints only the status code, so the output can be compared exactly.
  std::string refused = co_await Curl("-o /dev/null -w '%{http_code}' " + url);
  EXPECT_EQ(refused, "401");
  std::string wrong = co_await Curl("-o /dev/null -w '%{http_code}' -u alice:wrong " + url);
  EXPECT_EQ(wrong, "401");
  // Sends valid credentials together with a forged X-Forwarded-User, so the proxy has to replace
  // the field, not add to it or pass it on.
  std::string admitted = co_await Curl("-u alice:secret -H 'X-Forwarded-User: mallory' " + url);
  EXPECT_THAT(admitted, HasSubstr("X-Forwarded-User: alice\n"));
  EXPECT_THAT(admitted, Not(HasSubstr("mallory")));
  EXPECT_THAT(admitted, Not(HasSubstr("Authorization")));  // the login's password stays at the proxy
  co_await StopProxied(&*p, &tasks);
}

// A name that pointed at an allowed address at the start and points at a refused one later is
// refused at that later request. The backend closes every connection, so each request dials.
BRINMOR_CO_TEST_LIMIT(HTTPReverseProxyTypeTest, ANameIsTestedAgainAtEveryConnection, 60 * Second) {
  // The steps depend on their order: one request succeeds, the table changes, and the same URL
  // must then fail without a restart of the proxy.
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto resolver = std::make_shared<FakeResolver>();
  // Loopback is in the default ranges, so the check at the start passes.
  resolver->Set("app.test", {IPOf("127.0.0.1")});
  auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
  Config config;
  config.TargetURL = "http://app.test:PORT";
  auto p = StartProxied(tasks, config, Logger(writer), std::bind_front(&FakeLookup, resolver), "");
  BRINMOR_CO_ASSERT_OK(p);
  // The /close path makes Describe end the connection; with a kept one, the second request could
  // succeed without a new dial.
  std::string url = "'" + p->Proxy.Url + "/close'";
  std::string first = co_await Curl("-o /dev/null -w '%{http_code}' " + url);
  EXPECT_EQ(first, "200");
  // The running proxy shares this resolver through the bound lookup, so its next dial sees the new
  // answer.
  resolver->Set("app.test", {IPOf("169.254.169.254")});
  std::string later = co_await Curl("-o /dev/null -w '%{http_code}' " + url);
  // The refusal costs only this request: the client gets a 502 and the server goes on serving.
  EXPECT_EQ(later, "502");
  bool logged = false;
  for (const std::string& line : writer->Lines()) {
    // All three texts must be in the same line, which ties the refused address to the proxy's
    // error report and not to some other message.
    if (line.find("http: proxy error: ") != std::string::npos &&
        line.find("access to cloud metadata endpoint 169.254.169.254 is blocked") != std::string::npos &&
        line.find("\"source\":\"reverseproxy\"") != std::string::npos)
      logged = true;
  }
  EXPECT_TRUE(logged) << "no proxy error line naming the refused address";
  co_await StopProxied(&*p, &tasks);
}

// What fails only at the start (a name refused, an authentication section that cannot be built)
// fails the tunnel for good, naming the server's creation.
BRINMOR_CO_TEST(HTTPReverseProxyTypeTest, AFailedStartIsAPermanentFailureOfTheTunnel) {
  // Calls Serve directly, without StartProxied, because the error it returns is what is tested.
  auto ex = co_await asio::this_coro::executor;
  auto resolver = std::make_shared<FakeResolver>();
  // One allowed and one refused address: the check at the start refuses the name, although a dial
  // would skip the second address and try the first.
  resolver->Set("multi.test", {IPOf("10.0.0.1"), IPOf("192.0.2.7")});
  struct Case {
    const char* Name;
    // The type is written with its namespace because the member has the same name.
    httpreverseproxy::Config Config;
    std::string Error;
  };
  Config refused_name;
  refused_name.TargetURL = "http://multi.test:8080";
  Config unbuildable_auth;
  unbuildable_auth.TargetURL = "http://127.0.0.1:8080";
  // The file does not exist, so the authentication handler cannot be built, while the loopback
  // target passes its own check.
  unbuildable_auth.Authentication.BasicAuthConfig.HTPasswdFile = "/nonexistent/brinmor-users";
  const Case cases[] = {
      {"a target name resolving to a refused address", refused_name,
       "failed to create tunnel server: target-url validation failed (SSRF protection): hostname multi.test resolved "
       "to disallowed IP 192.0.2.7: IP address 192.0.2.7 is not in allowed ranges"},
      {"an authentication section that cannot be built", unbuildable_auth,
       "failed to create tunnel server: error creating auth handler: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each row needs its own listener, since Serve leaves it closed.
    auto listener = pnet::Listen(ex, "tcp", "127.0.0.1:0");
    BRINMOR_CO_ASSERT_OK(listener);
    auto server = std::make_shared<Server>(c.Config, Logger(), std::bind_front(&FakeLookup, resolver));
    // Can be awaited in place because a failed start returns by itself and no Stop is needed.
    Status served = co_await server->Serve(Background(), *listener);
    BRINMOR_CO_ASSERT(!served.has_value());
    EXPECT_THAT(served.error().Message(), ::testing::StartsWith(c.Error));
    // The mark has to survive the wrapping in "failed to create tunnel server", as callers test
    // the outer error.
    EXPECT_TRUE(tunnel::model::IsPermanentError(served.error()));
    // The listener is given back closed: nothing is served on it.
    auto accepted = co_await (*listener)->Accept();
    EXPECT_FALSE(accepted.has_value());
  }
}

}  // namespace
}  // namespace brinmor::servers::httpreverseproxy
