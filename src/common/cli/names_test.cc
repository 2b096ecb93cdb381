/*
 * Pins the exact messages of the name checks, and with them the order in which the rules apply.
 */
#include "common/cli/names.h"

#include <gtest/gtest.h>

#include <string>

namespace brinmor::common::cli {
namespace BRINMOR_UNITY_ID {

TEST(ValidateNameTest, FirstRuleThatAppliesGivesTheMessage) {
  struct Case {
    std::string Name;
    std::string Want;  // empty: valid
  };
  // Names that break several rules fix the order: " a/b" reports the separator, not the leading
  // space, and "a b#" the space, not the "#". Each special character has a row where it is the one
  // reported, except "/", which the separator rule catches earlier. The valid rows mark the
  // limits: "..." passes because only "." and ".." are refused, a tab inside a name passes because
  // only the space character is looked for, and 500 characters pass because length is not checked.
  const Case cases[] = {
      {"", "name must not be empty"},
      {"\t", "name must not be empty"},
      {"   ", "name must not be empty"},
      {"a/b", "name must not contain path separators"},
      {" a/b", "name must not contain path separators"},
      {".", "name must not be '.' or '..'"},
      {"..", "name must not be '.' or '..'"},
      {" app", "name must not start with a space"},
      {"app ", "name must not end with a space"},
      {"my app", "name must not contain spaces"},
      {"a b#", "name must not contain spaces"},
      {"a\\b", "name must not contain special characters like \\"},
      {"a:b", "name must not contain special characters like :"},
      {"a*b", "name must not contain special characters like *"},
      {"a?b", "name must not contain special characters like ?"},
      {"a\"b", "name must not contain special characters like \""},
      {"a<b>", "name must not contain special characters like <"},
      {"a>b", "name must not contain special characters like >"},
      {"a|b", "name must not contain special characters like |"},
      {"a(b)", "name must not contain special characters like ("},
      {"a)b", "name must not contain special characters like )"},
      {"a{b", "name must not contain special characters like {"},
      {"a}b", "name must not contain special characters like }"},
      {"a[b", "name must not contain special characters like ["},
      {"a]b", "name must not contain special characters like ]"},
      {"a!b", "name must not contain special characters like !"},
      {"a@b", "name must not contain special characters like @"},
      {"a#b", "name must not contain special characters like #"},
      {"a$b", "name must not contain special characters like $"},
      {"a%b", "name must not contain special characters like %"},
      {"a^b", "name must not contain special characters like ^"},
      {"a&b", "name must not contain special characters like &"},
      {"a+b", "name must not contain special characters like +"},
      {"a=b", "name must not contain special characters like ="},
      {"a~b", "name must not contain special characters like ~"},
      {"a`b", "name must not contain special characters like `"},
      // The list is searched in its own order, not the name's.
      {"`~=+&^%$#@!][}{)(|><\"?*:\\", "name must not contain special characters like \\"},
      {"a#b!", "name must not contain special characters like !"},
      {"brinmor", ""},
      {"quarn", ""},
      {"a.b-c_d", ""},
      {"...", ""},
      {"tab\tinside", ""},
      {std::string(500, 'x'), ""},
  };
  for (const Case& c : cases) {
    // Names the failing input in the output, since all rows share the same assertions.
    SCOPED_TRACE("name: " + c.Name);
    Status s = ValidateName(c.Name);
    if (c.Want.empty()) {
      EXPECT_TRUE(s.has_value()) << s.Err().Message();
    } else {
      // An ASSERT here, because error() on the next line is meaningful only for a failed status.
      // It leaves the whole test, so the rows after a wrongly accepted name are not run.
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Message(), c.Want);
    }
  }
}

TEST(ValidateNameTest, OrgAndAppNamesAreCheckedInOrder) {
  // Both names are invalid, and only the organisation's error comes back, for its trailing space.
  Status both = ValidateOrgAndAppName("quarn ", "bad#app");
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().Message(), "invalid orgName: name must not end with a space");

  // With a valid organisation name the check goes on to the application name, and the prefix of
  // the message tells which of the two was refused.
  Status app = ValidateOrgAndAppName("quarn", "bad#app");
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().Message(), "invalid appName: name must not contain special characters like #");

  EXPECT_TRUE(ValidateOrgAndAppName("quarn", "brinmor").has_value());
}

}  // namespace
}  // namespace brinmor::common::cli
