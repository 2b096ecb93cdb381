/*
 * Saves a token to a file and loads it back, as JSON or YAML by the file's extension. Saving
 * encodes the token, expands a leading "~" and replaces the file through a temporary one; loading
 * expands, reads up to a size limit, decodes and refuses a file that holds no token. Both formats
 * meet in FromDocument, which is told whose key names to look for. The encoders and FromDocument
 * must therefore agree on key names and on the time text that FormatRFC3339 writes and
 * ParseRFC3339 reads.
 */
#include "auth/oidc/token_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "common/util/home.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/http/url.h"
#include "platform/record/yaml.h"

namespace brinmor::auth::oidc {

using json = nlohmann::ordered_json;
using auth::WallTime;

namespace {

enum class Format { kJSON, kYAML };

// The extension of the last path element, compared without regard to case.
Result<Format> FormatOf(std::string_view path) {
  // Only the last element counts: "conf.d/token" has no extension and is refused, while "x/T.YML"
  // gives ".yml".
  const size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  const std::string ext = dot == std::string_view::npos ? std::string() : ToLower(base.substr(dot));
  if (ext == ".json") return Format::kJSON;
  if (ext == ".yaml" || ext == ".yml") return Format::kYAML;
  return Errorf("unsupported file type: %s", std::string(path));
}

Error OSError(std::string_view op, const std::string& path, int err) {
  std::string message = Sprintf("%s %s: %s", std::string(op), path, std::strerror(err));
  // The text stays the system's; a missing file is also told by its sentinel.
  if (err == ENOENT) return Error::Wrap(std::move(message), {Error(auth::ErrTokenFileNotExist)});
  return Error(std::move(message));
}

// A double-quoted scalar, which YAML reads as JSON does.
std::string Quoted(const std::string& s) { return json(s).dump(); }

// Writes all five keys, even for empty values, and spells them without underscores, as
// FromDocument expects when yaml is true.
std::string EncodeYAML(const auth::Token& t) {
  std::string out;
  out += "accesstoken: " + Quoted(t.AccessToken.UnmaskedString()) + "\n";
  out += "tokentype: " + Quoted(t.TokenType) + "\n";
  out += "refreshtoken: " + Quoted(t.RefreshToken.UnmaskedString()) + "\n";
  out += "expiry: " + FormatRFC3339(t.Expiry) + "\n";
  out += "expiresin: " + std::to_string(t.ExpiresIn) + "\n";
  return out;
}

std::string EncodeJSON(const auth::Token& t) {
  json doc = json::object();
  doc["access_token"] = t.AccessToken.UnmaskedString();
  if (!t.TokenType.empty()) doc["token_type"] = t.TokenType;
  if (!t.RefreshToken.UnmaskedString().empty()) doc["refresh_token"] = t.RefreshToken.UnmaskedString();
  doc["expiry"] = FormatRFC3339(t.Expiry);
  if (t.ExpiresIn != 0) doc["expires_in"] = t.ExpiresIn;
  return doc.dump(2);
}

Status ReadText(const json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  // An absent or null member is no error and leaves out as it was.
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_string()) return Errorf("%s is not a string", std::string(key));
  out = it->get<std::string>();
  return {};
}

Result<auth::Token> FromDocument(const json& doc, bool yaml) {
  if (!doc.is_object()) return Error("the file does not hold a mapping");
  std::string access, refresh, expiry;
  auth::Token t;
  BRINMOR_TRY(ReadText(doc, yaml ? "accesstoken" : "access_token", access));
  BRINMOR_TRY(ReadText(doc, yaml ? "tokentype" : "token_type", t.TokenType));
  BRINMOR_TRY(ReadText(doc, yaml ? "refreshtoken" : "refresh_token", refresh));
  BRINMOR_TRY(ReadText(doc, "expiry", expiry));
  if (!expiry.empty()) {
    BRINMOR_TRY_ASSIGN(t.Expiry, ParseRFC3339(expiry));
  }
  if (auto it = doc.find(yaml ? "expiresin" : "expires_in"); it != doc.end() && !it->is_null()) {
    if (it->is_number_integer()) {
      t.ExpiresIn = it->get<int64_t>();
    } else if (it->is_string()) {
      // YAML scalars may come through as text.
      try {
        t.ExpiresIn = std::stoll(it->get<std::string>());
      } catch (const std::exception&) {
        return Error("expires in is not a number");
      }
    } else {
      return Error("expires in is not a number");
    }
  }
  t.AccessToken = auth::Secret(std::move(access));
  t.RefreshToken = auth::Secret(std::move(refresh));
  return t;
}

// Days from 1970-01-01, counted in 400-year eras of 146097 days with the year starting in March,
// so that a leap day falls at its end. For 1970-01-01 the year becomes 1969, era 4, year of era
// 369 and day of year 306; doe is 135080, and 4 * 146097 + 135080 - 719468 is 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

// The default time is written as year 1, which ParseRFC3339 turns back into the default, so an
// unset expiry survives a save and a load.
std::string FormatRFC3339(WallTime t) {
  if (t == WallTime{}) return "0001-01-01T00:00:00Z";
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Integer division rounds towards zero, so times before 1970 need a borrow: -1 ns becomes second
  // -1 with 999999999 ns.
  if (frac < 0) frac += 1000000000, secs -= 1;
  const sys_days day{days{secs >= 0 ? secs / 86400 : (secs - 86399) / 86400}};
  const int64_t rem = secs - static_cast<int64_t>(day.time_since_epoch().count()) * 86400;
  const year_month_day ymd{day};
  std::string out = Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                            static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                            static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  // Trailing zeros go: 500000000 ns is written as ".5", and a whole second has no fraction.
  if (frac != 0) {
    std::string digits = Sprintf("%09d", frac);
    while (digits.ends_with('0')) digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

Result<WallTime> ParseRFC3339(std::string_view s) {
  const Error bad = Errorf("invalid RFC 3339 time %q", std::string(s));
  auto digits = [&s](size_t at, size_t n, int& out) { return ParseDigits(s, at, n, out); };
  int y, mo, d, h, mi, se;
  // Twenty characters are the 19 of the date and time and at least one for the zone, so the fixed
  // positions below are in range.
  if (s.size() < 20 || !digits(0, 4, y) || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) ||
      s[16] != ':' || !digits(17, 2, se))
    return bad;
  // Second 60 is let through for leap seconds and carries into the next minute in the sum below.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad;
  size_t i = 19;
  int64_t frac_ns = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are read but dropped, since the result holds nanoseconds; ".5" is
      // read as 5 and then padded eight times to 500000000.
      if (n < 9) frac_ns = frac_ns * 10 + (s[i] - '0');
      ++n, ++i;
    }
    if (n == 0) return bad;
    for (int k = std::min(n, 9); k < 9; ++k) frac_ns *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(i + 4, 2, om)) return bad;
    // The offset is subtracted later, since it says how far local time is ahead: 12:00:00+02:00
    // gives 7200 and so 10:00:00 UTC.
    offset = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    i += 6;
  } else {
    return bad;
  }
  if (i != s.size()) return bad;
  // Must come before the range check, which would refuse year 1.
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && se == 0 && frac_ns == 0 && offset == 0) return WallTime{};
  // The clock counts nanoseconds in 64 bits: about 1678 to 2262.
  if (y < 1678 || y > 2261) return Errorf("RFC 3339 time %q is out of range", std::string(s));
  const int64_t secs = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset;
  return WallTime{std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(secs) +
                                                                 std::chrono::nanoseconds(frac_ns))};
}

Result<std::string> EncodeTokenFile(const auth::Token& t, std::string_view path) {
  BRINMOR_TRY_ASSIGN(auto format, FormatOf(path));
  return format == Format::kJSON ? EncodeJSON(t) : EncodeYAML(t);
}

Result<auth::Token> DecodeTokenFile(std::string_view text, std::string_view path) {
  BRINMOR_TRY_ASSIGN(auto format, FormatOf(path));
  json doc;
  if (format == Format::kJSON) {
    doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) return Error("invalid JSON");
  } else {
    BRINMOR_TRY_ASSIGN(doc, platform::record::ParseYaml(text));
    // An empty file is an empty mapping.
    if (doc.is_null()) doc = json::object();
  }
  return FromDocument(doc, format == Format::kYAML);
}

namespace internal {

// Only "~" and "~/" mean the home directory. With home /home/u, "~/t.json" gives /home/u/t.json,
// but "~x/t.json" keeps its tilde and gives /home/u/~x/t.json.
Result<std::string> ExpandHome(std::string_view path) {
  if (path.empty() || path[0] != '~') return std::string(path);
  auto home = common::util::HomeDir();
  if (!home) return Errorf("failed to resolve home directory: %w", home.error());
  if (path == "~") return *home;
  const std::string_view rest = path.starts_with("~/") ? path.substr(2) : path;
  std::string joined = *home + "/" + std::string(rest);
  return platform::http::CleanPath(joined);
}

// Writes a temporary file in the same directory and renames it over path, so a reader opens either
// the old file or the whole new one. The directory is shared because rename does not work across
// file systems.
Status WriteFileAtomic(const std::string& path, std::string_view bytes) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::random_device random;
  const std::string tmp =
      dir + "." + base + "." + std::to_string((uint64_t(random()) << 32) | random()) + ".tmp";
  // O_EXCL makes the open fail if the name exists, so an existing file or link is not written
  // through.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return OSError("open", tmp, errno);
  bool renamed = false;
  // Removes the temporary file on each return before the rename succeeds. It is made after the
  // open, so a name this call did not create is not unlinked, and it holds renamed by reference to
  // see the later change.
  struct Cleanup {
    const std::string& tmp;
    bool& renamed;
    ~Cleanup() {
      if (!renamed) ::unlink(tmp.c_str());
    }
  } cleanup{tmp, renamed};
  // The umask may have narrowed the mode at creation, never widened it; make it exactly 0600.
  (void)::fchmod(fd, 0600);
  size_t off = 0;
  while (off < bytes.size()) {
    // write may take fewer bytes than asked, so off advances by what it took; an interrupted call
    // is repeated from the same place.
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may change errno.
      const int err = errno;
      ::close(fd);
      return OSError("write", tmp, err);
    }
    off += static_cast<size_t>(n);
  }
  // close can report a write error that came late, so it is checked before the file takes the real
  // name.
  if (::close(fd) != 0) return OSError("close", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return OSError("rename", tmp, errno);
  renamed = true;
  return {};
}

Result<std::string> ReadTokenText(const std::string& path) {
  // A token file is a few kilobytes; anything far larger is not one.
  constexpr size_t kLimit = 1 << 20;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("failed to read token file: %w", OSError("open", path, errno));
  // Every agent tunnel reads its token file when it connects, on the blocking pool's threads:
  // a buffer of the limit's size per read would stay in each thread's malloc arena.
  std::string text;
  char chunk[8192];
  // Each pass adds at most 8192 bytes, so text passes the limit by no more than that before the
  // loop ends; a file of exactly 1 MiB is accepted.
  while (text.size() <= kLimit) {
    in.read(chunk, sizeof chunk);
    text.append(chunk, static_cast<size_t>(in.gcount()));
    if (!in) break;
  }
  if (in.bad()) return Errorf("failed to read token file: %w", OSError("read", path, errno));
  if (text.size() > kLimit) return Errorf("failed to read token file: %s is larger than 1 MiB", path);
  return text;
}

}  // namespace internal

Status SaveTokenToFile(const auth::Token& t, std::string_view path) {
  // Encoded before the disk is touched, so an unsupported extension leaves no file behind.
  auto text = EncodeTokenFile(t, path);
  if (!text) return text.error();
  BRINMOR_TRY_ASSIGN(auto expanded, internal::ExpandHome(path));
  if (Status written = internal::WriteFileAtomic(expanded, *text); !written)
    return Errorf("failed to write token file: %w", written.error());
  return {};
}

Result<auth::Token> ResolveTokenFromFile(std::string_view path) {
  BRINMOR_TRY_ASSIGN(auto expanded, internal::ExpandHome(path));
  BRINMOR_TRY_ASSIGN(std::string text, internal::ReadTokenText(expanded));
  // Checked here so that an unsupported extension is returned without the "failed to unmarshal
  // token" prefix; a missing file is reported ahead of it.
  BRINMOR_TRY(FormatOf(path));
  auto t = DecodeTokenFile(text, path);
  if (!t) return Errorf("failed to unmarshal token: %w", t.error());
  // A refresh token alone is enough; the expiry is not looked at.
  if (t->AccessToken.UnmaskedString().empty() && t->RefreshToken.UnmaskedString().empty())
    return Errorf("token file %s holds no token", std::string(path));
  return t;
}

}  // namespace brinmor::auth::oidc
