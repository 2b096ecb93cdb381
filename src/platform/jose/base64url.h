#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brinmor::platform::jose {

// Unpadded URL-safe base64, as JOSE writes it.
std::string Base64URLEncode(std::string_view data);
// Strict: only the URL-safe alphabet, no padding, no white space, and no stray bits in the last
// character (so every text has one decoding and one encoding). None when the text breaks a rule.
std::optional<std::string> Base64URLDecode(std::string_view text);

}  // namespace brinmor::platform::jose
