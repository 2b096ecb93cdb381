/*
 * Writes a DKIM key as a TXT record value: String joins the tags and RecordValue quotes the
 * result.
 */
#include "common/dns/dkim_record.h"

#include "common/dns/quote.h"

namespace brinmor::common::dns::dkim {

namespace record = platform::record;

// Defaults are filled in only in the output and the fields stay empty. A default-constructed
// record gives "v=DKIM1; k=rsa; p=".
std::string Record::String() const {
  return "v=" + (Version.empty() ? std::string("DKIM1") : Version) + "; k=" +
         (KeyType.empty() ? std::string("rsa") : KeyType) + "; p=" + PublicKey;
}

std::string Record::RecordValue() const { return common::dns::Quote(String()); }

const record::Record<Record>& Record::Fields() {
  static const auto fields = record::Record<Record>()
      .Field(BRINMOR_FIELD(Version), "version").Doc("empty: DKIM1")
      .Field(BRINMOR_FIELD(KeyType), "key-type").Doc("empty: rsa")
      .Field(BRINMOR_FIELD(PublicKey), "public-key").Doc("base64 of the public key");
  return fields;
}

}  // namespace brinmor::common::dns::dkim
