/*
 * Pins the outside names of the TLS configuration records. One test decodes a YAML text with the
 * settings keys into ServerConfig, the others compare JSON and settings output with exact texts
 * and read JSON back. Together they fix which fields are flat keys in one form and nested objects
 * in the other, and which empty members are still written. A changed key, JSON name or field order
 * in a Fields table shows up here.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/tlsconfig/client_config.h"
#include "common/tlsconfig/server_config.h"
#include "common/util/zero.h"
#include "platform/record/decode.h"
#include "platform/record/json.h"
#include "platform/record/settings.h"
#include "platform/record/yaml.h"

namespace brinmor::common::tlsconfig {
namespace BRINMOR_UNITY_ID {

TEST(ServerConfigRecordTest, DecodesFromItsKeys) {
  // Sets the ACME, self-signed and local sections together, so each key can be checked on its own
  // field. The quotes around "1234" and "42" make them YAML strings, as the fields are text.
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
  // The flat dns01- keys of the acme section end up in the nested DNS01 struct, and "2m" is
  // already a duration after decoding.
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
  // Unlike the DNS-01 times, this one stays text; it is parsed only when the certificate template
  // is built.
  EXPECT_EQ(c.SelfSigned.Duration, "2160h");
  EXPECT_TRUE(c.SelfSigned.IsCA);
  EXPECT_EQ(c.SelfSigned.Bits, 2048);
  // Decoding keeps "~" as written.
  EXPECT_EQ(c.SelfSigned.CacheDirectory, "~/certs");
  EXPECT_EQ(c.SelfSigned.Alias, "web");
  EXPECT_EQ(c.LocalConfig.SinglePEMFile, "/tls/single.pem");
  EXPECT_EQ(c.LocalConfig.Certificate, "/tls/cert.pem");
  EXPECT_EQ(c.LocalConfig.Key, "/tls/key.pem");
  // The file-wait keys sit beside cert and key in the YAML but fill the nested FileWait struct.
  EXPECT_EQ(c.LocalConfig.FileWait.WaitInterval, 2u);
  EXPECT_EQ(c.LocalConfig.FileWait.WaitMax, 10u);
  EXPECT_EQ(c.ClientAuthType, "RequireAndVerifyClientCert");
  EXPECT_EQ(c.ClientCAFile, "/tls/ca.pem");
  EXPECT_EQ(c.NextProtos, std::vector<std::string>{"http/1.1"});
  EXPECT_EQ(c.TLSMinVersion, "TLS13");

  // Each arm counts as set by any one of its keys, the sections' own included.
  EXPECT_TRUE(common::util::IsZeroValue(ServerConfig()));
  EXPECT_TRUE(common::util::IsZeroValue(ClientConfig()));
  // The single value set here lies one level down, so this fails if the zero test overlooks nested
  // settings.
  ACMEConfig polling;
  polling.DNS01.PollingInterval = Second;
  EXPECT_FALSE(common::util::IsZeroValue(polling));
  LocalFilesConfig waiting;
  waiting.FileWait.WaitMax = 1;
  EXPECT_FALSE(common::util::IsZeroValue(waiting));
  SelfSignedConfig cn;
  cn.Subject.CommonName = "x";
  EXPECT_FALSE(common::util::IsZeroValue(cn));
}

TEST(ServerConfigRecordTest, JsonNamesAndEmptyMembers) {
  // With nothing set, the plain members disappear, while the sections and their subject, san and
  // file_wait objects are written as {}.
  ServerConfig c;
  EXPECT_EQ(platform::record::ToJsonText(c),
            R"({"acme":{},"self_signed":{"subject":{},"san":{}},"local":{"file_wait":{}}})");
  // One value in each of several sections shows that only set members are added and that they
  // follow the order of the field tables, not the order of these assignments.
  c.SelfSigned.IsCA = true;
  c.SelfSigned.Subject.OrganizationalUnit = {"u"};
  c.SelfSigned.SAN.IPAddresses = {"::1"};
  c.LocalConfig.Certificate = "c.pem";
  c.ClientCAFile = "ca.pem";
  c.TLSMinVersion = "TLS13";
  EXPECT_EQ(platform::record::ToJsonText(c),
            R"({"acme":{},"self_signed":{"subject":{"organizational_unit":["u"]},"san":{"ip_addresses":["::1"]},)"
            R"("is_ca":true},"local":{"certificate":"c.pem","file_wait":{}},"client_ca_file":"ca.pem","tls_min_version":"TLS13"})");
}

// The DNS-01 and file-wait settings are flat keys of their sections, but objects of their own in JSON.
TEST(ServerConfigRecordTest, JsonKeepsDNS01AndFileWaitAsObjects) {
  ACMEConfig acme;
  acme.Type = "dns-01";
  acme.Domains = {"a.test"};
  acme.DNS01.PropagationTimeout = 2 * Minute;
  acme.DNS01.PollingInterval = 5 * Second;
  LocalFilesConfig local;
  local.SinglePEMFile = "/tls/single.pem";
  local.FileWait.WaitInterval = 2;
  local.FileWait.WaitMax = 10;

  // JSON writes durations as whole nanoseconds: 2 minutes are 120 * 1000000000 = 120000000000, and
  // 5 seconds are 5000000000.
  const std::string acme_json =
      R"({"type":"dns-01","domains":["a.test"],)"
      R"("dns01":{"propagation_timeout":120000000000,"polling_interval":5000000000}})";
  const std::string local_json = R"({"single_pem_file":"/tls/single.pem","file_wait":{"wait_interval":2,"wait_max":10}})";
  EXPECT_EQ(platform::record::ToJsonText(acme), acme_json);
  EXPECT_EQ(platform::record::ToJsonText(local), local_json);

  // Reading the same text into a fresh record must restore the nested values, so the JSON form
  // works in both directions.
  ACMEConfig acme_back;
  auto st = platform::record::FromJsonText(acme_json, acme_back);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(acme_back.DNS01.PropagationTimeout, 2 * Minute);
  EXPECT_EQ(acme_back.DNS01.PollingInterval, 5 * Second);
  LocalFilesConfig local_back;
  st = platform::record::FromJsonText(local_json, local_back);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(local_back.FileWait.WaitInterval, 2u);
  EXPECT_EQ(local_back.FileWait.WaitMax, 10u);

  // The settings keys stay flat.
  EXPECT_EQ(platform::record::ToSettings(acme, {.OmitZero = true}).dump(),
            R"({"type":"dns-01","domains":["a.test"],"dns01-propagation-timeout":"2m0s","dns01-polling-interval":"5s"})");
  // The wait settings are plain integers in this form too, whereas the durations above turn into
  // text such as "2m0s".
  EXPECT_EQ(platform::record::ToSettings(local, {.OmitZero = true}).dump(),
            R"({"single-pem-file":"/tls/single.pem","file-wait-interval":2,"file-wait-max":10})");

  // dns01 is left out when zero; file_wait is an object whatever it holds.
  acme.DNS01 = {};
  // Type and domains are still set, so the only change from acme_json is the missing dns01 object.
  EXPECT_EQ(platform::record::ToJsonText(acme), R"({"type":"dns-01","domains":["a.test"]})");
  local.FileWait = {};
  // Compare local_json above: the two wait members go, the file_wait object around them stays.
  EXPECT_EQ(platform::record::ToJsonText(local), R"({"single_pem_file":"/tls/single.pem","file_wait":{}})");
}

}  // namespace
}  // namespace brinmor::common::tlsconfig
