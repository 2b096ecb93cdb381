/*
 * Checks the blocking NewClientTLSConfig against real PEM files written to a temporary directory.
 * One test follows a successful result from an unset record through a lone switch to a full
 * record, and the other walks a table of bad records and compares complete error messages.
 */
#include "common/tlsconfig/client_config.h"

#include <gtest/gtest.h>

#include "common/tlsconfig/testing_internal.h"
#include "platform/base/format.h"

namespace brinmor::common::tlsconfig {
namespace BRINMOR_UNITY_ID {

using testing::CertPEM;
using testing::KeyPEM;
using testing::MakeKeyPair;
using testing::TempDir;
using testing::WriteText;

// The result has two layers: the outer one says whether loading worked, the inner one whether
// there is a configuration at all.
TEST(ClientConfigTest, SettingsFromTheRecord) {
  TempDir dir;
  auto client = MakeKeyPair("client", true);
  auto root = MakeKeyPair("root.test");
  WriteText(dir.File("client.pem"), CertPEM(client));
  WriteText(dir.File("client.key"), KeyPEM(client));
  WriteText(dir.File("root.pem"), CertPEM(root));

  // Unset: none.
  auto none = NewClientTLSConfig(ClientConfig());
  ASSERT_TRUE(none.has_value());
  // Success with nothing inside, so that callers can tell "no TLS settings" from a failure.
  EXPECT_FALSE(none->has_value());

  // Only skip-verify is still a configuration.
  ClientConfig skip;
  skip.InsecureSkipVerify = true;
  auto skipped = NewClientTLSConfig(skip);
  ASSERT_TRUE(skipped.has_value() && skipped->has_value());
  EXPECT_TRUE((*skipped)->InsecureSkipVerify);
  EXPECT_EQ((*skipped)->MinVersion, platform::tls::Version::kTLS12);
  EXPECT_EQ((*skipped)->Certificate, nullptr);
  // Unset roots mean the system's, so they must not turn into an empty pool, which would trust no
  // authority.
  EXPECT_FALSE((*skipped)->RootCas.has_value());
  EXPECT_TRUE((*skipped)->ServerName.empty());

  ClientConfig full;
  full.RootCAFile = dir.File("root.pem");
  full.Certificate = dir.File("client.pem");
  full.Key = dir.File("client.key");
  auto got = NewClientTLSConfig(full);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  EXPECT_FALSE((*got)->InsecureSkipVerify);
  ASSERT_NE((*got)->Certificate, nullptr);
  // Comparing leaf certificates shows that the file's own certificate was loaded, not merely some
  // certificate.
  EXPECT_EQ((*got)->Certificate->Leaf(), client.Leaf());
  ASSERT_TRUE((*got)->RootCas.has_value());
  // An ASSERT, because the next line indexes the first certificate.
  ASSERT_EQ((*got)->RootCas->Certificates().size(), 1u);
  EXPECT_EQ((*got)->RootCas->Certificates()[0], root.Leaf());
}

// Each row must fail with its exact message, prefix included, since the prefix tells which file
// was at fault.
TEST(ClientConfigTest, Failures) {
  TempDir dir;
  auto client = MakeKeyPair("client", true);
  WriteText(dir.File("client.pem"), CertPEM(client));
  WriteText(dir.File("client.key"), KeyPEM(client));
  // A well-formed key of a different certificate, so that loading fails on the mismatch and not on
  // reading the file.
  WriteText(dir.File("other.key"), KeyPEM(MakeKeyPair("other")));
  // Never written, so opening it fails.
  const std::string missing = dir.File("missing.pem");
  auto files = [](std::string root, std::string cert, std::string key) {
    ClientConfig c;
    c.RootCAFile = std::move(root);
    c.Certificate = std::move(cert);
    c.Key = std::move(key);
    return c;
  };
  // A record that must be refused and the complete message expected for it.
  struct Case {
    std::string Name;
    ClientConfig Config;
    std::string Message;
  };
  // In the last row the root and the certificate name the same missing file, so only the prefix
  // "failed to load x509 key pair" shows which was tried first.
  const std::vector<Case> cases = {
      {"certificate alone", files("", dir.File("client.pem"), ""), "both certificate and key need to be specified"},
      {"key alone", files("", "", dir.File("client.key")), "both certificate and key need to be specified"},
      {"key of another certificate",
       files("", dir.File("client.pem"), dir.File("other.key")),
       "failed to load x509 key pair: private key does not match public key"},
      {"missing root file", files(missing, "", ""),
       Sprintf("failed to load root CA file: open %s: no such file or directory", missing)},
      // The client certificate is loaded first.
      {"both bad", files(missing, missing, dir.File("client.key")),
       Sprintf("failed to load x509 key pair: open %s: no such file or directory", missing)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = NewClientTLSConfig(c.Config);
    // Stops here on an unexpected success, because error() is meaningful only on a failed result.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.Message);
  }
}

}  // namespace
}  // namespace brinmor::common::tlsconfig
