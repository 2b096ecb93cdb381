#pragma once

// The text encodings of release files and key texts: standard base64 with padding, PEM blocks
// and hexadecimal digests. Internal to this package.

#include <optional>
#include <string>
#include <string_view>

namespace brinmor::plugin::manifest::internal {

// Standard base64 with padding.
std::string Base64Encode(std::string_view data);
// Standard base64 with padding; line breaks (CR, LF) anywhere are skipped, as key files and
// pasted texts carry them. None for any other character outside the alphabet, missing or
// misplaced padding, or a length that is no multiple of four.
std::optional<std::string> Base64Decode(std::string_view text);

// One PEM block of `type` without headers, its base64 in lines of 64 characters.
std::string PemEncode(std::string_view type, std::string_view der);

struct PemBlock {
  std::string Type;
  std::string Bytes;
};
// The first well-formed PEM block of data ("-----BEGIN <type>-----" at the start of a line,
// optional "Key: value" header lines, the base64 body and the matching END line); a block that
// is not well formed is passed over. None when there is no such block.
std::optional<PemBlock> PemDecodeFirst(std::string_view data);

// Lowercase hexadecimal.
std::string HexEncode(std::string_view data);
// Hexadecimal of either case to bytes; none for an odd length or a character that is no digit.
std::optional<std::string> HexDecode(std::string_view text);

}  // namespace brinmor::plugin::manifest::internal
