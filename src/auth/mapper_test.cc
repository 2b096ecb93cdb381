/*
 * Checks the value match by itself in a table, then whole rule sets through a mapper made by New,
 * comparing the exact list of roles so that order and repeats count.
 */
#include "auth/mapper.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brinmor::auth {
namespace BRINMOR_UNITY_ID {

using json = nlohmann::ordered_json;

TEST(MatchesValue, Table) {
  struct Case {
    const char* Name;
    json Value;
    std::string Want;
    bool Match;
  };
  // For "*" only emptiness matters within text and lists: [1] passes although it holds no text,
  // while the number 5 and the boolean true are refused.
  const Case cases[] = {
      {"equal text", "admins", "admins", true},
      {"text differs in case", "Admins", "admins", false},
      {"star takes a one-letter text", "a", "*", true},
      {"star refuses an empty text", "", "*", false},
      {"list with the text", json::array({"ops", "admins"}), "admins", true},
      {"list without it", json::array({"ops"}), "admins", false},
      {"mixed list: a text element counts", json::array({1, true, "admins"}), "admins", true},
      {"mixed list: a number never equals text", json::array({5}), "5", false},
      {"star takes a one-element list", json::array({"x"}), "*", true},
      {"star takes a mixed list", json::array({1}), "*", true},
      {"star refuses an empty list", json::array(), "*", false},
      {"boolean true is not the text true", true, "true", false},
      {"star refuses a boolean", true, "*", false},
      {"number", 5, "5", false},
      {"star refuses a number", 5, "*", false},
      {"null", nullptr, "*", false},
      {"nested map", json{{"a", "b"}}, "*", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(MatchesValue(c.Value, c.Want), c.Match);
  }
}

TEST(ClaimRoleMapper, RolesOfMatchingRulesInOrder) {
  // Two rules grant "admin" to show that repeats are kept, and the rule without claims matches
  // every caller.
  auto m = New({
      {{{"groups", "admins"}}, "admin"},
      {{{"email", "*"}, {"org", "acme"}}, "member"},
      {{}, "everyone"},
      {{{"groups", "*"}}, "admin"},
      {{{"realm.roles", "x"}}, "dotted"},
      {{{"missing", "*"}}, "never"},
  });
  const json claims = {{"groups", {"admins", "ops"}}, {"email", "a@b"}, {"org", "acme"},
                       {"realm", {{"roles", "x"}}}, {"realm.roles", "x"}};
  // "dotted" comes from the top-level claim "realm.roles"; the nested realm object is not
  // searched. "never" is absent because its claim is missing, and "*" needs a value to look at.
  EXPECT_EQ(m->MapRoles(claims), (std::vector<std::string>{"admin", "member", "everyone", "admin", "dotted"}));
  // One failing claim of a rule fails the rule.
  EXPECT_EQ(m->MapRoles(json{{"groups", "admins"}, {"email", "a@b"}, {"org", "other"}}),
            (std::vector<std::string>{"admin", "everyone", "admin"}));
  // With no claims, only the rule that asks for nothing still grants its role.
  EXPECT_EQ(m->MapRoles(json::object()), (std::vector<std::string>{"everyone"}));
  EXPECT_TRUE(New({})->MapRoles(claims).empty());
}

}  // namespace
}  // namespace brinmor::auth
