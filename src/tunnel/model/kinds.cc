/*
 * Sorts service kinds by exact comparison with fixed texts; "HTTPS", an empty text or an unlisted
 * one is neither public nor internal, hence unsupported.
 */
#include "tunnel/model/kinds.h"

#include <array>

namespace brinmor::tunnel::model {

bool ServiceKind::IsPublic() const {
  static constexpr std::array<std::string_view, 7> kPublic = {"dns",   "tls",   "imap",      "smtp",
                                                               "https", "imaps", "submission"};
  for (std::string_view s : kPublic)
    if (String() == s) return true;
  return false;
}

bool ServiceKind::IsInternal() const { return String() == "socks5"; }

}  // namespace brinmor::tunnel::model
