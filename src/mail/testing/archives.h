#pragma once

// Archives that tests of report attachments build for themselves: gzip files and zip archives
// written here byte by byte, so a test can also make the broken, lying and oversized ones.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brinmor::mail::testing {

// data as one gzip member.
std::string Gzip(std::string_view data);
// A gzip member of n zero bytes, made without holding them: a small file that unpacks to n.
std::string GzipZeros(uint64_t n);

// One member of a zip archive.
struct ZipMember {
  std::string Name;  // the stored name, as given
  std::string Data = {};  // the content
  uint64_t Zeros = 0;  // when not 0, the content is this many zero bytes instead of Data
  bool Deflate = true;  // deflated, else stored
  // the unpacked size both headers claim; the real one when empty
  std::optional<uint32_t> DeclaredSize = std::nullopt;
};

// The members in order, local headers first, then the central directory.
std::string Zip(const std::vector<ZipMember>& members);

}  // namespace brinmor::mail::testing
