#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "platform/base/testing/temp_dir.h"
#include "platform/tls/files.h"
#include "platform/tls/key_pair.h"
#include "platform/tls/pem.h"
#include "platform/tls/self_signed.h"

namespace brinmor::platform::tls {
namespace BRINMOR_UNITY_ID {

SelfSignedOptions Options(bool ca) {
  SelfSignedOptions o;
  o.Subject.CommonName = "brinmor test";
  o.Subject.Organization = {"Brinmor", "Tests"};
  o.Subject.Country = {"NL"};
  o.DnsNames = {"localhost", "a.test"};
  o.IpAddresses = {*net::IP::Parse("127.0.0.1"), *net::IP::Parse("::1")};
  o.Validity = 24 * Hour;
  o.IsCa = ca;
  return o;
}

TEST(SelfSignedTest, NamesUsagesSerialAndValidity) {
  for (bool ca : {false, true}) {
    SCOPED_TRACE(ca ? "ca" : "leaf");
    auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);  // whole seconds, coarse clock
    auto pair = CreateSelfSigned(Options(ca));
    ASSERT_TRUE(pair.has_value()) << pair.error().Message();
    const Certificate& c = pair->Leaf();
    EXPECT_EQ(c.CommonName(), "brinmor test");
    EXPECT_EQ(c.Subject(), c.Issuer());
    EXPECT_EQ(c.Subject(), "CN=brinmor test,O=Tests,O=Brinmor,C=NL");
    EXPECT_EQ(c.DNSNames(), (std::vector<std::string>{"localhost", "a.test"}));
    ASSERT_EQ(c.IPAddresses().size(), 2u);
    EXPECT_EQ(c.IPAddresses()[0].String(), "127.0.0.1");
    EXPECT_EQ(c.IPAddresses()[1].String(), "::1");
    EXPECT_EQ(c.IsCA(), ca);
    EXPECT_TRUE(c.HasKeyUsage(KeyUsage::kDigitalSignature));
    EXPECT_EQ(c.HasKeyUsage(KeyUsage::kCertSign), ca);
    EXPECT_FALSE(c.HasKeyUsage(KeyUsage::kKeyEncipherment));  // ECDSA keys do not encipher
    EXPECT_TRUE(c.HasServerAuth());
    EXPECT_FALSE(c.HasClientAuth());
    EXPECT_GE(c.NotBefore(), before);
    EXPECT_EQ(c.NotAfter() - c.NotBefore(), std::chrono::hours(24));
    EXPECT_EQ(pair->Key.Type(), KeyType::kECDSA);
    EXPECT_EQ(pair->Key.Bits(), 256);
    EXPECT_TRUE(KeyMatchesCertificate(pair->Key, c));
    EXPECT_TRUE(c.VerifyHostname("a.test").has_value());
    EXPECT_TRUE(c.VerifyHostname("127.0.0.1").has_value());
    EXPECT_TRUE(c.VerifyHostname("::1").has_value());
    EXPECT_FALSE(c.VerifyHostname("b.test").has_value());
    EXPECT_FALSE(c.VerifyHostname("brinmor test").has_value());  // the common name is not a host name
  }
  // Serial numbers are random and positive; the keys differ each time.
  std::set<std::string> serials;
  std::set<std::vector<uint8_t>> keys;
  for (int i = 0; i < 8; ++i) {
    auto pair = CreateSelfSigned(Options(false));
    ASSERT_TRUE(pair.has_value());
    std::string serial = pair->Leaf().SerialNumber();
    EXPECT_NE(serial, "0");
    EXPECT_NE(serial[0], '-');
    serials.insert(serial);
    keys.insert(*pair->Key.PublicKeyDER());
  }
  EXPECT_EQ(serials.size(), 8u);
  EXPECT_EQ(keys.size(), 8u);
}

TEST(SelfSignedTest, GivenKeysAndRefusals) {
  auto rsa = PrivateKey::GenerateRSA(2048);
  ASSERT_TRUE(rsa.has_value());
  auto o = Options(false);
  o.Key = *rsa;
  o.ClientAuth = true;
  auto pair = CreateSelfSigned(o);
  ASSERT_TRUE(pair.has_value()) << pair.error().Message();
  EXPECT_TRUE(pair->Leaf().HasKeyUsage(KeyUsage::kKeyEncipherment));
  EXPECT_TRUE(pair->Leaf().HasClientAuth());
  EXPECT_TRUE(KeyMatchesCertificate(*rsa, pair->Leaf()));

  EXPECT_FALSE(PrivateKey::GenerateRSA(512).has_value());
  o = Options(false);
  o.Validity = Duration();
  auto none = CreateSelfSigned(o);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "certificate validity must be positive, not 0s");
}

TEST(PemTest, KeysAndCertificatesRoundTrip) {
  auto pair = CreateSelfSigned(Options(false));
  ASSERT_TRUE(pair.has_value());
  std::string cert_pem = pair->Leaf().PEM();
  std::string key_pem = *pair->Key.PEM();
  EXPECT_TRUE(cert_pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));

  // Junk around and between blocks is skipped; blocks of other types too.
  auto blocks = DecodePEM("junk\n" + key_pem + "more junk\n" + cert_pem);
  ASSERT_TRUE(blocks.has_value());
  ASSERT_EQ(blocks->size(), 2u);
  EXPECT_EQ((*blocks)[0].Type, "PRIVATE KEY");
  EXPECT_EQ((*blocks)[1].Type, "CERTIFICATE");
  EXPECT_EQ((*blocks)[1].Bytes, pair->Leaf().DER());
  EXPECT_EQ(EncodePEM("CERTIFICATE", (*blocks)[1].Bytes), cert_pem);

  auto loaded = KeyPair::FromPEM(key_pem + cert_pem, key_pem);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(loaded->Leaf(), pair->Leaf());
  EXPECT_EQ(*loaded->Key.PublicKeyDER(), *pair->Key.PublicKeyDER());

  // The same key in its older forms.
  auto sec1 = PrivateKey::ParseSEC1(std::vector<uint8_t>{1, 2, 3});
  EXPECT_FALSE(sec1.has_value());
  auto pkcs8 = *pair->Key.MarshalPKCS8();
  EXPECT_TRUE(PrivateKey::ParsePKCS8(pkcs8).has_value());
  EXPECT_FALSE(PrivateKey::ParsePKCS1(pkcs8).has_value());

  // A key of another pair is refused, as is input without the parts.
  auto other = CreateSelfSigned(Options(false));
  auto mismatch = KeyPair::FromPEM(cert_pem, *other->Key.PEM());
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().Message(), "private key does not match public key");
  auto no_cert = KeyPair::FromPEM(key_pem, key_pem);
  ASSERT_FALSE(no_cert.has_value());
  EXPECT_EQ(no_cert.error().Message(), "failed to read certificate: no certificate found in PEM data");
  auto no_key = KeyPair::FromPEM(cert_pem, cert_pem);
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(no_key.error().Message(), "failed to read private key: no private key found in PEM data");

  CertPool pool;
  EXPECT_EQ(pool.AppendPEM(cert_pem + "garbage\n" + other->Leaf().PEM()), 2u);
  EXPECT_EQ(pool.AppendPEM("nothing here"), 0u);
  EXPECT_EQ(pool.Certificates().size(), 2u);
}

class FilesTest : public ::testing::Test {
 protected:
  static unsigned Mode(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }

  brinmor::testing::TempDir dir_{"brinmor-tls"};
};

TEST_F(FilesTest, ModesHoldOverExistingFilesAndAnyMask) {
  auto pair = CreateSelfSigned(Options(false));
  ASSERT_TRUE(pair.has_value());
  auto cert = (dir_ / "server.pem").string();
  auto key = (dir_ / "server.key").string();
  // Earlier files with other modes are replaced, whatever the creation mask says.
  ASSERT_TRUE(WriteFileAtomic(key, "old key", 0644).has_value());
  ASSERT_TRUE(WriteFileAtomic(cert, "old cert", 0600).has_value());
  ASSERT_EQ(Mode(key), 0644u);
  mode_t old_mask = ::umask(0077);
  Status saved = SaveKeyPair(*pair, cert, key);
  ::umask(old_mask);
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  EXPECT_EQ(Mode(key), 0600u);
  EXPECT_EQ(Mode(cert), 0644u);
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path()), std::filesystem::directory_iterator()), 2);

  auto loaded = LoadKeyPair(cert, key);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(loaded->Leaf(), pair->Leaf());

  EXPECT_EQ(SaveKeyPair(KeyPair{}, cert, key).error().Message(), "tls certificate has no certificate to save");
  auto missing = LoadKeyPair((dir_ / "nope.pem").string(), key);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open " + (dir_ / "nope.pem").string() + ": no such file or directory");
  auto in_missing_dir = WriteFileAtomic((dir_ / "no" / "file").string(), "x", 0600);
  EXPECT_FALSE(in_missing_dir.has_value());
}

}  // namespace
}  // namespace brinmor::platform::tls
