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

// Standard base64 with padding (the alphabet with "+" and "/"), as PEM, HTTP Basic credentials and
// key texts write it.
std::string Base64StdEncode(std::string_view data);
// Strict in the same way: the standard alphabet, padding to a multiple of four and nowhere else,
// no white space, no stray bits before the padding. None when the text breaks a rule.
std::optional<std::string> Base64StdDecode(std::string_view text);

}  // namespace brinmor::platform::jose
