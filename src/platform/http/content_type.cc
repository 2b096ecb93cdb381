/*
 * Finds a media type in two independent ways: from the extension of a file name, or from the first
 * bytes of the content. Both walk constant tables in order and return the first match.
 * TypeByExtension gives an empty string when it knows no answer, whereas DetectContentType always
 * gives one, falling back to plain text or, if control bytes appear, to application/octet-stream.
 */
#include "platform/http/content_type.h"

#include <cctype>
#include <cstddef>
#include <cstdint>

#include "platform/base/strings.h"

namespace brinmor::platform::http {

namespace {

struct Extension {
  // Includes the leading dot, as does the piece that TypeByExtension cuts from the name.
  std::string_view Ext;
  std::string_view Type;
};

constexpr Extension kExtensions[] = {
    {".html", "text/html; charset=utf-8"},   {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},     {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
    {".txt", "text/plain; charset=utf-8"},   {".md", "text/markdown; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},     {".xml", "text/xml; charset=utf-8"},
    {".svg", "image/svg+xml"},               {".png", "image/png"},
    {".jpg", "image/jpeg"},                  {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},                   {".webp", "image/webp"},
    {".avif", "image/avif"},                 {".ico", "image/vnd.microsoft.icon"},
    {".pdf", "application/pdf"},             {".wasm", "application/wasm"},
    {".zip", "application/zip"},             {".gz", "application/gzip"},
    {".tar", "application/x-tar"},           {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},                   {".ogg", "audio/ogg"},
    {".mp4", "video/mp4"},                   {".webm", "video/webm"},
    {".woff", "font/woff"},                  {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},                    {".otf", "font/otf"},
};

struct Signature {
  std::string_view Prefix;
  std::string_view Type;
};

// An entry that begins with a NUL byte needs its length given: a string_view made from the bare
// literal would be empty, and an empty prefix matches every input.
constexpr Signature kSignatures[] = {
    {"%PDF-", "application/pdf"},
    {"\x89PNG\r\n\x1a\n", "image/png"},
    {"\xff\xd8\xff", "image/jpeg"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"PK\x03\x04", "application/zip"},
    {std::string_view("\x1f\x8b\x08", 3), "application/x-gzip"},
    {"OggS\x00", "application/ogg"},
    {"ID3", "audio/mpeg"},
    {std::string_view("\x00\x61\x73\x6d", 4), "application/wasm"},
    {"\x1a\x45\xdf\xa3", "video/webm"},
};

// Tags whose presence at the start (after blanks) makes a document HTML.
constexpr std::string_view kHTMLTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV",
                                          "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR",
                                          "<P", "<!--"};

bool IsBlank(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// The tag matches case-insensitively and is followed by a blank or ">" (or, for "<!--", anything).
bool StartsWithTag(std::string_view data, std::string_view tag) {
  // The extra byte keeps the read of data[tag.size()] in range, so "<html" with nothing after it
  // does not match.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    // Only the data is folded, so the tags in the table must be in upper case. The cast matters
    // because toupper is undefined for negative char values.
    if (std::toupper(static_cast<unsigned char>(data[i])) != tag[i]) return false;
  }
  if (tag == "<!--") return true;
  unsigned char next = static_cast<unsigned char>(data[tag.size()]);
  // Keeps short tags from matching longer names: "<article>" begins with "<A", but the next byte
  // is "r".
  return IsBlank(next) || next == '>';
}

// Bytes that do not appear in text: the control characters other than blanks and escape.
bool LooksBinary(std::string_view data) {
  for (unsigned char c : data) {
    // Bytes from 0x80 up pass, so UTF-8 and other eight-bit text does not count as binary.
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) return true;
  }
  return false;
}

}  // namespace

std::string TypeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  // The directory goes first, or the dot in "dir.d/README" would be taken for an extension.
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  // A name such as ".html" is a hidden file without an extension. The last dot decides, so
  // "a.tar.gz" is looked up as ".gz".
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string_view ext = name.substr(dot);
  for (const Extension& e : kExtensions) {
    if (EqualFold(e.Ext, ext)) return std::string(e.Type);
  }
  return {};
}

std::string DetectContentType(std::string_view head) {
  if (head.size() > 512) head = head.substr(0, 512);
  for (const Signature& s : kSignatures) {
    if (head.starts_with(s.Prefix)) return std::string(s.Type);
  }
  // Bytes 4 to 7 of a RIFF file hold a size that varies, so the marks on both sides of it are
  // compared; a plain prefix could not do this.
  if (head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WEBP") return "image/webp";
  if (head.size() >= 12 && head.substr(4, 4) == "ftyp") return "video/mp4";
  if (head.starts_with("\xef\xbb\xbf")) return "text/plain; charset=utf-8";  // a UTF-8 byte-order mark
  std::string_view text = head;
  while (!text.empty() && IsBlank(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  for (std::string_view tag : kHTMLTags) {
    if (StartsWithTag(text, tag)) return "text/html; charset=utf-8";
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  // Comes after the signatures, because many of those formats contain control bytes. Empty input
  // reaches the last line and counts as plain text.
  if (LooksBinary(head)) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace brinmor::platform::http
