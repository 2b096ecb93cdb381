/*
 * Checks what an HTML template writes when a value is printed at different places in markup: it
 * has to come out escaped for that place, be replaced by a placeholder URL, or make the run fail.
 * Three tests are tables of rows fed to RunHTMLCases, which parses a row's template, runs it with
 * the value as a JSON string and compares the output or the error. The others drive Template
 * directly, for places that depend on branches, called templates or an empty value, and for text
 * templates, which escape nothing.
 */
#include "platform/template/html.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/template/template.h"

namespace brinmor::platform::tmpl {
namespace BRINMOR_UNITY_ID {

using Json = nlohmann::ordered_json;

// One table row. The string_view members point at literals, which lets the tables be static
// constexpr. Rows that expect output leave Fails out; rows that expect a refusal end in true.
struct HTMLCase {
  std::string_view Name;
  std::string_view Text;  // the template; {{.}} is the value
  std::string_view Value;
  std::string_view Want;  // the output, or a part of the error when `fails`
  bool Fails = false;
};

// Parsing has to succeed for failing rows too, since the refusal is expected from Execute.
// ASSERT_* returns from this helper, so a row that trips one hides the rows after it, while a
// failed EXPECT_* lets the loop go on.
void RunHTMLCases(std::span<const HTMLCase> cases) {
  for (const HTMLCase& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + ": " + std::string(c.Text) + " with " + std::string(c.Value));
    auto t = Template::ParseHTML("page", c.Text);
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    // The copy takes the view's full length, so a value with a NUL byte inside reaches the
    // template whole.
    auto out = t->Execute(Json(std::string(c.Value)));
    if (c.Fails) {
      ASSERT_FALSE(out.has_value()) << "wrote " << *out;
      // A refusal is matched by a fragment of its message, while output has to match exactly.
      EXPECT_NE(out.error().Message().find(c.Want), std::string::npos) << out.error().Message();
      continue;
    }
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_EQ(*out, c.Want);
  }
}

TEST(HTMLTemplateTest, TextAndAttributeValuesAreEscapedForWhereTheyLand) {
  // A bare space would end an unquoted value, so there it becomes &#32; and = becomes &#61;, while
  // inside quotes both stay and the quote characters are escaped. An & is escaped even where it
  // already begins an entity. The NUL row passes a length of 3, as the view would otherwise stop
  // at the NUL, and its expected text is split into two literals so that the b is not read as
  // another hex digit of \xBD.
  static constexpr HTMLCase kCases[] = {
      {"text", "<p>{{.}}</p>", "\"><script>alert(1)</script>", "<p>&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
      {"text keeps plain words", "<p>{{.}}</p>", "Hello, world.", "<p>Hello, world.</p>"},
      {"ampersands and entities", "<p>{{.}}</p>", "&lt;b&gt; & &#60;", "<p>&amp;lt;b&amp;gt; &amp; &amp;#60;</p>"},
      {"nul byte", "<p>{{.}}</p>", std::string_view("a\0b", 3), "<p>a\xEF\xBF\xBD" "b</p>"},
      {"double-quoted attribute", R"-(<a title="{{.}}">)-", R"-(x" onmouseover="alert(1))-",
       R"-(<a title="x&#34; onmouseover=&#34;alert(1)">)-"},
      {"single-quoted attribute", "<a title='{{.}}'>", "x' onclick='alert(1)",
       "<a title='x&#39; onclick=&#39;alert(1)'>"},
      {"unquoted attribute", "<a title={{.}}>", "x onclick=alert(1)>",
       "<a title=x&#32;onclick&#61;alert(1)&gt;>"},
      {"unquoted attribute right after =", "<input value={{.}} type=text>", "a b", "<input value=a&#32;b type=text>"},
      {"empty value before an unquoted attribute", "<input value={{.}}>", "", "<input value=>"},
      {"tabs and backticks unquoted", "<a title={{.}}>", "a\tb`c", "<a title=a&#9;b&#96;c>"},
      {"after an attribute closes", R"-(<a title="t">{{.}}</a>)-", "<b>", R"-(<a title="t">&lt;b&gt;</a>)-"},
      {"title is text", "<title>{{.}}</title>", "</title><script>", "<title>&lt;/title&gt;&lt;script&gt;</title>"},
      {"textarea is text", "<textarea>{{.}}</textarea>", "</textarea>x", "<textarea>&lt;/textarea&gt;x</textarea>"},
      {"after a script ends", "<script>var a = 1;</script><p>{{.}}</p>", "<i>",
       "<script>var a = 1;</script><p>&lt;i&gt;</p>"},
      {"script end tag in upper case", "<SCRIPT>x</SCRIPT >{{.}}", "<", "<SCRIPT>x</SCRIPT >&lt;"},
      {"a comment's end", "<!-- c -->{{.}}", "<", "<!-- c -->&lt;"},
      {"a doctype", "<!DOCTYPE html><p>{{.}}", "'", "<!DOCTYPE html><p>&#39;"},
      {"attribute names are not values", "<input disabled title=\"{{.}}\">", "\"", "<input disabled title=\"&#34;\">"},
      {"aria and nonce values", R"-(<style nonce="{{.}}">)-", "abc\"def", R"-(<style nonce="abc&#34;def">)-"},
  };
  RunHTMLCases(kCases);
}

TEST(HTMLTemplateTest, URLsKeepOnlySafeSchemes) {
  // Expected output combines URL escaping and attribute escaping: a space turns into %20, and an &
  // between query parameters into &amp;. After a ? or # written by the template the value is one
  // component, so a&b=c#d becomes a%26b%3Dc%23d. An escape such as %20 is kept, but the % of %zz
  // begins no valid escape and becomes %25.
  static constexpr HTMLCase kCases[] = {
      {"https", R"-(<a href="{{.}}">)-", "https://example.com/a?b=c&d=e", R"-(<a href="https://example.com/a?b=c&amp;d=e">)-"},
      {"http in upper case", R"-(<a href="{{.}}">)-", "HTTP://example.com/", R"-(<a href="HTTP://example.com/">)-"},
      {"mailto", R"-(<a href="{{.}}">)-", "mailto:a@example.com", R"-(<a href="mailto:a@example.com">)-"},
      {"relative path", R"-(<a href="{{.}}">)-", "/docs/a b", R"-(<a href="/docs/a%20b">)-"},
      {"relative file", R"-(<a href="{{.}}">)-", "page.html", R"-(<a href="page.html">)-"},
      {"protocol-relative", R"-(<img src="{{.}}">)-", "//cdn.example.com/x.png", R"-(<img src="//cdn.example.com/x.png">)-"},
      {"javascript", R"-(<a href="{{.}}">)-", "javascript:alert(1)", R"-(<a href="#brinmor-unsafe-url">)-"},
      {"mixed case", R"-(<a href="{{.}}">)-", "JaVaScRiPt:alert(1)", R"-(<a href="#brinmor-unsafe-url">)-"},
      {"leading space", R"-(<a href="{{.}}">)-", " \tjavascript:alert(1)", R"-(<a href="#brinmor-unsafe-url">)-"},
      {"leading space before https", R"-(<a href="{{.}}">)-", " \n https://e.com/ x", R"-(<a href="https://e.com/%20x">)-"},
      {"tab inside the scheme", R"-(<a href="{{.}}">)-", "java\tscript:alert(1)", R"-(<a href="#brinmor-unsafe-url">)-"},
      {"data", R"-(<iframe src="{{.}}">)-", "data:text/html,<script>alert(1)</script>",
       R"-(<iframe src="#brinmor-unsafe-url">)-"},
      {"vbscript in a form", R"-(<form action="{{.}}">)-", "vbscript:msgbox", R"-(<form action="#brinmor-unsafe-url">)-"},
      {"entity-encoded colon stays inert", R"-(<a href="{{.}}">)-", "javascript&#58;alert(1)",
       R"-(<a href="javascript&amp;#58;alert(1)">)-"},
      {"named colon stays inert", R"-(<a href="{{.}}">)-", "javascript&colon;alert(1)",
       R"-(<a href="javascript&amp;colon;alert(1)">)-"},
      {"quotes of both kinds", R"-(<a href="{{.}}">)-", R"-(https://e.com/"'><script>)-",
       R"-(<a href="https://e.com/%22&#39;%3E%3Cscript%3E">)-"},
      {"single-quoted URL", "<a href='{{.}}'>", "https://e.com/'x", "<a href='https://e.com/&#39;x'>"},
      {"unquoted URL", "<a href={{.}}>", "https://e.com/?a=b c", "<a href=https://e.com/?a&#61;b%20c>"},
      {"unquoted javascript", "<a href={{.}}>", "javascript:alert(1)", "<a href=#brinmor-unsafe-url>"},
      {"scheme decided by the text", R"-(<a href="https://e.com/{{.}}">)-", "javascript:alert(1)",
       R"-(<a href="https://e.com/javascript:alert(1)">)-"},
      {"query part is one component", R"-(<a href="/search?q={{.}}">)-", "a&b=c#d",
       R"-(<a href="/search?q=a%26b%3Dc%23d">)-"},
      {"fragment part", R"-(<a href="#{{.}}">)-", "x y/\"", R"-(<a href="#x%20y%2F%22">)-"},
      {"a scheme the value completes", R"-(<a href="java{{.}}">)-", "script:alert(1)",
       R"-(<a href="java#brinmor-unsafe-url">)-"},
      {"escapes already made stay", R"-(<a href="{{.}}">)-", "/a%20b%zz", R"-(<a href="/a%20b%25zz">)-"},
      {"non-ASCII is percent-escaped", R"-(<a href="{{.}}">)-", "/caf\xC3\xA9", R"-(<a href="/caf%C3%A9">)-"},
      {"other URL attributes", R"-(<video poster="{{.}}">)-", "javascript:x", R"-(<video poster="#brinmor-unsafe-url">)-"},
      {"namespaced href", R"-(<svg><a xlink:href="{{.}}">)-", "javascript:x", R"-(<svg><a xlink:href="#brinmor-unsafe-url">)-"},
      {"a data attribute of a URL", R"-(<div data-href="{{.}}">)-", "javascript:x", R"-(<div data-href="#brinmor-unsafe-url">)-"},
      {"text spaces before the URL", R"-(<a href=" {{.}}">)-", "https://e.com/", R"-(<a href=" https://e.com/">)-"},
      {"a name ending in url", R"-(<div data-url="{{.}}">)-", "javascript:x", R"-(<div data-url="#brinmor-unsafe-url">)-"},
      {"attribute name in upper case", R"-(<a HREF="{{.}}">)-", "javascript:x", R"-(<a HREF="#brinmor-unsafe-url">)-"},
      {"a plain attribute keeps its text", R"-(<a title="{{.}}">)-", "javascript:x", R"-(<a title="javascript:x">)-"},
  };
  RunHTMLCases(kCases);
}

TEST(HTMLTemplateTest, ValuesAreRefusedWhereNoEscapingMakesThemSafe) {
  // In the script, style, tag and comment rows the place alone decides, so even an empty string is
  // refused. Some URL rows depend on text after the value: java alone is a relative URL, and only
  // the script: that follows makes it a javascript URL. The last row ends inside the attribute, so
  // that check is needed at the end of the output too.
  static constexpr HTMLCase kCases[] = {
      {"script body", "<script>var x = {{.}};</script>", "1", "values are refused in the body of <script>", true},
      {"script with attributes", "<script nonce=\"n\">{{.}}</script>", "", "body of <script>", true},
      {"style body", "<style>p { color: {{.}} }</style>", "red", "values are refused in the body of <style>", true},
      {"event handler", R"-(<button onclick="go({{.}})">)-", "1", "values are refused in the onclick attribute", true},
      {"event handler in upper case", R"-(<body ONLOAD="{{.}}">)-", "x", "onload attribute", true},
      {"unquoted event handler", "<a onmouseover={{.}}>", "x", "onmouseover attribute", true},
      {"style attribute", R"-(<p style="color: {{.}}">)-", "red", "values are refused in the style attribute", true},
      {"srcset", R"-(<img srcset="{{.}}">)-", "a.png 1x", "srcset attribute", true},
      {"srcdoc", R"-(<iframe srcdoc="{{.}}">)-", "<script>", "srcdoc attribute", true},
      {"tag name", "<{{.}}>", "script", "values are refused inside a tag", true},
      {"attribute name", "<a {{.}}=\"x\">", "onclick", "inside a tag", true},
      {"between attributes", "<a href=\"/\" {{.}}>", "onclick=alert(1)", "inside a tag", true},
      {"comment", "<!-- {{.}} -->", "--><script>", "comments", true},
      {"a '>' inside a comment", "<!-- a > b {{.}} -->", "x", "comments", true},
      {"doctype", "<!DOCTYPE {{.}}>", "html", "comments and declarations", true},
      {"closing tag of title", "<title>x</{{.}}", "title", "end tag of <title>", true},
      {"a javascript URL written by the template", R"-(<a href="javascript:{{.}}">)-", "alert(1)",
       "values are refused in a \"javascript\" URL", true},
      {"a scheme the text completes", R"-(<a href="{{.}}script:alert(1)">)-", "java",
       "a value made the href attribute a \"javascript\" URL", true},
      {"an entity the text completes", R"-(<a href="{{.}}&#58;alert(1)">)-", "javascript",
       "a \"javascript\" URL", true},
      {"a URL left open", R"-(<a href="{{.}}script:x)-", "java", "a \"javascript\" URL", true},
  };
  RunHTMLCases(kCases);
}

TEST(HTMLTemplateTest, ContextFollowsBranchesAndCalledTemplates) {
  // The if opens either a script or a paragraph and leaves it open, so where .Tail lands is known
  // only when the template runs. Parsing therefore has to succeed here, and the refusal can come
  // only from Execute.
  auto t = Template::ParseHTML("page",
                               R"-({{define "link"}}<a href="{{.URL}}" title='{{.Title}}'>{{.Title}}</a>{{end}})-"
                               R"-(<ul>{{range .Links}}<li>{{template "link" .}}</li>{{end}}</ul>)-"
                               R"-({{if .Script}}<script>{{else}}<p>{{end}}{{.Tail}})-");
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  Json data = Json::parse(R"-({"Links":[{"URL":"javascript:x","Title":"a'b"},{"URL":"/ok","Title":"<c>"}],
                              "Script":false,"Tail":"<end>"})-");
  auto out = t->Execute(data);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out,
            R"-(<ul><li><a href="#brinmor-unsafe-url" title='a&#39;b'>a&#39;b</a></li>)-"
            R"-(<li><a href="/ok" title='&lt;c&gt;'>&lt;c&gt;</a></li></ul><p>&lt;end&gt;)-");
  // The same value after the branch that opens a script is refused, at the action that prints it.
  data["Script"] = true;
  // The same parsed template runs a second time, so nothing about the place of .Tail may carry
  // over from the first run.
  auto refused = t->Execute(data);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("at <.Tail>: values are refused in the body of <script>"), std::string::npos)
      << refused.error().Message();
}

// An empty value right after "=" leaves the browser before the attribute value, so the text
// that follows becomes that value; the escaping follows the browser, not the look of the markup.
TEST(HTMLTemplateTest, AnEmptyUnquotedValueLeavesTheNextTextAsTheValue) {
  auto t = Template::ParseHTML("page", R"-(<a title={{.A}} href="{{.B}}">)-");
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  // title is `href="javascript:x"`: the value is inert text there, not a URL.
  auto out = t->Execute(Json::parse(R"-({"A":"","B":"javascript:x"})-"));
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, R"-(<a title= href="javascript:x">)-");
  // With a non-empty A the space after it ends the title value, so href is an attribute name again
  // and B is treated as a URL.
  auto filled = t->Execute(Json::parse(R"-({"A":"t","B":"javascript:x"})-"));
  ASSERT_TRUE(filled.has_value()) << filled.error().Message();
  EXPECT_EQ(*filled, R"-(<a title=t href="#brinmor-unsafe-url">)-");
}

// The same kind of markup goes through Parse instead of ParseHTML: the scheme is not looked at,
// and the quote and < of the value come out raw.
TEST(HTMLTemplateTest, ATextTemplateWritesValuesAsTheyAre) {
  auto t = Template::Parse("text", R"-(<a href="{{.}}">)-");
  ASSERT_TRUE(t.has_value());
  auto out = t->Execute(Json("javascript:x\"<"));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, R"-(<a href="javascript:x"<">)-");
}

}  // namespace
}  // namespace brinmor::platform::tmpl
