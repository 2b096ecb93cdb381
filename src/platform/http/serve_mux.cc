/*
 * Turns registered pattern strings into lists of segments and finds, for a request, the pattern
 * that fits its method and path best. Handle parses a new pattern and compares it with those
 * already held, refusing it unless it is disjoint from, strictly wider than or strictly narrower
 * than each of them. That check is what lets Find take one best match in a single pass; Find then
 * settles on a redirect, the pattern's handler, a 405 or a 404, in that order. Handler and
 * ServeHTTP both go through Find. The pattern list is guarded by mu_, held exclusively while
 * adding and shared while searching.
 */
#include "platform/http/serve_mux.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>

#include "platform/base/format.h"

namespace brinmor::platform::http {

namespace {

// One step of a pattern: "{id}" is {"id", true, false}, and a trailing slash is {"", true, true}.
// A Multi segment must be the last, since matching stops there.
struct Segment {
  std::string S;  // a literal (unescaped), "/" for {$}, or the wildcard's name
  bool Wild = false;
  bool Multi = false;
};

// How the requests matched by a first pattern relate to those matched by a second; swapping the
// two swaps only general and specific.
enum class Relation { kEquivalent, kMoreGeneral, kMoreSpecific, kDisjoint, kOverlaps };

Relation Inverse(Relation r) {
  switch (r) {
    case Relation::kMoreGeneral: return Relation::kMoreSpecific;
    case Relation::kMoreSpecific: return Relation::kMoreGeneral;
    default: return r;
  }
}

// Folds the relation of one more segment into that of the segments before it. For "/a/{x}/c" and
// "/a/b/{y}" the steps are equivalent, more general, more specific, which gives kOverlaps. A later
// kDisjoint still overrides an overlap, because a path has to match in every segment.
Relation Combine(Relation r1, Relation r2) {
  switch (r1) {
    case Relation::kEquivalent:
      return r2;
    case Relation::kDisjoint:
      return Relation::kDisjoint;
    case Relation::kOverlaps:
      return r2 == Relation::kDisjoint ? Relation::kDisjoint : Relation::kOverlaps;
    case Relation::kMoreGeneral:
    case Relation::kMoreSpecific:
      if (r2 == Relation::kEquivalent) return r1;
      if (r2 == Inverse(r1)) return Relation::kOverlaps;
      return r2;
  }
  return Relation::kDisjoint;
}

std::string UnescapeOrKeep(std::string_view s) {
  auto u = PathUnescape(s);
  return u ? std::move(*u) : std::string(s);
}

bool ValidWildcardName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && (i == 0 || !(c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// The form of a request path the multiplexer routes on: rooted and cleaned, with a trailing
// slash kept.
std::string MuxCleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = CleanPath(rooted);
  // The root already ends in a slash; without the second test "/" would become "//".
  if (rooted.back() == '/' && np != "/") np += '/';
  return np;
}

// The first segment of an escaped path that begins with "/" ("/" alone for a trailing slash),
// unescaped; only a segment with an escape is copied.
struct FirstSegment {
  explicit FirstSegment(std::string_view path) {
    if (path == "/") {
      Value = "/";
      return;
    }
    path.remove_prefix(1);
    size_t i = path.find('/');
    if (i == std::string_view::npos) i = path.size();
    Value = path.substr(0, i);
    Rest = path.substr(i);
    // The split comes before the unescaping, so "/a%2Fb/c" yields the single segment "a/b" with
    // Rest "/c". Value then views Decoded: it is valid only while this object lives, and a copy's
    // Value would still view the original.
    if (Value.find('%') != std::string_view::npos) {
      Decoded = UnescapeOrKeep(Value);
      Value = Decoded;
    }
  }
  std::string_view Value;
  std::string_view Rest;
  std::string Decoded;
};

using PathValues = std::vector<std::pair<std::string, std::string>>;

}  // namespace

struct ServeMux::Pattern {
  std::string Str;
  std::string Method;
  std::vector<Segment> Segments;
  HandlerPtr Handler;

  const Segment& Last() const { return Segments.back(); }

  bool MatchesMethod(std::string_view m) const {
    return Method.empty() || Method == m || (Method == "GET" && m == "HEAD");
  }

  // Matches an escaped, rooted path; collects wildcard values when values is given.
  bool MatchPath(std::string_view path, PathValues* values) const {
    std::string_view rest = path;
    for (const Segment& seg : Segments) {
      // The path ran out before the pattern did: "/static" fails here against "/static/", and Find
      // turns that case into a redirect.
      if (rest.empty()) return false;
      if (seg.Multi) {
        // The rest still starts with its slash, which is dropped, so "/files/" gives an empty
        // value. An unnamed subtree has no value to record.
        if (values && !seg.S.empty()) values->emplace_back(seg.S, UnescapeOrKeep(rest.substr(1)));
        return true;
      }
      FirstSegment first(rest);
      if (seg.Wild) {
        if (first.Value == "/") return false;  // one wildcard never matches a trailing slash
        if (values) values->emplace_back(seg.S, std::string(first.Value));
      } else if (seg.S != first.Value) {
        return false;
      }
      rest = first.Rest;
    }
    return rest.empty();
  }

  // Whether this pattern matched path exactly, not as a subtree with a non-empty rest.
  bool ExactMatch(std::string_view path) const {
    if (!Last().Multi) return true;
    if (!path.empty() && path.back() != '/') return false;
    // Each segment of a pattern stands for one slash. "/static/" has two segments, so it is exact
    // for "/static/" (two slashes) but not for "/static/img/" (three). The path must already have
    // matched.
    return Segments.size() == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
  }
};

namespace {

using Pattern = ServeMux::Pattern;

// Has to agree with MatchPath: a Multi also takes a bare trailing slash and so is wider than "/",
// while a single wildcard refuses it and is disjoint from it.
Relation CompareSegments(const Segment& s1, const Segment& s2) {
  if (s1.Multi && s2.Multi) return Relation::kEquivalent;
  if (s1.Multi) return Relation::kMoreGeneral;
  if (s2.Multi) return Relation::kMoreSpecific;
  if (s1.Wild && s2.Wild) return Relation::kEquivalent;
  if (s1.Wild) return s2.S == "/" ? Relation::kDisjoint : Relation::kMoreGeneral;
  if (s2.Wild) return s1.S == "/" ? Relation::kDisjoint : Relation::kMoreSpecific;
  return s1.S == s2.S ? Relation::kEquivalent : Relation::kDisjoint;
}

Relation ComparePaths(const Pattern& p1, const Pattern& p2) {
  // Without a Multi a pattern matches one fixed number of segments, so different lengths share no
  // path.
  if (p1.Segments.size() != p2.Segments.size() && !p1.Last().Multi && !p2.Last().Multi) return Relation::kDisjoint;
  Relation rel = Relation::kEquivalent;
  size_t i = 0;
  for (; i < p1.Segments.size() && i < p2.Segments.size(); ++i) {
    rel = Combine(rel, CompareSegments(p1.Segments[i], p2.Segments[i]));
    if (rel == Relation::kDisjoint) return rel;
  }
  if (i == p1.Segments.size() && i == p2.Segments.size()) return rel;
  // The shorter pattern's final Multi also takes the other's remaining segments, as "/a/{x...}"
  // does with "/a/b/{y}".
  if (p1.Segments.size() < p2.Segments.size() && p1.Last().Multi) return Combine(rel, Relation::kMoreGeneral);
  if (p2.Segments.size() < p1.Segments.size() && p2.Last().Multi) return Combine(rel, Relation::kMoreSpecific);
  // The shorter pattern ends in a fixed segment, so "/static" and "/static/" are disjoint and can
  // both be registered.
  return Relation::kDisjoint;
}

Relation CompareMethods(const Pattern& p1, const Pattern& p2) {
  if (p1.Method == p2.Method) return Relation::kEquivalent;
  if (p1.Method.empty()) return Relation::kMoreGeneral;
  if (p2.Method.empty()) return Relation::kMoreSpecific;
  if (p1.Method == "GET" && p2.Method == "HEAD") return Relation::kMoreGeneral;
  if (p2.Method == "GET" && p1.Method == "HEAD") return Relation::kMoreSpecific;
  return Relation::kDisjoint;
}

// A pattern is narrower overall only if neither method nor path is wider. "GET /a/{x}" against
// "/a/b" is narrower by method but wider by path, hence kOverlaps.
Relation Compare(const Pattern& p1, const Pattern& p2) {
  Relation m = CompareMethods(p1, p2);
  if (m == Relation::kDisjoint) return m;
  Relation p = ComparePaths(p1, p2);
  if (p == Relation::kDisjoint) return p;
  if (m == p) return m;
  if (m == Relation::kEquivalent) return p;
  if (p == Relation::kEquivalent) return m;
  return Relation::kOverlaps;
}

Result<std::shared_ptr<Pattern>> ParsePattern(std::string_view s) {
  if (s.empty()) return Error("empty pattern");
  auto p = std::make_shared<Pattern>();
  p->Str = std::string(s);
  std::string_view rest = s;
  if (auto sp = s.find_first_of(" \t"); sp != std::string_view::npos) {
    p->Method = std::string(s.substr(0, sp));
    rest = s.substr(sp + 1);
    // If only blanks follow the method, the search returns npos; min then empties rest, and the
    // missing slash is reported below.
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    if (!ValidHeaderName(p->Method)) return Errorf("invalid method %q", p->Method);
  }
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return Error("host/path missing /");
  if (slash != 0) return Error("patterns with a host are not supported");
  // Find cleans the path of other requests but not of CONNECT, so a pattern naming CONNECT, or no
  // method at all, can still match an unclean path.
  if (!p->Method.empty() && p->Method != "CONNECT" && rest != MuxCleanPath(rest))
    return Error("non-CONNECT pattern with unclean path can never match");
  std::set<std::string, std::less<>> names;
  while (!rest.empty()) {
    rest.remove_prefix(1);
    if (rest.empty()) {
      p->Segments.push_back(Segment{"", true, true});
      break;
    }
    size_t i = rest.find('/');
    if (i == std::string_view::npos) i = rest.size();
    std::string_view seg = rest.substr(0, i);
    rest = rest.substr(i);
    auto brace = seg.find('{');
    if (brace == std::string_view::npos) {
      // Stored unescaped because MatchPath compares it with the unescaped segment of the request.
      p->Segments.push_back(Segment{UnescapeOrKeep(seg), false, false});
      continue;
    }
    if (brace != 0) return Error("bad wildcard segment (must start with '{')");
    if (seg.back() != '}') return Error("bad wildcard segment (must end with '}')");
    // The segment starts with '{' and ends with '}', so it has at least two characters and the
    // subtraction cannot wrap; "{}" leaves an empty name.
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) return Error("{$} not at end");
      // FirstSegment reports a bare trailing slash as "/", so this literal matches the end of
      // "/a/" and nothing below it.
      p->Segments.push_back(Segment{"/", false, false});
      break;
    }
    bool multi = name.ends_with("...");
    if (multi) name.remove_suffix(3);
    if (multi && !rest.empty()) return Error("{...} wildcard not at end");
    if (name.empty()) return Error("empty wildcard");
    if (!ValidWildcardName(name)) return Errorf("bad wildcard name %q", name);
    if (names.contains(name)) return Errorf("duplicate wildcard name %q", name);
    names.emplace(name);
    p->Segments.push_back(Segment{std::string(name), true, multi});
  }
  return p;
}

// Takes allow by value so that the coroutine frame owns the text across suspension.
asio::awaitable<void> ServeMethodNotAllowed(std::string allow, ResponseWriter& w, Request&) {
  w.Header().Set("Allow", allow);
  co_await WriteError(w, std::string(StatusText(405)), 405);
}

asio::awaitable<void> ServeBadTarget(ResponseWriter& w, Request& r) {
  if (r.ProtoMajor > 1 || (r.ProtoMajor == 1 && r.ProtoMinor >= 1)) w.Header().Set("Connection", "close");
  w.WriteHeader(400);
  co_return;
}

}  // namespace

struct ServeMux::Match {
  HandlerPtr Handler;
  std::string Pattern;
  PathValues Values;
  bool Matched = false;  // a pattern's own handler, not a redirect or error
};

ServeMux::ServeMux() = default;
ServeMux::~ServeMux() = default;

// Splits at slashes before escaping, so separators stay separators and "/a b/" becomes the subtree
// pattern "/a%20b/".
std::string PatternPath(std::string_view path) {
  std::string out;
  for (;;) {
    size_t slash = path.find('/');
    out += PathEscape(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    out += '/';
    path.remove_prefix(slash + 1);
  }
}

Status ServeMux::Handle(std::string_view pattern, HandlerPtr handler) {
  if (!handler) return Errorf("http: nil handler for pattern %q", pattern);
  auto parsed = ParsePattern(pattern);
  if (!parsed) return Errorf("parsing %q: %w", pattern, parsed.error());
  (*parsed)->Handler = std::move(handler);
  // The comparison and the insertion share one exclusive lock; otherwise two conflicting patterns
  // added at once could both pass. A refused pattern leaves the list unchanged.
  std::unique_lock lock(mu_);
  for (const auto& other : patterns_) {
    Relation rel = Compare(**parsed, *other);
    if (rel == Relation::kEquivalent)
      return Errorf("pattern %q conflicts with pattern %q: they match the same requests", pattern, other->Str);
    if (rel == Relation::kOverlaps)
      return Errorf("pattern %q conflicts with pattern %q: both match some requests, and neither is more specific",
                    pattern, other->Str);
  }
  patterns_.push_back(std::move(*parsed));
  return Ok();
}

namespace {

// The most specific pattern for the method and path. Registered patterns never conflict, so the
// patterns matching one request are ordered by specificity.
const Pattern* Best(const std::vector<std::shared_ptr<const Pattern>>& patterns, std::string_view method,
                    std::string_view path) {
  // Callers hold mu_. The result points into the list's own patterns, and null means that none
  // matched.
  const Pattern* best = nullptr;
  for (const auto& p : patterns) {
    if (!p->MatchesMethod(method) || !p->MatchPath(path, nullptr)) continue;
    if (!best || Compare(*p, *best) == Relation::kMoreSpecific) best = p.get();
  }
  return best;
}

}  // namespace

ServeMux::Match ServeMux::Find(const Request& r) const {
  std::string escaped = r.URL.EscapedPath();
  bool is_connect = r.Method == "CONNECT";
  // Escapes are kept here so that "%2F" does not split a segment.
  std::string path = is_connect ? escaped : MuxCleanPath(escaped);
  std::string query = r.URL.RawQuery.empty() ? std::string() : "?" + r.URL.RawQuery;

  std::shared_lock lock(mu_);
  const Pattern* p = Best(patterns_, r.Method, path);
  // "/tree" with only "/tree/" registered: send the client to the subtree's root.
  if (!(p && p->ExactMatch(path)) && !path.empty() && path.back() != '/') {
    // Reached also when only a wider subtree such as "/" matched. The pattern found with the slash
    // must be exact, or a registered "/" would redirect every path lacking one. The target is
    // built from the cleaned path, so one redirect mends both faults.
    std::string with_slash = path + "/";
    const Pattern* p2 = Best(patterns_, r.Method, with_slash);
    if (p2 && p2->ExactMatch(with_slash)) {
      std::string target = MuxCleanPath(escaped) + "/" + query;
      return Match{RedirectHandler(std::move(target), 301), p2->Str, {}, false};
    }
  }
  // Comes before the 404 and 405 steps, so an unclean path is redirected even if nothing matches
  // its clean form.
  if (!is_connect && path != escaped) {
    return Match{RedirectHandler(path + query, 301), p ? p->Str : std::string(), {}, false};
  }
  if (p) {
    Match m{p->Handler, p->Str, {}, true};
    // Best matched without collecting values; this second pass copies them for the winner alone.
    p->MatchPath(path, &m.Values);
    return m;
  }
  std::set<std::string> methods;
  for (const auto& q : patterns_) {
    if (q->Method.empty()) continue;
    // The slash is tried too, so GET "/tree" with only "POST /tree/" registered is answered 405
    // rather than 404.
    if (q->MatchPath(path, nullptr) || (!path.empty() && path.back() != '/' && q->MatchPath(path + "/", nullptr))) methods.insert(q->Method);
  }
  // A GET pattern also serves HEAD. The set is sorted, so GET and POST patterns give "GET, HEAD,
  // POST".
  if (methods.contains("GET")) methods.insert("HEAD");
  if (!methods.empty()) {
    std::string allow;
    for (const auto& m : methods) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    return Match{MakeHandler(std::bind_front(&ServeMethodNotAllowed, std::move(allow))), "", {}, false};
  }
  // Built once and shared; the initialization of a local static is thread-safe, which matters as
  // readers hold mu_ only in shared mode.
  static const HandlerPtr not_found = NotFoundHandler();
  return Match{not_found, "", {}, false};
}

ServeMux::Route ServeMux::Handler(const Request& r) const {
  Match m = Find(r);
  return Route{std::move(m.Handler), std::move(m.Pattern)};
}

asio::awaitable<void> ServeMux::ServeHTTP(ResponseWriter& w, Request& r) {
  if (r.RequestURI == "*") {
    co_await ServeBadTarget(w, r);
    co_return;
  }
  // Find has released mu_ by the time it returns, so a slow handler does not hold up Handle. The
  // match lives in this frame and keeps the handler alive until it finishes.
  Match m = Find(r);
  r.Pattern = m.Pattern;
  for (auto& [k, v] : m.Values) r.SetPathValue(std::move(k), std::move(v));
  co_await m.Handler->ServeHTTP(w, r);
}

}  // namespace brinmor::platform::http
