/*
 * Checks the tag policy through its public functions, mostly with a table in which each row is one
 * policy, one caller and one tag. The rows cover letter case, short tags, overlapping prefixes,
 * empty owners and non-ASCII letters. Separate tests cover what a single tag cannot show: the
 * order and duplicates of the lists, and the merging of two policies.
 */
#include "server/authz/tag_policy.h"

#include <gtest/gtest.h>

namespace brinmor::server::authz {
namespace BRINMOR_UNITY_ID {

using Tags = std::vector<std::string>;

// Roles come before principals, so a prefix owned by a principal alone needs an empty first list.
ReservedTagPrefix Prefix(std::string prefix, Tags roles, Tags principals = {}) {
  return ReservedTagPrefix{std::move(prefix), std::move(roles), std::move(principals)};
}

TEST(TagPolicyTest, AllowsAndDenies) {
  struct Case {
    const char* Name;
    std::vector<ReservedTagPrefix> Prefixes;
    std::string Principal;
    Tags Roles;
    std::string Tag;
    bool Allowed;
  } cases[] = {
      {"upper-case tag matches, unlisted principal denied", {Prefix("team-a:", {"admin"})}, "bob", {}, "TEAM-A:web", false},
      {"role grants", {Prefix("team-a:", {"admin"})}, "bob", {"admin"}, "TEAM-A:web", true},
      {"role names are case-sensitive", {Prefix("team-a:", {"admin"})}, "bob", {"Admin"}, "team-a:web", false},
      {"listed principal", {Prefix("team-a:", {}, {"alice"})}, "alice", {}, "team-a:web", true},
      {"principal names are case-sensitive", {Prefix("team-a:", {}, {"alice"})}, "Alice", {}, "team-a:web", false},
      {"tag shorter than the prefix", {Prefix("team-a:", {})}, "bob", {}, "team", true},
      {"tag equal to the prefix", {Prefix("team-a:", {})}, "bob", {}, "Team-A:", false},
      {"every matching prefix must grant", {Prefix("a", {}, {"alice"}), Prefix("ab", {})}, "alice", {}, "abc", false},
      {"only matching prefixes are asked", {Prefix("a", {}, {"alice"}), Prefix("ab", {})}, "alice", {}, "ax", true},
      {"owners empty grants nobody", {Prefix("x", {})}, "x", {"x"}, "x1", false},
      {"no prefixes allow all", {}, "bob", {}, "anything", true},
      {"empty prefix reserves every tag", {Prefix("", {})}, "bob", {}, "web", false},
      {"non-ASCII letters fold", {Prefix("équipe:", {})}, "bob", {}, "ÉQUIPE:1", false},
      {"non-ASCII letters differ", {Prefix("équipe:", {})}, "bob", {}, "EQUIPE:1", true},
  };
  // In the last two rows "équipe:" takes 8 bytes, as é takes two. The head of "ÉQUIPE:1" is also 8
  // bytes and folds to it, while "EQUIPE:1" already differs at the first letter.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TagPolicyConfig policy{c.Prefixes};
    EXPECT_EQ(policy.Allows(c.Principal, c.Roles, c.Tag), c.Allowed);
    // The same tag goes through the list form too: the denied list must be empty exactly when
    // Allows says yes.
    EXPECT_EQ(policy.DeniedTags(c.Principal, c.Roles, {c.Tag}).empty(), c.Allowed);
  }
}

TEST(TagPolicyTest, DeniedTagsKeepOrderAndDuplicates) {
  TagPolicyConfig policy{{Prefix("team-a:", {"admin"})}};
  // "x" matches no prefix and drops out; the repeated tag is reported once for each time it was
  // given.
  EXPECT_EQ(policy.DeniedTags("bob", {}, {"x", "team-a:1", "team-a:1"}), (Tags{"team-a:1", "team-a:1"}));
  EXPECT_EQ(policy.DeniedTags("bob", {"admin"}, {"x", "team-a:1"}), Tags{});
}

TEST(TagPolicyTest, UnreservedTags) {
  TagPolicyConfig policy{{Prefix("team-a:", {"admin"}), Prefix("ops", {})}};
  // "Team-A:x" and "OPS-db" match in spite of their letter case. "team" is shorter than "team-a:",
  // so it stays free.
  EXPECT_EQ(policy.UnreservedTags({"web", "Team-A:x", "team", "OPS-db", "db"}), (Tags{"web", "team", "db"}));
  EXPECT_EQ(TagPolicyConfig{}.UnreservedTags({"a", "b"}), (Tags{"a", "b"}));
  // An empty prefix reserves everything, so nothing is left over.
  EXPECT_EQ(TagPolicyConfig{{Prefix("", {})}}.UnreservedTags({"a"}), Tags{});
}

TEST(TagPolicyTest, Merge) {
  TagPolicyConfig one{{Prefix("d:", {"admin"})}};
  TagPolicyConfig other{{Prefix("s:", {}), Prefix("d:", {"admin"})}};
  // Reduces a policy to its prefix texts, which are enough to show the order.
  auto prefixes = [](const TagPolicyConfig& p) {
    Tags out;
    for (const auto& r : p.ReservedPrefixes) out.push_back(r.Prefix);
    return out;
  };
  EXPECT_EQ(prefixes(one.Merge(TagPolicyConfig{})), Tags{"d:"});
  EXPECT_EQ(prefixes(TagPolicyConfig{}.Merge(other)), (Tags{"s:", "d:"}));
  // The receiver's "d:" comes first and the other's "d:" is kept as well, so duplicates survive
  // the merge.
  EXPECT_EQ(prefixes(one.Merge(other)), (Tags{"d:", "s:", "d:"}));
  // Neither input changes.
  EXPECT_EQ(prefixes(one), Tags{"d:"});
  EXPECT_EQ(prefixes(other), (Tags{"s:", "d:"}));
}

}  // namespace
}  // namespace brinmor::server::authz
