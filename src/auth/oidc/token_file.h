#pragma once

// The token file: one token record, in JSON (".json") or YAML (".yaml", ".yml") by the extension
// of the path, written 0600 through a temporary file and a rename. The ID token is never stored.

#include <string>
#include <string_view>

#include "auth/token.h"
#include "platform/base/result.h"

namespace brinmor::auth::oidc {

// Writes the token; "unsupported file type: %s" for another extension, "failed to write token
// file: %w" when the file cannot be written (a missing folder is not made).
Status SaveTokenToFile(const auth::Token& t, std::string_view path);
// Reads the token, expired or not; "token file %s holds no token" when it has neither an access
// nor a refresh token.
Result<auth::Token> ResolveTokenFromFile(std::string_view path);

// The file's text for a path's format.
Result<std::string> EncodeTokenFile(const auth::Token& t, std::string_view path);
Result<auth::Token> DecodeTokenFile(std::string_view text, std::string_view path);

// RFC 3339 in UTC with as many fractional digits as needed; the unset time is written as the
// first instant of the year 1, which reads back as unset. Reading takes any zone offset.
std::string FormatRFC3339(auth::WallTime t);
Result<auth::WallTime> ParseRFC3339(std::string_view text);

namespace internal {
// Replaces path with bytes: a new ".<name>.<random>.tmp" beside it, made exclusively with mode
// 0600, written, closed and renamed over path; the temporary file never stays behind.
Status WriteFileAtomic(const std::string& path, std::string_view bytes);
// A leading "~" as the home folder: "~" alone, "~/rest", or (another user's home is not
// supported) "~x/y" as the home folder joined with "~x/y".
Result<std::string> ExpandHome(std::string_view path);
// A token file's text, at most 1 MiB; read in small pieces, so its room follows the file's size
// and never the limit's.
Result<std::string> ReadTokenText(const std::string& path);
}  // namespace internal

}  // namespace brinmor::auth::oidc
