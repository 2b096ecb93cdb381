/*
 * Runs configuration checks on tables of settings and compares the full list of finding lines, so
 * an extra finding fails a case just as a missing one does. In the tables of checks, a case builds
 * a new root collector, hands the check a child field of it, and reads the findings back from the
 * root; the expected text thus includes the path. The address predicates write no findings, and
 * their tables compare plain booleans.
 */
#include "common/configrules/configrules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/http/url.h"

namespace brinmor::common::configrules {
namespace BRINMOR_UNITY_ID {

using common::config::Finding;
using common::config::NewCollector;

// Renders path and message together in collected order, so one vector compare covers path,
// wording, number and order.
std::vector<std::string> Lines(const Collector& c) {
  std::vector<std::string> out;
  for (const Finding& f : c.Findings()) out.push_back(f.String());
  return out;
}

// Must match the text in CheckServerTLS word for word; the literal breaks at other places, but
// adjacent literals join into the same string.
constexpr const char* kNoEffect =
    "has no effect: client-auth-type is not set, so client certificates are never requested or checked; set "
    "client-auth-type, for example RequireAndVerifyClientCert, or remove client-ca-file";

// A case starts from a default ServerConfig, changes just the fields it is about, and lists the
// lines expected under "tls".
TEST(CheckServerTLSTest, Cases) {
  struct Case {
    const char* Name;
    std::function<void(common::tlsconfig::ServerConfig&)> set;
    std::vector<std::string> Want;
  };
  const Case cases[] = {
      {"empty", [](common::tlsconfig::ServerConfig&) {}, {}},
      {"acme alone", [](auto& t) { t.ACME.Email = "a@example.com"; }, {}},
      {"self-signed alone", [](auto& t) { t.SelfSigned.Duration = "24h"; }, {}},
      {"local cert and key", [](auto& t) { t.LocalConfig.Certificate = "c"; t.LocalConfig.Key = "k"; }, {}},
      {"local single file", [](auto& t) { t.LocalConfig.SinglePEMFile = "p"; }, {}},
      {"acme and a half local",
       [](auto& t) { t.ACME.Domains = {"a.test"}; t.LocalConfig.Certificate = "c"; },
       {"tls: sets [acme local], but only one of acme, self-signed and local is used",
        "tls.local: needs both cert and key, or a single-pem-file"}},
      {"all three sources",
       [](auto& t) {
         // ACME and self-signed are made non-zero through other fields than in the rows above, so
         // this also shows that a nested list, SAN.DNSNames, counts as a set source.
         t.ACME.Type = "dns-01";
         t.SelfSigned.SAN.DNSNames = {"a.test"};
         // The local part is complete by itself, so the source conflict is the sole finding.
         t.LocalConfig.SinglePEMFile = "p";
       },
       {"tls: sets [acme self-signed local], but only one of acme, self-signed and local is used"}},
      {"self-signed and local",
       [](auto& t) { t.SelfSigned.Alias = "x"; t.LocalConfig.SinglePEMFile = "p"; },
       {"tls: sets [self-signed local], but only one of acme, self-signed and local is used"}},
      {"single file with a key",
       [](auto& t) { t.LocalConfig.SinglePEMFile = "p"; t.LocalConfig.Key = "k"; },
       {"tls.local: sets single-pem-file and cert or key; set either single-pem-file, or cert and key"}},
      {"single file with a cert",
       [](auto& t) { t.LocalConfig.SinglePEMFile = "p"; t.LocalConfig.Certificate = "c"; },
       {"tls.local: sets single-pem-file and cert or key; set either single-pem-file, or cert and key"}},
      {"key without cert", [](auto& t) { t.LocalConfig.Key = "k"; },
       {"tls.local: needs both cert and key, or a single-pem-file"}},
      {"only the file wait", [](auto& t) { t.LocalConfig.FileWait.WaitInterval = 1; },
       {"tls.local: needs both cert and key, or a single-pem-file"}},
      {"client auth in the wrong case", [](auto& t) { t.ClientAuthType = "requireandverifyclientcert"; t.ClientCAFile = "ca"; },
       {"tls.client-auth-type: \"requireandverifyclientcert\" must be one of NoClientCert, RequestClientCert, "
        "RequireAnyClientCert, VerifyClientCertIfGiven, RequireAndVerifyClientCert"}},
      {"valid mode with a CA file", [](auto& t) { t.ClientAuthType = "VerifyClientCertIfGiven"; t.ClientCAFile = "ca"; }, {}},
      {"every valid mode passes", [](auto& t) { t.ClientAuthType = "RequireAnyClientCert"; }, {}},
      {"CA file without a mode", [](auto& t) { t.ClientCAFile = "ca"; }, {std::string("tls.client-ca-file: ") + kNoEffect}},
      {"CA file with NoClientCert", [](auto& t) { t.ClientAuthType = "NoClientCert"; t.ClientCAFile = "ca"; },
       {std::string("tls.client-ca-file: ") + kNoEffect}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    common::tlsconfig::ServerConfig tls;
    c.set(tls);
    Collector root = NewCollector();
    CheckServerTLS(root.Field("tls"), &tls);
    EXPECT_EQ(Lines(root), c.Want);
  }
}

// A null pointer stands for absent settings: the check returns before it reads any member.
TEST(CheckServerTLSTest, AbsentSettingsAreNotChecked) {
  Collector root = NewCollector();
  CheckServerTLS(root, nullptr);
  EXPECT_TRUE(root.Findings().empty());
}

// The path in the last row shows that the finding sits at client-secret-file and not at the client
// as a whole.
TEST(CheckOIDCClientSecretTest, BothSetIsAFindingAtTheFileKey) {
  struct Case {
    const char* Name;
    const char* Secret;
    const char* File;
    std::vector<std::string> Want;
  };
  const Case cases[] = {
      {"neither", "", "", {}},
      {"secret", "s3cret", "", {}},
      {"file", "", "/run/secret", {}},
      {"both", "s3cret", "/run/secret", {"identity.client-secret-file: client-secret and client-secret-file are mutually exclusive"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auth::oidc::ClientConfig client;
    // The config holds the secret in masked form, and the check unmasks it just to see whether one
    // is set.
    client.ClientSecret = common::util::NewMaskedString(c.Secret);
    client.ClientSecretFile = c.File;
    Collector root = NewCollector();
    CheckOIDCClientSecret(root.Field("identity"), client);
    EXPECT_EQ(Lines(root), c.Want);
  }
}

// One row for a check that takes plain text: the input and the lines it must produce, where an
// empty list means that it passes.
struct TextCase {
  const char* Text;
  std::vector<std::string> Want;
};

// Shared by the checks that take a collector and a text. The check writes under "x", so every
// expected line begins with "x: ".
void RunTextCases(void (*check)(const Collector&, std::string_view), const std::vector<TextCase>& cases) {
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.Text);
    Collector root = NewCollector();
    check(root.Field("x"), c.Text);
    EXPECT_EQ(Lines(root), c.Want);
  }
}

// The failing rows take two routes: "localhost" and "::1:80" can't be split and carry the
// splitter's error, the latter because an IPv6 host needs brackets, while "localhost:" splits with
// an empty port and gets the check's own message.
TEST(CheckListenAddressTest, Cases) {
  RunTextCases(&CheckListenAddress,
               {
                   {"", {}},
                   {":8080", {}},
                   {"127.0.0.1:8080", {}},
                   {"[::1]:443", {}},
                   {"localhost", {"x: \"localhost\": address localhost: missing port in address"}},
                   {"localhost:", {"x: \"localhost:\" has no port"}},
                   {"::1:80", {"x: \"::1:80\": address ::1:80: too many colons in address"}},
               });
}

TEST(CheckHTTPURLTest, Cases) {
  RunTextCases(&CheckHTTPURL, {
                                  {"", {}},
                                  {"https://broker.example.com", {}},
                                  {"HTTP://broker.example.com/x", {}},
                                  {"HTTPS://broker.example.com", {}},
                                  {"ftp://files.example.com", {"x: \"ftp://files.example.com\" must be an http or https URL"}},
                                  {"broker.example.com/events", {"x: \"broker.example.com/events\" must be an http or https URL"}},
                                  {"http://", {"x: \"http://\" has no host"}},
                                  {"http:///path", {"x: \"http:///path\" has no host"}},
                              });
}

TEST(CheckHTTPURLTest, UnparsableURLGivesTheParseError) {
  Collector root = NewCollector();
  // Guards the premise: if the parser took an unclosed bracket, the check would follow another
  // branch.
  ASSERT_FALSE(platform::http::URL::Parse("http://[::1").has_value());
  CheckHTTPURL(root, "http://[::1");
  ASSERT_EQ(root.Findings().size(), 1u);
  // The root itself was passed, not a field of it, so the path is empty.
  EXPECT_EQ(root.Findings()[0].Path, "");
  // Compares with the parser's own message, so a rewording there does not break this test.
  EXPECT_EQ(root.Findings()[0].Message, platform::http::URL::Parse("http://[::1").error().Message());
}

// "tunnel.example.com" alone parses as a URL without a host, which is why it gets the same finding
// as "/brinmor/https".
TEST(CheckEndpointURLTest, Cases) {
  RunTextCases(&CheckEndpointURL,
               {
                   {"", {}},
                   {"https://tunnel.example.com/brinmor/https", {}},
                   {"/brinmor/https",
                    {"x: \"/brinmor/https\" must be a URL with a host, such as https://tunnel.example.com/brinmor/https"}},
                   {"tunnel.example.com",
                    {"x: \"tunnel.example.com\" must be a URL with a host, such as "
                     "https://tunnel.example.com/brinmor/https"}},
               });
}

TEST(AddressPredicatesTest, IsLoopbackAddress) {
  struct Case {
    const char* Address;
    bool Want;
  };
  const Case cases[] = {
      {"localhost:80", true},   {"LOCALHOST:9090", true}, {"LocalHost:1", true}, {"127.0.0.1:80", true},
      {"127.255.0.9:80", true}, {"[::1]:9090", true},     {":9090", false},      {"0.0.0.0:9090", false},
      {"[::]:9090", false},     {"localhost", false},     {"127.0.0.1", false},  {"10.0.0.1:80", false},
      {"128.0.0.1:80", false},  {"localhost.example:80", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Address);
    EXPECT_EQ(IsLoopbackAddress(c.Address), c.Want);
  }
}

// The first six rows conflict, by equal hosts or by a wildcard on one side or both. The rest
// differ in port or host text, use port 0 or an empty port, or fail to split.
TEST(AddressPredicatesTest, ListenAddressesConflict) {
  struct Case {
    const char* A;
    const char* B;
    bool Want;
  };
  const Case cases[] = {
      {"127.0.0.1:8443", "127.0.0.1:8443", true},
      {":8443", "127.0.0.1:8443", true},
      {"127.0.0.1:8443", ":8443", true},
      {"0.0.0.0:8443", "[::]:8443", true},
      {"0.0.0.0:8443", "example.com:8443", true},
      {"example.com:8443", "[::]:8443", true},
      {"127.0.0.1:8443", "127.0.0.2:8443", false},
      {"127.0.0.1:8443", "localhost:8443", false},
      {"127.0.0.1:8443", "127.0.0.1:8444", false},
      {":0", ":0", false},
      {"127.0.0.1:", "127.0.0.1:", false},
      {"127.0.0.1", "127.0.0.1", false},
      {"127.0.0.1:80", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.A) + " vs " + c.B);
    EXPECT_EQ(ListenAddressesConflict(c.A, c.B), c.Want);
  }
}

}  // namespace
}  // namespace brinmor::common::configrules
