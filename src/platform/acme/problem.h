#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace brinmor::platform::acme {

// A nonce the authority did not accept; the request is signed again with a fresh one.
inline constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";

struct Identifier {
  std::string Type;  // "dns"
  std::string Value;  // the host name, for type "dns"
};

struct Subproblem {
  std::string Type;  // "type", an "urn:ietf:params:acme:error:" URN
  std::string Detail;  // "detail", for people
  Identifier Ident;  // "identifier": the name this subproblem is about
};

// A problem document (RFC 7807, RFC 8555 6.7) the authority answered with, or one carried by an
// order, an authorization or a challenge. Found in an error chain with err.As<Problem>().
class Problem : public ErrorDetail {
 public:
  std::string Type;  // "type", an "urn:ietf:params:acme:error:" URN (kBadNonce...)
  std::string Detail;  // "detail", for people
  int Status = 0;  // the HTTP status; 0 inside an object
  std::vector<Subproblem> Subproblems;  // "subproblems": one per identifier at fault (RFC 8555 6.7.1)

  // "acme: <type>: <detail>", with the subproblems.
  std::string Message() const override;
};

}  // namespace brinmor::platform::acme
