#pragma once

#include <string>
#include <string_view>

namespace brinmor::platform::http {

// The media type of a file name's extension (matched without regard to case; text types carry
// "; charset=utf-8"), or empty for an extension not known here.
std::string TypeByExtension(std::string_view name);

// The media type that the first bytes of a file suggest (at most 512 are looked at): HTML, XML,
// PDF, the common image, archive, audio and video signatures, then "text/plain; charset=utf-8"
// for bytes that look like text and "application/octet-stream" for the rest.
std::string DetectContentType(std::string_view head);

}  // namespace brinmor::platform::http
