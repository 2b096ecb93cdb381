/*
 * Expands the templates of record values and checks the results, turning a missing field or a byte
 * that would break the record into an error.
 */
#include "common/dns/template.h"

#include "common/util/template.h"
#include "platform/base/format.h"

namespace brinmor::common::dns {

Result<std::string> ExpandRecordTemplate(std::string_view text, const nlohmann::ordered_json& data) {
  BRINMOR_TRY_ASSIGN(std::string out, common::util::ExpandStringTemplate(text, data));
  if (out.find("<no value>") != std::string::npos)
    return Errorf("template %q names a field the render data does not have", std::string(text));
  return out;
}

brinmor::Status CheckValue(std::string_view what, std::string_view value, std::string_view refused) {
  // The bytes are read as unsigned: with a signed char, those from 0x80 up would be negative, pass
  // the <= ' ' test and get UTF-8 text refused.
  for (unsigned char c : value) {
    if (c <= ' ' || c == 0x7f || refused.find(static_cast<char>(c)) != std::string_view::npos)
      return Errorf("%s %q must not contain white space, control characters or any of %q", std::string(what),
                    std::string(value), std::string(refused));
  }
  return Ok();
}

}  // namespace brinmor::common::dns
