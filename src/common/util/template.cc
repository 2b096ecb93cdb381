/*
 * Parses the text anew on each call and keeps nothing; a parse error returns before the data is
 * used.
 */
#include "common/util/template.h"

#include "platform/template/template.h"

namespace brinmor::common::util {

Result<std::string> ExpandStringTemplate(std::string_view text, const nlohmann::ordered_json& data) {
  BRINMOR_TRY_ASSIGN(platform::tmpl::Template t, platform::tmpl::Template::Parse("tmpl", text));
  return t.Execute(data);
}

}  // namespace brinmor::common::util
