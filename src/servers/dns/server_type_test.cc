/*
 * Tests the DNS tunnel type from its configuration checks up to real queries sent with curl. The
 * helpers build a tunnel configuration from a JSON block, find ports and addresses to use, and
 * turn errors into text that can be compared. Tests that may write certificate files run in a
 * fixture that redirects TMPDIR, so the private folder lands in a folder of their own. The last
 * test runs the whole path: client, front, proxy, DNS server, access log and shutdown.
 */
#include "servers/dns/server_type.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/config/collector.h"
#include "common/config/finding.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/jose/base64url.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/net/listen.h"
#include "platform/process/process.h"
#include "platform/tls/key_pair.h"
#include "platform/tls/x509.h"
#include "servers/dns/message.h"

namespace brinmor::servers::dns {
namespace BRINMOR_UNITY_ID {

using agent::types::ReverseConfig;
using nlohmann::ordered_json;

// "path: message" of every finding.
std::vector<std::string> DnsTypeFindings(const Error& err) {
  // An error that is not a set of findings is returned as its plain message, so a comparison with
  // the wanted list fails and shows it instead of hiding it.
  if (!err) return {};
  const auto* findings = err.As<common::config::Error>();
  if (findings == nullptr) return {err.Message()};
  std::vector<std::string> out;
  for (const auto& f : findings->Findings) out.push_back(f.String());
  return out;
}

// A tunnel of the type with its `config` block and the metadata the server grants.
ReverseConfig DnsTypeTunnel(const ordered_json& block, std::string origin = "127.0.0.1:40000") {
  // The block's keys are copied one by one into the settings; an empty block, as in
  // DnsTypeTunnel({}), adds none. The origin and the base domain "example.test" come in through
  // the metadata, as they are not part of the `config` block.
  ReverseConfig config;
  config.TunnelName = "dns";
  config.TunnelType = "coredns";
  agent::types::ServerTypeSettings settings;
  for (auto it = block.begin(); it != block.end(); ++it) settings[it.key()] = it.value();
  config.TunnelConfig = settings;
  tunnel::model::TunnelMetadata md;
  md.OriginAddr = std::move(origin);
  md.BaseDomain = "example.test";
  config.MergeMetadata(md);
  return config;
}

int DnsTypePortOf(const platform::net::ListenerPtr& l) {
  const std::string& a = l->Address().Address;
  return std::stoi(a.substr(a.rfind(':') + 1));
}

// A free loopback port (free again when this returns).
int DnsTypeFreePort(asio::any_io_executor ex) {
  auto l = platform::net::Listen(ex, "tcp", "127.0.0.1:0");
  EXPECT_TRUE(l);
  // The port has to be read while the listener is still open.
  int port = DnsTypePortOf(*l);
  (*l)->Close();
  return port;
}

// An IPv4 address in no network of this machine's interfaces, read now: the documentation
// ranges first, then private ones. Empty when every candidate is taken.
std::string DnsTypeAbsentIPv4() {
  // The result is also empty when the interfaces cannot be read, so a caller has to test for that
  // before using it.
  ifaddrs* addrs = nullptr;
  if (::getifaddrs(&addrs) != 0) return "";
  std::vector<std::pair<uint32_t, uint32_t>> networks;  // address and mask, host order
  for (const ifaddrs* a = addrs; a != nullptr; a = a->ifa_next) {
    // An interface entry may come without an address, and other families such as IPv6 have a
    // different layout, so both are passed over before the cast.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    uint32_t addr = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    // Without a netmask the entry counts as a single host: all 32 bits have to match.
    uint32_t mask = a->ifa_netmask != nullptr
                        ? ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr)
                        : 0xffffffffu;
    networks.emplace_back(addr, mask);
  }
  ::freeifaddrs(addrs);
  for (const char* candidate : {"203.0.113.1", "198.51.100.1", "192.0.2.1", "10.254.253.1", "172.31.254.1"}) {
    in_addr in{};
    ::inet_pton(AF_INET, candidate, &in);
    const uint32_t ip = ntohl(in.s_addr);
    bool held = false;
    for (auto [addr, mask] : networks) held = held || (ip & mask) == (addr & mask);
    if (!held) return candidate;
  }
  return "";
}

// Evaluates the expression once and prints the error's message on failure. ASSERT_TRUE returns
// from the enclosing function, so this fits only functions returning void; the coroutine tests use
// BRINMOR_CO_ASSERT_OK.
#define DNS_TYPE_ASSERT_OK(expr)                              \
  do {                                                        \
    auto dns_type_status = (expr);                            \
    ASSERT_TRUE(dns_type_status) << dns_type_status.error().Message(); \
  } while (0)

// TMPDIR pointed at a folder of the test's own, and put back afterwards.
class DnsTypeTmpFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is copied into a string before setenv, which may invalidate the pointer getenv
    // returned. old_ stays unset if the variable did not exist.
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_ = old;
    setenv("TMPDIR", dir_.Path().c_str(), 1);
  }
  void TearDown() override {
    // A variable that was not set before is removed, not set to an empty string, as the two are
    // different to a reader of the environment. This runs before dir_ is destroyed, so TMPDIR does
    // not outlive the folder it names.
    if (old_) setenv("TMPDIR", old_->c_str(), 1);
    else unsetenv("TMPDIR");
  }
  testing::TempDir dir_;
  std::optional<std::string> old_;
};

TEST(DnsTypeCheckTest, RefreshSettingsOfTheMailServersRecordsAreFindings) {
  // The "30s" is kRecordCacheTTL as formatted into the message; a change of that constant has to
  // be made here too.
  const std::string msg = "has no effect: a coredns tunnel reads the record's file again every 30s; remove it";
  struct Case {
    std::string name;
    ordered_json block;
    std::vector<std::string> want;
  };
  // The wanted lists are compared in order: maddy-dane before maddy-dkim, and for each the switch
  // before the period. The second case puts its fault in the second domain so that the path has to
  // say [1]. The last one uses a key the record does not declare, so its finding comes from the
  // decoding of the block and not from CheckConfig.
  const std::vector<Case> cases = {
      {"nothing set", {{"smtp-domains", {{{"name", "mail"}}}}}, {}},
      {"dane refresh",
       {{"smtp-domains", {{{"name", ""}}, {{"records", {{"maddy-dane", {{"auto-refresh", true}}}}}}}}},
       {"t.config.smtp-domains[1].records.maddy-dane.auto-refresh: " + msg}},
      {"dkim period",
       {{"smtp-domains", {{{"records", {{"maddy-dkim", {{"auto-refresh-period-seconds", 60}}}}}}}}},
       {"t.config.smtp-domains[0].records.maddy-dkim.auto-refresh-period-seconds: " + msg}},
      {"both keys of both records",
       {{"smtp-domains",
         {{{"records",
            {{"maddy-dane", {{"auto-refresh", true}, {"auto-refresh-period-seconds", 5}}},
             {"maddy-dkim", {{"auto-refresh", true}, {"auto-refresh-period-seconds", 5}}}}}}}}},
       {"t.config.smtp-domains[0].records.maddy-dane.auto-refresh: " + msg,
        "t.config.smtp-domains[0].records.maddy-dane.auto-refresh-period-seconds: " + msg,
        "t.config.smtp-domains[0].records.maddy-dkim.auto-refresh: " + msg,
        "t.config.smtp-domains[0].records.maddy-dkim.auto-refresh-period-seconds: " + msg}},
      {"unknown key", {{"listen-port", 53}}, {"t.config.listen-port: unknown key"}},
  };
  // The overload without a search service or store is enough, because checking uses neither.
  agent::types::ServerTypePtr type = NewServerType("coredns");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const common::config::Collector col = common::config::NewCollector();
    // "t" stands for the tunnel's own place in a larger configuration; the type adds "config"
    // after it, which gives the wanted paths their "t.config." start.
    type->CheckConfig(DnsTypeTunnel(c.block), col.Field("t"));
    EXPECT_EQ(DnsTypeFindings(col.Err()), c.want);
  }
}

TEST_F(DnsTypeTmpFixture, TheProtocolChoosesTheListenerAndItsCertificate) {
  Config settings;
  settings.TLSServer.LocalConfig.Certificate = "/etc/dns/cert.pem";
  settings.TLSServer.LocalConfig.Key = "/etc/dns/key.pem";
  struct Case {
    std::string protocol;
    std::string want_protocol;
    bool want_tls;
    std::string want_cert, want_key;
  };
  // The settings name a certificate pair in both cases, but only "tls" may pick it up. "http" has
  // to come out as protocol "https" with TLS off and both paths empty.
  const std::vector<Case> cases = {
      {"tls", "tls", true, "/etc/dns/cert.pem", "/etc/dns/key.pem"},
      {"http", "https", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    TemplateConfig out;
    DNS_TYPE_ASSERT_OK(ConfigureTLS(out, settings, c.protocol, "127.0.0.1:8053"));
    EXPECT_EQ(out.ListenProtocol, c.want_protocol);
    EXPECT_EQ(out.EnableTLS, c.want_tls);
    EXPECT_EQ(out.CertificatePath, c.want_cert);
    EXPECT_EQ(out.CertificateKeyPath, c.want_key);
  }

  // "https": a new pair named after the listen address, in the private folder, the key private.
  TemplateConfig out;
  DNS_TYPE_ASSERT_OK(ConfigureTLS(out, settings, "https", "127.0.0.1:8053"));
  EXPECT_EQ(out.ListenProtocol, "https");
  EXPECT_TRUE(out.EnableTLS);
  // The folder name ends in the user's numeric id, and it lies under the fixture's TMPDIR; a path
  // anywhere else would mean the redirection was ignored.
  const std::string folder = dir_.Path().string() + "/brinmor-dns-" + std::to_string(getuid());
  EXPECT_EQ(out.CertificatePath, folder + "/127.0.0.1:8053.crt");
  EXPECT_EQ(out.CertificateKeyPath, folder + "/127.0.0.1:8053.key");
  struct stat st {};
  ASSERT_EQ(stat(out.CertificateKeyPath.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Result<platform::tls::KeyPair> pair = platform::tls::LoadKeyPair(out.CertificatePath, out.CertificateKeyPath);
  DNS_TYPE_ASSERT_OK(pair);
  EXPECT_TRUE(pair->Leaf().IsCA());
  EXPECT_THAT(pair->Leaf().DNSNames(), ::testing::ElementsAre("coredns.brinmor"));

  // A later start for the same address replaces the pair.
  TemplateConfig again;
  DNS_TYPE_ASSERT_OK(ConfigureTLS(again, settings, "https", "127.0.0.1:8053"));
  Result<platform::tls::KeyPair> second = platform::tls::LoadKeyPair(again.CertificatePath, again.CertificateKeyPath);
  DNS_TYPE_ASSERT_OK(second);
  // Paths and names are the same for both pairs, so only the encoded certificate can show that the
  // second call made a new one. The first was loaded into memory before its files were replaced.
  EXPECT_NE(second->Leaf().DER(), pair->Leaf().DER());
}

// What a server function given these settings fails with.
asio::awaitable<std::string> DnsTypeBuildError(agent::types::ServerTypePtr type, ReverseConfig config) {
  // The answer "built" stands for success; no wanted text in the table below starts with it, so a
  // server that is built by mistake fails the case.
  auto shared = std::make_shared<const ReverseConfig>(std::move(config));
  Result<agent::types::ServerPtr> built = co_await type->NewServerAsync(Background(), shared);
  co_return built ? std::string("built") : built.error().Message();
}

BRINMOR_CO_TEST_F(DnsTypeTmpFixture, RefusesWhatCannotServe) {
  const std::string refused =
      "coredns tunnel \"dns\" cannot use dns-01 for its own TLS certificate (deadlock: it must already be serving to "
      "answer its own challenge) - use auto-cert or local instead";
  auto ex = co_await asio::this_coro::executor;
  // This listener stays open until the table is done, so that its port is really in use when the
  // cases try to bind it.
  auto taken = platform::net::Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(taken);
  const int taken_port = DnsTypePortOf(*taken);
  const std::string taken_address = "127.0.0.1:" + std::to_string(taken_port);
  const std::string absent = DnsTypeAbsentIPv4();
  // An empty address would turn the listen address into ":53" and test something else, so the test
  // stops here.
  BRINMOR_CO_ASSERT(!absent.empty());
  struct Case {
    std::string name;
    std::string acme_type;  // of the tunnel's own TLS; "-" for no ACME settings
    ordered_json block;
    std::string origin;
    std::string want;  // the start of the error
  };
  // Each case has to get past the checks before the one it aims at. The dns-01 refusal comes
  // first, then the origin, then the listen address, then the start of the DNS server; "bad
  // origin" therefore has a well-formed listen address. "port in use" runs with "http", which
  // needs no certificate, and its error still says "https port" because that is the protocol
  // ConfigureTLS sets for it.
  const std::vector<Case> cases = {
      {"own certificate by dns-01", "dns-01", {{"listen-address", "127.0.0.1:1"}}, "127.0.0.1:1", refused},
      {"tls-alpn-01 passes that check", "tls-alpn-01", {{"listen-address", "localhost:53"}}, "127.0.0.1:1", "failed parsing ip"},
      {"no ACME passes it too", "-", {{"listen-address", "localhost:53"}}, "127.0.0.1:1", "failed parsing ip"},
      {"bad origin", "-", {{"listen-address", "127.0.0.1:53"}}, "nowhere", "address nowhere: missing port in address"},
      {"no interface holds the IP", "-", {{"listen-address", absent + ":53"}}, "127.0.0.1:1",
       "could not find interface for " + absent},
      {"the wildcard address", "-", {{"listen-address", "0.0.0.0:53"}}, "127.0.0.1:1", "could not find interface"},
      {"port in use", "-", {{"listen-address", taken_address}, {"listen-protocol", "http"}}, "127.0.0.1:1",
       "failed to start CoreDNS: starting coredns on https port " + std::to_string(taken_port) + ": "},
      {"tls without a certificate", "-", {{"listen-address", taken_address}}, "127.0.0.1:1",
       "failed to start CoreDNS: starting coredns on tls port " + std::to_string(taken_port) + ": "},
  };
  // The search service can be null here because no case has mail domains.
  agent::types::ServerTypePtr type = NewServerType("coredns", nullptr, NewChallengeStore());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReverseConfig config = DnsTypeTunnel(c.block, c.origin);
    if (c.acme_type != "-") {
      config.TunnelTLSServer = std::make_shared<common::tlsconfig::ServerConfig>();
      config.TunnelTLSServer->ACME.Type = c.acme_type;
      config.TunnelTLSServer->ACME.Domains = {"dns.example.test"};
    }
    std::string err = co_await DnsTypeBuildError(type, std::move(config));
    // Only the start is compared, since the rest of a start-up error comes from the layers below.
    EXPECT_TRUE(err.starts_with(c.want)) << err;
    if (c.want != refused) {
      EXPECT_EQ(err.find("cannot use dns-01"), std::string::npos) << err;
    }
  }
  (*taken)->Close();
}

BRINMOR_CO_TEST(DnsTypeSearchTest, MailDomainsWithoutTheSocksTunnelFail) {
  // A search service that finds nothing, and tells how it was asked.
  class NoSocks final : public agent::types::SearchService {
   public:
    asio::awaitable<std::vector<agent::types::SearchResponse>> Search(agent::types::SearchOpts) override {
      co_return std::vector<agent::types::SearchResponse>{};
    }
    asio::awaitable<Result<agent::types::SearchResponse>> SearchOne(agent::types::SearchOpts) override {
      co_return Error("no element");
    }
    asio::awaitable<Result<agent::types::SearchResponse>> SearchOneWithWaiter(
        Context, std::shared_ptr<tunnel::model::Waiter<agent::types::SearchResponse>> waiter,
        agent::types::SearchOpts opts) override {
      // Keeps what it was asked, so the test can look at the search options and the waiter
      // afterwards. The cast gives null for any other kind of waiter, which the later assertion
      // would catch.
      Asked = opts;
      Waiter = std::dynamic_pointer_cast<tunnel::model::DefaultWaiter<agent::types::SearchResponse>>(waiter);
      co_return Error("timeout waiting for response: no element");
    }
    std::shared_ptr<common::httpserver::Resource> TunnelExtension(const std::string&) override { return nullptr; }
    agent::types::SearchOpts Asked;
    std::shared_ptr<tunnel::model::DefaultWaiter<agent::types::SearchResponse>> Waiter;
  };
  auto search = std::make_shared<NoSocks>();
  auto settings = std::make_shared<Config>();
  settings->ListenAddress = "127.0.0.1:53";
  Result<TemplateConfig> none = co_await PopulateDynamicTemplateConfig(Background(), search, DnsTypeTunnel({}), settings);
  BRINMOR_CO_ASSERT_OK(none);
  EXPECT_EQ(search->Waiter, nullptr);  // no mail domains: no search

  // An empty entry is enough, as only the list's being non-empty starts the search. The function
  // received this same object through a shared pointer, so the second call sees the change.
  settings->SMTPDomains.push_back(SMTPDomain{});
  Result<TemplateConfig> failed = co_await PopulateDynamicTemplateConfig(Background(), search, DnsTypeTunnel({}), settings);
  BRINMOR_CO_ASSERT(!failed);
  EXPECT_EQ(failed.error().Message(), "failed to find socks proxy: timeout waiting for response: no element");
  EXPECT_EQ(search->Asked.Type, "socks5");
  EXPECT_THAT(search->Asked.Tags, ::testing::ElementsAre("dns/spf"));
  BRINMOR_CO_ASSERT(search->Waiter != nullptr);
  EXPECT_EQ(search->Waiter->PollTime, 2 * Second);
  EXPECT_EQ(search->Waiter->MaxPoll, 5);
  // The fake never calls the wait condition, so it is tried directly: a response without an
  // internet address is refused, one with an address accepted.
  agent::types::SearchResponse without, with;
  with.Metadata.ForwardTargetInternetAddr = "198.51.100.7";
  BRINMOR_CO_ASSERT(bool(search->Waiter->WaitFunc));
  EXPECT_FALSE(search->Waiter->WaitFunc(without));
  EXPECT_TRUE(search->Waiter->WaitFunc(with));
}

// A program the test drives; missing, the test is skipped (and fails when CI is set).
bool DnsTypeHaveTool(const char* path) {
  if (::access(path, X_OK) == 0) return true;
  if (std::getenv("CI") != nullptr) ADD_FAILURE() << path << " is missing (CI is set, so this fails)";
  return false;
}

asio::awaitable<bool> DnsTypeRun(std::vector<std::string> args, std::shared_ptr<std::string> out) {
  platform::process::Command cmd;
  cmd.Path = args[0];
  cmd.Args = args;
  // Both streams go into one string, so a failure can show curl's own message. The callbacks share
  // ownership of it and do not depend on the caller's frame.
  cmd.Stdout = [out](std::string_view chunk) { out->append(chunk); };
  cmd.Stderr = [out](std::string_view chunk) { out->append(chunk); };
  auto started = platform::process::Start(co_await asio::this_coro::executor, cmd);
  if (!started) co_return false;
  // A hanging program is given up after 20 seconds. False covers a failed start, a failed wait and
  // an unsuccessful exit alike.
  auto [ctx, cancel] = WithTimeout(Background(), 20 * Second);
  auto status = co_await (*started)->Wait(ctx);
  cancel();
  co_return status && status->Success();
}

asio::awaitable<void> DnsTypeServe(agent::types::ServerPtr server, Context ctx, platform::net::ListenerPtr listener,
                                   std::shared_ptr<Event> done) {
  (void)co_await server->Serve(ctx, listener);
  // Set only after Serve has returned, which for a tunnel server includes stopping the DNS server
  // behind it. The parameters are taken by value because the coroutine runs detached from its
  // caller.
  done->Set();
}

// DNS over HTTPS through the type's front, as the tunnel's listener would carry it: GET and POST
// answered, each request's access-log line naming its question, and the DNS server gone once
// serving ends.
BRINMOR_CO_TEST_F(DnsTypeTmpFixture, ServesDNSOverHTTPSBehindItsProxy) {
  if (!DnsTypeHaveTool("/usr/bin/curl")) co_return;
  auto ex = co_await asio::this_coro::executor;
  const std::vector<std::string> protocols = {"http", "https"};
  for (const std::string& protocol : protocols) {
    SCOPED_TRACE(protocol);
    const int port = DnsTypeFreePort(ex);
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
    // The type takes its logger from the context, so this is what brings the access-log lines to
    // the capture writer.
    Context ctx = platform::log::WithLogger(Background(), platform::log::Logger(writer));
    auto [serve_ctx, cancel] = WithCancel(ctx);
    agent::types::ServerTypePtr type = NewServerType("coredns", nullptr, NewChallengeStore());
    auto config = std::make_shared<const ReverseConfig>(
        DnsTypeTunnel({{"listen-address", listen}, {"listen-protocol", protocol}}));
    Result<agent::types::ServerPtr> server = co_await type->NewServerAsync(serve_ctx, config);
    BRINMOR_CO_ASSERT_OK(server);
    // The tunnel's listener has a port of its own, apart from the DNS server's listen address; the
    // front accepts here and connects there.
    auto front = platform::net::Listen(ex, "tcp", "127.0.0.1:0");
    BRINMOR_CO_ASSERT_OK(front);
    // Plain HTTP for both protocols: the setting decides only whether the hop from the proxy to
    // the DNS server uses TLS.
    const std::string base = "http://127.0.0.1:" + std::to_string(DnsTypePortOf(*front)) + "/dns-query";
    auto done = std::make_shared<Event>();
    asio::co_spawn(ex, DnsTypeServe(*server, serve_ctx, *front, done), asio::detached);

    Result<Message> query = Message::Query("_quarn-test.example.test", kTypeTXT, 7);
    BRINMOR_CO_ASSERT_OK(query);
    Result<std::vector<uint8_t>> wire = query->Wire();
    BRINMOR_CO_ASSERT_OK(wire);
    const std::string encoded = platform::jose::Base64URLEncode(std::string(wire->begin(), wire->end()));
    const std::string body_file = (dir_.Path() / "query.bin").string();
    {
      std::ofstream f(body_file, std::ios::binary);
      f.write(reinterpret_cast<const char*>(wire->data()), std::streamsize(wire->size()));
    }
    const std::string answer_file = (dir_.Path() / "answer.bin").string();
    // The same query twice, as a GET parameter and as a POST body. With -f curl fails on an HTTP
    // error status, so an error page is not taken for an answer.
    const std::vector<std::vector<std::string>> requests = {
        {"/usr/bin/curl", "-sS", "-f", "-o", answer_file, base + "?dns=" + encoded},
        {"/usr/bin/curl", "-sS", "-f", "-o", answer_file, "-H", "Content-Type: application/dns-message",
         "--data-binary", "@" + body_file, base},
    };
    for (const auto& args : requests) {
      auto out = std::make_shared<std::string>();
      EXPECT_TRUE(co_await DnsTypeRun(args, out)) << *out;
      std::ifstream f(answer_file, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      Result<Message> answer = Message::Parse(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      BRINMOR_CO_ASSERT_OK(answer);
      EXPECT_TRUE(answer->Authoritative());
      EXPECT_THAT(answer->AnswerTexts(),
                  ::testing::ElementsAre(::testing::HasSubstr("_quarn-test.example.test.\t60\tIN\tTXT\t\"quarn-test\"")));
    }
    // A GET without a question is still proxied; its line has no `dns` and an error is logged.
    auto out = std::make_shared<std::string>();
    // No -f here and the outcome is ignored: what counts is the log line this request leaves.
    std::vector<std::string> bare = {"/usr/bin/curl", "-sS", "-o", "/dev/null", base};
    (void)co_await DnsTypeRun(bare, out);

    std::vector<nlohmann::ordered_json> lines = writer->WithMessage("accessLog");
    // One line for each request: GET, POST and the bare GET. A fourth would mean that a request
    // was logged twice.
    BRINMOR_CO_ASSERT(lines.size() == 3u);
    for (size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      // Both lines have to name the question; for the POST that is possible only through the body
      // copy kept before the proxy read it. The name comes back with its final dot although the
      // query was written without one.
      EXPECT_EQ(lines[i]["dns"], (nlohmann::ordered_json{{"name", "_quarn-test.example.test."}, {"type", "TXT"}}));
    }
    EXPECT_FALSE(lines[2].contains("dns"));
    // Only the bare GET fails to parse, so exactly one such error is expected.
    EXPECT_EQ(writer->WithMessage("failed to parse request").size(), 1u);

    // Ending the tunnel ends serving and the DNS server: its port is free again.
    cancel();
    // The port is tried only after this wait, since cancelling merely starts the shutdown and the
    // DNS server may hold its address until Serve returns.
    BRINMOR_CO_ASSERT_OK(co_await done->Wait(Background()));
    auto rebound = platform::net::Listen(ex, "tcp", listen);
    EXPECT_TRUE(rebound) << rebound.error().Message();
    if (rebound) (*rebound)->Close();
  }
}

#undef DNS_TYPE_ASSERT_OK

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::servers::dns
