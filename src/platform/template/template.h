#pragma once

// Text templates: text with {{ }} actions over JSON data, in the template language that
// configuration values are written in.
//
//   BRINMOR_TRY_ASSIGN(auto t, tmpl::Template::Parse("tmpl", "{{.Domain}}."));
//   BRINMOR_TRY_ASSIGN(std::string text, t.Execute(data));
//
// Actions: {{pipeline}}, {{/* comment */}}, {{if}}/{{else if}}/{{else}}/{{end}}, {{range}} (lists,
// maps in key order, integers) with {{break}}, {{continue}} and {{else}}, {{with}}/{{else with}},
// {{define}}, {{template}}, {{block}}, variables ($x := ..., $x = ..., $), "{{- " and " -}}" trim
// markers. Built-in functions: and or call not len index slice eq ne lt le gt ge print printf
// println html js urlquery (call always fails: data holds no functions). A missing map key prints "<no value>". Numbers compare by value, so an integer
// equals the same float. Nesting deeper than 200 levels fails to parse, and template calls with
// control structures deeper than 500 fail to execute, so that no template exhausts the stack.
//
// Errors read as the language's: "template: tmpl:1: unclosed action" when parsing,
// "template: tmpl:1:4: executing \"tmpl\" at <.X.Y>: can't evaluate field Y in type string" when
// executing.

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/base/result.h"

namespace brinmor::platform::tmpl {

// A function callable from templates. It gets its arguments (a missing value arrives as null, the
// value piped in comes last) and returns a value or an error, which fails the execution as
// "error calling NAME: ERROR".
using Func = std::function<Result<nlohmann::ordered_json>(std::span<const nlohmann::ordered_json>)>;
// Functions by name; a name is a letter or '_' followed by letters, digits and '_'. A function
// may replace a built-in one of the same name.
using FuncMap = std::map<std::string, Func, std::less<>>;

// A parsed template, with the templates its text defines. Cheap to copy; it may be executed from
// several threads at once when its functions may be called so.
class Template {
 public:
  // Parses `text` as the template `name`, which error messages name. Only built-in functions and
  // those of `funcs` may be called.
  static Result<Template> Parse(std::string name, std::string_view text, const FuncMap& funcs = {});
  // The same, for an HTML page: what each action prints is escaped for the HTML context it lands
  // in (element text, attribute value, URL, ...), and an action where no escaping makes a value
  // safe (a script or style body, an event-handler attribute) fails the execution. The contexts
  // are in html.h. The template's own text is written as it stands.
  static Result<Template> ParseHTML(std::string name, std::string_view text, const FuncMap& funcs = {});

  // Runs the template with `data` as "." and "$"; null data reads as missing.
  Result<std::string> Execute(const nlohmann::ordered_json& data) const;
  struct ExecuteOptions {
    // A field that names no key of its map fails the execution ("map has no entry for key
    // %q") instead of printing "<no value>": for data that stands for a fixed record.
    bool MissingKeyError = false;
  };
  Result<std::string> Execute(const nlohmann::ordered_json& data, ExecuteOptions options) const;

  const std::string& Name() const;

 private:
  struct Impl;
  explicit Template(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace brinmor::platform::tmpl
