/*
 * Maps the keys of an `hmac` section to the members of ServerConfig, with a help text for each and
 * the shared key marked secret. The defaults named in the texts are not applied here: NewHandler
 * fills the durations, and the request checks replace an empty timestamp field name and a size
 * limit of zero.
 */
#include "auth/http/hmac_config.h"

namespace brinmor::auth::http::hmac {

namespace record = platform::record;

const record::Record<ServerConfig>& ServerConfig::Fields() {
  // Built on the first call and kept, so the returned reference stays valid between calls.
  static const auto fields =
      record::Record<ServerConfig>()
          .Field(BRINMOR_FIELD(AllowInsecureHTTP), "allow-insecure-http").Doc("serve over plain HTTP on a public address without a warning")
          .Field(BRINMOR_FIELD(SharedKey), "shared-key").Secret().Doc("the HMAC-SHA256 key, used as its bytes")
          .Field(BRINMOR_FIELD(SignedHeaders), "signed-headers").Doc("header fields every request must sign, in this order")
          .Field(BRINMOR_FIELD(TimestampHeader), "timestamp-header").Doc("header field of the signing time (X-Timestamp when empty)")
          .Field(BRINMOR_FIELD(MaxTimestampDiff), "max-timestamp-diff").Doc("how old a signing time may be (5m when 0)")
          .Field(BRINMOR_FIELD(MaxFutureTimestampDiff), "max-future-timestamp-diff").Doc("how far ahead a signing time may be (30s when 0)")
          .Field(BRINMOR_FIELD(MaxRequestSize), "max-request-size").Doc("largest body in bytes (10 MiB when 0)");
  return fields;
}

}  // namespace brinmor::auth::http::hmac
