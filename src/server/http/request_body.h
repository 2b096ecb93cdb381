#pragma once

// The bodies of tunnel requests as agents send them, and the checks of their shape. Keys the
// records do not name are ignored, so agents may send more than a server knows.

#include <string>
#include <string_view>
#include <vector>

#include "common/acl/network_acl.h"
#include "platform/base/result.h"
#include "platform/record/record.h"

namespace brinmor::server::http {

struct BaseRequestBody {
  std::string Type;  // the tunnel's server type, as the agent names it
  std::vector<std::string> Tags;  // what the agent asks to be tagged with; reserved prefixes need a grant
  static const platform::record::Record<BaseRequestBody>& Fields();
};

struct ReverseRequestBody {
  BaseRequestBody Base;  // its keys at the same level
  std::string Subdomain;  // empty: none asked for
  // "@" stands for the tunnel's base domain itself.
  std::vector<std::string> Endpoints;
  std::vector<std::string> CustomDomains;
  common::acl::NetworkACLConfig NetworkACL;
  std::vector<std::string> PublicIPAddresses;
  bool UseDynamicSubdomain = false;
  static const platform::record::Record<ReverseRequestBody>& Fields();
};

struct ForwardRequestBody {
  BaseRequestBody Base;  // its keys at the same level
  common::acl::NetworkACLConfig NetworkACL;  // the tunnel's network ACL, as the agent sends it
  static const platform::record::Record<ForwardRequestBody>& Fields();
};

// Each stops at the first failure; a null body fails with "request body cannot be nil".
Status ValidateBaseRequestBody(const BaseRequestBody* body);
Status ValidateReverseRequestBody(const ReverseRequestBody* body);
Status ValidateForwardRequestBody(const ForwardRequestBody* body);

// Decodes the first JSON value of data into the record; what follows it is not read.
Status DecodeFirstValue(std::string_view data, const platform::record::TypeInfo& type, void* out);
template <class T>
Result<T> DecodeRequestBody(std::string_view data) {
  T body;
  BRINMOR_TRY(DecodeFirstValue(data, platform::record::TypeOf<T>(), &body));
  return body;
}

namespace internal {
// The text of the first JSON value in data, leading white space skipped; the rest of data when
// the value does not end (the parser then says what is missing).
std::string_view FirstValue(std::string_view data);
}  // namespace internal

}  // namespace brinmor::server::http
