/*
 * Checks both mail server records against real files in temporary folders. The TLSA tests make
 * certificates with OpenSSL directly, so the expected digest does not come from the code under
 * test, and set file times to steer which certificate is chosen. The DKIM tests write key files
 * and compare the unquoted content. Others cover links that lead out of the state folder, the
 * keeping of a first rendered value, owner names, emptiness and path expansion.
 */
#include "servers/dns/mail_server_records.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/util/home.h"
#include "platform/base/testing/temp_dir.h"

namespace brinmor::servers::dns {
namespace BRINMOR_UNITY_ID {

// A self-signed certificate on a fresh P-256 key, made with OpenSSL itself, and the hex SHA-256
// of its DER public key: what a TLSA 3 1 1 record must carry.
struct MsrCert {
  std::string PEM;
  std::string SPKIDigest;
};

// Each call makes a new key, so two certificates never share a digest in practice and a test can
// tell from the published value which file was read.
MsrCert MsrMakeCert() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  // The name belongs to the certificate and is not freed here. Using it as the issuer too makes
  // the certificate self-signed.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("mx.example.test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // BIO_get_mem_data hands out the BIO's own buffer, so the text is copied before BIO_free.
  MsrCert out{std::string(data, size_t(n)), ""};
  unsigned char* der = nullptr;
  // With a null pointer passed in, i2d_PUBKEY allocates the buffer itself, hence the OPENSSL_free
  // below. It encodes the whole subject public key information, algorithm included, which is what
  // selector 1 hashes.
  int der_len = i2d_PUBKEY(key, &der);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_Digest(der, size_t(der_len), digest, &digest_len, EVP_sha256(), nullptr);
  // Two digits and the terminating null that snprintf writes.
  char hex[3];
  for (unsigned int i = 0; i < digest_len; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out.SPKIDigest += hex;
  }
  OPENSSL_free(der);
  BIO_free(bio);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// The records under test take only Domain from this: "example.test" leads to the host
// "mx.example.test" and the DKIM file "example.test_default.dns".
nlohmann::ordered_json MsrData(const std::string& domain) { return {{"Domain", domain}, {"BaseDomain", "example.test"}}; }

// Seconds count from the file clock's own epoch, which differs between standard libraries; the
// tests rely only on the order of the times, not on the dates.
void MsrSetTime(const std::string& path, int64_t seconds) {
  std::filesystem::last_write_time(path, std::filesystem::file_time_type(std::chrono::seconds(seconds)));
}

// These paths hold the host that Render builds from "example.test", so the tests using them must
// render with that domain.
constexpr const char* kMsrAutocert = "autocert/mx.example.test/cert.pem";
constexpr const char* kMsrAcme = "acme/certificates/acme-v02.api.letsencrypt.org-directory/mx.example.test/mx.example.test.crt";
constexpr const char* kMsrStaging =
    "acme/certificates/acme-staging-v02.api.letsencrypt.org-directory/mx.example.test/mx.example.test.crt";

// Covers the choice in MaddyCertificatePath through Render: the newer file wins, a tie goes to the
// autocert copy and staging issuers never count, even when newest.
TEST(MailServerRecordsTest, DANEPicksTheNewestTrustedCertificate) {
  struct File {
    const char* name;
    int64_t mtime;
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    std::optional<size_t> want;  // index of the file whose key is published; none: no value
  };
  const std::vector<Case> cases = {
      {"nothing anywhere", {}, std::nullopt},
      {"only the agent's copy", {{kMsrAutocert, 100}}, 0},
      {"the acme store's is newer", {{kMsrAutocert, 100}, {kMsrAcme, 200}}, 1},
      {"the agent's copy is newer", {{kMsrAutocert, 300}, {kMsrAcme, 200}}, 0},
      {"the same time keeps the agent's copy", {{kMsrAutocert, 200}, {kMsrAcme, 200}}, 0},
      {"a newer staging certificate is ignored", {{kMsrAutocert, 100}, {kMsrStaging, 900}}, 0},
      {"only a staging certificate", {{kMsrStaging, 900}}, std::nullopt},
      {"only the acme store", {{kMsrAcme, 100}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // Filled in the order of c.files, so the index in want picks the matching digest.
    std::vector<MsrCert> certs;
    for (const File& f : c.files) {
      certs.push_back(MsrMakeCert());
      // The time is set after the write, which would otherwise stamp the file with the current
      // time.
      MsrSetTime(dir.Write(f.name, certs.back().PEM), f.mtime);
    }
    MaddyDANERecord record;
    record.StateDir = dir.Path().string();
    Status rendered = record.Render(MsrData("example.test"));
    if (!c.want) {
      ASSERT_FALSE(rendered);
      // The error names the autocert path even when only a staging file exists, because that path
      // is the fallback when no candidate qualifies.
      EXPECT_NE(rendered.error().Message().find(kMsrAutocert), std::string::npos) << rendered.error().Message();
      EXPECT_EQ(record.RecordValue(), "");
      continue;
    }
    ASSERT_TRUE(rendered) << rendered.error().Message();
    EXPECT_EQ(record.RecordValue(), "3 1 1 " + certs[*c.want].SPKIDigest);
    EXPECT_EQ(record.String(), record.RecordValue());
  }
}

TEST(MailServerRecordsTest, DANEReadsNothingOutsideTheStateFolder) {
  testing::TempDir dir;
  MsrCert outside = MsrMakeCert();
  const std::string target = dir.Write("elsewhere/cert.pem", outside.PEM);
  std::filesystem::create_directories(dir.Path() / "state/autocert/mx.example.test");
  // The link's target is a valid certificate, so the render can fail only because the link is not
  // followed, not because of the content.
  std::filesystem::create_symlink(target, dir.Path() / "state" / kMsrAutocert);
  MaddyDANERecord record;
  record.StateDir = (dir.Path() / "state").string();
  EXPECT_FALSE(record.Render(MsrData("example.test")));
  EXPECT_EQ(record.RecordValue(), "");

  // A linked issuer folder of the acme store is not followed either.
  std::filesystem::create_directories(dir.Path() / "issuer/mx.example.test");
  dir.Write("issuer/mx.example.test/mx.example.test.crt", outside.PEM);
  std::filesystem::create_directories(dir.Path() / "state/acme/certificates");
  std::filesystem::create_symlink(dir.Path() / "issuer", dir.Path() / "state/acme/certificates/linked");
  // The same record can be used again: the failed render above stored no value, so this call
  // searches the folder anew.
  EXPECT_FALSE(record.Render(MsrData("example.test")));
  EXPECT_EQ(record.RecordValue(), "");
}

// The file is a regular one, so it is chosen and read; the failure comes from decoding, and the
// message carries the full path, state folder included.
TEST(MailServerRecordsTest, DANERefusesAFileWithoutACertificate) {
  testing::TempDir dir;
  dir.Write(kMsrAutocert, "not a certificate\n");
  MaddyDANERecord record;
  record.StateDir = dir.Path().string();
  Status rendered = record.Render(MsrData("example.test"));
  ASSERT_FALSE(rendered);
  EXPECT_EQ(rendered.error().Message(),
            "failed to decode PEM block from " + (dir.Path() / kMsrAutocert).string());
}

// A record reads its file once. Reloading works by copying the configured record that was never
// rendered, since a copy of a rendered one would carry its value along.
TEST(MailServerRecordsTest, DANEKeepsItsFirstValueAndACopyReadsAgain) {
  testing::TempDir dir;
  MsrCert first = MsrMakeCert(), second = MsrMakeCert();
  dir.Write(kMsrAutocert, first.PEM);
  MaddyDANERecord configured;
  configured.StateDir = dir.Path().string();
  MaddyDANERecord record = configured;
  ASSERT_TRUE(record.Render(MsrData("example.test")));
  dir.Write(kMsrAutocert, second.PEM);
  // Succeeds without touching the folder, so the replaced certificate does not show in the value.
  ASSERT_TRUE(record.Render(MsrData("example.test")));
  EXPECT_EQ(record.RecordValue(), "3 1 1 " + first.SPKIDigest);
  MaddyDANERecord fresh = configured;
  ASSERT_TRUE(fresh.Render(MsrData("example.test")));
  EXPECT_EQ(fresh.RecordValue(), "3 1 1 " + second.SPKIDigest);
}

// Port 0 must give the same owner name as 25, and other ports appear as given. No render is
// needed, as the prefix depends on Port alone.
TEST(MailServerRecordsTest, DANEOwnerNameCarriesThePort) {
  struct Case {
    uint16_t port;
    const char* want;
  };
  for (const Case& c : {Case{0, "_25._tcp.mx."}, Case{26, "_26._tcp.mx."}, Case{465, "_465._tcp.mx."},
                        Case{587, "_587._tcp.mx."}}) {
    SCOPED_TRACE(c.want);
    MaddyDANERecord record;
    record.Port = c.port;
    EXPECT_EQ(record.RecordPrefix(), c.want);
    EXPECT_EQ(record.RecordType(), "TLSA");
  }
}

// Sets one field at a time, so a field dropped from either Empty method makes its own case fail.
TEST(MailServerRecordsTest, EmptyOnlyWithNothingSet) {
  struct Case {
    const char* name;
    MaddyDANERecord dane;
    bool want;
  };
  MaddyDANERecord with_dir, with_port, with_refresh, with_period;
  // The folder need not exist: Empty looks only at the fields.
  with_dir.StateDir = "/var/lib/mail";
  with_port.Port = 25;
  with_refresh.AutoRefresh = true;
  with_period.AutoRefreshPeriodSeconds = 5;
  for (const Case& c : {Case{"nothing", MaddyDANERecord{}, true}, Case{"state-dir", with_dir, false},
                        Case{"port", with_port, false}, Case{"auto-refresh", with_refresh, false},
                        Case{"period", with_period, false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.dane.Empty(), c.want);
  }
  MaddyDKIMRecord dkim_none, dkim_dir, dkim_refresh, dkim_period;
  dkim_dir.StateDir = "/var/lib/mail";
  dkim_refresh.AutoRefresh = true;
  dkim_period.AutoRefreshPeriodSeconds = 5;
  EXPECT_TRUE(dkim_none.Empty());
  EXPECT_FALSE(dkim_dir.Empty());
  EXPECT_FALSE(dkim_refresh.Empty());
  EXPECT_FALSE(dkim_period.Empty());
}

// Compares String, the content before quoting, so the cases show exactly which trailing bytes
// Render removes.
TEST(MailServerRecordsTest, DKIMPublishesTheFileContent) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    std::string want;
  };
  const std::string key = "v=DKIM1; k=ed25519; p=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  const std::vector<Case> cases = {
      {"as written", key, key},
      {"the final line break ends the line", key + "\n", key},
      {"a final CRLF too", key + "\r\n", key},
      {"only one line break is removed", key + "\n\n", key + "\n"},
      {"no file yet", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    if (c.file) dir.Write("dkim_keys/mail.example.test_default.dns", *c.file);
    MaddyDKIMRecord record;
    record.StateDir = dir.Path().string();
    Status rendered = record.Render(MsrData("mail.example.test"));
    // Without a file the render must fail and leave the value empty, instead of succeeding with an
    // empty record.
    EXPECT_EQ(bool(rendered), c.file.has_value());
    EXPECT_EQ(record.String(), c.want);
    EXPECT_EQ(record.RecordPrefix(), "default._domainkey.");
  }
}

// The DKIM counterpart of the link test above: the target is readable and looks like a key record,
// yet its text must not reach the value.
TEST(MailServerRecordsTest, DKIMReadsNothingOutsideTheStateFolder) {
  testing::TempDir dir;
  const std::string target = dir.Write("secret.txt", "v=DKIM1; p=outside");
  std::filesystem::create_directories(dir.Path() / "state/dkim_keys");
  std::filesystem::create_symlink(target, dir.Path() / "state/dkim_keys/example.test_default.dns");
  MaddyDKIMRecord record;
  record.StateDir = (dir.Path() / "state").string();
  EXPECT_FALSE(record.Render(MsrData("example.test")));
  EXPECT_EQ(record.String(), "");
  MaddyDKIMRecord escaping;
  escaping.StateDir = (dir.Path() / "state").string();
  EXPECT_FALSE(escaping.Render(MsrData("../../secret.txt#")));
  EXPECT_EQ(escaping.String(), "");
}

// Both records must resolve the same state-dir spellings to the same folder, written as a home
// path, a plain variable and a braced variable with a trailing slash.
TEST(MailServerRecordsTest, StateDirHomeAndVariablesAreExpandedForBothRecords) {
  testing::TempDir dir;
  MsrCert cert = MsrMakeCert();
  dir.Write(std::string("mail/") + kMsrAutocert, cert.PEM);
  dir.Write("mail/dkim_keys/example.test_default.dns", "v=DKIM1; p=home");
  // The home folder is read once per process: reach the temporary folder from it.
  Result<std::string> home = common::util::HomeDir();
  ASSERT_TRUE(home) << home.error().Message();
  // The relative path may climb out of the home folder with ".." parts, so the temporary folder
  // need not lie below it.
  const std::string from_home = "~/" + std::filesystem::relative(dir.Path() / "mail", *home).string();
  ::setenv("BRINMOR_MSR_STATE", (dir.Path() / "mail").c_str(), 1);
  for (const std::string& state_dir : {from_home, std::string("$BRINMOR_MSR_STATE"), std::string("${BRINMOR_MSR_STATE}/")}) {
    SCOPED_TRACE(state_dir);
    MaddyDANERecord dane;
    dane.StateDir = state_dir;
    MaddyDKIMRecord dkim;
    dkim.StateDir = state_dir;
    // Both renders run before either is asserted, so the two records see the same folder and
    // variable.
    Status dane_rendered = dane.Render(MsrData("example.test"));
    Status dkim_rendered = dkim.Render(MsrData("example.test"));
    ASSERT_TRUE(dane_rendered) << dane_rendered.error().Message();
    ASSERT_TRUE(dkim_rendered) << dkim_rendered.error().Message();
    EXPECT_EQ(dane.RecordValue(), "3 1 1 " + cert.SPKIDigest);
    EXPECT_EQ(dkim.String(), "v=DKIM1; p=home");
  }
  ::unsetenv("BRINMOR_MSR_STATE");
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::servers::dns
