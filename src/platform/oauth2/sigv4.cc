/*
 * Signs a request with AWS Signature Version 4. SignV4 stamps the time, merges the request's
 * headers with the ones it adds, and reduces method, path, query, headers and body hash to one
 * canonical text. The hash of that text, with the time and scope, forms the string to sign, whose
 * HMAC under a derived key goes into Authorization. The helpers above it normalize each part,
 * because the service rebuilds the same text and a single differing byte changes the signature.
 */
#include "platform/oauth2/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <map>

namespace brinmor::platform::oauth2 {

namespace {

// Returns the 32 raw bytes; callers apply HexEncode where the format wants text.
std::string SHA256(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string HMACSHA256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX sequences decoded; anything else kept as it is.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must be inside the text: a "%4" at the very end is copied unchanged, as is
    // "%zz".
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string Trim(std::string_view s) {
  // Surrounding white space dropped, inner runs of spaces folded to one.
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t') {
      // A gap is only remembered here and written before the next visible character, so leading
      // and trailing gaps never reach the output.
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Each name and value is decoded and escaped again, so that different spellings of one character,
// such as "%7E" and "~", give the same text. A "+" stays a plus and becomes "%2B". For example
// "b=2&a&b=1" becomes "a=&b=1&b=2": a name without "=" gets an empty value.
std::string CanonicalQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> params;
  size_t start = 0;
  while (!raw.empty()) {
    size_t amp = raw.find('&', start);
    std::string_view part = raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      std::string key = Unescape(part.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : Unescape(part.substr(eq + 1));
      params.emplace_back(SigV4Escape(key), SigV4Escape(value));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  // Sorted after escaping, by name and then by value, so repeated names have a fixed order too.
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) out += (out.empty() ? "" : "&") + k + "=" + v;
  return out;
}

std::string AmzDate(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Sixteen characters, as in "20150830T123600Z", and the terminating null.
  char buf[17];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that the shift gives an index from 0 to 15 for bytes above 127 as well.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string SigV4Escape(std::string_view text, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

// Each HMAC result is the key of the next step, so the order date, region, service is part of the
// outcome. The intermediate keys are raw bytes, not hexadecimal.
std::string SigV4SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                            std::string_view service) {
  std::string key = HMACSHA256("AWS4" + std::string(secret), date);
  key = HMACSHA256(key, region);
  key = HMACSHA256(key, service);
  return HMACSHA256(key, "aws4_request");
}

SigV4Signature SignV4(const SigV4Request& request, const SigV4Credentials& credentials, std::string_view region,
                      std::string_view service, std::chrono::system_clock::time_point now) {
  const std::string amz_date = AmzDate(now);
  // Cut from the same timestamp, so the day in the scope and in X-Amz-Date cannot differ around
  // midnight.
  const std::string date = amz_date.substr(0, 8);
  SigV4Signature out;
  out.Headers.emplace_back("X-Amz-Date", amz_date);
  if (!credentials.SessionToken.empty()) out.Headers.emplace_back("X-Amz-Security-Token", credentials.SessionToken);

  // The map keeps the lower-case names sorted, which the canonical form requires, and gathers
  // repeated headers under one name with their values joined by commas.
  std::map<std::string, std::string> headers;
  auto add = [&](std::string_view name, std::string_view value) {
    auto& v = headers[Lower(name)];
    v += (v.empty() ? "" : ",") + Trim(value);
  };
  for (const auto& [k, v] : request.Headers) add(k, v);
  for (const auto& [k, v] : out.Headers) add(k, v);
  std::string canonical_headers, signed_headers;
  for (const auto& [k, v] : headers) {
    canonical_headers += k + ":" + v + "\n";
    signed_headers += (signed_headers.empty() ? "" : ";") + k;
  }
  // The path as sent is escaped once; the canonical form escapes it again (every service but S3).
  const std::string path = SigV4Escape(request.Path.empty() ? std::string_view("/") : request.Path, true);
  // Every canonical header line already ends in a newline, so the next one leaves the blank line
  // that the format expects before the signed names.
  out.CanonicalRequest = request.Method + "\n" + path + "\n" + CanonicalQuery(request.RawQuery) + "\n" +
                         canonical_headers + "\n" + signed_headers + "\n" + HexEncode(SHA256(request.Body));
  const std::string scope = date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  out.StringToSign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + HexEncode(SHA256(out.CanonicalRequest));
  const std::string signature =
      HexEncode(HMACSHA256(SigV4SigningKey(credentials.SecretAccessKey, date, region, service), out.StringToSign));
  // Added last, after the headers were collected, because the signature cannot cover itself.
  out.Headers.emplace_back("Authorization", "AWS4-HMAC-SHA256 Credential=" + credentials.AccessKeyID + "/" + scope +
                                                ", SignedHeaders=" + signed_headers + ", Signature=" + signature);
  return out;
}

}  // namespace brinmor::platform::oauth2
