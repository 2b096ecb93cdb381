/*
 * Checks the handshake line, the base64 coding and the ephemeral identities on freshly generated
 * certificates. The parser's table pins exact error texts, so rewording an error in ParseHandshake
 * means changing it here too. Formatting and parsing are held to be inverses of each other, and so
 * are encoding and decoding. No process or socket is involved, and the paths in the lines need not
 * exist.
 */
#include "plugin/framework/handshake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/tls/key_pair.h"
#include "platform/tls/x509.h"

namespace brinmor::plugin::framework {
namespace BRINMOR_UNITY_ID {

namespace tls = platform::tls;

// The braces pick the range constructor, as a string_view iterator does not convert to uint8_t. A
// char of 0xfb gives the byte 0xfb even where char is signed.
std::vector<uint8_t> HsBytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(HandshakeTest, ParsesOnlyWellFormedLines) {
  auto id = GenerateIdentity();
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  const std::string cert = EncodeBase64(id->CertificateDER);
  // Proper base64 of bytes that are no certificate: it gets past the decoder, so its case fails in
  // the certificate check behind it.
  const std::string not_a_cert = EncodeBase64(HsBytes("hello, not DER"));
  struct Case {
    std::string Name;
    std::string Line;
    // A "?" stands for a certificate error whose text after the prefix is left open.
    std::string Error;  // empty: parses
  };
  // Fields are split at single blanks, n blanks making n + 1 fields: the empty line has one, two
  // blanks in a row enclose an empty one, and a tab separates nothing, which leaves three. "ab-_"
  // has a proper length of four and fails just for its alphabet.
  const Case cases[] = {
      {"good", "brinmor-plugin 1 unix:/tmp/x/plugin.sock " + cert, ""},
      {"good, path with odd characters", "brinmor-plugin 1 unix:/tmp/a:b/c=d.sock " + cert, ""},
      {"empty", "", "handshake line has 1 fields, want 4"},
      {"three fields", "brinmor-plugin 1 unix:/tmp/x.sock", "handshake line has 3 fields, want 4"},
      {"five fields", "brinmor-plugin 1 unix:/tmp/x.sock " + cert + " extra", "handshake line has 5 fields, want 4"},
      {"two blanks", "brinmor-plugin  1 unix:/tmp/x.sock " + cert, "handshake line has 5 fields, want 4"},
      {"trailing blank", "brinmor-plugin 1 unix:/tmp/x.sock " + cert + " ", "handshake line has 5 fields, want 4"},
      {"carriage return left on", "brinmor-plugin 1 unix:/tmp/x.sock " + cert + "\r",
       "handshake certificate: not standard base64 with padding"},
      {"tab instead of blank", "brinmor-plugin\t1 unix:/tmp/x.sock " + cert, "handshake line has 3 fields, want 4"},
      {"other word", "other-plugin 1 unix:/tmp/x.sock " + cert,
       "handshake line does not begin with \"brinmor-plugin\""},
      {"version 2", "brinmor-plugin 2 unix:/tmp/x.sock " + cert,
       "unsupported handshake protocol version \"2\" (want 1)"},
      {"version 01", "brinmor-plugin 01 unix:/tmp/x.sock " + cert,
       "unsupported handshake protocol version \"01\" (want 1)"},
      {"tcp address", "brinmor-plugin 1 tcp:127.0.0.1:4000 " + cert,
       "handshake address \"tcp:127.0.0.1:4000\" is not a unix socket"},
      {"relative path", "brinmor-plugin 1 unix:x/plugin.sock " + cert,
       "handshake socket path \"x/plugin.sock\" is not absolute"},
      {"no path", "brinmor-plugin 1 unix: " + cert, "handshake socket path \"\" is not absolute"},
      {"control character in path", "brinmor-plugin 1 unix:/tmp/\x01x.sock " + cert,
       "handshake socket path holds a control character"},
      {"certificate not base64", "brinmor-plugin 1 unix:/tmp/x.sock ****",
       "handshake certificate: not standard base64 with padding"},
      {"certificate base64url", "brinmor-plugin 1 unix:/tmp/x.sock ab-_",
       "handshake certificate: not standard base64 with padding"},
      {"certificate not DER", "brinmor-plugin 1 unix:/tmp/x.sock " + not_a_cert, "?"},
      {"too long", "brinmor-plugin 1 unix:/" + std::string(kMaxHandshakeLine, 'a') + " " + cert,
       "handshake line is longer than 4096 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = ParseHandshake(c.Line);
    if (c.Error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->Version, 1);
      EXPECT_EQ(got->CertificateDER, id->CertificateDER);
      // Formatting must give back the very line that was parsed, so a path or certificate altered
      // on the way would show here.
      EXPECT_EQ(FormatHandshake(*got), c.Line + "\n");
    } else if (c.Error == "?") {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().Message(), ::testing::StartsWith("handshake certificate: "));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.Error);
    }
  }
}

TEST(HandshakeTest, FormatThenParseGivesTheSamePath) {
  auto id = GenerateIdentity();
  ASSERT_TRUE(id.has_value());
  Handshake h{kProtocolVersion, "/run/user/1000/plugin-abc/plugin.sock", id->CertificateDER};
  std::string line = FormatHandshake(h);
  // Fatal, because the next step cuts off the last character: it has to be the newline, which
  // ParseHandshake wants gone.
  ASSERT_EQ(line.back(), '\n');
  line.pop_back();
  auto back = ParseHandshake(line);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->SocketPath, h.SocketPath);
}

TEST(HandshakeTest, Base64IsStandardAndStrict) {
  struct Case {
    std::string Bytes;
    std::string Text;
  };
  // The bytes fb ff split into the six-bit values 62, 63 and 60, which are "+", "/" and "8"; the
  // first two are where the URL-safe alphabet differs.
  const Case round[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}};
  for (const Case& c : round) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(EncodeBase64(HsBytes(c.Bytes)), c.Text);
    auto back = DecodeBase64(c.Text);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, HsBytes(c.Bytes));
  }
  // "Zh==" and "Zm9=" look well padded but have stray bits below the last byte: "h" is 33, binary
  // 100001, and its low four bits must be zero, as in "Zg==". Accepting them would give one byte
  // sequence several spellings.
  for (std::string bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zh==", "Zm9=", "Zm\n9v", "Zm=v"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeBase64(bad).has_value());
  }
}

// The identity is a CA of its own for the fixed server name, valid for a short while, and its
// key belongs to its certificate.
TEST(HandshakeTest, AnIdentityIsItsOwnRootForTheServerName) {
  auto id = GenerateIdentity();
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  auto pair = tls::KeyPair::FromPEM(id->CertificatePEM, id->KeyPEM);
  ASSERT_TRUE(pair.has_value()) << pair.error().Message();
  const tls::Certificate& cert = pair->Leaf();
  // Both forms must hold the same certificate: the launcher passes the DER to the plug-in and
  // shows the PEM on the link.
  EXPECT_EQ(cert.DER(), id->CertificateDER);
  EXPECT_TRUE(cert.IsCA());
  EXPECT_EQ(cert.Subject(), cert.Issuer());
  EXPECT_TRUE(cert.VerifyHostname(kServerName).has_value());
  // The launcher presents such a certificate as the client of the link, while kServerName is what
  // it checks on the serving side, so both usages are needed.
  EXPECT_TRUE(cert.HasServerAuth());
  EXPECT_TRUE(cert.HasClientAuth());
  // kCertificateValidity is 24 hours; the bound leaves one more for a start set slightly in the
  // past.
  EXPECT_LE(cert.NotAfter() - cert.NotBefore(), std::chrono::hours(25));
  auto other = GenerateIdentity();
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->CertificateDER, id->CertificateDER);  // fresh every time
  auto pem = CertificateDERToPEM(id->CertificateDER);
  ASSERT_TRUE(pem.has_value());
  // Equal as text, so the generator and the converter must also agree on line breaks.
  EXPECT_EQ(*pem, id->CertificatePEM);
  EXPECT_FALSE(CertificateDERToPEM(HsBytes("junk")).has_value());
}

}  // namespace
}  // namespace brinmor::plugin::framework
