/*
 * Checks the predicates through their public functions, without a token or a validator. One test
 * runs a table of configurations against claims and compares the verdicts. The other builds
 * predicates by hand and from configuration, and compares their text.
 */
#include "auth/jwt/predicate.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brinmor::auth::jwt {
namespace BRINMOR_UNITY_ID {

using json = nlohmann::ordered_json;

TEST(ClaimPredicates, FromConfiguration) {
  struct Case {
    const char* Name;
    json Config;
    json Claims;
    bool Want;
  };
  // Parsed from text so that level is stored as an unsigned number, as the parser does for
  // non-negative integers. The int literals in the table are signed, so the rows on level also
  // exercise comparison across representations.
  const json token = json::parse(R"({"email_verified":true,"groups":["dev","admin"],"team":"a","level":5,
                                     "ratio":0.5,"nested":{"x":1},"empty":[]})");
  // In these braces nlohmann reads a list whose elements are all pairs starting with a string as
  // an object, and any other list as an array. So {{"team", "a"}} is a map, while {"dev", "admin"}
  // is a list of two strings.
  const Case cases[] = {
      {"boolean claim", {{"email_verified", true}}, token, true},
      {"missing claim", {{"email_verified", true}}, json::object(), false},
      {"element of a list", {{"groups", "admin"}}, token, true},
      {"not in the list", {{"groups", "ops"}}, token, false},
      {"text does not equal a boolean", {{"email_verified", "true"}}, token, false},
      {"whole number equals the token's number", {{"level", 5}}, token, true},
      {"whole number equals the same as a fraction", {{"level", 5.0}}, token, true},
      {"another number", {{"level", 6}}, token, false},
      {"negative number", {{"level", -5}}, token, false},
      {"fraction", {{"ratio", 0.5}}, token, true},
      {"another fraction", {{"ratio", 0.7}}, token, false},
      {"fraction against a whole number", {{"level", 5.5}}, token, false},
      {"a number does not equal text", {{"team", 5}}, token, false},
      {"a list value never matches", {{"groups", {"dev", "admin"}}}, token, false},
      {"a map value never matches", {{"nested", {{"x", 1}}}}, token, false},
      {"or: first", {{"or", {{{"team", "a"}}, {{"team", "b"}}}}}, token, true},
      {"or: second", {{"or", {{{"team", "b"}}, {{"team", "a"}}}}}, token, true},
      {"or: neither", {{"or", {{{"team", "b"}}, {{"team", "c"}}}}}, token, false},
      {"or: empty refuses", {{"or", json::array()}}, token, false},
      {"or: only non-maps refuses", {{"or", {1, "x"}}}, token, false},
      {"or: not a list is ignored", {{"or", "yes"}}, json::object(), true},
      {"and: empty holds", {{"and", json::array()}}, json::object(), true},
      {"and: both", {{"and", {{{"team", "a"}}, {{"level", 5}}}}}, token, true},
      {"and: one fails", {{"and", {{{"team", "a"}}, {{"level", 4}}}}}, token, false},
      {"map entries are a conjunction", {{"team", "a"}, {"groups", "ops"}}, token, false},
      {"nested or inside and", {{"and", {{{"or", {{{"team", "z"}}, {{"groups", "dev"}}}}}}}}, token, true},
      {"list at the top is and", json::array({{{"team", "a"}}, {{"level", 5}}}), token, true},
      {"empty map holds", json::object(), json::object(), true},
      {"scalar holds", "anything", json::object(), true},
      {"null holds", nullptr, json::object(), true},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as all rows share one assertion.
    SCOPED_TRACE(c.Name);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    EXPECT_EQ(ParseClaimPredicates(c.Config)->Validate(c.Claims), c.Want);
  }
}

TEST(ClaimPredicates, TextForms) {
  // The children are unique_ptrs, which an initializer list could not move out of, so the vectors
  // are filled by push_back.
  std::vector<ClaimPredicatePtr> or_children;
  or_children.push_back(NewClaimKey("team", "a"));
  or_children.push_back(NewClaimKey("level", 5));
  std::vector<ClaimPredicatePtr> and_children;
  and_children.push_back(Or(std::move(or_children)));
  and_children.push_back(NewClaimKey("groups", json::array({"a", "b"})));
  and_children.push_back(NewClaimKey("ok", true));
  EXPECT_EQ(And(std::move(and_children))->String(), "team == a OR level == 5 AND groups == [a b] AND ok == true");
  EXPECT_EQ(ParseClaimPredicates(json::object())->String(), "true");
  // The single entry sits in an And with one child, which adds no separator to the text.
  EXPECT_EQ(ParseClaimPredicates(json{{"ratio", 0.25}})->String(), "ratio == 0.25");
}

}  // namespace
}  // namespace brinmor::auth::jwt
