/*
 * Reads a mail server's certificate and DKIM key from its state folder at render time and holds
 * the finished record values for later calls. Both Render methods expand the folder path, derive a
 * file name from the data's Domain and read that file through a folder root. The TLSA side first
 * chooses among several certificate files by modification time, then hashes the public key; the
 * DKIM side strips one line break. A successful Render is kept and later calls return at once,
 * while a failed one stores nothing, so it can be repeated. RecordValue is only useful after a
 * successful Render.
 */
#include "servers/dns/mail_server_records.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "common/dns/quote.h"
#include "common/dns/template.h"
#include "common/util/path.h"
#include "platform/base/format.h"
#include "platform/fs/root.h"
#include "platform/tls/x509.h"

namespace brinmor::servers::dns {

namespace {

namespace fs = platform::fs;

// Zero stands for an unset port, so the owner name falls back to SMTP's 25.
uint16_t PortOrDefault(uint16_t port) { return port == 0 ? 25 : port; }

// Must run before fs::Root::Open, since the helpers below take the folder path as already
// expanded. The error quotes the configured text, not a partly expanded one.
Result<std::string> ExpandStateDir(const std::string& state_dir) {
  Result<std::string> expanded = common::util::ExpandPath(state_dir);
  if (!expanded) return Errorf("expanding state-dir %q: %w", state_dir, expanded.error());
  return expanded;
}

// The file's content, read below the state folder without following a link.
Result<std::string> ReadStateFile(const std::string& state_dir, const std::string& name) {
  BRINMOR_TRY_ASSIGN(fs::Root root, fs::Root::Open(state_dir));
  Result<std::string> content = root.ReadFile(name, kMaxMailServerFileBytes);
  if (!content) return Errorf("in %s: %w", state_dir, content.error());
  return content;
}

// The high half of each byte comes first: 0xa5 gives "a5".
std::string Hex(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

// Only the first certificate counts, which in a chain file is the server's own; the issuers after
// it are ignored. The SHA-256 digest has 32 bytes, so the value ends in 64 hex digits.
Result<std::string> DANEValue(const std::string& pem, const std::string& path) {
  Result<std::vector<platform::tls::Certificate>> certs = platform::tls::Certificate::ParsePEM(pem);
  if (!certs || certs->empty()) return Errorf("failed to decode PEM block from %s", path);
  const std::vector<uint8_t> spki = certs->front().PublicKeyDER();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The empty check comes first so that no digest of zero bytes is ever published as a key.
  if (spki.empty() || EVP_Digest(spki.data(), spki.size(), digest, &n, EVP_sha256(), nullptr) != 1)
    return Errorf("no public key in the certificate of %s", path);
  // DANE-EE (3), the subject public key information (1), SHA-256 (1): RFC 6698, RFC 7671.
  return "3 1 1 " + Hex(digest, n);
}

// A missing or non-string Domain gives an empty string rather than an exception, and the DKIM
// render then looks for "dkim_keys/_default.dns".
std::string DomainOf(const nlohmann::ordered_json& data) {
  auto it = data.find("Domain");
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<std::string> MaddyCertificatePath(const std::string& state_dir, const std::string& host) {
  // The autocert path must stay first: it wins ties and is the fallback at the end.
  std::vector<std::string> candidates = {"autocert/" + host + "/cert.pem"};
  BRINMOR_TRY_ASSIGN(fs::Root root, fs::Root::Open(state_dir));
  // The issuers of the mail server's ACME store, in lexical order; no store is no candidate.
  Result<std::vector<fs::DirEntry>> issuers = root.ReadDir("acme/certificates");
  if (issuers) {
    for (const fs::DirEntry& issuer : *issuers) {
      // Staging authorities issue certificates no peer trusts.
      if (issuer.Type != fs::FileType::kFolder || issuer.Name.find("staging") != std::string::npos) continue;
      candidates.push_back("acme/certificates/" + issuer.Name + "/" + host + "/" + host + ".crt");
    }
  }
  // Points into candidates, which must not grow from here on, or the pointer would dangle.
  const std::string* newest = nullptr;
  int64_t newest_time = 0;
  for (const std::string& candidate : candidates) {
    Result<fs::FileInfo> info = root.Stat(candidate);
    if (!info || info->Type != fs::FileType::kRegular) continue;
    // The null test admits the first regular file whatever its time, even zero or negative. The
    // strict comparison keeps the earlier candidate on a tie: with 200 and 200 the first stays.
    if (newest == nullptr || info->ModTimeNanos > newest_time) {
      newest = &candidate;
      newest_time = info->ModTimeNanos;
    }
  }
  // With no regular file found this still returns a path, so the caller's read fails with an error
  // that names the expected autocert file.
  return newest ? *newest : candidates.front();
}

std::string MaddyDANERecord::RecordPrefix() const { return Sprintf("_%d._tcp.mx.", int(PortOrDefault(Port))); }

// A port set to 25 counts as content although it yields the same owner name as 0.
bool MaddyDANERecord::Empty() const {
  return StateDir.empty() && Port == 0 && !AutoRefresh && AutoRefreshPeriodSeconds == 0 && value_.empty();
}

brinmor::Status MaddyDANERecord::Render(const nlohmann::ordered_json& data) {
  // The value doubles as the "done" mark: a successful one starts with "3 1 1 " and so is never
  // empty.
  if (!value_.empty()) return Ok();
  Result<std::string> host = common::dns::ExpandRecordTemplate("mx.{{.Domain}}", data);
  if (!host) return Errorf("rendering mx hostname: %w", host.error());
  BRINMOR_TRY_ASSIGN(std::string state_dir, ExpandStateDir(StateDir));
  BRINMOR_TRY_ASSIGN(std::string path, MaddyCertificatePath(state_dir, *host));
  BRINMOR_TRY_ASSIGN(std::string pem, ReadStateFile(state_dir, path));
  // The last step is the only one that sets value_, so a failure anywhere above leaves the record
  // without a value and open to another try.
  BRINMOR_TRY_ASSIGN(value_, DANEValue(pem, state_dir + "/" + path));
  return Ok();
}

const platform::record::Record<MaddyDANERecord>& MaddyDANERecord::Fields() {
  static const auto fields = platform::record::Record<MaddyDANERecord>()
      .Field(BRINMOR_FIELD(StateDir), "state-dir").Doc("the mail server's state folder")
      .Field(BRINMOR_FIELD(Port), "port").Doc("port in the record's owner name; 0: 25")
      .Field(BRINMOR_FIELD(AutoRefresh), "auto-refresh").Doc("not allowed on a coredns tunnel")
      .Field(BRINMOR_FIELD(AutoRefreshPeriodSeconds), "auto-refresh-period-seconds").Doc("not allowed on a coredns tunnel");
  return fields;
}

std::string MaddyDKIMRecord::RecordValue() const { return common::dns::Quote(value_); }

// Tests rendered_ and not value_, because an empty key file renders successfully to an empty
// value.
bool MaddyDKIMRecord::Empty() const {
  return StateDir.empty() && !AutoRefresh && AutoRefreshPeriodSeconds == 0 && !rendered_;
}

brinmor::Status MaddyDKIMRecord::Render(const nlohmann::ordered_json& data) {
  if (rendered_) return Ok();
  BRINMOR_TRY_ASSIGN(std::string state_dir, ExpandStateDir(StateDir));
  BRINMOR_TRY_ASSIGN(std::string content, ReadStateFile(state_dir, "dkim_keys/" + DomainOf(data) + "_default.dns"));
  // At most one line break goes, LF before CR: "k\r\n" becomes "k", while "k\n\n" becomes "k\n"
  // and a lone final "\r" stays.
  if (content.ends_with('\n')) {
    content.pop_back();
    if (content.ends_with('\r')) content.pop_back();
  }
  value_ = std::move(content);
  rendered_ = true;
  return Ok();
}

const platform::record::Record<MaddyDKIMRecord>& MaddyDKIMRecord::Fields() {
  static const auto fields = platform::record::Record<MaddyDKIMRecord>()
      .Field(BRINMOR_FIELD(StateDir), "state-dir").Doc("the mail server's state folder")
      .Field(BRINMOR_FIELD(AutoRefresh), "auto-refresh").Doc("not allowed on a coredns tunnel")
      .Field(BRINMOR_FIELD(AutoRefreshPeriodSeconds), "auto-refresh-period-seconds").Doc("not allowed on a coredns tunnel");
  return fields;
}

}  // namespace brinmor::servers::dns
