/*
 * Takes ServerConfig from its text form to a working TLS server. The record tests decode YAML keys
 * and print JSON; the fixture tests write certificate files to a temporary folder, pass settings
 * through NewServerTLSConfig and compare the finished ServerContext, or the exact error text, with
 * what is expected. Build runs that coroutine to its end so that ordinary test bodies can call it,
 * and MustBuild adds the checks for success. The last test goes further and lets a client and a
 * server built from such settings talk over loopback, with and without the trust each side needs.
 */
#include "net/tls/server_config.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "generics/zero.h"
#include "net/tls/client_config.h"
#include "net/tls/testing_internal.h"
#include "platform/base/format.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/run.h"
#include "platform/log/logger.h"
#include "platform/net/listen.h"
#include "platform/net/testing_internal.h"
#include "platform/record/decode.h"
#include "platform/record/json.h"
#include "platform/record/yaml.h"
#include "platform/tls/conn.h"
#include "platform/tls/dial.h"

namespace brinmor::net::tls {
namespace {

using platform::tls::ClientAuth;
using platform::tls::KeyPair;
using platform::tls::ServerContext;
using platform::tls::Version;
using testing::CertPEM;
using testing::KeyPEM;
using testing::MakeKeyPair;
using testing::TempDir;
using testing::WriteText;
using Built = std::shared_ptr<const ServerContext>;

// There are three outcomes to tell apart: an error, a success holding a context, and a success
// holding null, which means that no arm was set.
Result<Built> Build(ServerConfig config, Context ctx = Background()) {
  return brinmor::testing::RunCoroutine(NewServerTLSConfig(std::move(ctx), std::move(config)));
}

// Keys need not mirror the structure: dns01-polling-interval in the acme section lands in
// ACME.DNS01, and file-wait-max in the local section lands in LocalConfig.FileWait. The postal
// code and the serial number are quoted because YAML would otherwise read them as numbers.
TEST(ServerConfigRecordTest, DecodesFromItsKeys) {
  auto yaml = platform::record::ParseYaml(R"(
server-name: example.test
acme:
  type: dns-01
  email: ops@example.test
  directory-url: https://acme.test/directory
  cache-directory: /var/acme
  domains: [a.test, b.test]
  dns01-propagation-timeout: 2m
  dns01-polling-interval: 5s
self-signed:
  subject:
    c: [NL]
    o: [Org]
    ou: [Unit]
    l: [City]
    st: [Province]
    street: [Main 1]
    postalcode: ["1234"]
    serialnumber: "42"
    cn: host.test
  san:
    dns-names: [host.test]
    ip-addresses: [127.0.0.1, "::1"]
  duration: 2160h
  ca: true
  bits: 2048
  cache-directory: ~/certs
  alias: web
local:
  single-pem-file: /tls/single.pem
  cert: /tls/cert.pem
  key: /tls/key.pem
  file-wait-interval: 2
  file-wait-max: 10
client-auth-type: RequireAndVerifyClientCert
client-ca-file: /tls/ca.pem
next-protos: [http/1.1]
tls-min-version: TLS13
)");
  ASSERT_TRUE(yaml.has_value()) << yaml.error().Message();
  ServerConfig c;
  auto st = platform::record::DecodeStrict(*yaml, c);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(c.ServerName, "example.test");
  EXPECT_EQ(c.ACME.Type, "dns-01");
  EXPECT_EQ(c.ACME.Email, "ops@example.test");
  EXPECT_EQ(c.ACME.DirectoryURL, "https://acme.test/directory");
  EXPECT_EQ(c.ACME.CacheDirectory, "/var/acme");
  EXPECT_EQ(c.ACME.Domains, (std::vector<std::string>{"a.test", "b.test"}));
  // 2m becomes a Duration here, while SelfSigned.Duration below keeps its text, 2160h, unparsed.
  EXPECT_EQ(c.ACME.DNS01.PropagationTimeout, 2 * Minute);
  EXPECT_EQ(c.ACME.DNS01.PollingInterval, 5 * Second);
  const CertificateSubject& s = c.SelfSigned.Subject;
  EXPECT_EQ(s.Country, std::vector<std::string>{"NL"});
  EXPECT_EQ(s.Organization, std::vector<std::string>{"Org"});
  EXPECT_EQ(s.OrganizationalUnit, std::vector<std::string>{"Unit"});
  EXPECT_EQ(s.Locality, std::vector<std::string>{"City"});
  EXPECT_EQ(s.Province, std::vector<std::string>{"Province"});
  EXPECT_EQ(s.StreetAddress, std::vector<std::string>{"Main 1"});
  EXPECT_EQ(s.PostalCode, std::vector<std::string>{"1234"});
  EXPECT_EQ(s.SerialNumber, "42");
  EXPECT_EQ(s.CommonName, "host.test");
  EXPECT_EQ(c.SelfSigned.SAN.DNSNames, std::vector<std::string>{"host.test"});
  EXPECT_EQ(c.SelfSigned.SAN.IPAddresses, (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(c.SelfSigned.Duration, "2160h");
  EXPECT_TRUE(c.SelfSigned.IsCA);
  EXPECT_EQ(c.SelfSigned.Bits, 2048);
  EXPECT_EQ(c.SelfSigned.CacheDirectory, "~/certs");
  EXPECT_EQ(c.SelfSigned.Alias, "web");
  EXPECT_EQ(c.LocalConfig.SinglePEMFile, "/tls/single.pem");
  EXPECT_EQ(c.LocalConfig.Certificate, "/tls/cert.pem");
  EXPECT_EQ(c.LocalConfig.Key, "/tls/key.pem");
  EXPECT_EQ(c.LocalConfig.FileWait.WaitInterval, 2u);
  EXPECT_EQ(c.LocalConfig.FileWait.WaitMax, 10u);
  EXPECT_EQ(c.ClientAuthType, "RequireAndVerifyClientCert");
  EXPECT_EQ(c.ClientCAFile, "/tls/ca.pem");
  EXPECT_EQ(c.NextProtos, std::vector<std::string>{"http/1.1"});
  EXPECT_EQ(c.TLSMinVersion, "TLS13");

  // Each arm counts as set by any one of its keys, the sections' own included.
  EXPECT_TRUE(generics::IsZeroValue(ServerConfig()));
  EXPECT_TRUE(generics::IsZeroValue(ClientConfig()));
  // The value sits one level down, so the check has to descend into DNS01. If it didn't, a section
  // with this single key would be taken for unset.
  ACMEConfig polling;
  polling.DNS01.PollingInterval = Second;
  EXPECT_FALSE(generics::IsZeroValue(polling));
  LocalConfig waiting;
  waiting.FileWait.WaitMax = 1;
  EXPECT_FALSE(generics::IsZeroValue(waiting));
  SelfSignedConfig cn;
  cn.Subject.CommonName = "x";
  EXPECT_FALSE(generics::IsZeroValue(cn));
}

TEST(ServerConfigRecordTest, JsonNamesAndEmptyMembers) {
  ServerConfig c;
  // The sections are written even when empty, as are subject and san, while plain members that are
  // unset are left out. dns01 is absent because it is omitted as a whole when zero.
  EXPECT_EQ(platform::record::ToJsonText(c), R"({"acme":{},"self_signed":{"subject":{},"san":{}},"local":{}})");
  c.SelfSigned.IsCA = true;
  c.SelfSigned.Subject.OrganizationalUnit = {"u"};
  c.SelfSigned.SAN.IPAddresses = {"::1"};
  c.LocalConfig.Certificate = "c.pem";
  c.ClientCAFile = "ca.pem";
  c.TLSMinVersion = "TLS13";
  auto j = platform::record::ToJson(c);
  // JSON names are not the YAML keys: ca becomes is_ca, ou becomes organizational_unit and cert
  // becomes certificate.
  EXPECT_EQ(j["self_signed"]["is_ca"], true);
  EXPECT_EQ(j["self_signed"]["subject"]["organizational_unit"], nlohmann::ordered_json::array({"u"}));
  EXPECT_EQ(j["self_signed"]["san"]["ip_addresses"], nlohmann::ordered_json::array({"::1"}));
  EXPECT_EQ(j["local"]["certificate"], "c.pem");
  EXPECT_EQ(j["client_ca_file"], "ca.pem");
  EXPECT_EQ(j["tls_min_version"], "TLS13");
}

// Certificate files of one key pair: cert.pem, key.pem and single.pem (key first).
class ServerTLSConfigTest : public ::testing::Test {
 protected:
  // Runs anew for each test, on a fresh folder and key pair, so a test may add files without
  // affecting another.
  void SetUp() override {
    pair_ = MakeKeyPair();
    WriteText(cert_, CertPEM(pair_));
    WriteText(key_, KeyPEM(pair_));
    WriteText(single_, KeyPEM(pair_) + CertPEM(pair_));
  }

  ServerConfig LocalFiles() const {
    ServerConfig c;
    c.LocalConfig.Certificate = cert_;
    c.LocalConfig.Key = key_;
    return c;
  }

  // Failures are recorded with EXPECT because ASSERT can't be used in a function that returns a
  // value. The test goes on after a failure, so callers have to check for null before they use the
  // result.
  Built MustBuild(ServerConfig c) {
    auto built = Build(std::move(c));
    EXPECT_TRUE(built.has_value()) << built.error().Message();
    EXPECT_TRUE(built.has_value() && *built != nullptr);
    return built.has_value() ? *built : nullptr;
  }

  // dir_ has to stay above the paths: members are initialised in declaration order and the paths
  // are made from it.
  TempDir dir_;
  KeyPair pair_;
  std::string cert_ = dir_.File("cert.pem");
  std::string key_ = dir_.File("key.pem");
  std::string single_ = dir_.File("single.pem");
};

TEST_F(ServerTLSConfigTest, NoArmGivesNoConfiguration) {
  ServerConfig ca_only;
  // Neither the missing file nor the invalid mode causes an error, which shows that these settings
  // have no effect while no arm is set.
  ca_only.ClientCAFile = dir_.File("missing-ca.pem");
  ca_only.ClientAuthType = "NotAMode";
  ServerConfig protos_only;
  protos_only.NextProtos = {"h2"};
  ServerConfig version_only;
  version_only.TLSMinVersion = "TLS13";
  version_only.ServerName = "a.test";
  for (const ServerConfig& c : {ServerConfig(), ca_only, protos_only, version_only}) {
    auto built = Build(c);
    ASSERT_TRUE(built.has_value()) << built.error().Message();
    EXPECT_EQ(*built, nullptr);
  }
}

TEST_F(ServerTLSConfigTest, LocalFilesPresent) {
  ServerConfig pair_files = LocalFiles();
  ServerConfig single;
  single.LocalConfig.SinglePEMFile = single_;
  ServerConfig single_wins = single;  // the other two are not read at all
  single_wins.LocalConfig.Certificate = dir_.File("missing-cert.pem");
  single_wins.LocalConfig.Key = dir_.File("missing-key.pem");
  struct Case {
    std::string name;
    ServerConfig config;
  };
  for (const auto& c : std::vector<Case>{{"cert and key", pair_files}, {"single file", single},
                                         {"single file wins", single_wins}}) {
    SCOPED_TRACE(c.name);
    Built built = MustBuild(c.config);
    if (!built) continue;
    const auto& tc = built->Config();
    ASSERT_EQ(tc.certificates.size(), 1u);
    // The same leaf is expected from both layouts, although the single file has the key ahead of
    // the certificate.
    EXPECT_EQ(tc.certificates[0]->Leaf(), pair_.Leaf());
    // Nothing but the files was configured, so these are the defaults.
    EXPECT_EQ(tc.min_version, Version::kTLS12);
    EXPECT_EQ(tc.next_protos, std::vector<std::string>{"http/1.1"});
    EXPECT_EQ(tc.client_auth, ClientAuth::kNone);
  }

  ServerConfig cert_alone;
  // The certificate file exists, yet half a pair is refused outright, with no word of reading or
  // retries in the message.
  cert_alone.LocalConfig.Certificate = cert_;
  auto built = Build(cert_alone);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().Message(), "error creating tls config: both certificate and key need to be specified");
}

TEST_F(ServerTLSConfigTest, MinimumVersionByExactName) {
  const std::vector<std::pair<std::string, Version>> cases = {
      {"TLS10", Version::kTLS10}, {"TLS11", Version::kTLS11}, {"TLS12", Version::kTLS12},
      {"TLS13", Version::kTLS13}, {"", Version::kTLS12},      {"tls13", Version::kTLS12},
      {"1.3", Version::kTLS12},   {"TLS14", Version::kTLS12},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    ServerConfig c = LocalFiles();
    c.TLSMinVersion = name;
    Built built = MustBuild(c);
    if (built) {
      EXPECT_EQ(built->Config().min_version, want);
    }
  }
}

TEST_F(ServerTLSConfigTest, ApplicationProtocols) {
  using List = std::vector<std::string>;
  struct Case {
    List arm, configured, want;
  };
  const List acme_arm = {"h2", "http/1.1", "acme-tls/1"};
  // The configured list replaces the arm's list, but acme-tls/1 from the arm is kept, once, since
  // TLS-ALPN-01 validation depends on it. With nothing configured, h2 is dropped from the arm's
  // list and http/1.1 is added if missing: h2, http/1.1, acme-tls/1 becomes http/1.1, acme-tls/1.
  // The arm's other protocols, such as x, yield to a configured y.
  const std::vector<Case> cases = {
      {{}, {}, {"http/1.1"}},
      {acme_arm, {}, {"http/1.1", "acme-tls/1"}},
      {{"acme-tls/1"}, {}, {"acme-tls/1", "http/1.1"}},
      {acme_arm, {"http/1.1"}, {"http/1.1", "acme-tls/1"}},
      {{"acme-tls/1"}, {"acme-tls/1", "h2"}, {"acme-tls/1", "h2"}},
      {{"x", "http/1.1"}, {"y"}, {"y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Sprintf("arm %v, configured %v", c.arm, c.configured));
    EXPECT_EQ(internal::resolveNextProtos(c.arm, c.configured), c.want);
  }

  // A configured "h2" is kept.
  ServerConfig c = LocalFiles();
  c.NextProtos = {"h2", "http/1.1"};
  Built built = MustBuild(c);
  if (built) {
    EXPECT_EQ(built->Config().next_protos, (List{"h2", "http/1.1"}));
  }
}

asio::awaitable<void> WriteLater(std::string path, std::string text) {
  // The delay lets the build look for the file first and find it missing, which is the case under
  // test.
  co_await Sleep(Background(), 300 * Millisecond);
  WriteText(path, text);
}

// Builds c while its single PEM file is written a little later.
asio::awaitable<void> BuildWhileWriting(ServerConfig c, std::string text, Result<Built>* out) {
  TaskGroup writer(co_await asio::this_coro::executor);
  // The writer is spawned before the build is awaited; in the other order the build would wait for
  // a file that nobody is going to write until it gives up.
  writer.Spawn(WriteLater(c.LocalConfig.SinglePEMFile, text));
  *out = co_await NewServerTLSConfig(Background(), c);
  co_await writer.Wait(10 * Second);
}

TEST_F(ServerTLSConfigTest, FilesThatAppearWhileWaiting) {
  ServerConfig c;
  c.LocalConfig.SinglePEMFile = dir_.File("later.pem");
  c.LocalConfig.FileWait.WaitInterval = 1;
  c.LocalConfig.FileWait.WaitMax = 20;
  // Starts as a success holding null, so a coroutine that never assigned it would fail the null
  // check below.
  Result<Built> built = Built();
  brinmor::testing::RunCoroutine(BuildWhileWriting(c, KeyPEM(pair_) + CertPEM(pair_), &built));
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  ASSERT_NE(*built, nullptr);
  EXPECT_EQ((*built)->Config().certificates.at(0)->Leaf(), pair_.Leaf());
}

TEST_F(ServerTLSConfigTest, FilesThatNeverAppear) {
  const std::string missing = dir_.File("missing.pem");
  struct Case {
    std::string name;
    LocalConfig local;
    std::string message;
  };
  auto local = [](std::string single, std::string cert, std::string key, unsigned tries) {
    LocalConfig l;
    l.SinglePEMFile = std::move(single);
    l.Certificate = std::move(cert);
    l.Key = std::move(key);
    l.FileWait.WaitMax = tries;
    return l;
  };
  const std::string single_prefix =
      "error creating tls config: error loading certificates from single pem file: error loading key pair and certs "
      "from file: failed to get result: ";
  const std::string pair_prefix =
      "error creating tls config: error loading key pair and certs from files: error reading server certificates: "
      "failed to get result: ";
  // A key of another certificate never loads either: the pair must belong together.
  WriteText(dir_.File("other-key.pem"), KeyPEM(MakeKeyPair("other.test")));
  // A limit of 0 still means one try, as the message of the second case shows. The mismatched pair
  // goes through the same retries as a missing file: both files can be read, but the load fails
  // twice and the error reports 2 tries.
  const std::vector<Case> cases = {
      {"single file, three tries", local(missing, "", "", 3), single_prefix + "condition not met after 3 tries"},
      {"single file, no tries given", local(missing, "", "", 0), single_prefix + "condition not met after 1 tries"},
      {"pair, three tries", local("", missing, key_, 3), pair_prefix + "condition not met after 3 tries"},
      {"mismatched pair", local("", cert_, dir_.File("other-key.pem"), 2),
       pair_prefix + "condition not met after 2 tries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig sc;
    sc.LocalConfig = c.local;
    auto built = Build(sc);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().Message(), c.message);
  }

  // An ended context ends the wait.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  ServerConfig sc;
  // With 50 tries at an interval of 60 the wait would far outlast the test, so a prompt return
  // shows that the cancellation is noticed. The context is cancelled before the build starts.
  sc.LocalConfig = local(missing, "", "", 50);
  sc.LocalConfig.FileWait.WaitInterval = 60;
  auto built = Build(sc, ctx);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().Message(), single_prefix + "waiting canceled: context canceled");
  // The cause must survive the prefixes wrapped around it, so callers can test for it without
  // comparing text.
  EXPECT_TRUE(built.error().Is(ErrCanceled));
}

TEST_F(ServerTLSConfigTest, ACMEIsNotAvailableYet) {
  ServerConfig domains;
  domains.ACME.Domains = {"a.test"};
  ServerConfig dns01;
  dns01.ACME.Type = "dns-01";
  dns01.ACME.DNS01.PropagationTimeout = Minute;
  for (const ServerConfig& c : {domains, dns01}) {
    auto built = Build(c);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().Message(), "error creating tls config: ACME certificates are not available yet");
    EXPECT_TRUE(built.error().Is(ErrACMENotAvailable));
  }
}

TEST_F(ServerTLSConfigTest, SeveralArmsWarnAndTheFirstWins) {
  struct Case {
    std::string name;
    bool acme, self_signed;
  };
  // The local files are valid in both cases. With ACME the build fails all the same, so a failing
  // first arm does not fall back to the next one.
  for (const auto& c : std::vector<Case>{{"acme and local", true, false}, {"self-signed and local", false, true}}) {
    SCOPED_TRACE(c.name);
    ServerConfig sc = LocalFiles();
    if (c.acme) sc.ACME.Email = "ops@example.test";
    if (c.self_signed) {
      sc.SelfSigned.Subject.CommonName = "self.test";
      sc.SelfSigned.Duration = "1h";
      sc.SelfSigned.Bits = 1024;
      sc.SelfSigned.CacheDirectory = dir_.Path();
    }
    auto writer = std::make_shared<testing::CaptureWriter>();
    // The build finds its logger in the context, so the capture needs no global state.
    Context ctx = platform::log::WithLogger(Background(), platform::log::Logger(writer));
    auto built = Build(sc, ctx);

    auto lines = writer->Lines();
    ASSERT_EQ(lines.size(), 1u);
    auto record = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(record["level"], "warn");
    EXPECT_EQ(record["message"],
              "multiple TLS config arms are configured; only the first in precedence order (ACME, then SelfSigned, "
              "then LocalConfig) is used");
    EXPECT_EQ(record["acme_configured"], c.acme);
    EXPECT_EQ(record["self_signed_configured"], c.self_signed);
    EXPECT_EQ(record["local_configured"], true);
    if (c.acme) {
      ASSERT_FALSE(built.has_value());
      EXPECT_TRUE(built.error().Is(ErrACMENotAvailable));
    } else {
      ASSERT_TRUE(built.has_value()) << built.error().Message();
      ASSERT_NE(*built, nullptr);
      EXPECT_EQ((*built)->Config().certificates.at(0)->Leaf().CommonName(), "self.test");
    }
  }
}

TEST_F(ServerTLSConfigTest, ClientCertificateModes) {
  const std::string ca = dir_.File("client-ca.pem");
  WriteText(ca, CertPEM(MakeKeyPair("client")));
  const std::string missing = dir_.File("missing-ca.pem");
  struct Case {
    std::string mode;
    std::string ca_file;
    ClientAuth want;
    std::string error;  // empty: built
  };
  // The two verifying modes need a CA file. The two that merely ask for a certificate build
  // without one but then end up as kNone, so no certificate is requested. Mode names are matched
  // exactly, and asking for no certificate is written as an empty name: NoClientCert is refused as
  // unknown. want is not looked at in rows with an error.
  const std::vector<Case> cases = {
      {"RequestClientCert", ca, ClientAuth::kRequest, ""},
      {"RequireAnyClientCert", ca, ClientAuth::kRequireAny, ""},
      {"VerifyClientCertIfGiven", ca, ClientAuth::kVerifyIfGiven, ""},
      {"RequireAndVerifyClientCert", ca, ClientAuth::kRequireAndVerify, ""},
      {"", ca, ClientAuth::kNone, ""},
      {"", "", ClientAuth::kNone, ""},
      {"RequestClientCert", "", ClientAuth::kNone, ""},
      {"RequireAnyClientCert", "", ClientAuth::kNone, ""},
      {"RequireAndVerifyClientCert", "", ClientAuth::kNone,
       "client-auth-type RequireAndVerifyClientCert needs client-ca-file to verify client certificates"},
      {"VerifyClientCertIfGiven", "", ClientAuth::kNone,
       "client-auth-type VerifyClientCertIfGiven needs client-ca-file to verify client certificates"},
      {"requireandverifyclientcert", ca, ClientAuth::kNone,
       "unknown client-auth-type \"requireandverifyclientcert\": want RequestClientCert, RequireAnyClientCert, "
       "VerifyClientCertIfGiven or RequireAndVerifyClientCert"},
      {"NoClientCert", "", ClientAuth::kNone,
       "unknown client-auth-type \"NoClientCert\": want RequestClientCert, RequireAnyClientCert, "
       "VerifyClientCertIfGiven or RequireAndVerifyClientCert"},
      {"RequireAndVerifyClientCert", missing, ClientAuth::kNone,
       Sprintf("error reading client CAs: open %s: no such file or directory", missing)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " with " + (c.ca_file.empty() ? "no CA file" : c.ca_file));
    ServerConfig sc = LocalFiles();
    sc.ClientAuthType = c.mode;
    sc.ClientCAFile = c.ca_file;
    auto built = Build(sc);
    if (!c.error.empty()) {
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(built.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(built.has_value()) << built.error().Message();
    ASSERT_NE(*built, nullptr);
    EXPECT_EQ((*built)->Config().client_auth, c.want);
    // The pool is installed whenever the file is named, even when no certificate is asked for.
    EXPECT_EQ((*built)->Config().client_cas.Certificates().size(), c.ca_file.empty() ? 0u : 1u);
  }
}

// One TLS exchange over loopback TCP: the client sends "hello" and half-closes, the server
// answers "got hello".
struct Exchange {
  // Both start as Ok, so Ok alone does not prove that a side ran; answer is filled only after a
  // full round trip.
  Status server = Ok();
  Status client = Ok();
  platform::tls::ConnectionState server_state;
  platform::tls::ConnectionState client_state;
  std::string answer;
};

// Serves one connection and leaves the first failure in out->server, since each step runs only if
// the one before it succeeded.
asio::awaitable<void> ServeOne(platform::net::ListenerPtr listener, Built config, Exchange* out) {
  auto raw = co_await listener->Accept();
  if (!raw.has_value()) {
    out->server = raw.error();
    co_return;
  }
  auto conn = platform::tls::Conn::Server(*raw, config);
  auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);
  out->server = co_await conn->Handshake(ctx);
  cancel();
  if (out->server.has_value()) {
    out->server_state = conn->State();
    // ReadAll returns when the client half-closes. The client therefore has to close its writing
    // side before it waits for the answer, or both would wait for each other.
    auto got = co_await platform::net::testing::ReadAll(conn);
    out->server = got.Err();
    if (got.has_value()) out->server = co_await platform::net::testing::WriteText(conn, "got " + *got);
    if (out->server.has_value()) out->server = co_await conn->CloseWrite();
  }
  conn->Close();
}

asio::awaitable<void> RunExchange(Built server, std::shared_ptr<const platform::tls::ClientContext> client,
                                  Exchange* out) {
  auto listener = platform::net::Listen(co_await asio::this_coro::executor, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(listener);
  TaskGroup tasks(co_await asio::this_coro::executor);
  // The server has to be running before Dial, whose handshake can't finish without it.
  tasks.Spawn(ServeOne(*listener, server, out));
  auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);
  auto conn = co_await platform::tls::Dial(ctx, "tcp", (*listener)->Address().address, client);
  cancel();
  // In TLS 1.3 the client may finish its handshake before the server has checked the client
  // certificate. A refusal then reaches the client in a later write or read, so those steps
  // overwrite the status of Dial.
  out->client = conn.Err();
  if (conn.has_value()) {
    out->client_state = (*conn)->State();
    out->client = co_await platform::net::testing::WriteText(*conn, "hello");
    if (out->client.has_value()) out->client = co_await (*conn)->CloseWrite();
    if (out->client.has_value()) {
      auto got = co_await platform::net::testing::ReadAll(*conn);
      out->client = got.Err();
      if (got.has_value()) out->answer = *got;
    }
    (*conn)->Close();
  }
  // The server side writes to out until its task ends, so wait for it before the caller reads the
  // results.
  co_await tasks.Wait(10 * Second);
  (*listener)->Close();
}

// Offers h2 ahead of http/1.1, so that the protocol chosen in the test reflects the server's list
// and not a lack of choice. Returns null when there are no settings or they can't be built.
std::shared_ptr<const platform::tls::ClientContext> ClientOf(const ClientConfig& config) {
  auto settings = NewClientTLSConfig(config);
  EXPECT_TRUE(settings.has_value()) << settings.error().Message();
  if (!settings.has_value() || !*settings) return nullptr;
  (*settings)->next_protos = {"h2", "http/1.1"};
  auto built = platform::tls::ClientContext::New(**settings);
  EXPECT_TRUE(built.has_value()) << built.error().Message();
  return built.has_value() ? *built : nullptr;
}

TEST_F(ServerTLSConfigTest, SelfSignedServerReachedByVerifyingClient) {
  KeyPair client_pair = MakeKeyPair("client", /*client_auth=*/true);
  WriteText(dir_.File("client.pem"), CertPEM(client_pair));
  WriteText(dir_.File("client.key"), KeyPEM(client_pair));

  ServerConfig sc;
  sc.SelfSigned.Subject.CommonName = "localhost";
  sc.SelfSigned.SAN.DNSNames = {"localhost"};
  sc.SelfSigned.SAN.IPAddresses = {"127.0.0.1"};
  sc.SelfSigned.Duration = "1h";
  sc.SelfSigned.Bits = 2048;
  sc.SelfSigned.CacheDirectory = dir_.File("certs");
  // The client's own certificate doubles as the CA that the server verifies it against.
  sc.ClientCAFile = dir_.File("client.pem");
  sc.ClientAuthType = "RequireAndVerifyClientCert";
  // Building the server also writes certs/self-signed.pem, which the client settings below read,
  // so it has to come first.
  Built server = MustBuild(sc);
  ASSERT_NE(server, nullptr);

  // The client trusts the certificate file the server wrote.
  ClientConfig cc;
  cc.RootCAFile = dir_.File("certs/self-signed.pem");
  cc.Certificate = dir_.File("client.pem");
  cc.Key = dir_.File("client.key");
  auto client = ClientOf(cc);
  ASSERT_NE(client, nullptr);
  Exchange ok;
  brinmor::testing::RunCoroutine(RunExchange(server, client, &ok));
  EXPECT_TRUE(ok.server.has_value()) << ok.server.error().Message();
  ASSERT_TRUE(ok.client.has_value()) << ok.client.error().Message();
  EXPECT_EQ(ok.answer, "got hello");
  EXPECT_TRUE(ok.client_state.verified);
  EXPECT_EQ(ok.client_state.version, "TLSv1.3");
  EXPECT_EQ(ok.client_state.negotiated_protocol, "http/1.1");  // h2 is never offered by default
  ASSERT_EQ(ok.client_state.peer_certificates.size(), 1u);
  // Each side must see exactly the other's certificate: the client the generated one, the server
  // the one from client.pem.
  EXPECT_EQ(ok.client_state.peer_certificates[0], server->Config().certificates.at(0)->Leaf());
  EXPECT_TRUE(ok.server_state.verified);
  ASSERT_EQ(ok.server_state.peer_certificates.size(), 1u);
  EXPECT_EQ(ok.server_state.peer_certificates[0], client_pair.Leaf());

  // Without a client certificate the server refuses the client.
  ClientConfig anonymous;
  // Trusts the server but brings no certificate, so the failure comes from the server's demand for
  // one.
  anonymous.RootCAFile = cc.RootCAFile;
  Exchange refused;
  brinmor::testing::RunCoroutine(RunExchange(server, ClientOf(anonymous), &refused));
  EXPECT_FALSE(refused.server.has_value());
  EXPECT_FALSE(refused.client.has_value());
  EXPECT_TRUE(refused.answer.empty());

  // A client that trusts only other roots refuses the server.
  WriteText(dir_.File("other-root.pem"), CertPEM(MakeKeyPair()));
  ClientConfig other = cc;
  // A copy of the working settings with another root, so trust in the server is the one thing that
  // differs.
  other.RootCAFile = dir_.File("other-root.pem");
  Exchange distrust;
  brinmor::testing::RunCoroutine(RunExchange(server, ClientOf(other), &distrust));
  ASSERT_FALSE(distrust.client.has_value());
  EXPECT_EQ(distrust.client.error().Message(), "tls: certificate verify failed: self-signed certificate");
  // The client breaks off the handshake, which makes the server's side fail too.
  EXPECT_FALSE(distrust.server.has_value());
}

}  // namespace
}  // namespace brinmor::net::tls
