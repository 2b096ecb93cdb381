/*
 * Stores header fields as an ordered vector of name and value pairs and finds them by a linear
 * scan with EqualFold, so lookups ignore case while the lines keep their order. Set and Add pass
 * names through CanonicalHeaderKey, which leaves an invalid name as it is. They reject nothing, so
 * validity is a separate question that ValidHeaderName and ValidHeaderValue answer. The remaining
 * functions map status codes to reason phrases and search comma-separated field values.
 */
#include "platform/http/header.h"

#include <algorithm>

#include "platform/base/strings.h"

namespace brinmor::platform::http {

namespace {

// The unsigned parameter keeps bytes from 0x80 up positive, so they miss the ASCII ranges and end
// in the default case. The explicit ranges also keep the result independent of the locale.
bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool ValidHeaderName(std::string_view name) {
  // all_of is true for an empty range, so the empty name needs its own check.
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

bool ValidHeaderValue(std::string_view value) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would stop before it and look for CR and LF only.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Works in one pass over a copy: "x-REQUEST-id" becomes "X-Request-Id".
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!ValidHeaderName(name)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    // Only the character right after a hyphen may be raised. A digit there uses up the turn, so
    // "x-1a" becomes "X-1a".
    upper = c == '-';
  }
  return out;
}

// An absent field and a field with an empty value both give an empty string; Has tells them apart.
std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) return v;
  return {};
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) out.push_back(v);
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
}

void Header::Set(std::string_view name, std::string value) {
  // Keep the field where it stood: replace the first line, drop the rest.
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(CanonicalHeaderKey(name), std::move(value));
    return;
  }
  // The name is rewritten along with the value, so a line stored by AddRaw in another spelling
  // becomes canonical here.
  it->first = CanonicalHeaderKey(name);
  it->second = std::move(value);
  // Starts after the line just written, which matches name too and would otherwise be removed. The
  // other fields keep their order: setting "a" on A, B, a, C leaves A, B, C.
  auto rest = std::remove_if(it + 1, fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
  fields_.erase(rest, fields_.end());
}

void Header::Add(std::string_view name, std::string value) {
  fields_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

// The views point at string literals, so they stay valid for the whole run.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

bool HasToken(std::string_view list, std::string_view token) {
  bool found = false;
  // ForEachToken cannot stop early, so found holds on to a hit while later elements skip the
  // comparison. Whole elements are compared: "keep-alive, Upgrade" lists "upgrade" but not "keep".
  ForEachToken(list, [&](std::string_view item) { found = found || EqualFold(item, token); });
  return found;
}

}  // namespace brinmor::platform::http
