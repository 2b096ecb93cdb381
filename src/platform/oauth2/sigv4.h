#pragma once

// AWS Signature Version 4: the Authorization header that AWS services (STS among them) check on
// every request, made from the request itself and a secret that never leaves the process.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brinmor::platform::oauth2 {

struct SigV4Credentials {
  std::string AccessKeyID;  // the public half, named in the Credential of Authorization
  std::string SecretAccessKey;  // only derives the signing key; never sent
  // Temporary credentials come with a session token, sent as X-Amz-Security-Token.
  std::string SessionToken;
};

// A request as it will be sent.
struct SigV4Request {
  std::string Method;  // upper case, as on the request line ("POST")
  // The path as sent, already escaped; empty means "/".
  std::string Path;
  // The query as sent, without "?".
  std::string RawQuery;
  // Every header to sign, Host included (names in any case, repeated names allowed).
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

struct SigV4Signature {
  // Headers to add to the request: X-Amz-Date, X-Amz-Security-Token (with a session token) and
  // Authorization, in that order.
  std::vector<std::pair<std::string, std::string>> Headers;
  // The intermediate texts, for diagnosis.
  std::string CanonicalRequest;
  std::string StringToSign;
};

// Signs request for region and service at time now. X-Amz-Date and X-Amz-Security-Token are
// signed too.
SigV4Signature SignV4(const SigV4Request& request, const SigV4Credentials& credentials, std::string_view region,
                      std::string_view service, std::chrono::system_clock::time_point now);

// The key of one day ("20150830"), region and service, as raw bytes.
std::string SigV4SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                            std::string_view service);

// Lower-case hexadecimal.
std::string HexEncode(std::string_view bytes);

// RFC 3986 escaping of everything but A-Z a-z 0-9 - _ . ~ (and "/" when keep_slash).
std::string SigV4Escape(std::string_view text, bool keep_slash = false);

}  // namespace brinmor::platform::oauth2
