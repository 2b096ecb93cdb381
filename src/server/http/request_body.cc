/*
 * Turns the JSON text of a tunnel request into a body struct and checks the shape of the result.
 * Decoding cuts the first JSON value out of the text, parses that slice alone and fills the struct
 * through the table its Fields() returns. Validation is a separate step that decoding does not
 * start, so a decoded body is unchecked until the matching Validate function has run. The reverse
 * and forward checks both begin with the base check.
 */
#include "server/http/request_body.h"

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/record/json.h"
#include "tunnel/model/validate.h"

namespace brinmor::server::http {

namespace record = platform::record;

inline constexpr Sentinel ErrNilRequestBody{"request body cannot be nil"};

const record::Record<BaseRequestBody>& BaseRequestBody::Fields() {
  // The table is built on the first call and then shared; the language runs this initialisation
  // once even when several threads arrive together.
  static const auto fields = record::Record<BaseRequestBody>()
                                 .Field(BRINMOR_FIELD(Type), "type")
                                 .Doc("the tunnel's server type")
                                 .Field(BRINMOR_FIELD(Tags), "tags")
                                 .Doc("tags by which the tunnel is found");
  return fields;
}

const record::Record<ReverseRequestBody>& ReverseRequestBody::Fields() {
  static const auto fields = record::Record<ReverseRequestBody>()
                                 .Field(BRINMOR_FIELD(Base), "base")
                                 .Squash()
                                 .Field(BRINMOR_FIELD(Subdomain), "subdomain")
                                 .Field(BRINMOR_FIELD(Endpoints), "endpoints")
                                 .Field(BRINMOR_FIELD(CustomDomains), "custom-domains")
                                 .Field(BRINMOR_FIELD(NetworkACL), "network-acl")
                                 .Field(BRINMOR_FIELD(PublicIPAddresses), "public-ip-addresses")
                                 .Field(BRINMOR_FIELD(UseDynamicSubdomain), "use-dynamic-subdomain");
  return fields;
}

const record::Record<ForwardRequestBody>& ForwardRequestBody::Fields() {
  static const auto fields = record::Record<ForwardRequestBody>()
                                 .Field(BRINMOR_FIELD(Base), "base")
                                 .Squash()
                                 .Field(BRINMOR_FIELD(NetworkACL), "network-acl");
  return fields;
}

Status ValidateBaseRequestBody(const BaseRequestBody* body) {
  if (body == nullptr) return Error(ErrNilRequestBody);
  // The prefix tells the agent which field failed, while %w keeps the underlying error reachable
  // for Is().
  if (Status s = tunnel::model::ValidateTags(body->Tags); !s) return Errorf("invalid tags: %w", s.error());
  return Ok();
}

Status ValidateReverseRequestBody(const ReverseRequestBody* body) {
  if (body == nullptr) return Error(ErrNilRequestBody);
  // Runs after the null check because it takes an address inside body, and before the rest so that
  // a bad tag is reported ahead of a bad subdomain.
  BRINMOR_TRY(ValidateBaseRequestBody(&body->Base));
  // Empty means no subdomain was asked for, so it must not reach the label check.
  if (!body->Subdomain.empty()) {
    if (Status s = tunnel::model::ValidateSubdomain(body->Subdomain); !s) return Errorf("invalid subdomain: %w", s.error());
  }
  if (Status s = tunnel::model::ValidateEndpoints(body->Endpoints); !s) return Errorf("invalid endpoints: %w", s.error());
  if (Status s = tunnel::model::ValidateCustomDomains(body->CustomDomains); !s) {
    return Errorf("invalid custom domains: %w", s.error());
  }
  if (Status s = tunnel::model::ValidateIPAddresses(body->PublicIPAddresses); !s) {
    return Errorf("invalid public IP addresses: %w", s.error());
  }
  if (Status s = tunnel::model::ValidateNetworkACL(body->NetworkACL); !s) return Errorf("invalid network ACL: %w", s.error());
  return Ok();
}

Status ValidateForwardRequestBody(const ForwardRequestBody* body) {
  if (body == nullptr) return Error(ErrNilRequestBody);
  BRINMOR_TRY(ValidateBaseRequestBody(&body->Base));
  if (Status s = tunnel::model::ValidateNetworkACL(body->NetworkACL); !s) return Errorf("invalid network ACL: %w", s.error());
  return Ok();
}

namespace internal {

namespace {
// Exactly the four characters JSON counts as white space.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool EndsScalar(char c) { return IsSpace(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == '"'; }
}  // namespace

std::string_view FirstValue(std::string_view data) {
  size_t i = 0;
  while (i < data.size() && IsSpace(data[i])) i++;
  const size_t start = i;
  // Empty or blank input gives an empty view, which the parser then refuses.
  if (i == data.size()) return data.substr(start);
  const char first = data[i];
  if (first != '{' && first != '[' && first != '"') {
    while (i < data.size() && !EndsScalar(data[i])) i++;
    // A number or word ends before the next delimiter: "12,3" gives "12". Text that opens with a
    // stray "]" or "," gives an empty slice.
    return data.substr(start, i - start);
  }
  // Brackets are counted outside strings only; the parser checks that they pair up.
  int depth = 0;
  bool in_string = false;
  for (; i < data.size(); i++) {
    const char c = data[i];
    if (in_string) {
      // Skips the escaped character, so the quote in \" does not close the string. A backslash at
      // the very end only moves i past the data, which ends the loop.
      if (c == '\\') i++;
      else if (c == '"') {
        in_string = false;
        // Depth 0 means the string is itself the whole value; inside an object or array the scan
        // goes on.
        if (depth == 0) return data.substr(start, i + 1 - start);
      }
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') depth++;
    else if (c == '}' || c == ']') {
      // Depth is at least 1 here, since a value that starts with a quote returns above. For
      // {"a":{}}x the depth runs 1, 2, 1, 0 and the first 8 characters are returned.
      if (--depth == 0) return data.substr(start, i + 1 - start);
    }
  }
  return data.substr(start);
}

}  // namespace internal

Status DecodeFirstValue(std::string_view data, const record::TypeInfo& type, void* out) {
  // A syntax error returns before out is touched. The void pointer carries no type, so type must
  // describe the very object out points to; DecodeRequestBody pairs the two.
  Result<nlohmann::ordered_json> value = record::ParseJson(internal::FirstValue(data));
  if (!value) return value.error();
  return record::FromJsonValue(*value, type, out);
}

}  // namespace brinmor::server::http
