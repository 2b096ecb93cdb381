#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/duration.h"
#include "platform/record/record.h"

namespace brinmor::auth::http::basic {

// The failed-login throttle per client address.
struct ThrottleConfig {
  bool Disabled = false;    // no throttle: failed logins are never locked out
  int64_t MaxFailures = 0;  // 0 or less: 10
  Duration Window = {};     // 0 or less: 5 minutes
  Duration Lockout = {};    // 0 or less: 5 minutes

  static const platform::record::Record<ThrottleConfig>& Fields();
};

// A `basic` authentication section.
struct ServerConfig {
  // Whether plain HTTP on a public address is meant; only silences the start-up warning.
  bool AllowInsecureHTTP = false;
  // The users file; a leading "~" is the home folder.
  std::string HTPasswdFile;
  // Carried for the configuration's readers; authentication reads only the users file. Present
  // and empty ("users: []") still selects this section.
  std::optional<std::vector<std::string>> Users;
  // Announced on a 401; empty: "Quarn Brinmor".
  std::string Realm;
  ThrottleConfig Throttle;

  static const platform::record::Record<ServerConfig>& Fields();
};

}  // namespace brinmor::auth::http::basic
