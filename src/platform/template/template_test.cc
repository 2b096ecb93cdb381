/*
 * Exercises the public template interface by parsing small texts, running them over JSON data and
 * comparing the output or the exact error message. Cases that should succeed sit mostly in tables
 * run by one helper, which parses, executes and compares; failing cases have tables of their own,
 * split by whether parsing or execution must reject the text. A small set of caller functions
 * covers piping, null arguments and error wrapping. The remaining tests cover what a table row
 * cannot express: strict handling of missing keys, lifetime of copies, function name checks and
 * nesting limits. Tests share no mutable state, so they can run in any order.
 */
#include "platform/template/template.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/base/error.h"
#include "platform/base/format.h"

namespace brinmor::platform::tmpl {
namespace BRINMOR_UNITY_ID {

using Json = nlohmann::ordered_json;

// Wrapped by the fail function below, so a test can check that a cause inside a function's error
// can still be found after the executor has added its own text.
inline constexpr Sentinel ErrBoom{"boom"};

// Functions that callers add: a piped value arrives last.
FuncMap TestFuncs() {
  FuncMap funcs;
  // The separator is args[0] and the list args[1], because a piped value is appended last: {{.L |
  // join ", "}} arrives as (", ", list), the same as {{join ", " .L}}.
  funcs["join"] = [](std::span<const Json> args) -> Result<Json> {
    if (args.size() != 2 || !args[0].is_string() || !args[1].is_array()) return Error("join wants a separator and a list");
    std::string out;
    for (size_t i = 0; i < args[1].size(); ++i) {
      if (i > 0) out += args[0].get<std::string>();
      // Strings are taken raw because dump() would put JSON quotes around them; other elements use
      // their JSON text, so ["a",1] joined with "-" gives a-1.
      out += args[1][i].is_string() ? args[1][i].get<std::string>() : args[1][i].dump();
    }
    return Json(out);
  };
  // Arguments are ignored, so the function fails however it is called. The %w verb keeps ErrBoom
  // as the cause while the message becomes "boom here".
  funcs["fail"] = [](std::span<const Json>) -> Result<Json> { return Errorf("%w here", ErrBoom); };
  // Returns how many arguments arrived, which shows that a missing value still takes up a slot:
  // {{count .Nope .A}} gives 2 although .Nope names no key.
  funcs["count"] = [](std::span<const Json> args) -> Result<Json> { return Json(args.size()); };
  // A null result is treated like a missing value, so {{nothing}} prints <no value> and not an
  // empty string.
  funcs["nothing"] = [](std::span<const Json>) -> Result<Json> { return Json(); };
  return funcs;
}

// One successful run: Text parsed under the name tmpl, executed over Data, must print exactly
// Want. The members are views so that the tables can be constexpr; they must refer to storage that
// outlives the run, as string literals do.
struct Case {
  std::string_view Name;
  std::string_view Text;
  std::string_view Data;  // JSON
  std::string_view Want;
};

// Runs a table in order. A failed ASSERT returns from this helper, so a case that does not parse
// or execute ends its table, while a wrong output is only recorded and the next case still runs.
// Functions outside the built-in set must come in through funcs, or parsing rejects the text.
void RunCases(std::span<const Case> cases, const FuncMap& funcs = {}) {
  for (const Case& c : cases) {
    // Failures in different cases point at the same source lines below, so the trace adds the case
    // name and template text that tell them apart.
    SCOPED_TRACE(std::string(c.Name) + ": " + std::string(c.Text));
    auto t = Template::Parse("tmpl", c.Text, funcs);
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    // Data must be valid JSON, so a case that needs no data passes {} and not an empty string. The
    // ordered JSON type keeps keys as written, which means that output in key order comes from the
    // template code and not from the container.
    auto out = t->Execute(Json::parse(c.Data));
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_EQ(*out, c.Want);
  }
}

// Null prints in two ways: as the whole result of an action it is <no value>, but inside a list or
// after print it is <nil>. Floats drop a zero fraction, so 3.0 prints 3, and switch to an exponent
// at a million: 100000.0 stays 100000 while 1000000.0 becomes 1e+06.
TEST(TemplateTest, FieldsDotAndLiterals) {
  // Number literals print by value, whatever their notation: 0o17 and 017 are both octal 15, and
  // 0x1p-2 is 1 times 2 to the power -2, so 0.25. A character constant is its code point, hence
  // 233 for é. Delimiters inside a quoted string do not end the action.
  static constexpr Case kCases[] = {
      {"plain text", "no actions here } {", "{}", "no actions here } {"},
      {"field", "{{.Domain}}.", R"({"Domain":"example.com"})", "example.com."},
      {"spaces in action", "{{ .Domain }}", R"({"Domain":"d"})", "d"},
      {"chain", "{{.A.B.C}}", R"({"A":{"B":{"C":7}}})", "7"},
      {"dot", "{{.}}", R"("str")", "str"},
      {"map and list print", "{{.}}", R"({"b":1,"a":[1,"x",null,true]})", "map[a:[1 x <nil> true] b:1]"},
      {"missing key", "{{.Nope}}", "{}", "<no value>"},
      {"missing chain", "{{.Nope.Deeper}}", "{}", "<no value>"},
      {"nil data", "{{.X}}|{{.}}", "null", "<no value>|<no value>"},
      {"null value", "{{.A}}", R"({"A":null})", "<no value>"},
      {"floats", "{{.F}} {{.G}} {{.H}} {{.M}} {{.S}}", R"({"F":1.5,"G":1e21,"H":3.0,"M":1000000.0,"S":100000.0})",
       "1.5 1e+21 3 1e+06 100000"},
      {"string escapes", R"({{"a\tb\u00e9\x41\101\"q\""}})", "{}", "a\tb\xC3\xa9" "AA\"q\""},
      {"raw string", "{{`raw\\n{{x}}`}}", "{}", "raw\\n{{x}}"},
      {"numbers", "{{1}}|{{-2}}|{{+3}}|{{1.5}}|{{0x1F}}|{{0o17}}|{{017}}|{{0b101}}|{{1_000}}|{{1e3}}|{{.5}}|{{0x1p-2}}",
       "{}", "1|-2|3|1.5|31|15|15|5|1000|1000|0.5|0.25"},
      {"char constants", R"({{'a'}} {{'\n'}} {{'\''}} {{'é'}})", "{}", "97 10 39 233"},
      {"bools and nil", "{{true}} {{false}} {{print nil}}", "{}", "true false <nil>"},
      {"emitted delimiters", R"({{"{{ .Name }}"}})", "{}", "{{ .Name }}"},
      {"unicode text", "héllo {{.X}} wörld", R"({"X":"ü"})", "héllo ü wörld"},
  };
  RunCases(kCases);
}

// The same parsed template runs in both modes, since strictness is an option of the execution and
// not of the parse.
TEST(TemplateTest, AMissingKeyFailsWhenAsked) {
  auto t = Template::Parse("tmpl", "--config={{.ConfigFile}}{{.Other}}");
  ASSERT_TRUE(t.has_value());
  Json data = {{"ConfigFile", "/etc/x.conf"}};
  auto lenient = t->Execute(data);
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(*lenient, "--config=/etc/x.conf<no value>");
  auto strict = t->Execute(data, {.MissingKeyError = true});
  ASSERT_FALSE(strict.has_value());
  // The column counts from zero and points at the failing field: --config= takes 9 characters and
  // {{.ConfigFile}} 15, so the next action starts at 24 and .Other at 26.
  EXPECT_EQ(strict.error().Message(),
            "template: tmpl:1:26: executing \"tmpl\" at <.Other>: map has no entry for key \"Other\"");
  // Strict mode leaves a template alone when its keys are present, so only the lookup of .Other
  // can have caused the failure above.
  auto present = Template::Parse("tmpl", "--config={{.ConfigFile}}")->Execute(data, {.MissingKeyError = true});
  ASSERT_TRUE(present.has_value());
  EXPECT_EQ(*present, "--config=/etc/x.conf");
}

// The := form declares a variable that lives until the enclosing {{end}}, while = changes the one
// already visible. With $x at 1, an inner $x := 2 prints 2 and then 1 again after the end; an
// inner $x = 2 leaves 2 behind. A variable declared in an if pipeline is also visible in the else
// branch.
TEST(TemplateTest, Variables) {
  static constexpr Case kCases[] = {
      {"declare and assign", "{{$x := .A}}{{$x}}{{$x = 5}}{{$x}}", R"({"A":"a"})", "a5"},
      {"variable fields", "{{$m := .M}}{{$m.K}}", R"({"M":{"K":"v"}})", "v"},
      {"root variable", "{{with .A}}{{$.B}}{{.}}{{end}}", R"({"A":"a","B":"b"})", "ba"},
      {"shadowing ends at end", "{{$x := 1}}{{if true}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "{}", "21"},
      {"assignment reaches outer", "{{$x := 1}}{{if true}}{{$x = 2}}{{end}}{{$x}}", "{}", "2"},
      {"assignment from range", "{{$last := 0}}{{range .L}}{{$last = .}}{{end}}{{$last}}", R"({"L":[1,2,3]})", "3"},
      {"declared in if pipeline", "{{if $x := .A}}{{$x}}{{else}}{{$x}}none{{end}}", R"({"A":""})", "none"},
  };
  RunCases(kCases);
}

// Each stage hands its result to the next as the last argument. For "abcd", len gives 4 and printf
// "%03d" turns that into 004. Parentheses make a pipeline usable as an argument, or as a value
// whose fields can be read.
TEST(TemplateTest, Pipelines) {
  static constexpr Case kCases[] = {
          {"piped to printf", R"({{.S | printf "%s!"}})", R"({"S":"hi"})", "hi!"},
          {"piped value comes last", R"({{"x" | printf "%s-%s" "y"}})", "{}", "y-x"},
          {"parenthesised", R"({{printf "%d" (len .L)}})", R"({"L":[1,2,3]})", "3"},
          {"fields of a parenthesised value", "{{(index .L 0).Name}}", R"({"L":[{"Name":"n"}]})", "n"},
          {"several stages", R"({{.S | len | printf "%03d"}})", R"({"S":"abcd"})", "004"},
          {"user function", R"({{join "-" .L}})", R"({"L":["a","b"]})", "a-b"},
          {"user function piped", R"({{.L | join ", "}})", R"({"L":["a","b"]})", "a, b"},
          {"missing arrives as null", "{{count .Nope .A}}", R"({"A":1})", "2"},
          {"user nil result is missing", "{{nothing}}", "{}", "<no value>"},
      };
  // The join, count and nothing cases need these functions at parse time, since a name that is not
  // registered is already a parse error.
  RunCases(kCases, TestFuncs());
}

// An else if or else with chain is closed by a single {{end}}. Inside with, dot becomes the tested
// value; an empty or missing value selects the else branch and leaves no output from the body.
TEST(TemplateTest, Conditions) {
  static constexpr Case kCases[] = {
      {"if else", "{{if .A}}yes{{else}}no{{end}}", R"({"A":true})", "yes"},
      {"else if", "{{if eq .N 1}}one{{else if eq .N 2}}two{{else}}many{{end}}", R"({"N":2})", "two"},
      {"else if falls through", "{{if eq .N 1}}one{{else if eq .N 2}}two{{else}}many{{end}}", R"({"N":5})", "many"},
      {"with", "{{with .U}}{{.Name}}{{else}}none{{end}}", R"({"U":{"Name":"n"}})", "n"},
      {"with empty", "{{with .U}}{{.Name}}{{else}}none{{end}}", "{}", "none"},
      {"else with", "{{with .A}}a={{.}}{{else with .B}}b={{.}}{{else}}none{{end}}", R"({"B":"x"})", "b=x"},
      {"with variable", "{{with $x := .A}}{{$x}}{{.}}{{end}}", R"({"A":"z"})", "zz"},
  };
  RunCases(kCases);
}

TEST(TemplateTest, Truth) {
  const char* kFalse[] = {"false", "0", "0.0", "\"\"", "[]", "{}", "null"};
  const char* kTrue[] = {"true", "1", "-1", "0.5", "\"x\"", "[0]", "{\"a\":0}"};
  // Tests the value twice, directly and through not, with the letters of the second half swapped.
  // Both halves print the same letter only if if and not agree on what counts as true, so the
  // expected outputs are FF and TT.
  auto t = Template::Parse("tmpl", "{{if .V}}T{{else}}F{{end}}{{if not .V}}F{{else}}T{{end}}");
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  for (const char* v : kFalse) {
    SCOPED_TRACE(v);
    // The nested braces build an object with the single key V, because the JSON library reads a
    // list of pairs that start with a string as an object.
    EXPECT_EQ(t->Execute(Json{{"V", Json::parse(v)}}).value(), "FF");
  }
  // A container is true when it has elements, whatever they hold: [0] and {"a":0} count as true
  // although 0 alone is false.
  for (const char* v : kTrue) {
    SCOPED_TRACE(v);
    EXPECT_EQ(t->Execute(Json{{"V", Json::parse(v)}}).value(), "TT");
  }
  EXPECT_EQ(t->Execute(Json::object()).value(), "FF");  // missing
}

// With one variable, range binds the element or map value, and with two the index or key comes
// first. In the break and continue case over 0 to 4, 0 prints, 1 is skipped, 2 prints and 3 stops
// the loop, giving 02. A break leaves just the innermost range: [[1,2,3],[4,2]] gives 1;4; because
// the outer loop goes on.
TEST(TemplateTest, Range) {
  // In the trim marker case, the line break after the if action is kept and the one before each
  // {{- end }} is removed. An enabled domain therefore contributes a leading line break and its
  // block, a disabled one contributes nothing, and the final line break comes from the text after
  // the last end.
  static constexpr Case kCases[] = {
      {"list", "{{range .L}}[{{.}}]{{end}}", R"({"L":["a","b"]})", "[a][b]"},
      {"index and element", "{{range $i, $e := .L}}{{$i}}={{$e}} {{end}}", R"({"L":["a","b"]})", "0=a 1=b "},
      {"map in key order", "{{range $k, $v := .M}}{{$k}}:{{$v}};{{end}}", R"({"M":{"b":2,"a":1,"c":3}})",
       "a:1;b:2;c:3;"},
      {"map values", "{{range $v := .M}}{{$v}}{{end}}", R"({"M":{"b":2,"a":1,"c":3}})", "123"},
      {"empty list else", "{{range .L}}x{{else}}empty{{end}}", R"({"L":[]})", "empty"},
      {"empty map else", "{{range .L}}x{{else}}empty{{end}}", R"({"L":{}})", "empty"},
      {"missing else", "{{range .L}}x{{else}}empty{{end}}", "{}", "empty"},
      {"break and continue",
       "{{range .L}}{{if eq . 3}}{{break}}{{end}}{{if eq . 1}}{{continue}}{{end}}{{.}}{{end}}",
       R"({"L":[0,1,2,3,4]})", "02"},
      {"break in inner range only",
       "{{range .L}}{{range .}}{{if eq . 2}}{{break}}{{end}}{{.}}{{end}};{{end}}", R"({"L":[[1,2,3],[4,2]]})",
       "1;4;"},
      {"integer", "{{range 3}}{{.}}{{end}}", "{}", "012"},
      {"nested with root", "{{range .G}}{{.N}}:{{range .I}}{{.}}{{$.S}}{{end}} {{end}}",
       R"({"S":"!","G":[{"N":"a","I":[1,2]},{"N":"b","I":[3]}]})", "a:1!2! b:3! "},
      {"with if and trim markers",
       "{{- range .Domains }}\n{{- if .Enabled }}\nserver {{ .Name }} {\n  port {{ $.Port }}\n}\n{{- end }}\n{{- end }}\n",
       R"({"Port":25,"Domains":[{"Name":"a.example","Enabled":true},{"Name":"b.example","Enabled":false},)"
       R"({"Name":"c.example","Enabled":true}]})",
       "\nserver a.example {\n  port 25\n}\nserver c.example {\n  port 25\n}\n"},
  };
  RunCases(kCases);
}

// Trimming removes the whole run of spaces, tabs and line breaks next to the marker, not just one
// character. The minus sign is a marker only when white space follows it; in {{-3}} it belongs to
// the number, so the space before the action stays and the output is "x -3".
TEST(TemplateTest, TrimMarkersAndComments) {
  static constexpr Case kCases[] = {
      {"both sides", "a  {{- .X -}}  b", R"({"X":"x"})", "axb"},
      {"all white space before", "a \n\t{{- .X}} b", R"({"X":"x"})", "ax b"},
      {"all white space after", "{{.X -}}\n\n  b", R"({"X":"x"})", "xb"},
      {"minus number is no marker", "x {{-3}}", "{}", "x -3"},
      {"comment", "a{{/* comment */}}b", "{}", "ab"},
      {"multi-line comment", "a{{/* x\ny */}}b", "{}", "ab"},
      {"trimmed comment", "a {{- /* c */ -}} b", "{}", "ab"},
      {"newlines inside action", "{{ .X\n  | printf \"%s.\" }}", R"({"X":"x"})", "x."},
  };
  RunCases(kCases);
}

// The and and or functions return one of their operands, not a boolean: {{and 1 0 2}} gives 0, the
// first false one, and {{and 1 2}} gives the last. They stop evaluating once the result is known,
// which is why an index out of range in a later argument does no harm. Indexing and len work on
// bytes of text, so len "é" is 2.
TEST(TemplateTest, BuiltinFunctions) {
  // Mixed numbers are compared without rounding: 9007199254740993 is 2^53 + 1, which a double
  // cannot hold, so it must differ from 9007199254740992.0. The print function puts a space only
  // between neighbours that are both not strings, so "a" 1 2 "b" 3 gives a1 2b3. A printf mismatch
  // does not fail the execution but writes a marker such as %!d(string=x) into the output.
  static constexpr Case kCases[] = {
      {"and", "{{and 1 0 2}} {{and 1 2}}", "{}", "0 2"},
      {"or", R"({{or 0 "" "x" "y"}} [{{or 0 ""}}] {{or .Missing "default"}})", "{}", "x [] default"},
      {"and stops early", "{{and false (index .L 10)}}", R"({"L":[]})", "false"},
      {"call is known where it does not run", "{{if false}}{{call .F}}{{end}}ok", "{}", "ok"},
      {"or stops early", "{{or true (index .L 10)}}", R"({"L":[]})", "true"},
      {"not", "{{not 0}} {{not .Missing}} {{not 1}}", "{}", "true true false"},
      {"len", "{{len .S}} {{len .L}} {{len .M}} {{len \"é\"}}", R"({"S":"abc","L":[1,2],"M":{"k":1}})", "3 2 1 2"},
      {"index", R"({{index .L 1}} {{index .M "k"}} {{index .N 0 1}} {{index "abc" 1}} {{index .L}})",
       R"({"L":["a","b"],"M":{"k":"v"},"N":[[1,2]]})", "b v 2 98 [a b]"},
      {"index missing key", R"({{index .M "zz"}})", R"({"M":{}})", "<no value>"},
      {"slice", "{{slice .S 1 3}} {{slice .L 1}} {{slice .S}} {{slice .L 1 2 3}} {{slice .S 5}}",
       R"({"S":"hello","L":[1,2,3]})", "el [2 3] hello [2] "},
      {"eq", R"({{eq .N 1 2 3}} {{eq "a" "b"}} {{eq .Missing "x"}} {{eq true true}} {{eq nil .Missing}})",
       R"({"N":3})", "true false false true true"},
      {"ne", "{{ne 1 2}} {{ne \"a\" \"a\"}}", "{}", "true false"},
      {"numbers compare across int and float",
       "{{eq 1 1.0}} {{lt 1 1.5}} {{ge 2.0 2}} {{gt .F .I}} {{le .I 2}} {{lt .I 2.5}} {{eq 9007199254740993 9007199254740992.0}}"
       " {{gt .U -1}} {{lt -1 .U}}",
       R"({"F":2.5,"I":2,"U":18446744073709551615})", "true true true true true true false true true"},
      {"strings compare", R"({{lt "a" "b"}} {{ge "a" "b"}} {{le "b" "b"}})", "{}", "true false true"},
      {"print", R"({{print "a" 1 2 "b" 3}} {{print .L}})", R"({"L":[1,"x"]})", "a1 2b3 [1 x]"},
      {"println", R"({{println "a" 1}})", "{}", "a 1\n"},
      {"printf verbs", R"({{printf "%d|%5.2f|%-4s|%q|%x|%v|%t|%s|%6.3s|%e" 42 3.14159 "ab" "q" 255 .L true .M "abcdef" 1234.5}})",
       R"({"L":[1,"a"],"M":{"k":"v"}})", R"(42| 3.14|ab  |"q"|ff|[1 a]|true|map[k:v]|   abc|1.234500e+03)"},
      {"printf integer verbs", R"({{printf "%05d|%+d|%x|%X|%o|%c|%U|%b|%q" 42 5 "hi" 255 8 65 65 5 65}})", "{}",
       "00042|+5|6869|FF|10|A|U+0041|101|'A'"},
      {"printf mismatches", R"({{printf "%d %d" 1}}|{{printf "%d" 1 "x"}}|{{printf "%d" "x"}}|{{printf "%s" 5}}|{{printf "%z" 1}}|{{printf "%d" .Missing}}|{{printf "100%%"}})",
       "{}", "1 %!d(MISSING)|1%!(EXTRA string=x)|%!d(string=x)|%!s(int=5)|%!z(int=1)|%!d(<nil>)|100%"},
      {"printf types", R"({{printf "%T %T %T %T %T %T" 1 "s" .L .M 1.5 true}})", R"({"L":[],"M":{}})",
       "int string []interface {} map[string]interface {} float64 bool"},
      {"printf argument indexes and stars", R"({{printf "%[2]s %[1]s" "a" "b"}}|{{printf "%*d" 5 42}}|{{printf "%.*f" 1 2.25}})",
       "{}", "b a|   42|2.2"},
      {"printf numbers are numbers", R"({{printf "%.1f %d" 3 4.0}})", "{}", "3.0 4"},
      {"html", R"({{html "<a href=\"x\">'&'</a>"}})", "{}", "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;"},
      {"html piped and printed together", R"({{.S | html}} {{html "a" 1}} {{html .Missing}})", R"({"S":"<b>"})",
       "&lt;b&gt; a1 &lt;no value&gt;"},
      {"html replaces NUL", R"({{html .S}})", R"({"S":"a\u0000b"})", "a\xEF\xBF\xBD" "b"},
      {"js control characters", R"({{js .S}})", R"({"S":"\u001f\u0010\u007f "})", "\\u001F\\u0010\x7f "},
      {"js", R"({{js "it's \"q\" <b>&= \\ \n\u2028é"}})", "{}",
       R"(it\'s \"q\" \u003Cb\u003E\u0026\u003D \\ \u000A\u2028é)"},
      {"urlquery", R"({{urlquery "a b&c=d/é~_.-"}})", "{}", "a+b%26c%3Dd%2F%C3%A9~_.-"},
  };
  RunCases(kCases);
}

// Widths and precisions of text count characters, not bytes: "é" is one character of two bytes.
TEST(TemplateTest, PrintfMeasuresTextInCharacters) {
  // Two cases need care. With %x the precision counts input bytes, so %.1x of é (C3 A9) gives c3.
  // With %q the text is cut before the quotes go on: %6.2q keeps ña, quotes it to four characters
  // and pads with two spaces. For a list, the width applies to the elements and not to the list as
  // a whole.
  static constexpr Case kCases[] = {
      {"width pads to characters", R"({{printf "%-4s|%4s|%4v|" "é" "ñú" .S}})", R"({"S":"ü"})", "é   |  ñú|   ü|"},
      {"precision keeps characters", R"({{printf "%.2s|%.1v|%.3s|" "ñandú" .S "ab"}})", R"({"S":"über"})", "ña|ü|ab|"},
      {"quoted text is cut before quoting", R"({{printf "%.1q|%6.2q|" "ñandú" "ñandú"}})", "{}", R"("ñ"|  "ña"|)"},
      {"hex precision counts bytes of input", R"({{printf "%.1x|%.2x|" "é" "abc"}})", "{}", "c3|6162|"},
      {"list elements", R"({{printf "%3s|" .L}})", R"({"L":["é","ab"]})", "[  é  ab]|"},
  };
  RunCases(kCases);
}

// A precision switches off zero padding, so %08.3d of 7 is 007 padded with spaces, and a minus
// flag does the same. A sign counts towards a zero-padded width but a prefix does not: %08d of -42
// gives -0000042, eight characters, while %#08x of 255 gives eight digits after 0x. Precision 0
// prints no digits for the value 0.
TEST(TemplateTest, PrintfFlagsOfIntegersAndQuotes) {
  // 1114112 is 0x110000, one past the last Unicode code point, so %q shows the replacement
  // character, as %c does for -1. %#q uses backquotes unless the text contains one and then falls
  // back to double quotes. % #x repeats the 0x prefix for each byte, while %#x writes it once.
  static constexpr Case kCases[] = {
      {"precision is the least number of digits", R"({{printf "%5.3d|%.0d|%6.0d|%-6.3d|%08.3d|%+.3d|" 7 0 0 7 7 7}})",
       "{}", "  007||      |007   |     007|+007|"},
      {"zero padding keeps sign and prefix in front", R"({{printf "%08d|%-08d|% 05d|%#08x|" -42 42 42 255}})", "{}",
       "-0000042|42      | 0042|0x000000ff|"},
      {"signs and prefixes in every base", R"({{printf "%x|%+x|%#b|%#o|%#o|%+d|%+v|% v" -255 5 5 8 0 .N 5 5}})",
       R"({"N":-3})", "-ff|+5|0b101|010|0|-3|5| 5"},
      {"quoted characters", R"({{printf "%q|%q|%+q|%q|%q" 1 65 233 39 1114112}})", "{}",
       "'\\x01'|'A'|'\\u00e9'|'\\''|'\xEF\xBF\xBD'"},
      {"code points", R"({{printf "%#U|%U|%.6U|%c" 65 233 65 -1}})", "{}", "U+0041 'A'|U+00E9|U+000041|\xEF\xBF\xBD"},
      {"quoted text", R"({{printf "%+q|%#q|%#q|%q" "é" "a b" "a`b" "\u2028\x01"}})", "{}",
       R"("\u00e9"|`a b`|"a`b"|"\u2028\x01")"},
      {"hex of text", R"({{printf "% x|%#x|% #x|%#X|%8x|%-8x|%4x|" "ab" "ab" "ab" "ab" "ab" "ab" ""}})", "{}",
       "61 62|0x6162|0x61 0x62|0X6162|    6162|6162    |    |"},
  };
  RunCases(kCases);
}

// A called template sees only the value passed to it, so a call without one has a missing dot. The
// recursive case prints element 0 and passes on the rest: [1,2,3], [2,3], [3], then an empty list,
// which is false and ends the recursion with 123. In the last case the text outside the define is
// only white space, so the body defined under the main name is what runs.
TEST(TemplateTest, DefineTemplateBlock) {
  static constexpr Case kCases[] = {
      {"define and call", R"({{define "item"}}<{{.}}>{{end}}{{range .L}}{{template "item" .}}{{end}})",
       R"({"L":[1,2]})", "<1><2>"},
      {"block", R"({{block "b" .}}default {{.}}{{end}})", R"("x")", "default x"},
      {"template without data", R"({{define "t"}}[{{.}}]{{end}}{{template "t"}})", "{}", "[<no value>]"},
      {"recursion", R"({{define "r"}}{{if .}}{{index . 0}}{{template "r" (slice . 1)}}{{end}}{{end}}{{template "r" .L}})",
       R"({"L":[1,2,3]})", "123"},
      {"defined body replaces an empty main", R"({{define "tmpl"}}body{{end}}  )", "{}", "body"},
  };
  RunCases(kCases);
}

TEST(TemplateTest, UserFunctionReplacesBuiltin) {
  FuncMap funcs;
  // The fixed 42 cannot be confused with the built-in result, which would be 3 for "abc".
  funcs["len"] = [](std::span<const Json>) -> Result<Json> { return Json(42); };
  static constexpr Case kCases[] = {{"len replaced", "{{len .S}}", R"({"S":"abc"})", "42"}};
  RunCases(kCases, funcs);
}

TEST(TemplateTest, TemplateOutlivesItsTextAndCopies) {
  // Template cannot be default-constructed from outside, so the variable that outlives the block
  // starts out holding an error.
  Result<Template> copy = Error("unset");
  {
    std::string text = "{{range .L}}{{.}},{{end}}";
    auto t = Template::Parse("tmpl", text);
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    // Overwrites the source in place at the same length. A template that still referred to its
    // text would now read x characters.
    text.assign(text.size(), 'x');
    // The copy shares the parsed form through a shared pointer, so it stays valid when t is
    // destroyed at the end of the block.
    copy = *t;
  }
  EXPECT_EQ(copy->Execute(Json{{"L", {1, 2}}}).value(), "1,2,");
  EXPECT_EQ(copy->Name(), "tmpl");
}

// One failing run, where Want is the complete error message. The parse test does not read Data,
// while the execution test parses it, so rows there need valid JSON even when the template uses no
// data.
struct ErrorCase {
  std::string_view Name;
  std::string_view Text;
  std::string_view Data;  // JSON; empty for a case that fails to parse
  std::string_view Want;
};

TEST(TemplateTest, ParseErrors) {
  static constexpr ErrorCase cases[] = {
      {"unclosed action", "{{.X", "", "template: tmpl:1: unclosed action"},
      {"unclosed action on a later line", "a\n{{.X\n", "", "template: tmpl:3: unclosed action started at tmpl:2"},
      {"undefined function", "{{foo}}", "", R"(template: tmpl:1: function "foo" not defined)"},
      {"unexpected EOF", "{{if .X}}\na\nb", "", "template: tmpl:3: unexpected EOF"},
      {"stray end", "{{end}}", "", "template: tmpl:1: unexpected {{end}}"},
      {"stray else", "x\n{{else}}", "", "template: tmpl:2: unexpected {{else}}"},
      {"undefined variable", "{{$x}}", "", R"(template: tmpl:1: undefined variable "$x")"},
      {"variable of another template", R"({{$x := 1}}{{define "t"}}{{$x}}{{end}})", "",
       R"(template: tmpl:1: undefined variable "$x")"},
      {"break outside range", "{{range .}}{{end}}{{break}}", "", "template: tmpl:1: {{break}} outside {{range}}"},
      {"continue outside range", "{{continue}}", "", "template: tmpl:1: {{continue}} outside {{range}}"},
      {"missing value", "{{if}}{{end}}", "", "template: tmpl:1: missing value for if"},
      {"empty action", "{{}}", "", "template: tmpl:1: missing value for command"},
      {"constant in a later stage", "{{.X | 1}}", "", "template: tmpl:1: non executable command in pipeline stage 2"},
      {"unclosed paren", "{{(1}}", "", "template: tmpl:1: unclosed left paren"},
      {"unexpected paren", "{{1)}}", "", "template: tmpl:1: unexpected right paren"},
      {"unterminated string", R"({{"abc}})", "", "template: tmpl:1: unterminated quoted string"},
      {"unterminated raw string", "{{`abc}}", "", "template: tmpl:1: unterminated raw quoted string"},
      {"bad escape", R"({{"\q"}})", "", "template: tmpl:1: invalid syntax"},
      {"unclosed comment", "{{/* x }}", "", "template: tmpl:1: unclosed comment"},
      {"comment before text", "{{/* x */ .X}}", "", "template: tmpl:1: comment ends before closing delimiter"},
      {"bad number", "{{3x}}", "", R"(template: tmpl:1: bad number syntax: "3x")"},
      {"bad character", "{{.X-1}}", "", "template: tmpl:1: bad character U+002D '-'"},
      {"too many declarations", "{{range $i, $e, $f := .}}{{end}}", "", "template: tmpl:1: too many declarations in range"},
      {"second else", "{{if .X}}{{else}}{{else}}{{end}}", "", "template: tmpl:1: expected end; found {{else}}"},
      {"unexpected character", "{{.X @}}", "", R"(template: tmpl:1: unexpected "@" in operand)"},
      {"field of a literal", R"({{"a".X}})", "", R"(template: tmpl:1: unexpected . after term "\"a\"")"},
      {"keyword out of place", R"({{if .X}}{{define "a"}}{{end}}{{end}})", "",
       "template: tmpl:1: unexpected <define> in command"},
      {"long token cut", "{{if .X}}{{else \"0123456789abc\"}}{{end}}", "",
       R"(template: tmpl:1: unexpected "\"012345678"... in else)"},
      {"redefinition", R"({{define "a"}}x{{end}}{{define "a"}}y{{end}})", "",
       R"(template: tmpl:1: template: multiple definition of template "a")"},
      {"define name", "{{define a}}{{end}}", "", "template: tmpl:1: unexpected \"a\" in define clause"},
      {"integer overflow", "{{99999999999999999999}}", "", R"(template: tmpl:1: integer overflow: "99999999999999999999")"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + ": " + std::string(c.Text));
    auto t = Template::Parse("tmpl", c.Text, TestFuncs());
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().Message(), c.Want);
  }
}

// Columns count from zero within the line and point at the failing part: in {{.X.Y}} the second
// field starts at 4, and for a template call the position is that of the name. A value read from a
// map or list is described as interface {}, while the top-level data and the value of a with are
// described by their own type.
TEST(TemplateTest, ExecutionErrors) {
  // The overflow case is 2^64 - 1, which is accepted when parsing and fails only when evaluated as
  // an int; the twenty-digit number in the parse table is rejected earlier. The endless recursion
  // ends with an error from the innermost call, reported under the template r and not under tmpl.
  static constexpr ErrorCase cases[] = {
      {"field of a string in a map", "{{.X.Y}}", R"({"X":"s"})",
       R"(template: tmpl:1:4: executing "tmpl" at <.X.Y>: can't evaluate field Y in type interface {})"},
      {"field of non-map data", "{{.X}}", R"("str")",
       R"(template: tmpl:1:2: executing "tmpl" at <.X>: can't evaluate field X in type string)"},
      {"field of a range element", "{{range .L}}{{.X}}{{end}}", R"({"L":[1]})",
       R"(template: tmpl:1:14: executing "tmpl" at <.X>: can't evaluate field X in type interface {})"},
      {"field of with value", "{{with .L}}{{.X}}{{end}}", R"({"L":[1]})",
       R"(template: tmpl:1:13: executing "tmpl" at <.X>: can't evaluate field X in type []interface {})"},
      {"field of nil", "{{.A.B}}", R"({"A":null})",
       R"(template: tmpl:1:4: executing "tmpl" at <.A.B>: nil pointer evaluating interface {}.B)"},
      {"later line", "line1\n  {{.A.B}}", R"({"A":5})",
       R"(template: tmpl:2:6: executing "tmpl" at <.A.B>: can't evaluate field B in type interface {})"},
      {"index out of range", "{{index .L 5}}", R"({"L":[1]})",
       R"(template: tmpl:1:2: executing "tmpl" at <index .L 5>: error calling index: index out of range: 5)"},
      {"index with a string", R"({{index .L "a"}})", R"({"L":[1]})",
       R"(template: tmpl:1:2: executing "tmpl" at <index .L "a">: error calling index: cannot index slice/array with type string)"},
      {"index of nil", "{{index .Nope 1}}", "{}",
       R"(template: tmpl:1:2: executing "tmpl" at <index .Nope 1>: error calling index: index of untyped nil)"},
      {"slice bounds", "{{slice .L 2 1}}", R"({"L":[1,2,3]})",
       R"(template: tmpl:1:2: executing "tmpl" at <slice .L 2 1>: error calling slice: invalid slice index: 2 > 1)"},
      {"len of a number", "{{len 3}}", "{}",
       R"(template: tmpl:1:2: executing "tmpl" at <len 3>: error calling len: len of type int)"},
      {"wrong number of args", "{{len}}", "{}",
       R"(template: tmpl:1:2: executing "tmpl" at <len>: wrong number of args for len: want 1 got 0)"},
      {"too few args", "{{and}}", "{}",
       R"(template: tmpl:1:2: executing "tmpl" at <and>: wrong number of args for and: want at least 1 got 0)"},
      {"incompatible comparison", R"({{lt 1 "a"}})", "{}",
       R"(template: tmpl:1:2: executing "tmpl" at <lt 1 "a">: error calling lt: incompatible types for comparison)"},
      {"incompatible equality", R"({{eq "a" 1}})", "{}",
       R"(template: tmpl:1:2: executing "tmpl" at <eq "a" 1>: error calling eq: incompatible types for comparison)"},
      {"ordering of nil", R"({{lt .Nope 1}})", "{}",
       R"(template: tmpl:1:2: executing "tmpl" at <lt .Nope 1>: error calling lt: invalid type for comparison)"},
      {"eq alone", "{{eq 1}}", "{}",
       R"(template: tmpl:1:2: executing "tmpl" at <eq 1>: error calling eq: missing argument for comparison)"},
      {"range over a string", "{{range .S}}{{end}}", R"({"S":"abc"})",
       R"(template: tmpl:1:8: executing "tmpl" at <.S>: range can't iterate over abc)"},
      {"arguments to a map field", "{{.M 1}}", R"({"M":{}})",
       R"(template: tmpl:1:2: executing "tmpl" at <.M>: M is not a method but has arguments)"},
      {"argument to dot", "{{. 1}}", "{}",
       R"(template: tmpl:1:2: executing "tmpl" at <.>: can't give argument to non-function .)"},
      {"undefined template", R"({{template "nope"}})", "{}",
       R"(template: tmpl:1:11: executing "tmpl" at <{{template "nope"}}>: template "nope" not defined)"},
      {"error in a defined template", R"({{define "t"}}{{.X.Y}}{{end}}{{template "t" .}})", R"({"X":1})",
       R"(template: tmpl:1:18: executing "t" at <.X.Y>: can't evaluate field Y in type interface {})"},
      {"endless recursion", R"({{define "r"}}{{template "r" .}}{{end}}{{template "r" .}})", "{}",
       R"(template: tmpl:1:25: executing "r" at <{{template "r" .}}>: exceeded maximum template depth (500))"},
      {"printf format literal", "{{printf 1}}", "{}",
       R"(template: tmpl:1:9: executing "tmpl" at <1>: expected string; found 1)"},
      {"printf format value", "{{printf .N}}", R"({"N":1})",
       R"(template: tmpl:1:9: executing "tmpl" at <.N>: wrong type for value; expected string; got int)"},
      {"int overflow", "{{18446744073709551615}}", "{}",
       R"(template: tmpl:1:2: executing "tmpl" at <18446744073709551615>: 18446744073709551615 overflows int)"},
      {"nil command", "{{nil}}", "{}", R"(template: tmpl:1:2: executing "tmpl" at <nil>: nil is not a command)"},
      {"call of a value", R"({{call .F 1}})", R"({"F":"s"})",
       R"(template: tmpl:1:2: executing "tmpl" at <call .F 1>: error calling call: non-function .F of type string)"},
      {"call of nothing", "{{call .Nope}}", "{}",
       R"(template: tmpl:1:2: executing "tmpl" at <call .Nope>: error calling call: call of nil)"},
      {"call without a function", "{{call}}", "{}",
       R"(template: tmpl:1:2: executing "tmpl" at <call>: wrong number of args for call: want at least 1 got 0)"},
      {"user function error", R"({{fail "x"}})", "{}",
       R"(template: tmpl:1:2: executing "tmpl" at <fail "x">: error calling fail: boom here)"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + ": " + std::string(c.Text));
    auto t = Template::Parse("tmpl", c.Text, TestFuncs());
    // Parsing has to succeed here, since wrong argument counts, undefined templates and type
    // mismatches are found only during execution. A parse failure would mean that the error had
    // moved to the other phase.
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    auto out = t->Execute(Json::parse(c.Data));
    // If the execution succeeds against expectation, the output it produced is shown in the
    // failure.
    ASSERT_FALSE(out.has_value()) << *out;
    EXPECT_EQ(out.error().Message(), c.Want);
  }
}

TEST(TemplateTest, UserFunctionErrorKeepsItsCause) {
  auto t = Template::Parse("tmpl", "a{{fail}}b", TestFuncs());
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  // The text a comes before the failing action, yet the caller gets an error and no partial
  // output.
  auto out = t->Execute(Json::object());
  ASSERT_FALSE(out.has_value());
  // Compares by cause and not by text, so it holds only if the executor wraps the function's error
  // when adding the position and "error calling fail" instead of copying its message.
  EXPECT_TRUE(Is(out.error(), ErrBoom));
}

TEST(TemplateTest, FunctionNamesAreChecked) {
  FuncMap funcs;
  // The template text is a plain x that calls nothing, so the rejection comes from checking the
  // map itself. The message has no template name or line because the fault lies in no position of
  // the text.
  funcs["a-b"] = [](std::span<const Json>) -> Result<Json> { return Json(); };
  auto t = Template::Parse("tmpl", "x", funcs);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Message(), R"(function name "a-b" is not a valid identifier)");
}

TEST(TemplateTest, NestingIsBounded) {
  // Parentheses and control structures are tested separately, as both nest in the parser and both
  // must stop at the limit with the same message. 1500 levels are far above the limit of 200.
  std::string parens = "{{" + std::string(1500, '(') + "1" + std::string(1500, ')') + "}}";
  auto t = Template::Parse("tmpl", parens);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Message(), "template: tmpl:1: max expression depth exceeded");
  std::string ifs;
  // The 300 ifs are left unclosed on purpose: the depth error has to appear while they are being
  // opened, before the parser reaches the end of the text and could report an unexpected EOF.
  for (int i = 0; i < 300; ++i) ifs += "{{if 1}}";
  t = Template::Parse("tmpl", ifs);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Message(), "template: tmpl:1: max expression depth exceeded");
}

TEST(TemplateTest, DeepButBoundedNestingRuns) {
  std::string text;
  // 190 levels stay just under the parse limit of 200, so this guards against the limit being set
  // too low and shows that execution copes with such depth as well.
  for (int i = 0; i < 190; ++i) text += "{{if .}}";
  text += "deep";
  for (int i = 0; i < 190; ++i) text += "{{end}}";
  auto t = Template::Parse("tmpl", text);
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  // The data 1 is true, and if does not change dot, so each of the nested conditions passes and
  // the innermost text is printed once.
  EXPECT_EQ(t->Execute(Json(1)).value(), "deep");
}

}  // namespace
}  // namespace brinmor::platform::tmpl
