/*
 * Exercises the PEM routines on real files in a temporary folder. Helpers build key blocks in the
 * encodings the loader accepts, plus an Ed25519 key that it refuses, and the tests combine them
 * into file texts. They then check what is loaded or saved: block order, file modes, which key or
 * certificate is picked, and the exact error messages. Several messages contain the path, so they
 * are built from the temporary folder's name.
 */
#include "common/tlsconfig/pem_files.h"

#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "common/tlsconfig/testing_internal.h"
#include "platform/base/format.h"
#include "platform/tls/pem.h"

namespace brinmor::common::tlsconfig {
namespace BRINMOR_UNITY_ID {

using platform::tls::Certificate;
using platform::tls::KeyPair;
using platform::tls::KeyType;
using platform::tls::PrivateKey;
using testing::CertPEM;
using testing::KeyPEM;
using testing::MakeKeyPair;
using testing::ModeOf;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// The key in its kind's own DER structure: PKCS #1 for RSA, SEC 1 for EC.
std::vector<uint8_t> TypeSpecificDER(const PrivateKey& key) {
  // EVP_PKEY_KEYPAIR selects the private part along with the public one; "type-specific" asks for
  // the key's own structure instead of a PKCS #8 wrapping.
  OSSL_ENCODER_CTX* ectx =
      OSSL_ENCODER_CTX_new_for_pkey(key.Native(), EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr);
  // A null data pointer makes OSSL_ENCODER_to_data allocate the buffer itself, which is why it is
  // released with OPENSSL_free below.
  unsigned char* data = nullptr;
  size_t len = 0;
  bool ok = ectx != nullptr && OSSL_ENCODER_to_data(ectx, &data, &len) == 1;
  OSSL_ENCODER_CTX_free(ectx);
  EXPECT_TRUE(ok);
  // EXPECT does not stop the function. With no encoder context, data is still null and len 0,
  // which gives an empty vector.
  std::vector<uint8_t> out(data, data + len);
  OPENSSL_free(data);
  return out;
}

std::string PEMOf(std::string_view type, const std::vector<uint8_t>& der) {
  return platform::tls::EncodePEM(type, der);
}

// A key kind that PKCS #8 can carry but ParsePrivateKey turns down. raw is freed before the
// return, so the PrivateKey has to hold a reference of its own.
PrivateKey Ed25519Key() {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  PrivateKey key = PrivateKey::FromNative(raw);
  EVP_PKEY_free(raw);
  return key;
}

std::vector<uint8_t> PKCS8(const PrivateKey& key) {
  auto der = key.MarshalPKCS8();
  EXPECT_TRUE(der.has_value());
  return der.has_value() ? *der : std::vector<uint8_t>{};
}

// Saves a two-certificate chain over existing files, then checks modes, block types, order and
// bytes before loading both files back as one.
TEST(PemFilesTest, SavedFilesHoldTheChainAndAPKCS8KeyWithTheirModes) {
  TempDir dir;
  KeyPair leaf = MakeKeyPair("leaf.test");
  KeyPair issuer = MakeKeyPair("issuer.test");
  KeyPair pair{{leaf.Leaf(), issuer.Leaf()}, leaf.Key};
  const std::string cert_path = dir.File("c.pem");
  const std::string key_path = dir.File("c.key");
  // Earlier files with wider modes are replaced, not reused.
  WriteText(key_path, "old key");
  // The old modes are the reverse of the expected ones, 0644 on the key and 0600 on the
  // certificate, so a mode left over from the earlier file would fail the checks below.
  ASSERT_EQ(::chmod(key_path.c_str(), 0644), 0);
  WriteText(cert_path, "old cert");
  ASSERT_EQ(::chmod(cert_path.c_str(), 0600), 0);

  ASSERT_TRUE(SaveTLSCertificateToFiles(pair, cert_path, key_path).has_value());
  EXPECT_EQ(ModeOf(cert_path), 0644);
  EXPECT_EQ(ModeOf(key_path), 0600);

  auto cert_blocks = platform::tls::DecodePEM(ReadText(cert_path));
  ASSERT_TRUE(cert_blocks.has_value());
  ASSERT_EQ(cert_blocks->size(), 2u);
  EXPECT_EQ((*cert_blocks)[0].Type, "CERTIFICATE");
  // The leaf must come first and the issuer second, as in the chain that was saved.
  EXPECT_EQ((*cert_blocks)[0].Bytes, leaf.Leaf().DER());
  EXPECT_EQ((*cert_blocks)[1].Bytes, issuer.Leaf().DER());
  auto key_blocks = platform::tls::DecodePEM(ReadText(key_path));
  ASSERT_TRUE(key_blocks.has_value());
  ASSERT_EQ(key_blocks->size(), 1u);
  EXPECT_EQ((*key_blocks)[0].Type, "PRIVATE KEY");
  EXPECT_EQ((*key_blocks)[0].Bytes, PKCS8(leaf.Key));

  // Both files read back as one pair.
  WriteText(dir.File("both.pem"), ReadText(cert_path) + ReadText(key_path));
  auto back = LoadKeyPairAndCertsFromFile(dir.File("both.pem"));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->Chain.size(), 2u);
  EXPECT_TRUE(platform::tls::KeyMatchesCertificate(back->Key, back->Leaf()));
}

// A successful save would leave modes 0644 and 0600, so 0 for both paths shows that neither file
// was written.
TEST(PemFilesTest, NothingIsSavedWithoutACertificate) {
  TempDir dir;
  KeyPair pair{{}, MakeKeyPair().Key};
  auto st = SaveTLSCertificateToFiles(pair, dir.File("c.pem"), dir.File("c.key"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "tls certificate has no certificate to save");
  EXPECT_EQ(ModeOf(dir.File("c.pem")), 0);
  EXPECT_EQ(ModeOf(dir.File("c.key")), 0);
}

TEST(PemFilesTest, SinglePEMFileBlocksInAnyOrderAndKeyForms) {
  TempDir dir;
  KeyPair ec = MakeKeyPair();
  auto rsa_key = PrivateKey::GenerateRSA(1024);
  ASSERT_TRUE(rsa_key.has_value());
  // The RSA pair is built by hand from its own key, because the cases below expect MakeKeyPair to
  // give an ECDSA one.
  platform::tls::SelfSignedOptions rsa_options;
  rsa_options.DnsNames = {"rsa.test"};
  rsa_options.Validity = Hour;
  rsa_options.Key = *rsa_key;
  auto rsa = platform::tls::CreateSelfSigned(rsa_options);
  ASSERT_TRUE(rsa.has_value());
  KeyPair other = MakeKeyPair("other.test");

  struct Case {
    std::string Name;
    std::string Text;
    platform::tls::KeyType KeyType;
    size_t Chain;
  };
  // Covers the three accepted key encodings and both orders of key and chain. Each case names the
  // key kind and the chain length that its text must give.
  const std::vector<Case> cases = {
      {"chain then PKCS #8 key", CertPEM(ec) + KeyPEM(ec), KeyType::kECDSA, 1},
      {"key first, chain after", KeyPEM(ec) + CertPEM(ec) + CertPEM(other), KeyType::kECDSA, 2},
      {"SEC 1 EC key", PEMOf("EC PRIVATE KEY", TypeSpecificDER(ec.Key)) + CertPEM(ec), KeyType::kECDSA, 1},
      {"PKCS #1 RSA key", CertPEM(*rsa) + PEMOf("RSA PRIVATE KEY", TypeSpecificDER(rsa->Key)), KeyType::kRSA, 1},
      {"PKCS #8 RSA key", CertPEM(*rsa) + KeyPEM(*rsa), KeyType::kRSA, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = dir.File("single.pem");
    WriteText(path, c.Text);
    auto got = LoadKeyPairAndCertsFromFile(path);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Chain.size(), c.Chain);
    EXPECT_EQ(got->Key.Type(), c.KeyType);
    // Also pins the chain order: in the key-first case ec's certificate comes before other's, and
    // ec's key must match the leaf.
    EXPECT_TRUE(platform::tls::KeyMatchesCertificate(got->Key, got->Leaf()));
  }

  // The key is not compared with the certificate: a later key block replaces an earlier one.
  const std::string path = dir.File("mixed.pem");
  WriteText(path, KeyPEM(ec) + CertPEM(ec) + KeyPEM(other));
  auto mixed = LoadKeyPairAndCertsFromFile(path);
  ASSERT_TRUE(mixed.has_value()) << mixed.error().Message();
  // The file holds only ec's certificate, so matching against other's leaf shows which of the two
  // keys was kept.
  EXPECT_TRUE(platform::tls::KeyMatchesCertificate(mixed->Key, other.Leaf()));
}

TEST(PemFilesTest, SinglePEMFileFailures) {
  TempDir dir;
  KeyPair ec = MakeKeyPair();
  const std::string path = dir.File("single.pem");
  // The loader writes some paths with %q and others between plain quotes; for a temporary path
  // with nothing to escape, both read the same as Quote.
  const std::string q = Quote(path);
  struct Case {
    std::string Name;
    std::string Text;
    std::string Message;
  };
  // The Ed25519 block parses as PKCS #8 and is refused for its kind, while the bytes 1, 2, 3, 4
  // fit none of the three encodings, hence the two different endings.
  const std::vector<Case> cases = {
      {"no certificate", KeyPEM(ec), Sprintf("no certificate found in %s", q)},
      {"no key", CertPEM(ec), Sprintf("no private key found in %s", q)},
      {"Ed25519 key", CertPEM(ec) + PEMOf("PRIVATE KEY", PKCS8(Ed25519Key())),
       Sprintf("failure reading private key from %s: found unknown private key type in PKCS#8 wrapping", q)},
      {"not a key", CertPEM(ec) + PEMOf("PRIVATE KEY", {1, 2, 3, 4}),
       Sprintf("failure reading private key from %s: failed to parse private key", q)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteText(path, c.Text);
    auto got = LoadKeyPairAndCertsFromFile(path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.Message);
  }
  auto missing = LoadKeyPairAndCertsFromFile(dir.File("missing.pem"));
  ASSERT_FALSE(missing.has_value());
  // The read error is passed on unchanged, without a prefix from the loader.
  EXPECT_EQ(missing.error().Message(), Sprintf("open %s: no such file or directory", dir.File("missing.pem")));
}

TEST(PemFilesTest, FirstBlockIsTheCertificate) {
  TempDir dir;
  KeyPair a = MakeKeyPair("a.test");
  KeyPair b = MakeKeyPair("b.test");

  // Whatever the first block's type says, it is read as the certificate.
  WriteText(dir.File("a.pem"), PEMOf("TRUSTED CERTIFICATE", a.Leaf().DER()) + CertPEM(b));
  // The extra "/./" sends the path through CleanPath. The result must be a's certificate although
  // b's block is the one with the usual type.
  auto got = LoadX509CertFromFile(dir.Path().string() + "/./a.pem");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, a.Leaf());

  WriteText(dir.File("key-first.pem"), KeyPEM(a) + CertPEM(a));
  // The first block is a key, which does not parse as a certificate; the valid certificate after
  // it is not tried.
  EXPECT_FALSE(LoadX509CertFromFile(dir.File("key-first.pem")).has_value());

  WriteText(dir.File("empty.pem"), "no blocks here\n");
  auto none = LoadX509CertFromFile(dir.Path().string() + "//empty.pem");
  ASSERT_FALSE(none.has_value());
  // The file was asked for with "//", but the message shows the cleaned path with a single slash.
  EXPECT_EQ(none.error().Message(), Sprintf("failed to decode PEM block from %s", dir.File("empty.pem")));
}

TEST(PemFilesTest, CertPools) {
  TempDir dir;
  KeyPair a = MakeKeyPair("a.test");
  KeyPair b = MakeKeyPair("b.test");
  // Free text and a key block stand around the certificates. Both are passed over, and the pool
  // keeps the certificates in file order.
  WriteText(dir.File("bundle.pem"), "comment\n" + CertPEM(a) + KeyPEM(a) + CertPEM(b));
  auto pool = LoadCertPoolFromFile(dir.File("bundle.pem"));
  ASSERT_TRUE(pool.has_value()) << pool.error().Message();
  ASSERT_EQ(pool->Certificates().size(), 2u);
  EXPECT_EQ(pool->Certificates()[0], a.Leaf());
  EXPECT_EQ(pool->Certificates()[1], b.Leaf());

  WriteText(dir.File("keys.pem"), KeyPEM(a));
  auto empty = LoadCertPoolFromFile(dir.File("keys.pem"));
  ASSERT_FALSE(empty.has_value());
  // Only the file name appears here, since that is all LoadCertPoolFromFS is given. The missing
  // file below is reported with its full path, because the folder is joined on before opening.
  EXPECT_EQ(empty.error().Message(), "failed to append certificates from PEM file: keys.pem");

  auto missing = LoadCertPoolFromFile(dir.File("missing.pem"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), Sprintf("open %s: no such file or directory", dir.File("missing.pem")));

  auto fsys = DirFS(dir.Path());
  EXPECT_TRUE(LoadCertPoolFromFS(fsys.get(), "bundle.pem").has_value());
  // This name leads back to the same existing bundle, so the failure comes from the ".." check and
  // not from an absent file.
  EXPECT_FALSE(LoadCertPoolFromFS(fsys.get(), "../" + dir.Path().filename().string() +
                                                  "/bundle.pem")
                   .has_value());
  auto nil = LoadCertPoolFromFS(nullptr, "bundle.pem");
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().Message(), "filesystem is nil");
}

}  // namespace
}  // namespace brinmor::common::tlsconfig
