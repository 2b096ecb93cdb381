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
  std::string Value;
};

struct Subproblem {
  std::string Type;
  std::string Detail;
  Identifier Ident;
};

// A problem document (RFC 7807, RFC 8555 6.7) the authority answered with, or one carried by an
// order, an authorization or a challenge. Found in an error chain with err.As<Problem>().
class Problem : public ErrorDetail {
 public:
  std::string Type;
  std::string Detail;
  int Status = 0;  // the HTTP status; 0 inside an object
  std::vector<Subproblem> Subproblems;

  // "acme: <type>: <detail>", with the subproblems.
  std::string Message() const override;
};

}  // namespace brinmor::platform::acme
