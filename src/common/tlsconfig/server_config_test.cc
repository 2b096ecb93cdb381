/*
 * Builds server TLS configurations from records and checks the resulting context or the exact
 * error text. A fixture writes one fresh key pair to a temporary folder, and the local-files arm
 * made from it serves as the working base on which the common settings are varied. The rest covers
 * arm selection, waiting for files, the ACME checks made at build time and the client-certificate
 * modes. Build runs the coroutine to its end, so the test bodies stay synchronous; BuildAsExpected
 * and MustBuild add the usual checks on top of it.
 */
#include "common/tlsconfig/server_config.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "common/tlsconfig/testing_internal.h"
#include "platform/base/format.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/run.h"
#include "platform/log/logger.h"
#include "platform/log/testing/capture_writer.h"

namespace brinmor::common::tlsconfig {
namespace BRINMOR_UNITY_ID {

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

// The default context never ends. Tests pass their own to cancel a wait or to capture what is
// logged.
Result<Built> Build(ServerConfig config, Context ctx = Background()) {
  return brinmor::testing::RunCoroutine(NewServerTLSConfig(std::move(ctx), std::move(config)));
}

// A row of a table: with `error` empty, building must succeed and the context is returned;
// otherwise building must fail with exactly `error`. nullptr when there is nothing more to check.
Built BuildAsExpected(const ServerConfig& sc, const std::string& error) {
  auto built = Build(sc);
  if (!error.empty()) {
    // EXPECT with a manual return is used because ASSERT macros return void and do not compile in
    // a function that returns a value.
    EXPECT_FALSE(built.has_value());
    if (built.has_value()) return nullptr;
    EXPECT_EQ(built.error().Message(), error);
    return nullptr;
  }
  EXPECT_TRUE(built.has_value()) << built.error().Message();
  if (!built.has_value()) return nullptr;
  // A null context is recorded as a failure and still returned; callers skip the row on null, so
  // nothing is dereferenced.
  EXPECT_NE(*built, nullptr);
  return *built;
}

// Certificate files of one key pair: cert.pem, key.pem and single.pem (key first).
class ServerTLSConfigTest : public ::testing::Test {
 protected:
  // The paths are already set here, since member initializers run before SetUp. Each test gets a
  // new key pair, so certificates must be compared with pair_, not with a constant.
  void SetUp() override {
    pair_ = MakeKeyPair();
    WriteText(cert_, CertPEM(pair_));
    WriteText(key_, KeyPEM(pair_));
    WriteText(single_, KeyPEM(pair_) + CertPEM(pair_));
  }

  // An arm that succeeds using only the fixture's files. A test that changes a common setting on
  // top of it can put a failure down to that setting.
  ServerConfig LocalFiles() const {
    ServerConfig c;
    c.LocalConfig.Certificate = cert_;
    c.LocalConfig.Key = key_;
    return c;
  }

  // Returns null after recording a failure, so callers test the result before they use it.
  Built MustBuild(ServerConfig c) {
    auto built = Build(std::move(c));
    EXPECT_TRUE(built.has_value()) << built.error().Message();
    EXPECT_TRUE(built.has_value() && *built != nullptr);
    return built.has_value() ? *built : nullptr;
  }

  // Members are initialized in the order of declaration, so dir_ has to stay above the three paths
  // built from it. Destruction runs the other way, and the folder outlives them.
  TempDir dir_;
  KeyPair pair_;
  std::string cert_ = dir_.File("cert.pem");
  std::string key_ = dir_.File("key.pem");
  std::string single_ = dir_.File("single.pem");
};

TEST_F(ServerTLSConfigTest, NoArmGivesNoConfiguration) {
  // With an arm set, both the missing file and the unknown mode would be errors. Here the build
  // succeeds, which shows that the return for "no arm" comes before the client-certificate
  // settings are examined.
  ServerConfig ca_only;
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
    // Success with a null pointer means "no TLS configured" and is distinct from an error.
    EXPECT_EQ(*built, nullptr);
  }
}

TEST_F(ServerTLSConfigTest, LocalFilesPresent) {
  ServerConfig pair_files = LocalFiles();
  ServerConfig single;
  single.LocalConfig.SinglePEMFile = single_;
  // The two extra paths do not exist, so reading either of them would make the build fail.
  ServerConfig single_wins = single;  // the other two are not read at all
  single_wins.LocalConfig.Certificate = dir_.File("missing-cert.pem");
  single_wins.LocalConfig.Key = dir_.File("missing-key.pem");
  struct Case {
    std::string Name;
    ServerConfig Config;
  };
  for (const auto& c : std::vector<Case>{{"cert and key", pair_files}, {"single file", single},
                                         {"single file wins", single_wins}}) {
    SCOPED_TRACE(c.Name);
    Built built = MustBuild(c.Config);
    if (!built) continue;
    const auto& tc = built->Config();
    ASSERT_EQ(tc.Certificates.size(), 1u);
    // Comparing the leaf shows that the certificate served came from the fixture's files.
    EXPECT_EQ(tc.Certificates[0]->Leaf(), pair_.Leaf());
    EXPECT_EQ(tc.MinVersion, Version::kTLS12);
    EXPECT_EQ(tc.NextProtos, std::vector<std::string>{"http/1.1"});
    EXPECT_EQ(tc.ClientAuth, ClientAuth::kNone);
  }

  // A certificate without its key is refused as incomplete settings, with a message that does not
  // mention waiting or tries.
  ServerConfig cert_alone;
  cert_alone.LocalConfig.Certificate = cert_;
  auto built = Build(cert_alone);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().Message(), "error creating tls config: both certificate and key need to be specified");
}

TEST_F(ServerTLSConfigTest, MinimumVersionByExactName) {
  // The last four rows are near misses and the empty name. None of them is an error: "tls13" in
  // lower case, "1.3" and "TLS14" all give TLS 1.2.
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
      EXPECT_EQ(built->Config().MinVersion, want);
    }
  }
}

TEST_F(ServerTLSConfigTest, ApplicationProtocols) {
  using List = std::vector<std::string>;
  struct Case {
    List arm, configured, want;
  };
  const List acme_arm = {"h2", "http/1.1", "acme-tls/1"};
  // The second row drops "h2" and keeps the order of the rest. The fifth names "acme-tls/1" on
  // both sides and shows that it is not added twice. In the last, the configured list replaces the
  // arm's completely: {"y"} gets neither "x" nor "http/1.1".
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
    EXPECT_EQ(internal::ResolveNextProtos(c.arm, c.configured), c.want);
  }

  // A configured "h2" is kept.
  ServerConfig c = LocalFiles();
  // Goes through the whole build, unlike the rows above, which call ResolveNextProtos directly.
  c.NextProtos = {"h2", "http/1.1"};
  Built built = MustBuild(c);
  if (built) {
    EXPECT_EQ(built->Config().NextProtos, (List{"h2", "http/1.1"}));
  }
}

// The arguments are taken by value because the task runs on beside the coroutine that spawned it;
// references could dangle across the sleep.
asio::awaitable<void> WriteLater(std::string path, std::string text) {
  // The delay gives the build time to look for the file and find it missing, so that the waiting
  // is really exercised.
  co_await Sleep(Background(), 300 * Millisecond);
  WriteText(path, text);
}

// Builds c while its single PEM file is written a little later.
asio::awaitable<void> BuildWhileWriting(ServerConfig c, std::string text, Result<Built>* out) {
  // The writer shares the executor of this coroutine and gets its turn while the build is
  // suspended between tries. A build that blocked the thread would keep the file from being
  // written.
  TaskGroup writer(co_await asio::this_coro::executor);
  writer.Spawn(WriteLater(c.LocalConfig.SinglePEMFile, text));
  *out = co_await NewServerTLSConfig(Background(), c);
  // Waits for the writer before the frame ends, with a limit so that a stuck task cannot hang the
  // test.
  co_await writer.Wait(10 * Second);
}

TEST_F(ServerTLSConfigTest, FilesThatAppearWhileWaiting) {
  ServerConfig c;
  c.LocalConfig.SinglePEMFile = dir_.File("later.pem");
  c.LocalConfig.FileWait.WaitInterval = 1;
  c.LocalConfig.FileWait.WaitMax = 20;
  // Starts as a success holding null. If the coroutine never stored a result, the check against
  // null below would fail instead of passing by accident.
  Result<Built> built = Built();
  brinmor::testing::RunCoroutine(BuildWhileWriting(c, KeyPEM(pair_) + CertPEM(pair_), &built));
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  ASSERT_NE(*built, nullptr);
  EXPECT_EQ((*built)->Config().Certificates.at(0)->Leaf(), pair_.Leaf());
}

TEST_F(ServerTLSConfigTest, FilesThatNeverAppear) {
  const std::string missing = dir_.File("missing.pem");
  struct Case {
    std::string Name;
    LocalFilesConfig Local;
    std::string Message;
  };
  // Sets the paths and the number of tries; the interval keeps its default. An empty path means
  // that the field is unset, which selects between the single-file and the pair form.
  auto local = [](std::string single, std::string cert, std::string key, unsigned tries) {
    LocalFilesConfig l;
    l.SinglePEMFile = std::move(single);
    l.Certificate = std::move(cert);
    l.Key = std::move(key);
    l.FileWait.WaitMax = tries;
    return l;
  };
  // The prefixes read from the outermost wrapper inwards: the server configuration, the local arm,
  // the file loader and then the retry loop.
  const std::string single_prefix =
      "error creating tls config: error loading certificates from single pem file: error loading key pair and certs "
      "from file: failed to get result: ";
  const std::string pair_prefix =
      "error creating tls config: error loading key pair and certs from files: error reading server certificates: "
      "failed to get result: ";
  // A key of another certificate never loads either: the pair must belong together.
  WriteText(dir_.File("other-key.pem"), KeyPEM(MakeKeyPair("other.test")));
  // A WaitMax of 0 still makes one try, as the text "after 1 tries" shows. In the mismatched row
  // both files exist, so the condition being retried is that the pair loads, not merely that the
  // files are there.
  const std::vector<Case> cases = {
      {"single file, three tries", local(missing, "", "", 3),
       single_prefix + "condition not met after 3 tries: open " + missing + ": no such file or directory"},
      {"single file, no tries given", local(missing, "", "", 0),
       single_prefix + "condition not met after 1 tries: open " + missing + ": no such file or directory"},
      {"pair, three tries", local("", missing, key_, 3),
       pair_prefix + "condition not met after 3 tries: open " + missing + ": no such file or directory"},
      {"mismatched pair", local("", cert_, dir_.File("other-key.pem"), 2),
       pair_prefix + "condition not met after 2 tries: private key does not match public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ServerConfig sc;
    sc.LocalConfig = c.Local;
    auto built = Build(sc);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().Message(), c.Message);
  }

  // An ended context ends the wait.
  auto [ctx, cancel] = WithCancel(Background());
  // Canceled before the build starts, so the wait has to notice a context that is already over,
  // not just one that ends during a pause.
  cancel();
  ServerConfig sc;
  sc.LocalConfig = local(missing, "", "", 50);
  // With 50 tries at this interval the test would run very long if cancellation were ignored.
  sc.LocalConfig.FileWait.WaitInterval = 60;
  auto built = Build(sc, ctx);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().Message(), single_prefix + "waiting canceled: context canceled");
  // The cause must survive the wrapping, so that callers can tell a canceled start from a failed
  // one without reading the text.
  EXPECT_TRUE(built.error().Is(ErrCanceled));
}

// Publishes nothing: for checks that fail before any request.
class NoProvider final : public DNS01Provider {
 public:
  // Both methods succeed without doing anything; the row that uses this class fails on its empty
  // domain list.
  asio::awaitable<Status> CleanUp(Context, std::string, std::string, std::string) override { co_return Ok(); }
  asio::awaitable<Status> Present(Context, std::string, std::string, std::string) override { co_return Ok(); }
};

TEST_F(ServerTLSConfigTest, ACMEArmsByChallengeType) {
  struct Case {
    std::string Name;
    std::string Type;
    std::vector<std::string> Domains;
    bool Provider;
    std::string Error;  // empty: a TLS-ALPN-01 configuration is built
  };
  // Each failing row breaks one rule. The dns-01 row without a provider has a domain, and the one
  // without domains has a provider, so each reaches its own error. The upper-case row shows that
  // the type is matched exactly.
  for (const auto& c : std::vector<Case>{
           {"empty type", "", {"a.test"}, false, ""},
           {"tls-alpn-01", "tls-alpn-01", {"a.test"}, false, ""},
           {"type in upper case", "TLS-ALPN-01", {"a.test"}, false,
            "error creating tls config: acme: unrecognized challenge type \"TLS-ALPN-01\""},
           {"wildcard", "", {"a.test", "*.b.test"}, false,
            "error creating tls config: acme: wildcard domain \"*.b.test\" is not valid for tls-alpn-01"},
           {"dns-01 without provider", "dns-01", {"a.test"}, false,
            "error creating tls config: dns01: provider must be set"},
           {"dns-01 without domains", "dns-01", {}, true,
            "error creating tls config: dns01: at least one domain must be configured"},
       }) {
    SCOPED_TRACE(c.Name);
    ServerConfig sc;
    sc.ACME.Type = c.Type;
    sc.ACME.Domains = c.Domains;
    sc.ACME.Email = "ops@example.test";
    sc.ACME.CacheDirectory = dir_.Path();
    if (c.Provider) sc.ACME.DNS01.Provider = std::make_shared<NoProvider>();
    Built built = BuildAsExpected(sc, c.Error);
    // Null here means that the expected error was seen or a failure was already recorded; either
    // way there is no context to inspect.
    if (built == nullptr) continue;
    // Certificates come at the handshake; "acme-tls/1" stays offered.
    EXPECT_TRUE(built->Config().GetCertificateAsync != nullptr);
    // No protocols are configured, so this is the arm's list after ResolveNextProtos: "h2" is not
    // offered, while the challenge name is kept.
    EXPECT_EQ(built->Config().NextProtos, (std::vector<std::string>{"http/1.1", "acme-tls/1"}));
  }
}

TEST_F(ServerTLSConfigTest, TLSALPN01WithoutCacheDirectoryUsesAPrivateFolderOfTheDataFolder) {
  ServerConfig sc;
  // Type stays empty, which selects TLS-ALPN-01 as in the first row of the test above.
  sc.ACME.Domains = {"a.test"};
  sc.ACME.Hooks.DefaultDataDirectory = dir_.File("data");
  auto built = Build(sc);
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  // The test never creates "data", so the build makes it together with the "acme" folder inside.
  // Mode 0700 gives access to the owner alone.
  EXPECT_EQ(testing::ModeOf(dir_.File("data/acme")), 0700u);
}

TEST_F(ServerTLSConfigTest, SeveralArmsWarnAndTheFirstWins) {
  struct Case {
    std::string Name;
    bool acme, self_signed;
  };
  // The local arm is set in both rows by LocalFiles, so each row has exactly two arms and local is
  // always the one that loses.
  for (const auto& c : std::vector<Case>{{"acme and local", true, false}, {"self-signed and local", false, true}}) {
    SCOPED_TRACE(c.Name);
    ServerConfig sc = LocalFiles();
    if (c.acme) {
      // An address and a folder are enough for the ACME record to count as set; no domain is named
      // and the build still succeeds.
      sc.ACME.Email = "ops@example.test";
      sc.ACME.CacheDirectory = dir_.Path();
    }
    if (c.self_signed) {
      sc.SelfSigned.Subject.CommonName = "self.test";
      sc.SelfSigned.Duration = "1h";
      sc.SelfSigned.Bits = 1024;
      sc.SelfSigned.CacheDirectory = dir_.Path();
    }
    auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
    // The warning goes to the logger carried by the context, so the capture works only if this
    // same context is passed to Build.
    Context ctx = platform::log::WithLogger(Background(), platform::log::Logger(writer));
    auto built = Build(sc, ctx);

    auto lines = writer->Lines();
    ASSERT_EQ(lines.size(), 1u);
    // The whole line is compared, including the order of the fields and the closing newline. The
    // first row gives true, false, true for the three flags.
    EXPECT_EQ(lines[0], Sprintf(R"({"level":"warn","acme_configured":%t,"self_signed_configured":%t,)"
                                R"("local_configured":true,"message":"multiple TLS config arms are configured; only )"
                                R"(the first in precedence order (ACME, then SelfSigned, then LocalConfig) is used"})"
                                "\n",
                                c.acme, c.self_signed));
    if (c.acme) {
      ASSERT_TRUE(built.has_value()) << built.error().Message();
      ASSERT_NE(*built, nullptr);
      // The ACME arm supplies certificates through a callback and leaves the list empty. Had the
      // local arm won, the list would hold the fixture's certificate.
      EXPECT_TRUE((*built)->Config().GetCertificateAsync != nullptr);
      EXPECT_TRUE((*built)->Config().Certificates.empty());
    } else {
      ASSERT_TRUE(built.has_value()) << built.error().Message();
      ASSERT_NE(*built, nullptr);
      // The name set above tells this certificate from the one in the local files, which comes
      // from MakeKeyPair.
      EXPECT_EQ((*built)->Config().Certificates.at(0)->Leaf().CommonName(), "self.test");
    }
  }
}

TEST_F(ServerTLSConfigTest, ClientCertificateModes) {
  const std::string ca = dir_.File("client-ca.pem");
  WriteText(ca, CertPEM(MakeKeyPair("client")));
  const std::string missing = dir_.File("missing-ca.pem");
  struct Case {
    std::string Mode;
    std::string CaFile;
    ClientAuth Want;
    std::string Error;  // empty: built
  };
  // The first five rows name a CA file and the next five name none. Then come two unknown modes,
  // the second without a file, which shows that the name is checked first. The last row has a
  // valid mode and a file that cannot be opened. None of these errors carries the "error creating
  // tls config" prefix.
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
    SCOPED_TRACE(c.Mode + " with " + (c.CaFile.empty() ? "no CA file" : c.CaFile));
    ServerConfig sc = LocalFiles();
    sc.ClientAuthType = c.Mode;
    sc.ClientCAFile = c.CaFile;
    Built built = BuildAsExpected(sc, c.Error);
    if (built == nullptr) continue;
    EXPECT_EQ(built->Config().ClientAuth, c.Want);
    // The pool is installed whenever the file is named, even when no certificate is asked for.
    EXPECT_EQ(built->Config().ClientCas.Certificates().size(), c.CaFile.empty() ? 0u : 1u);
  }
}

}  // namespace
}  // namespace brinmor::common::tlsconfig
