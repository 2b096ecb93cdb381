#include "platform/http/url.h"

#include <algorithm>

#include "platform/base/format.h"

namespace brinmor::platform::http {

namespace {

// s around its first sep: what is before it and after it, and whether there is one (when not,
// all of s is before).
struct Cut {
  std::string_view Before;
  std::string_view After;
  bool Found = false;
};
Cut CutAt(std::string_view s, char sep) {
  auto at = s.find(sep);
  if (at == std::string_view::npos) return {s, {}, false};
  return {s.substr(0, at), s.substr(at + 1), true};
}

enum class Mode { kPath, kPathSegment, kHost, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == Mode::kHost) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        case Mode::kHost: return false;
      }
      return true;
    default:
      break;
  }
  if (mode == Mode::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!ShouldEscape(c, mode)) {
      out += ch;
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2]))
        return Errorf("invalid URL escape %s", Quote(s.substr(i, 3)));
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Whether s is an acceptable escaped form of a path: every character that must be escaped is.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool HasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < ' ' || b == 0x7f;
  });
}

struct SchemeSplit {
  std::string Scheme;
  std::string_view Rest;
};

Result<SchemeSplit> GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return SchemeSplit{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      std::string scheme(raw.substr(0, i));
      std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](char x) { return static_cast<char>(std::tolower(x)); });
      return SchemeSplit{std::move(scheme), raw.substr(i + 1)};
    }
    return SchemeSplit{"", raw};
  }
  return SchemeSplit{"", raw};
}

Status ParseAuthority(std::string_view authority, URL& u) {
  std::string_view host = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    host = authority.substr(at + 1);
    Cut user = CutAt(userinfo, ':');
    BRINMOR_TRY_ASSIGN(u.Username, Unescape(user.Before, Mode::kUserPassword));
    if (user.Found) {
      BRINMOR_TRY_ASSIGN(u.Password, Unescape(user.After, Mode::kUserPassword));
    }
  }
  if (!host.empty() && host[0] == '[') {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    if (!ValidOptionalPort(host.substr(close + 1)))
      return Errorf("invalid port %s after host", Quote(host.substr(close + 1)));
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return Errorf("invalid port %s after host", Quote(host.substr(colon)));
  }
  for (char c : host) {
    if (c == '%' || c == '/' || c == '?' || c == '#' || c == ' ')
      return Errorf("invalid character %s in host name", Quote(std::string_view(&c, 1)));
  }
  u.Host = std::string(host);
  return Ok();
}

Result<URL> ParseInner(std::string_view raw, bool via_request) {
  if (HasControlByte(raw)) return Error("net/url: invalid control character in URL");
  if (raw.empty() && via_request) return Error("empty url");
  URL u;
  if (raw == "*") {
    u.Path = "*";
    return u;
  }
  BRINMOR_TRY_ASSIGN(auto split, GetScheme(raw));
  u.Scheme = std::move(split.Scheme);
  std::string_view rest = split.Rest;
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return u;
    }
    if (via_request) return Error("invalid URI for request");
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos)
      return Error("first path segment in URL cannot contain colon");
  }
  if ((!u.Scheme.empty() || (!via_request && !rest.starts_with("///"))) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    BRINMOR_TRY(ParseAuthority(authority, u));
  }
  BRINMOR_TRY(u.SetEscapedPath(rest));
  return u;
}

}  // namespace

std::string Values::Get(std::string_view key) const {
  auto* v = Find(key);
  return v && !v->empty() ? v->front() : std::string();
}

const std::vector<std::string>* Values::Find(std::string_view key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

void Values::Set(std::string key, std::string value) { map_[std::move(key)] = {std::move(value)}; }
void Values::Add(std::string key, std::string value) { map_[std::move(key)].push_back(std::move(value)); }
void Values::Del(std::string_view key) {
  if (auto it = map_.find(key); it != map_.end()) map_.erase(it);
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : map_) {
    std::string key = QueryEscape(k);
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

ParsedQuery ParseQuery(std::string_view query) {
  ParsedQuery out;
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query = pair.size() < query.size() ? query.substr(pair.size() + 1) : std::string_view();
    if (pair.find(';') != std::string_view::npos) {
      if (!out.Err) out.Err = Error("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    Cut kv = CutAt(pair, '=');
    auto k = QueryUnescape(kv.Before);
    auto v = k ? QueryUnescape(kv.After) : Result<std::string>(k.error());
    if (!v) {
      if (!out.Err) out.Err = v.error();
      continue;
    }
    out.Values.Add(std::move(*k), std::move(*v));
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }

Result<URL> URL::Parse(std::string_view raw) {
  Cut main = CutAt(raw, '#');
  auto u = ParseInner(main.Before, false);
  if (!u) return Errorf("parse %s: %s", Quote(main.Before), u.error().Message());
  if (main.Found) {
    auto f = Unescape(main.After, Mode::kFragment);
    if (!f) return Errorf("parse %s: %s", Quote(raw), f.error().Message());
    u->Fragment = std::move(*f);
  }
  return u;
}

Result<URL> URL::ParseRequestURI(std::string_view raw) {
  auto u = ParseInner(raw, true);
  if (!u) return Errorf("parse %s: %s", Quote(raw), u.error().Message());
  return u;
}

Status URL::SetEscapedPath(std::string_view escaped) {
  BRINMOR_TRY_ASSIGN(Path, Unescape(escaped, Mode::kPath));
  if (Escape(Path, Mode::kPath) == escaped)
    RawPath.clear();
  else
    RawPath = std::string(escaped);
  return Ok();
}

std::string URL::EscapedPath() const {
  if (!RawPath.empty() && ValidEncoded(RawPath, Mode::kPath)) {
    auto p = Unescape(RawPath, Mode::kPath);
    if (p && *p == Path) return RawPath;
  }
  if (Path == "*") return "*";
  return Escape(Path, Mode::kPath);
}

namespace {
std::string Render(const URL& u, bool redact) {
  std::string out;
  if (!u.Scheme.empty()) {
    out += u.Scheme;
    out += ':';
  }
  if (!u.Opaque.empty()) {
    out += u.Opaque;
  } else {
    bool user = u.Username.has_value();
    if (!u.Scheme.empty() || !u.Host.empty() || user) {
      if (!u.Host.empty() || !u.Path.empty() || user) out += "//";
      if (user) {
        out += Escape(*u.Username, Mode::kUserPassword);
        if (u.Password) {
          out += ':';
          out += redact ? std::string("xxxxx") : Escape(*u.Password, Mode::kUserPassword);
        }
        out += '@';
      }
      out += Escape(u.Host, Mode::kHost);
    }
    std::string path = u.EscapedPath();
    if (!path.empty() && path[0] != '/' && !u.Host.empty()) out += '/';
    if (out.empty()) {
      std::string_view segment = std::string_view(path).substr(0, path.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += path;
  }
  if (u.ForceQuery || !u.RawQuery.empty()) {
    out += '?';
    out += u.RawQuery;
  }
  if (!u.Fragment.empty()) {
    out += '#';
    out += Escape(u.Fragment, Mode::kFragment);
  }
  return out;
}

std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = std::string(base);
  } else if (ref[0] != '/') {
    auto i = base.rfind('/');
    full = std::string(i == std::string_view::npos ? std::string_view() : base.substr(0, i + 1));
    full += ref;
  } else {
    full = std::string(ref);
  }
  if (full.empty()) return {};
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    auto slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      auto index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos)
        first = true;
      else
        dst += str.substr(0, index);
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}
}  // namespace

std::string URL::String() const { return Render(*this, false); }
std::string URL::Redacted() const { return Render(*this, true); }

std::string URL::RequestURI() const {
  std::string out = Opaque;
  if (out.empty()) {
    out = EscapedPath();
    if (out.empty()) out = "/";
  } else if (out.starts_with("//")) {
    out = Scheme + ":" + out;
  }
  if (ForceQuery || !RawQuery.empty()) {
    out += '?';
    out += RawQuery;
  }
  return out;
}

std::string URL::Hostname() const {
  std::string_view host = Host;
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) host = host.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::string URL::Port() const {
  std::string_view host = Host;
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) return std::string(host.substr(colon + 1));
  return {};
}

URL URL::ResolveReference(const URL& ref) const {
  URL u = ref;
  if (ref.Scheme.empty()) u.Scheme = Scheme;
  if (!ref.Scheme.empty() || !ref.Host.empty() || ref.Username) {
    (void)u.SetEscapedPath(ResolvePath(ref.EscapedPath(), ""));
    return u;
  }
  if (!ref.Opaque.empty()) {
    u.Username.reset();
    u.Password.reset();
    u.Host.clear();
    u.Path.clear();
    return u;
  }
  if (ref.Path.empty() && !ref.ForceQuery && ref.RawQuery.empty()) {
    u.RawQuery = RawQuery;
    if (ref.Fragment.empty()) u.Fragment = Fragment;
  }
  u.Host = Host;
  u.Username = Username;
  u.Password = Password;
  (void)u.SetEscapedPath(ResolvePath(EscapedPath(), ref.EscapedPath()));
  return u;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace brinmor::platform::http
