#pragma once

#include <string>

#include "common/acl/principal_acl.h"
#include "common/util/masked_string.h"
#include "platform/record/record.h"

namespace brinmor::auth::http::github {

// A `github` authentication section: the OAuth application whose tokens are accepted.
struct ServerConfig {
  // Whether plain HTTP on a public address is meant; only silences the start-up warning.
  bool AllowInsecureHTTP = false;
  std::string ClientID = {};
  common::util::MaskedString ClientSecret = {};
  // Carried for the configuration's readers.
  std::string ConfigFile = {};
  // Logins admitted after authentication; a refused login is answered 403.
  common::acl::PrincipalACLConfig PrincipalACLConfig = {};

  static const platform::record::Record<ServerConfig>& Fields();
};

}  // namespace brinmor::auth::http::github
