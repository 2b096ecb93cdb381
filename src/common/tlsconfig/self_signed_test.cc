/*
 * Checks the self-signed arm at three depths: the key pair made in memory, the arm that also
 * writes it to disk, and the whole server configuration built on top. The tests start from one
 * valid record and alter only the fields under test, so a failure points at those fields. Records
 * with an empty folder go only to CreateSelfSignedKeyPair, which writes no files; the disk tests
 * work inside a TempDir of their own. Errors are compared as text, so the wrapping added at each
 * level is part of what is checked.
 */
#include "common/tlsconfig/self_signed.h"

#include <gtest/gtest.h>

#include <set>

#include "common/tlsconfig/pem_files.h"
#include "common/tlsconfig/server_config.h"
#include "common/tlsconfig/testing_internal.h"
#include "common/util/map_error.h"
#include "platform/base/format.h"
#include "platform/base/testing/run.h"
#include "platform/tls/pem.h"

namespace brinmor::common::tlsconfig {
namespace BRINMOR_UNITY_ID {

using platform::tls::Certificate;
using platform::tls::KeyType;
using platform::tls::KeyUsage;
using testing::ModeOf;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// A record that passes all checks as it stands. 1024 bits is the smallest size accepted, and small
// keys take less time to generate. Alias stays empty, so files made from this record are named
// "self-signed".
SelfSignedConfig Config(const std::string& dir) {
  SelfSignedConfig c;
  c.Subject.Country = {"NL"};
  c.Subject.Organization = {"Org"};
  c.Subject.CommonName = "host.test";
  c.SAN.DNSNames = {"host.test", "*.host.test"};
  c.SAN.IPAddresses = {"127.0.0.1", "::1"};
  c.Duration = "1h30m";
  c.Bits = 1024;
  c.CacheDirectory = dir;
  return c;
}

TEST(SelfSignedTest, CertificateFromTheRecord) {
  for (bool ca : {false, true}) {
    SCOPED_TRACE(ca ? "ca" : "leaf");
    SelfSignedConfig c = Config("");
    c.IsCA = ca;
    // This is the subject's own attribute and shows up in the subject text below; the
    // certificate's serial number is a separate value, looked at further down.
    c.Subject.SerialNumber = "42";
    auto made = CreateSelfSignedKeyPair(c);
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    const Certificate& cert = made->Certificate.Leaf();
    // Attributes left unset, such as Locality, leave no empty entry in the text.
    EXPECT_EQ(cert.Subject(), "CN=host.test,serialNumber=42,O=Org,C=NL");
    EXPECT_EQ(cert.Issuer(), cert.Subject());
    EXPECT_EQ(cert.DNSNames(), c.SAN.DNSNames);
    ASSERT_EQ(cert.IPAddresses().size(), 2u);
    EXPECT_EQ(cert.IPAddresses()[1].String(), "::1");
    // "1h30m" is 60 + 30 = 90 minutes. Comparing the difference of the two times keeps the check
    // independent of the clock.
    EXPECT_EQ(cert.NotAfter() - cert.NotBefore(), std::chrono::minutes(90));
    EXPECT_EQ(made->Certificate.Key.Type(), KeyType::kRSA);
    EXPECT_EQ(made->Certificate.Key.Bits(), 1024);
    EXPECT_EQ(cert.IsCA(), ca);
    // Certificate signing only for a CA; server authentication only, CA or not.
    EXPECT_EQ(cert.HasKeyUsage(KeyUsage::kCertSign), ca);
    EXPECT_TRUE(cert.HasKeyUsage(KeyUsage::kDigitalSignature));
    EXPECT_TRUE(cert.HasKeyUsage(KeyUsage::kKeyEncipherment));
    EXPECT_TRUE(cert.HasServerAuth());
    EXPECT_FALSE(cert.HasClientAuth());
    // Rules out a fixed serial of 1; that two certificates differ is checked in
    // ArmWritesANewPairOnEveryStart.
    EXPECT_NE(cert.SerialNumber(), "1");
    ASSERT_EQ(made->Pool.Certificates().size(), 1u);
    // A self-signed certificate is its own issuer, so a pool holding just this certificate is
    // enough to verify it.
    EXPECT_EQ(made->Pool.Certificates()[0], cert);
  }
}

TEST(SelfSignedTest, RefusedSettings) {
  struct Case {
    std::string Name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(SelfSignedConfig&);
    std::string Message;
  };
  const std::vector<Case> cases = {
      {"no duration", [](SelfSignedConfig& c) { c.Duration = ""; }, "time: invalid duration \"\""},
      {"no day unit", [](SelfSignedConfig& c) { c.Duration = "90d"; }, "time: unknown unit \"d\" in duration \"90d\""},
      {"no bits", [](SelfSignedConfig& c) { c.Bits = 0; },
       "failed to generate RSA key: 0 bits is too small (at least 1024)"},
      {"too few bits", [](SelfSignedConfig& c) { c.Bits = 512; },
       "failed to generate RSA key: 512 bits is too small (at least 1024)"},
      {"bad addresses", [](SelfSignedConfig& c) { c.SAN.IPAddresses = {"127.0.0.1", "nope", "::1", "1.2.3"}; },
       "error parsing ip addresses: 2 errors"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    SelfSignedConfig config = Config("");
    c.change(config);
    auto made = CreateSelfSignedKeyPair(config);
    ASSERT_FALSE(made.has_value());
    // The function is called directly, so the message has no outer prefix;
    // ArmErrorsThroughTheServerConfiguration sees the same duration error with the wrapping in
    // front.
    EXPECT_EQ(made.error().Message(), c.Message);
  }

  // Each bad address is reported by its index.
  SelfSignedConfig config = Config("");
  // Indexes 1 and 3 are bad. The valid entries at 0 and 2 add nothing to the map, and the first
  // bad one does not stop the parsing, hence two errors.
  config.SAN.IPAddresses = {"127.0.0.1", "nope", "::1", "1.2.3"};
  auto made = CreateSelfSignedKeyPair(config);
  ASSERT_FALSE(made.has_value());
  const auto* errs = made.error().As<common::util::MapError>();
  ASSERT_NE(errs, nullptr);
  ASSERT_EQ(errs->Errors.size(), 2u);
  EXPECT_EQ(errs->Errors.at(1).Message(), "error parsing ip address: nope");
  EXPECT_EQ(errs->Errors.at(3).Message(), "error parsing ip address: 1.2.3");
}

TEST(SelfSignedTest, ArmWritesANewPairOnEveryStart) {
  TempDir dir;
  // Neither "nested" nor "certs" exists yet, so the arm has to create both levels.
  const std::string folder = dir.File("nested/certs");
  SelfSignedConfig c = Config(folder);
  const std::string cert_path = folder + "/self-signed.pem";
  const std::string key_path = folder + "/self-signed.key";

  // A set drops duplicates, so it reaches size 2 only if the two starts gave different serial
  // numbers.
  std::set<std::string> serials;
  std::string first_key;
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    auto made = NewSelfSignedTLSConfig(c);
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    // There are two layers: the result can be an error, and a success can still hold no settings
    // when the record is unset.
    ASSERT_TRUE(made->has_value());
    const auto& tc = **made;
    EXPECT_EQ(tc.MinVersion, platform::tls::Version::kTLS12);
    ASSERT_EQ(tc.Certificates.size(), 1u);
    const auto& served = *tc.Certificates[0];

    EXPECT_EQ(ModeOf(folder), 0750);
    EXPECT_EQ(ModeOf(cert_path), 0644);
    EXPECT_EQ(ModeOf(key_path), 0600);
    // The files hold what is served.
    auto on_disk = LoadX509CertFromFile(cert_path);
    ASSERT_TRUE(on_disk.has_value()) << on_disk.error().Message();
    EXPECT_EQ(*on_disk, served.Leaf());
    auto key_blocks = platform::tls::DecodePEM(ReadText(key_path));
    ASSERT_TRUE(key_blocks.has_value());
    ASSERT_EQ(key_blocks->size(), 1u);
    EXPECT_EQ((*key_blocks)[0].Type, "PRIVATE KEY");
    auto key = platform::tls::PrivateKey::ParsePKCS8((*key_blocks)[0].Bytes);
    ASSERT_TRUE(key.has_value());
    EXPECT_TRUE(platform::tls::KeyMatchesCertificate(*key, served.Leaf()));

    serials.insert(served.Leaf().SerialNumber());
    // The first pass leaves the key file at 0644, so the 0600 check of the second pass fails if
    // rewriting the file kept its old mode.
    if (start == 0) {
      first_key = ReadText(key_path);
      // A key file left readable by others is replaced by a private one.
      ASSERT_EQ(::chmod(key_path.c_str(), 0644), 0);
    } else {
      EXPECT_NE(ReadText(key_path), first_key);
    }
  }
  EXPECT_EQ(serials.size(), 2u);
}

TEST(SelfSignedTest, AliasNamesTheFiles) {
  TempDir dir;
  SelfSignedConfig c = Config(dir.Path());
  c.Alias = "web";
  auto made = NewSelfSignedTLSConfig(c);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_EQ(ModeOf(dir.File("web.pem")), 0644);
  EXPECT_EQ(ModeOf(dir.File("web.key")), 0600);
  // Mode 0 stands for a file that does not exist: the alias replaces the default name and no
  // second pair is written.
  EXPECT_EQ(ModeOf(dir.File("self-signed.pem")), 0);

  // Unset: nothing is made.
  auto none = NewSelfSignedTLSConfig(SelfSignedConfig());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(SelfSignedTest, ArmErrorsThroughTheServerConfiguration) {
  TempDir dir;
  // A regular file where a parent folder is needed makes folder creation fail whatever rights the
  // test runs with.
  WriteText(dir.File("file"), "not a folder");
  struct Case {
    std::string Name;
    SelfSignedConfig Config;
    std::string Message;
  };
  SelfSignedConfig no_duration = Config(dir.Path());
  no_duration.Duration = "";
  SelfSignedConfig blocked = Config(dir.File("file/sub"));
  SelfSignedConfig unwritable = Config(dir.Path());
  // Only CacheDirectory is created, so the path <dir>/missing/web.pem has no parent folder and the
  // save fails after the key pair was made.
  unwritable.Alias = "missing/web";
  const std::vector<Case> cases = {
      {"no duration", no_duration,
       "error creating tls config: error generating self signed certificate: error creating self-signed key pair: "
       "time: invalid duration \"\""},
      {"folder under a file", blocked, "error creating tls config: error creating cache directory: failed to create "},
      {"file in a missing folder", unwritable,
       "error creating tls config: error generating self signed certificate: error saving cert and key to file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ServerConfig sc;
    sc.SelfSigned = c.Config;
    auto built = brinmor::testing::RunCoroutine(NewServerTLSConfig(Background(), sc));
    ASSERT_FALSE(built.has_value());
    // Only the start is compared, because two of the messages go on with details that the table
    // leaves out.
    EXPECT_TRUE(built.error().Message().starts_with(c.Message)) << built.error().Message();
  }
}

}  // namespace
}  // namespace brinmor::common::tlsconfig
