/*
 * Renders small templates against JSON data and checks the result, then checks the error text for
 * a template that does not parse, an unknown function and a field that cannot be reached.
 */
#include "common/util/template.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brinmor::common::util {
namespace BRINMOR_UNITY_ID {

TEST(ExpandStringTemplateTest, RendersFieldsOfTheData) {
  nlohmann::ordered_json data = {{"Name", "mx"}, {"Domain", "example.test"}};
  struct Case {
    std::string text, want;
  };
  // The "len" row yields a number, the 2 characters of "mx", which is rendered as text.
  const Case cases[] = {
      {"{{.Name}}", "mx"},
      {"{{ .Name }}.{{.Domain}}.", "mx.example.test."},
      {"no actions", "no actions"},
      {"{{len .Name}}", "2"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ExpandStringTemplate(c.text, data);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ExpandStringTemplateTest, ErrorsNameTheTemplate) {
  auto unclosed = ExpandStringTemplate("v={{.Name", {{"Name", "mx"}});
  ASSERT_FALSE(unclosed.has_value());
  EXPECT_EQ(unclosed.error().Message(), "template: tmpl:1: unclosed action");

  // Only the built-in functions exist.
  auto unknown = ExpandStringTemplate("{{lower .Name}}", {{"Name", "mx"}});
  ASSERT_FALSE(unknown.has_value());
  // Two fragments are checked instead of the whole message, so the wording between them is left
  // open.
  EXPECT_NE(unknown.error().Message().find("tmpl"), std::string::npos) << unknown.error().Message();
  EXPECT_NE(unknown.error().Message().find("\"lower\" not defined"), std::string::npos) << unknown.error().Message();

  auto bad_field = ExpandStringTemplate("{{.Name.X}}", {{"Name", "mx"}});
  ASSERT_FALSE(bad_field.has_value());
  // This template parses and fails during execution. The 7 is the offset, counted from zero, of
  // the second dot in "{{.Name.X}}". The type name at the end is left out of the comparison.
  EXPECT_TRUE(bad_field.error().Message().starts_with(
      "template: tmpl:1:7: executing \"tmpl\" at <.Name.X>: can't evaluate field X in type "))
      << bad_field.error().Message();
}

}  // namespace
}  // namespace brinmor::common::util
