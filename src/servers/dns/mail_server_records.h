#pragma once

// The DNS records of the outside mail server, read from what it keeps in its state folder: the
// TLSA record (DANE-EE, SPKI, SHA-256) of its certificate and its DKIM key record. Every file is
// read below the state folder without following a symbolic link, so a link planted in the folder
// cannot publish a file from elsewhere. A file that is not there yet fails the render; the record
// then has no value and the DNS server leaves it out until a later render finds it.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "common/dns/record.h"
#include "platform/base/result.h"
#include "platform/record/record.h"

namespace brinmor::servers::dns {

// The most bytes read of a certificate file or a DKIM record file.
inline constexpr int64_t kMaxMailServerFileBytes = 1 << 20;

// The mail server's TLSA record of a mail domain, owned by "_<port>._tcp.mx." and the domain.
class MaddyDANERecord final : public common::dns::DNSRecord, public common::dns::TemplatedRecord {
 public:
  std::string StateDir;                  // the mail server's state folder; "~" and variables expanded
  uint16_t Port = 0;                     // in the owner name; 0: 25
  bool AutoRefresh = false;              // refused by the DNS server type: it reads the file again anyway
  int64_t AutoRefreshPeriodSeconds = 0;  // refused as above

  std::string RecordPrefix() const override;
  std::string RecordType() const override { return "TLSA"; }
  // "3 1 1 <hex SHA-256 of the public key>"; empty before a successful render.
  std::string RecordValue() const override { return value_; }
  std::string String() const { return value_; }
  bool Empty() const override;
  // Once: finds the certificate of "mx." and the data's Domain, reads its first certificate and
  // keeps the association. Failures: "rendering mx hostname: %w", "expanding state-dir %q: %w",
  // the state folder's or the file's read error, "failed to decode PEM block from %s".
  brinmor::Status Render(const nlohmann::ordered_json& data) override;

  static const platform::record::Record<MaddyDANERecord>& Fields();

 private:
  std::string value_;
};

// The mail server's DKIM record of a mail domain: the content of "<domain>_default.dns" in the
// folder "dkim_keys" of the state folder, owned by "default._domainkey." and the domain.
class MaddyDKIMRecord final : public common::dns::DNSRecord, public common::dns::TemplatedRecord {
 public:
  std::string StateDir;                  // the mail server's state folder; "~" and variables expanded
  bool AutoRefresh = false;              // refused by the DNS server type, as above
  int64_t AutoRefreshPeriodSeconds = 0;  // refused as above

  std::string RecordPrefix() const override { return "default._domainkey."; }
  std::string RecordType() const override { return "TXT"; }
  // The content as quoted TXT data (common::dns::Quote).
  std::string RecordValue() const override;
  // The content without quotes.
  std::string String() const { return value_; }
  bool Empty() const override;
  // Once: reads the file of the data's Domain. Its final line break ends the file's line and is
  // not part of the record. Failures: "expanding state-dir %q: %w", the read error.
  brinmor::Status Render(const nlohmann::ordered_json& data) override;

  static const platform::record::Record<MaddyDKIMRecord>& Fields();

 private:
  std::string value_;
  bool rendered_ = false;
};

// The certificate file of the host name below the state folder, relative to it: the
// "autocert/<host>/cert.pem" the agent writes, or the mail server's own ACME certificate
// "acme/certificates/<issuer>/<host>/<host>.crt" of an issuer whose name does not hold
// "staging", whichever regular file was modified last (the earlier one of the list on a tie).
// With none there, the first. `state_dir` is already expanded.
Result<std::string> MaddyCertificatePath(const std::string& state_dir, const std::string& host);

}  // namespace brinmor::servers::dns
