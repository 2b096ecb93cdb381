/*
 * Decides which tags a principal may put on a tunnel, by comparing each tag with the reserved
 * prefixes and asking the owners of those that match. The comparison decodes UTF-8 and folds
 * letter case, while principal and role names are compared exactly. A tag that matches no prefix
 * is free, and one that matches several needs the consent of each. The list functions keep the
 * order of their input and build on the same matching.
 */
#include "server/authz/tag_policy.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>

namespace brinmor::server::authz {

namespace record = platform::record;

namespace {

// Decodes one UTF-8 sequence at s[i]; a malformed or cut byte stands for itself as U+FFFD, one
// byte long, so a prefix that ends inside a sequence still compares byte counts as the tag does.
uint32_t NextRune(std::string_view s, size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = b0 >= 0xF0 && b0 < 0xF5 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
  // Bytes that cannot start a sequence, and sequences cut off by the end of the text, advance by
  // one so that the caller's loop always moves on.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // The shifted mask strips the length bits of the first byte. For 0xC3 0xA9, len is 2, the mask
  // is 0x1F and r starts as 3; the next byte adds 0x29, giving (3 << 6) | 0x29 = 0xE9.
  uint32_t r = b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      // Only the first byte is used up, so the byte that broke the sequence is decoded afresh on
      // the next call.
      ++i;
      return 0xFFFD;
    }
    r = (r << 6) | (b & 0x3F);
  }
  i += len;
  return r;
}

// The process's own locale must not change the answer: case mappings come from C.UTF-8, whose
// tables are Unicode's simple mappings whatever the environment says.
locale_t CaseLocale() {
  // Created once and kept for the life of the process; the plain C locale stands in when C.UTF-8
  // cannot be opened.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}

bool RuneEqualFold(uint32_t a, uint32_t b) {
  if (a == b) return true;
  if (a < 0x80 && b < 0x80) {
    auto lower = [](uint32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    return lower(a) == lower(b);
  }
  locale_t loc = CaseLocale();
  auto wa = static_cast<wint_t>(a), wb = static_cast<wint_t>(b);
  // Both directions are tried because some letters meet in only one: the two small sigmas U+03C2
  // and U+03C3 differ in lower case but share the capital U+03A3.
  return towlower_l(wa, loc) == towlower_l(wb, loc) || towupper_l(wa, loc) == towupper_l(wb, loc);
}

bool HasPrefixFold(std::string_view tag, std::string_view prefix) {
  if (tag.size() < prefix.size()) return false;
  // The cut counts bytes, not letters, and may fall inside a sequence; NextRune copes with that.
  std::string_view head = tag.substr(0, prefix.size());
  size_t i = 0, j = 0;
  while (i < head.size() && j < prefix.size()) {
    if (!RuneEqualFold(NextRune(head, i), NextRune(prefix, j))) return false;
  }
  // Both texts must be used up together. With an empty prefix the loop never runs and this is
  // true, so an empty prefix matches every tag.
  return i == head.size() && j == prefix.size();
}

bool Contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

bool ReservedTagPrefix::Grants(std::string_view principal, const std::vector<std::string>& roles) const {
  // Either list is enough. With both lists empty nobody is granted, which reserves the prefix for
  // no one.
  if (Contains(Principals, principal)) return true;
  return std::any_of(roles.begin(), roles.end(), [&](const std::string& r) { return Contains(Roles, r); });
}

bool ReservedTagPrefix::Matches(std::string_view tag) const { return HasPrefixFold(tag, Prefix); }

TagPolicyConfig TagPolicyConfig::Merge(const TagPolicyConfig& other) const {
  if (other.ReservedPrefixes.empty()) return *this;
  TagPolicyConfig out;
  out.ReservedPrefixes.reserve(ReservedPrefixes.size() + other.ReservedPrefixes.size());
  out.ReservedPrefixes = ReservedPrefixes;
  // Prefixes present on both sides are kept twice. That does not change an answer, since Allows
  // asks each match and equal entries answer alike; added prefixes can only deny more, never less.
  out.ReservedPrefixes.insert(out.ReservedPrefixes.end(), other.ReservedPrefixes.begin(),
                              other.ReservedPrefixes.end());
  return out;
}

bool TagPolicyConfig::Allows(std::string_view principal, const std::vector<std::string>& roles,
                             std::string_view tag) const {
  // One refusal settles it. If "a" belongs to alice and "ab" to nobody, alice may use "ax" but not
  // "abc", because "abc" matches both.
  for (const auto& p : ReservedPrefixes)
    if (p.Matches(tag) && !p.Grants(principal, roles)) return false;
  return true;
}

std::vector<std::string> TagPolicyConfig::DeniedTags(std::string_view principal,
                                                     const std::vector<std::string>& roles,
                                                     const std::vector<std::string>& tags) const {
  std::vector<std::string> denied;
  for (const auto& t : tags)
    if (!Allows(principal, roles, t)) denied.push_back(t);
  return denied;
}

std::vector<std::string> TagPolicyConfig::UnreservedTags(const std::vector<std::string>& tags) const {
  std::vector<std::string> out;
  // Ownership plays no part here: a reserved tag is left out even when some principal could use
  // it.
  for (const auto& t : tags)
    if (std::none_of(ReservedPrefixes.begin(), ReservedPrefixes.end(),
                     [&](const ReservedTagPrefix& p) { return p.Matches(t); }))
      out.push_back(t);
  return out;
}

const record::Record<ReservedTagPrefix>& ReservedTagPrefix::Fields() {
  static const auto fields = record::Record<ReservedTagPrefix>()
      .Field(BRINMOR_FIELD(Prefix), "prefix").Doc("tags that begin with this, in any letter case, are reserved")
      .Field(BRINMOR_FIELD(Roles), "roles").Doc("roles that may use the reserved tags")
      .Field(BRINMOR_FIELD(Principals), "principals").Doc("principal names that may use the reserved tags");
  return fields;
}

const record::Record<TagPolicyConfig>& TagPolicyConfig::Fields() {
  static const auto fields = record::Record<TagPolicyConfig>()
      .Field(BRINMOR_FIELD(ReservedPrefixes), "reserved-prefixes").Doc("tag prefixes kept for some principals and roles");
  return fields;
}

}  // namespace brinmor::server::authz
