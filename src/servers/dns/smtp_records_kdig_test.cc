// The mail server's records served by a running DNS server, asked with kdig over TLS, the
// certificate's digest computed by the OpenSSL command line.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <filesystem>
#include <functional>

#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/process/process.h"
#include "servers/dns/embedded.h"
#include "servers/dns/smtp_records.h"

namespace brinmor::servers::dns {
namespace BRINMOR_UNITY_ID {

// Ok means the tool ran and exited successfully. Out holds its standard output, or the start
// error's message when it could not be started.
struct SrkRun {
  bool Ok = false;
  std::string Out;
};

// Runs one tool to its end; args must not be empty, as its first entry is both the path and the
// first argument.
asio::awaitable<SrkRun> SrkRunTool(std::vector<std::string> args) {
  auto out = std::make_shared<std::string>();
  platform::process::Command cmd;
  cmd.Path = args[0];
  cmd.Args = args;
  // The callback shares ownership of the buffer and appends, since output may arrive in several
  // chunks.
  cmd.Stdout = [out](std::string_view chunk) { out->append(chunk); };
  auto started = platform::process::Start(co_await asio::this_coro::executor, cmd);
  if (!started) co_return SrkRun{false, started.error().Message()};
  // Bounds the wait, so a tool that hangs gives a failed run after 20 seconds instead of blocking
  // the test.
  auto [ctx, cancel] = WithTimeout(Background(), 20 * Second);
  auto status = co_await (*started)->Wait(ctx);
  cancel();
  co_return SrkRun{status && status->Success(), *out};
}

bool SrkHaveTools() {
  for (const char* tool : {"/usr/bin/kdig", "/usr/bin/openssl", "/usr/bin/sha256sum"}) {
    if (::access(tool, X_OK) == 0) continue;
    if (std::getenv("CI") != nullptr) ADD_FAILURE() << tool << " is missing (CI is set, so this fails)";
    // Returned in CI as well, because ADD_FAILURE records the failure without ending the test.
    return false;
  }
  return true;
}

// A self-signed certificate and key for the host, made by the OpenSSL command line.
asio::awaitable<bool> SrkMakeCertificate(std::string cert, std::string key, std::string host) {
  // -nodes leaves the key unencrypted, so no passphrase is asked for here or when the key is
  // loaded.
  std::vector<std::string> args = {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=" + host, "-days", "1",
                                   "-keyout", key, "-out", cert};
  SrkRun made = co_await SrkRunTool(std::move(args));
  co_return made.Ok;
}

// openssl x509 -pubkey | openssl pkey -pubin -outform der | sha256sum, one step at a time.
asio::awaitable<std::string> SrkSPKIDigest(std::string cert, std::string dir) {
  const std::string pub = dir + "/pub.pem", der = dir + "/pub.der";
  std::vector<std::string> x509 = {"/usr/bin/openssl", "x509", "-in", cert, "-pubkey", "-noout", "-out", pub};
  SrkRun a = co_await SrkRunTool(std::move(x509));
  std::vector<std::string> pkey = {"/usr/bin/openssl", "pkey", "-pubin", "-in", pub, "-outform", "der", "-out", der};
  SrkRun b = co_await SrkRunTool(std::move(pkey));
  std::vector<std::string> sum = {"/usr/bin/sha256sum", der};
  SrkRun c = co_await SrkRunTool(std::move(sum));
  // The steps run regardless of earlier failures and are judged together here; the empty result
  // then fails the caller's length check.
  if (!a.Ok || !b.Ok || !c.Ok) co_return "";
  // sha256sum prints the digest, then spaces and the file name; only the part before the first
  // space is wanted.
  co_return c.Out.substr(0, c.Out.find(' '));
}

std::string SrkLower(std::string text) {
  // The cast matters because std::tolower is undefined for negative values other than EOF, which a
  // plain char can hold.
  for (char& ch : text) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

// Wraps a start hook and passes its result on unchanged, noting the addresses of an instance that
// started; on failure the list is left as it was.
asio::awaitable<Result<std::unique_ptr<Instance>>> SrkRecordingHook(StartHook inner,
                                                                    std::shared_ptr<std::vector<std::string>> seen,
                                                                    std::string text) {
  Result<std::unique_ptr<Instance>> got = co_await inner(std::move(text));
  if (got) *seen = (*got)->Addresses();
  co_return got;
}

// Checks that the DKIM record is served while the TLSA record is still pending, and that the TLSA
// record appears without a restart once its certificate exists.
BRINMOR_CO_TEST(SMTPRecordsKdigTest, ServesTheMailServersDKIMAndTLSARecords) {
  if (!SrkHaveTools()) co_return;
  testing::TempDir dir;
  const std::string root = dir.Path().string();
  const std::string dns_cert = root + "/dns.crt", dns_key = root + "/dns.key";
  BRINMOR_CO_ASSERT(co_await SrkMakeCertificate(dns_cert, dns_key, "dns.test"));
  const std::string dkim = "v=DKIM1; k=ed25519; p=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  // The file ends in a newline that must not reach the record: the expected answer below has the
  // text alone between the quotes.
  dir.Write("state/dkim_keys/example.test_default.dns", dkim + "\n");

  // Name stays empty, so the records belong to the base domain example.test itself.
  SMTPDomain domain;
  domain.Records.MaddyDANE.StateDir = root + "/state";
  domain.Records.MaddyDKIM.StateDir = root + "/state";
  auto config = std::make_shared<TemplateConfig>();
  config->ListenProtocol = "tls";
  config->EnableTLS = true;
  config->CertificatePath = dns_cert;
  config->CertificateKeyPath = dns_key;
  config->ListenInterface = "127.0.0.1";
  config->BaseDomain = "example.test";
  // Every query finds the last build stale, so the certificate written below shows at once.
  config->CacheTTL = Nanosecond;
  // The bound list is copied into each call's by-value parameter, so every build starts from the
  // same settings.
  config->SMTPRecords = std::bind_front(&RenderSMTPRecords, std::string("example.test"), std::string(),
                                        std::string(), std::vector<SMTPDomain>{domain});
  auto server = NewEmbeddedServer(nullptr, "example.test", "", config, nullptr, {});
  auto seen = std::make_shared<std::vector<std::string>>();
  // bind_front stores a copy of the current hook before the assignment replaces it, so the wrapper
  // calls the original and not itself.
  server->Hook = std::bind_front(&SrkRecordingHook, server->Hook, seen);
  auto [ctx, cancel] = WithCancel(Background());
  BRINMOR_CO_ASSERT_OK(co_await server->Start(ctx));
  // The hook fills the list during Start, so it can be read only from here on.
  BRINMOR_CO_ASSERT(seen->size() == 1u);
  const std::string port = (*seen)[0].substr((*seen)[0].rfind(':') + 1);

  std::vector<std::string> txt_args = {"/usr/bin/kdig", "@127.0.0.1", "-p", port, "+tls", "+short",
                                       "default._domainkey.example.test", "TXT"};
  SrkRun txt = co_await SrkRunTool(txt_args);
  EXPECT_TRUE(txt.Ok);
  EXPECT_EQ(txt.Out, "\"" + dkim + "\"\n");

  std::vector<std::string> tlsa_args = {"/usr/bin/kdig", "@127.0.0.1", "-p", port, "+tls", "+short",
                                        "_25._tcp.mx.example.test", "TLSA"};
  SrkRun before = co_await SrkRunTool(tlsa_args);
  // A record that is still pending must look like an absent one, so kdig has to succeed and print
  // nothing.
  EXPECT_TRUE(before.Ok);
  EXPECT_EQ(before.Out, "") << "no certificate yet";

  const std::string cert = root + "/state/autocert/mx.example.test/cert.pem";
  // openssl does not create missing directories for its output file.
  std::filesystem::create_directories(root + "/state/autocert/mx.example.test");
  BRINMOR_CO_ASSERT(co_await SrkMakeCertificate(cert, root + "/mx.key", "mx.example.test"));
  const std::string digest = co_await SrkSPKIDigest(cert, root);
  // A SHA-256 digest is 32 bytes, so 64 hex digits; this also stops an empty digest from a failed
  // step before the comparison.
  BRINMOR_CO_ASSERT(digest.size() == 64u);
  // Same server and same arguments as before; only the certificate on disk is new.
  SrkRun after = co_await SrkRunTool(tlsa_args);
  EXPECT_TRUE(after.Ok);
  // kdig prints the data in upper-case hex, possibly cut into groups.
  std::string shown = SrkLower(after.Out);
  std::erase(shown, '\n');
  // Certificate usage 3, selector 1 and matching type 1: the server's own certificate, its public
  // key, hashed with SHA-256, which is what SrkSPKIDigest computes separately.
  const std::string head = "3 1 1 ";
  BRINMOR_CO_ASSERT(shown.rfind(head, 0) == 0u);
  std::string hex = shown.substr(head.size());
  // Joins the groups, so "ab12 cd34" compares as "ab12cd34"; the head had to come off first, as
  // its own spaces would be lost too.
  std::erase(hex, ' ');
  EXPECT_EQ(hex, digest) << after.Out;
  cancel();
  co_await server->Stop();
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::servers::dns
