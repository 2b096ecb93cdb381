/*
 * Describes the throttle and server settings as tables that tie each struct member to its
 * configuration key and help text.
 */
#include "auth/http/basic_config.h"

namespace brinmor::auth::http::basic {

namespace record = platform::record;

const record::Record<ThrottleConfig>& ThrottleConfig::Fields() {
  // Built on the first call and shared by later ones, so the returned reference stays valid; the
  // language makes this first build happen once even with concurrent callers. The defaults in the
  // help texts are words only: this table does not set them.
  static const auto fields =
      record::Record<ThrottleConfig>()
          .Field(BRINMOR_FIELD(Disabled), "disabled").Doc("turn the failed-login throttle off")
          .Field(BRINMOR_FIELD(MaxFailures), "max-failures").Doc("failures within the window that lock a client out (10 when 0)")
          .Field(BRINMOR_FIELD(Window), "window").Doc("how long failures are counted from the first (5m when 0)")
          .Field(BRINMOR_FIELD(Lockout), "lockout").Doc("how long a locked-out client is refused (5m when 0)");
  return fields;
}

// Throttle is a group of its own under "throttle", with its keys listed in the table above.
const record::Record<ServerConfig>& ServerConfig::Fields() {
  static const auto fields =
      record::Record<ServerConfig>()
          .Field(BRINMOR_FIELD(AllowInsecureHTTP), "allow-insecure-http").Doc("serve over plain HTTP on a public address without a warning")
          .Field(BRINMOR_FIELD(HTPasswdFile), "htpasswd-file").Doc("users file of name:bcrypt-hash lines, mode 0600 or 0400")
          .Field(BRINMOR_FIELD(Users), "users").Doc("user names")
          .Field(BRINMOR_FIELD(Realm), "realm").Doc("realm announced to browsers (\"Quarn Brinmor\" when empty)")
          .Field(BRINMOR_FIELD(Throttle), "throttle").Doc("failed-login throttle per client address");
  return fields;
}

}  // namespace brinmor::auth::http::basic
