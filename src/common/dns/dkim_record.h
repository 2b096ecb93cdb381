#pragma once

// The DKIM key record of a mail domain's "default" selector.

#include <string>

#include "common/dns/record.h"
#include "platform/record/record.h"

namespace brinmor::common::dns::dkim {

class Record final : public common::dns::DNSRecord {
 public:
  std::string Version;    // empty: "DKIM1"
  std::string KeyType;    // empty: "rsa"
  std::string PublicKey;  // base64 of the public key; written even when empty

  std::string RecordPrefix() const override { return "default._domainkey."; }
  std::string RecordType() const override { return "TXT"; }
  // The text in 255-byte character-strings: an RSA key of 2048 bits does not fit in one.
  std::string RecordValue() const override;
  // "v=DKIM1; k=rsa; p=<key>".
  std::string String() const;

  static const platform::record::Record<Record>& Fields();
};

}  // namespace brinmor::common::dns::dkim
