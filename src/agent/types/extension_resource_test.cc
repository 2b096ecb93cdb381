#include "agent/types/extension_resource.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>

#include "platform/base/testing/run.h"
#include "platform/http/recorder.h"
#include "platform/http/url.h"
#include "platform/log/logger.h"
#include "platform/log/testing/capture_writer.h"

namespace brinmor::agent::types {
namespace BRINMOR_UNITY_ID {

namespace phttp = platform::http;
using brinmor::testing::RunCoroutine;

// Answers "name path=<path> raw=<raw path> query=<query>", so a test sees what reached it.
asio::awaitable<void> Echo(std::string name, phttp::ResponseWriter& w, phttp::Request& r) {
  w.Header().Set("X-Served-By", name);
  (void)co_await w.WriteString(name + " path=" + r.URL.Path + " raw=" + r.URL.RawPath + " query=" + r.URL.RawQuery);
}

class EchoResource final : public common::httpserver::Resource {
 public:
  explicit EchoResource(std::string name) : name_(std::move(name)) {}
  // The bound handler owns a copy of the name, so it stays usable after the resource itself is
  // gone.
  phttp::HandlerPtr Handler() override { return phttp::MakeHandler(std::bind_front(&Echo, name_)); }

 private:
  std::string name_;
};

// Holds values rather than references, because the recorder they come from ends with the Serve
// coroutine.
struct Answer {
  int Code = 0;
  phttp::Header Header;
  std::string Body;
};

// Handler, method and target are taken by value so that the coroutine frame owns them across
// suspensions.
asio::awaitable<Answer> Serve(phttp::HandlerPtr handler, std::string method, std::string target) {
  auto r = phttp::NewServerRequest(Background(), method, target);
  // EXPECT, not ASSERT: a failed ASSERT expands to a plain return statement, which a coroutine may
  // not contain.
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  phttp::ResponseRecorder w;
  co_await handler->ServeHTTP(w, *r);
  co_return Answer{w.Code(), w.ResultHeader(), w.Body()};
}

Answer Get(const phttp::HandlerPtr& handler, std::string method, std::string target) {
  return RunCoroutine(Serve(handler, std::move(method), std::move(target)));
}

TEST(ExtensionResourceTest, RoutesEachHalfBelowItsPrefix) {
  auto api = std::make_shared<EchoResource>("api");
  auto ui = std::make_shared<EchoResource>("ui");
  struct Case {
    const char* Name;
    std::shared_ptr<common::httpserver::Resource> api, ui;
    const char* Method;
    const char* Target;
    int Code;
    std::string Body;  // compared when the answer is not a redirect
    const char* Location = "";
  };
  // In the escaped slash case the decoded path "/api/a/b" and the raw path "/api/a%2Fb" each lose
  // the four characters of "/api", giving "/a/b" and "/a%2Fb". Where the target needs no special
  // escaping the raw path is empty and stays so. "/uix" matches neither "/ui/" nor the bare "/ui",
  // hence the 404.
  const Case cases[] = {
      {"ui index", api, ui, "GET", "/ui/", 200, "ui path=/ raw= query="},
      {"ui asset", api, ui, "GET", "/ui/assets/app.js", 200, "ui path=/assets/app.js raw= query="},
      {"api route keeps its query", api, ui, "GET", "/api/items?x=1", 200, "api path=/items raw= query=x=1"},
      {"api takes every method", api, ui, "DELETE", "/api/items/7", 200, "api path=/items/7 raw= query="},
      {"escaped slash stays escaped", api, ui, "GET", "/api/a%2Fb", 200, "api path=/a/b raw=/a%2Fb query="},
      {"bare ui redirects relatively", api, ui, "GET", "/ui", 301, "", "ui/"},
      {"bare api redirects relatively", api, ui, "GET", "/api", 301, "", "api/"},
      {"head of the bare prefix redirects too", api, ui, "HEAD", "/ui", 301, "", "ui/"},
      {"a prefix is a whole segment", api, ui, "GET", "/uix", 404, "404 page not found\n"},
      {"root belongs to neither", api, ui, "GET", "/", 404, "404 page not found\n"},
      {"other paths", api, ui, "GET", "/other/x", 404, "404 page not found\n"},
      {"api only: ui is gone", api, nullptr, "GET", "/ui/", 404, "404 page not found\n"},
      {"api only: bare ui is gone", api, nullptr, "GET", "/ui", 404, "404 page not found\n"},
      {"api only: api still served", api, nullptr, "GET", "/api/deep/er?q", 200, "api path=/deep/er raw= query=q"},
      {"ui only: api is gone", nullptr, ui, "GET", "/api/items", 404, "404 page not found\n"},
      {"neither: ui", nullptr, nullptr, "GET", "/ui/", 404, "404 page not found\n"},
      {"neither: api", nullptr, nullptr, "POST", "/api/x", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The extension is a temporary that dies at the end of this statement, so the handler must
    // itself keep alive all it needs to serve the request below.
    auto handler = NewExtensionResource(c.api, c.ui)->Handler();
    Answer a = Get(handler, c.Method, c.Target);
    EXPECT_EQ(a.Code, c.Code);
    if (c.Code == 301) {
      EXPECT_EQ(a.Header.Get("Location"), c.Location);
      EXPECT_EQ(a.Body, "");
    } else {
      EXPECT_EQ(a.Body, c.Body);
    }
  }
}

// The management interface strips "/extensions/<id>" before the extension sees the path; the
// relative redirect must then still land inside the same tunnel's extension.
asio::awaitable<void> ServeTunnelExtension(phttp::HandlerPtr extension, phttp::ResponseWriter& w, phttp::Request& r) {
  // For "/extensions/0f3a/ui" the id is "0f3a", so the prefix is 16 characters long and "/ui" is
  // left for the extension.
  std::string prefix = "/extensions/" + r.PathValue("id");
  phttp::Request inner = r;
  // Only the decoded path is cut, which is enough for the targets used here because they contain
  // no escapes.
  inner.URL.Path = r.URL.Path.substr(prefix.size());
  co_await extension->ServeHTTP(w, inner);
}

TEST(ExtensionResourceTest, RelativeRedirectLandsBelowAFurtherMount) {
  auto extension = NewExtensionResource(std::make_shared<EchoResource>("api"), std::make_shared<EchoResource>("ui"));
  auto outer = std::make_shared<phttp::ServeMux>();
  ASSERT_TRUE(outer->HandleFunc("/extensions/{id}/", std::bind_front(&ServeTunnelExtension, extension->Handler()))
                  .has_value());
  const char* start = "/extensions/0f3a/ui";
  Answer first = Get(outer, "GET", start);
  ASSERT_EQ(first.Code, 301);
  auto base = phttp::URL::ParseRequestURI(start);
  auto ref = phttp::URL::Parse(first.Header.Get("Location"));
  ASSERT_TRUE(base.has_value() && ref.has_value());
  // Resolving "ui/" replaces the last segment of the base, "ui", and so keeps "/extensions/0f3a/".
  // A Location of "/ui/" would resolve to the root and lose the tunnel.
  std::string next = base->ResolveReference(*ref).RequestURI();
  EXPECT_EQ(next, "/extensions/0f3a/ui/");
  // Two strips happen on this request: the outer one leaves "/ui/", the extension's own leaves
  // "/".
  Answer second = Get(outer, "GET", next);
  EXPECT_EQ(second.Code, 200);
  EXPECT_EQ(second.Body, "ui path=/ raw= query=");
}

// Appends its name to X-Order on the way in.
phttp::HandlerPtr Named(std::string name, phttp::HandlerPtr next);

asio::awaitable<void> ServeNamed(std::string name, phttp::HandlerPtr next, phttp::ResponseWriter& w,
                                 phttp::Request& r) {
  std::string order = w.Header().Get("X-Order");
  // Written before next is called, so the outermost middleware is listed first; the first name
  // gets no leading comma.
  w.Header().Set("X-Order", order.empty() ? name : order + "," + name);
  co_await next->ServeHTTP(w, r);
}

phttp::HandlerPtr Named(std::string name, phttp::HandlerPtr next) {
  return phttp::MakeHandler(std::bind_front(&ServeNamed, std::move(name), std::move(next)));
}

TEST(ExtensionResourceTest, MiddlewaresWrapInTheOrderAdded) {
  auto extension = NewExtensionResource(std::make_shared<EchoResource>("api"), nullptr);
  // Binding the name leaves a function from handler to handler, the shape Use expects. The names
  // are split over two calls to show that the second appends instead of replacing.
  extension->Use({std::bind_front(&Named, "first"), std::bind_front(&Named, "second")});
  extension->Use({std::bind_front(&Named, "third")});
  Answer a = Get(extension->Handler(), "GET", "/api/x");
  EXPECT_EQ(a.Header.Get("X-Order"), "first,second,third");
  EXPECT_EQ(a.Header.Get("X-Served-By"), "api");
  // Every path passes them, also one that no half serves.
  Answer missing = Get(extension->Handler(), "GET", "/nowhere");
  // The 404 comes from the router inside the chain, which is why the middlewares have already left
  // their names.
  EXPECT_EQ(missing.Code, 404);
  EXPECT_EQ(missing.Header.Get("X-Order"), "first,second,third");
}

TEST(ExtensionResourceTest, MountPrefixedRefusesPrefixesOutsideTheRule) {
  auto api = std::make_shared<EchoResource>("api");
  auto router = std::make_shared<phttp::ServeMux>();
  ASSERT_TRUE(MountPrefixed(*router, "/dmarc", api).has_value());
  struct Case {
    const char* Prefix;
  };
  // The first six break the prefix rule itself. The last is well formed but already mounted above,
  // so it is the router's registration that refuses it.
  const Case refused[] = {{""}, {"/"}, {"dmarc"}, {"/dmarc/"}, {"/a b"}, {"/{name}"}, {"/dmarc"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.Prefix);
    EXPECT_FALSE(MountPrefixed(*router, c.Prefix, api).has_value());
  }
  // The refused attempts, the duplicate included, must leave the first mount working.
  Answer a = Get(router, "GET", "/dmarc/x");
  EXPECT_EQ(a.Body, "api path=/x raw= query=");
}

TEST(ExtensionResourceTest, StatusIsOK) {
  auto extension = NewExtensionResource(nullptr, nullptr);
  auto status = RunCoroutine(extension->Status(Background()));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->dump(), R"({"Status":"OK"})");
}

TEST(BaseManagementResourceTest, NoncesAreFreshSixteenByteBase64) {
  std::string a = BaseManagementResource::Nonce();
  std::string b = BaseManagementResource::Nonce();
  // Sixteen bytes encode as five full groups (15 bytes, 20 characters) plus one group for the last
  // byte, which ends in two padding characters: 24 in all.
  ASSERT_EQ(a.size(), 24u);
  EXPECT_TRUE(a.ends_with("==")) << a;
  EXPECT_NE(a, b);
  unsigned char raw[24];
  int n = EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(a.data()), static_cast<int>(a.size()));
  // A valid nonce decodes to 18 here. Malformed input makes the decoder return -1, which fails the
  // comparison too.
  EXPECT_EQ(n - 2, 16);  // the decoder counts the two padding characters as bytes
}

TEST(BaseManagementResourceTest, SecurityHeadersAreAddedAfterThosePresent) {
  phttp::ResponseRecorder w;
  // Set beforehand so that the check further down can tell adding from replacing.
  w.Header().Add("X-Frame-Options", "DENY");
  BaseManagementResource::SetSecurityHeaders(w, "bm9uY2U=");
  EXPECT_EQ(w.Header().Get("Content-Security-Policy"),
            "default-src 'none'; connect-src 'self'; img-src 'self'; script-src 'self' 'nonce-bm9uY2U='; "
            "style-src 'self' 'nonce-bm9uY2U='; object-src 'none'");
  struct Case {
    const char* Header;
    const char* Value;
  };
  const Case fixed[] = {
      {"Referrer-Policy", "same-origin"},
      {"Strict-Transport-Security", "max-age=63072000; includeSubdomains; preload"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-XSS-Protection", "1; mode=block"},
  };
  for (const auto& c : fixed) {
    SCOPED_TRACE(c.Header);
    // Values compares the whole list, so a header added twice by one call would fail; Get would
    // not reveal it.
    EXPECT_EQ(w.Header().Values(c.Header), std::vector<std::string>{c.Value});
  }
  EXPECT_EQ(w.Header().Values("X-Frame-Options"), (std::vector<std::string>{"DENY", "SAMEORIGIN"}));

  // A second call must add another full set with its own nonce, leaving the first policy at index
  // 0.
  BaseManagementResource::SetSecurityHeaders(w, "second");
  auto csp = w.Header().Values("Content-Security-Policy");
  ASSERT_EQ(csp.size(), 2u);
  EXPECT_NE(csp[1].find("script-src 'self' 'nonce-second'"), std::string::npos);
  EXPECT_NE(csp[1].find("style-src 'self' 'nonce-second'"), std::string::npos);
  for (const auto& c : fixed) EXPECT_EQ(w.Header().Values(c.Header).size(), 2u) << c.Header;
}

asio::awaitable<void> Render(nlohmann::ordered_json value, phttp::ResponseWriter& w, phttp::Request& r) {
  // A deliberately different type: the single Content-Type expected afterwards proves that
  // RenderJSON replaces it, on success and on failure.
  w.Header().Set("Content-Type", "text/html");
  co_await BaseManagementResource::RenderJSON(w, r, std::move(value));
}

TEST(BaseManagementResourceTest, RenderJSONAnswersTheValueOrA500) {
  auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
  // The request carries this context, which is how the log line of a failed encoding reaches the
  // capturing writer.
  Context ctx = platform::log::WithLogger(Background(), platform::log::Logger(writer));
  struct Case {
    const char* Name;
    nlohmann::ordered_json Value;
    int Code;
    const char* ContentType;
    const char* Body;
    bool Logged;
  };
  const Case cases[] = {
      {"object", nlohmann::ordered_json::parse(R"({"message":"<hi>","n":2})"), 200, "application/json",
       "{\"message\":\"\\u003chi\\u003e\",\"n\":2}\n", false},
      {"list", nlohmann::ordered_json::parse("[1,2]"), 200, "application/json", "[1,2]\n", false},
      {"not encodable", nlohmann::ordered_json(std::nan("")), 500, "text/plain; charset=utf-8",
       "Internal Server Error\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The writer is shared by all cases, so it is emptied to count only the current case's
    // messages.
    writer->Clear();
    auto r = phttp::NewServerRequest(ctx, "GET", "/api/x");
    ASSERT_TRUE(r.has_value());
    phttp::ResponseRecorder w;
    // The value is copied into the coroutine, while the recorder and request are passed by
    // reference and outlive the blocking call.
    RunCoroutine(Render(c.Value, w, *r));
    EXPECT_EQ(w.Code(), c.Code);
    EXPECT_EQ(w.ResultHeader().Values("Content-Type"), std::vector<std::string>{c.ContentType});
    EXPECT_EQ(w.Body(), c.Body);
    EXPECT_EQ(writer->WithMessage("failed to encode JSON").size(), c.Logged ? 1u : 0u);
  }
}

}  // namespace
}  // namespace brinmor::agent::types
