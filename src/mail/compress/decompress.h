#pragma once

// Report attachments arrive as zip archives, gzip files or the bare document. Decompress turns
// the bytes of one attachment into the document, refusing any that unpacks past a limit: it reads
// at most limit + 1 unpacked bytes, whatever sizes the archive's headers claim, and never uses a
// member's name as a path.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace brinmor::mail::compress {

// The document held by one attachment.
//   content_type: the part's media type, without parameters, as the intake hands it on
//   file_name: the part's file name, possibly empty
//   data: the part's bytes, transfer encoding removed; returned as it is when it is the document
//   limit: the most bytes the unpacked document may have
//   wanted_extension: the extension, with its dot, of the zip member to take (".xml")
// The container is chosen by the content type and the file name's extension (zip first), then by
// the first bytes; anything else is the document itself, unchecked (the caller bounded it).
Result<std::string> Decompress(std::string_view content_type, std::string_view file_name, std::string data,
                               int64_t limit, std::string_view wanted_extension);

namespace internal {
// The text from the last "." to the end when no "/" comes after it; empty otherwise.
std::string_view Extension(std::string_view name);
bool IsZip(std::string_view content_type, std::string_view file_name);
bool IsGzip(std::string_view content_type, std::string_view file_name);
}  // namespace internal

}  // namespace brinmor::mail::compress
