/*
 * Drives the setup page through its handler, recording replies in memory and reading tokens,
 * cookies and error text back out of the HTML. The fixture gives each test an empty users file and
 * shares with the resource a clock that can be moved and a switch that makes the random source
 * fail. The usual path is Get, then Submit with that reply's token and cookie, then checks on the
 * status, the page, the log and the store. Because a pair is good for one attempt, a submission
 * meant to get past the token check needs a Get of its own first.
 */
#include "agent/management/setup_page.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "auth/http/basic_config.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/http/cookie.h"
#include "platform/http/proxy.h"
#include "platform/http/recorder.h"
#include "platform/http/url.h"
#include "platform/log/testing/capture_writer.h"

namespace brinmor::agent::management {
namespace BRINMOR_UNITY_ID {

namespace fs = std::filesystem;
namespace phttp = platform::http;
namespace log = platform::log;

// The value of the first attribute `name="..."` after `after` in html, or empty.
std::string AttributeAfter(const std::string& html, const std::string& after, const std::string& name) {
  // A plain text search, not a parser: the attribute must stand after the anchor in the same tag,
  // or a later tag's value is returned. With the anchor name="csrf_token" and the name value, the
  // text name="csrf_token" value="AB" gives AB. The result keeps its HTML escapes.
  size_t at = html.find(after);
  if (at == std::string::npos) return {};
  at = html.find(name + "=\"", at);
  if (at == std::string::npos) return {};
  // Steps over the name, the equals sign and the opening quote: 5 + 2 = 7 characters for value.
  at += name.size() + 2;
  return html.substr(at, html.find('"', at) - at);
}

// Holds what the recorder captured, so a test can keep several replies and mix the token of one
// with the cookie of another.
struct Reply {
  int Code = 0;
  phttp::Header Header;
  std::string Body;

  std::optional<phttp::Cookie> Session() const {
    // A reply may carry several Set-Cookie lines; the first one that parses and has the setup
    // cookie's name is taken.
    for (const std::string& line : Header.Values("Set-Cookie")) {
      Result<phttp::Cookie> c = phttp::ParseSetCookie(line);
      if (c && c->Name == kSetupSessionCookie) return *c;
    }
    return std::nullopt;
  }
  std::string CSRFToken() const { return AttributeAfter(Body, "name=\"csrf_token\"", "value"); }
  std::string Username() const { return AttributeAfter(Body, "name=\"username\"", "value"); }
  // The text of the error box, or empty.
  std::string ErrorBox() const {
    size_t at = Body.find("role=\"alert\">");
    if (at == std::string::npos) return {};
    // The length of role="alert"> itself, so the text starts right after the tag closes.
    at += 13;
    return Body.substr(at, Body.find("</div>", at) - at);
  }
};

// The defaults make a submission that is accepted, so a test changes just the field it is about:
// Form("") has an empty name but a good password and a matching confirmation.
struct Form {
  explicit Form(std::string username = "admin", std::string password = "correct horse",
                std::optional<std::string> confirm = std::nullopt)
      : Username(std::move(username)), Password(std::move(password)), Confirm(std::move(confirm)) {}
  std::string Username;
  std::string Password;
  std::optional<std::string> Confirm;  // none: the password
};

// A setup page over a fresh users file, a clock the test moves and a log the test reads.
class SetupPageTest : public ::testing::Test {
 protected:
  SetupPageTest() {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // directory.
    dir_ = fs::temp_directory_path() / ("setup-page-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left, since an old users
    // file would turn submissions into 409.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    store = NewLiveStore((dir_ / "htpasswd").string(), brinmor::auth::http::basic::ServerConfig{}).value();
    SetupOptions options;
    // Copies the pointer, not the time, so a later *now += moves the clock the resource already
    // holds. The random switch below is shared in the same way.
    options.Now = [now = now] { return *now; };
    options.Random = [fail = random_fails](std::span<uint8_t> out) -> Status {
      if (*fail) return Error("random source failed");
      return platform::diceware::CryptoRandomBytes(out);
    };
    resource = NewSetupResource(store, options).value();
    handler = resource->Handler();
  }
  ~SetupPageTest() override { fs::remove_all(dir_); }

  // The strings are taken by value because this is a coroutine: they live in its frame until the
  // reply is ready, even when the caller passed temporaries.
  asio::awaitable<Reply> Send(std::string method, std::string target, std::string body = {},
                              std::string cookie = {}, bool tls = false) {
    // The handlers take their logger from the request's context, so this is what brings their
    // lines to capture.
    Context ctx = log::WithLogger(Background(), log::Logger(capture));
    auto r = phttp::NewServerRequest(ctx, method, target, std::move(body));
    EXPECT_TRUE(r.has_value());
    if (!r.has_value()) co_return Reply{};
    // Without this type ReadSetupForm would skip the body, and the POST would fail on its missing
    // token.
    if (method == "POST") r->Header.Set("Content-Type", "application/x-www-form-urlencoded");
    if (!cookie.empty()) r->Header.Set("Cookie", std::string(kSetupSessionCookie) + "=" + cookie);
    // Nothing is encrypted here; the presence of a TLS state is all that Render looks at when it
    // sets Secure.
    if (tls) r->TLS = phttp::TLSState();
    phttp::ResponseRecorder w;
    co_await handler->ServeHTTP(w, *r);
    co_return Reply{w.Code(), w.ResultHeader(), w.Body()};
  }

  asio::awaitable<Reply> Get() { co_return co_await Send("GET", "/"); }

  // Submits form with the token and cookie of page.
  asio::awaitable<Reply> Submit(const Reply& page, Form form) {
    std::optional<phttp::Cookie> session = page.Session();
    EXPECT_TRUE(session.has_value());
    // Named first: g++ 12 frees a temporary of a co_await's own full expression twice.
    std::string token = page.CSRFToken();
    // If the page had no cookie, the expectation above has already failed; an empty value then
    // leads to a 403 instead of reading an empty optional.
    std::string cookie = session ? session->Value : std::string();
    Reply reply = co_await Post(form, std::move(token), std::move(cookie));
    co_return reply;
  }

  // Token and cookie are separate arguments so that a test can leave one out or pair halves of
  // different pages. Encode escapes the fields, so names with a colon, a tab or a quote arrive
  // unchanged.
  asio::awaitable<Reply> Post(const Form& form, std::string token, std::string cookie) {
    phttp::Values values;
    values.Set("username", form.Username);
    values.Set("password", form.Password);
    values.Set("confirm", form.Confirm.value_or(form.Password));
    values.Set("csrf_token", token);
    co_return co_await Send("POST", "/", values.Encode(), cookie);
  }

  // Whether user and password pass the store's gate.
  asio::awaitable<bool> SignsIn(std::string user, std::string password) {
    auto r = phttp::NewServerRequest(Background(), "GET", "/");
    if (!r) co_return false;
    r->Header.Set("Authorization", phttp::BasicAuth(user, password));
    phttp::ResponseRecorder w;
    // The handler behind the gate answers 404 to everything, so 404 means the credentials were let
    // through, and another status means the gate itself replied.
    co_await store->Wrap(phttp::NotFoundHandler())->ServeHTTP(w, *r);
    co_return w.Code() == 404;
  }

  std::string LogText() const {
    std::string all;
    for (const std::string& line : capture->Lines()) all += line + "\n";
    return all;
  }

  fs::path dir_;
  // Set up before the constructor's body runs, which the lambdas there rely on. Time stands still
  // unless a test moves it, so expiry can be tested to the second.
  std::shared_ptr<std::chrono::system_clock::time_point> now =
      std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now());
  std::shared_ptr<bool> random_fails = std::make_shared<bool>(false);
  std::shared_ptr<log::testing::CaptureWriter> capture = std::make_shared<log::testing::CaptureWriter>();
  std::shared_ptr<LiveStore> store;
  std::shared_ptr<SetupResource> resource;
  phttp::HandlerPtr handler;
};

BRINMOR_CO_TEST_F(SetupPageTest, TheFormCarriesAFreshTokenCookieAndNoncePerRender) {
  Reply page = co_await Get();
  EXPECT_EQ(page.Code, 200);
  EXPECT_EQ(page.Header.Get("Content-Type"), "text/html");
  const std::string nonce = AttributeAfter(page.Body, "<style", "nonce");
  EXPECT_EQ(nonce.size(), 32u);
  // These are the base32 letters and digits; an equals sign used as padding would fail here.
  EXPECT_EQ(nonce.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  // The header has to name the very nonce found in the style tag, since the browser compares the
  // two.
  EXPECT_EQ(page.Header.Get("Content-Security-Policy"),
            "default-src 'none'; style-src 'self' 'nonce-" + nonce + "'; form-action 'self'; object-src 'none'");
  EXPECT_EQ(page.Header.Get("Referrer-Policy"), "same-origin");
  EXPECT_EQ(page.Header.Get("Strict-Transport-Security"), "max-age=63072000; includeSubdomains; preload");
  EXPECT_EQ(page.Header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(page.Header.Get("X-Frame-Options"), "DENY");

  std::optional<phttp::Cookie> session = page.Session();
  // Ends the test here if there is no cookie, as the lines below dereference it.
  BRINMOR_CO_ASSERT(session.has_value());
  EXPECT_EQ(session->Value.size(), 32u);
  EXPECT_EQ(session->Path, "/setup");
  EXPECT_TRUE(session->HttpOnly);
  EXPECT_FALSE(session->Secure);
  EXPECT_EQ(session->SameSite, phttp::SameSite::kStrict);
  // Ten minutes in seconds, the same span the server gives the token.
  EXPECT_EQ(session->MaxAge, std::optional<int64_t>(600));
  EXPECT_FALSE(session->Expires.has_value());
  // With no Domain attribute the browser returns the cookie only to the host that set it.
  EXPECT_TRUE(session->Domain.empty());
  const std::string token = page.CSRFToken();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_NE(token, session->Value);
  EXPECT_NE(token, nonce);

  EXPECT_EQ(page.Username(), "admin");
  EXPECT_EQ(page.ErrorBox(), "");
  for (const char* text : {"<title>Quarn Brinmor — First-Run Setup</title>", "Set up your admin account",
                           "This creates the local login for this agent's management console.",
                           "<form method=\"POST\" action=\"/setup\">", "minlength=\"8\"", "At least 8 characters.",
                           "name=\"password\"", "name=\"confirm\"", "Create admin account", "autocomplete=\"new-password\""}) {
    EXPECT_NE(page.Body.find(text), std::string::npos) << text;
  }
  // The policy's default-src 'none' would block a script anyway, so the page must work without
  // one.
  EXPECT_EQ(page.Body.find("<script"), std::string::npos);

  Reply again = co_await Get();
  EXPECT_NE(again.CSRFToken(), token);
  EXPECT_NE(again.Session()->Value, session->Value);
  EXPECT_NE(AttributeAfter(again.Body, "<style", "nonce"), nonce);

  Reply over_tls = co_await Send("GET", "/", {}, {}, true);
  BRINMOR_CO_ASSERT(over_tls.Session().has_value());
  EXPECT_TRUE(over_tls.Session()->Secure);
}

BRINMOR_CO_TEST_F(SetupPageTest, ASubmissionCreatesTheAdminThatSignsInAtOnceAndRedirectsToTheConsole) {
  Reply page = co_await Get();
  Reply done = co_await Submit(page, Form("root", "s3cret-pass!"));
  EXPECT_EQ(done.Code, 303);
  EXPECT_EQ(done.Header.Get("Location"), "/ui/");
  EXPECT_TRUE(store->HasUsers());
  // Asks the same store object the page wrote to, so the new account has to work without a
  // restart.
  EXPECT_TRUE(co_await SignsIn("root", "s3cret-pass!"));
  // The counterpart that shows the gate does compare passwords; otherwise the check above could
  // pass for anything.
  EXPECT_FALSE(co_await SignsIn("root", "wrong-pass!!"));
  // Masks out all but the permission bits and expects 0600: read and write for the owner, nothing
  // for others.
  EXPECT_EQ(fs::status(store->Path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  std::vector<nlohmann::ordered_json> created = capture->WithMessage("local admin account created via setup wizard");
  BRINMOR_CO_ASSERT(created.size() == 1u);
  EXPECT_EQ(created[0].value("username", ""), "root");
  // Neither the password nor the form's secrets reach the log.
  EXPECT_EQ(LogText().find("s3cret-pass!"), std::string::npos) << LogText();
  EXPECT_EQ(LogText().find(page.CSRFToken()), std::string::npos);

  // The same form again, and any later one: the setup is over.
  Reply replay = co_await Submit(page, Form("root", "other-pass!"));
  // The token was spent by the first submission, yet the answer is 409 and not 403, because the
  // account check comes before the token check.
  EXPECT_EQ(replay.Code, 409);
  EXPECT_EQ(replay.Body, "setup has already been completed\n");
  Reply later = co_await Get();
  EXPECT_EQ(later.Code, 200);
  EXPECT_TRUE(later.Session().has_value());
  // This pair is fresh and unused, so the refusal can come only from the account that exists.
  Reply refused = co_await Submit(later, Form("eve", "other-pass!"));
  EXPECT_EQ(refused.Code, 409);
  EXPECT_FALSE(co_await SignsIn("eve", "other-pass!"));
}

// One row of the table: what is submitted, the status expected and the error box's text as it
// stands in the HTML, so quotes are written as &#34;.
struct RefusalCase {
  const char* Name;
  Form Submitted;
  int Code;
  std::string Message;  // empty: accepted
};

// Limits come in pairs on either side: names of 256 and 257 bytes, passwords of 7 and 8. The four
// two-byte characters pass because length is counted in bytes. A password of 73 bytes gets through
// the page's own checks but is over bcrypt's 72, so it fails while being stored and gives a 500.
std::vector<RefusalCase> RefusalCases() {
  const std::string long_name(257, 'a');
  return {
      {"empty username", Form(""), 400, "Username is required."},
      {"blank username", Form(" "), 400, "Invalid username: user name is empty."},
      {"padded username", Form(" admin"), 400,
       "Invalid username: user name &#34; admin&#34; starts or ends with white space."},
      {"username with a colon", Form("ad:min"), 400, "Invalid username: user name &#34;ad:min&#34; holds a &#34;:&#34;."},
      {"comment username", Form("#admin"), 400,
       "Invalid username: user name &#34;#admin&#34; starts with &#34;#&#34;."},
      {"username with a control", Form("ad\tmin"), 400, "Invalid username: user name &#34;ad\\tmin&#34; holds a control character."},
      {"username of 257 bytes", Form(long_name), 400, "Invalid username: user name is longer than 256 bytes."},
      {"username of 256 bytes", Form(std::string(256, 'a')), 303, ""},
      {"password of 7 bytes", Form("admin", "1234567"), 400, "Password must be at least 8 characters."},
      {"password of 8 bytes", Form("admin", "12345678"), 303, ""},
      {"password of four two-byte characters", Form("admin", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"), 303, ""},
      {"passwords differ", Form("admin", "12345678", "12345679"), 400, "Passwords do not match."},
      {"password bcrypt cannot take", Form("admin", std::string(73, 'p')), 500,
       "Failed to create the admin account. Please try again."},
  };
}

// Every refusal renders the form again with its message, the name as sent and a fresh token.
BRINMOR_CO_TEST_F(SetupPageTest, RefusalsRenderTheFormAgainWithTheirMessage) {
  // All rows share one fixture, so a row that creates an account must undo it, or each row after
  // it would get 409.
  for (const RefusalCase& c : RefusalCases()) {
    SCOPED_TRACE(c.Name);
    // Each row needs a page of its own, since the submission before it spent its token.
    Reply page = co_await Get();
    Reply got = co_await Submit(page, c.Submitted);
    EXPECT_EQ(got.Code, c.Code);
    if (c.Message.empty()) {
      EXPECT_TRUE(store->HasUsers());
      EXPECT_TRUE(co_await SignsIn(c.Submitted.Username, c.Submitted.Password));
      // Start again from no account for the next row.
      fs::remove(store->Path());
      store = NewLiveStore(store->Path(), brinmor::auth::http::basic::ServerConfig{}).value();
      // The old handler still points to the old store, so resource and handler are rebuilt as
      // well. No options are passed, so later rows run on the system clock and the default random
      // source.
      resource = NewSetupResource(store).value();
      handler = resource->Handler();
      continue;
    }
    EXPECT_FALSE(store->HasUsers());
    EXPECT_EQ(got.ErrorBox(), c.Message);
    EXPECT_EQ(got.Header.Get("Content-Type"), "text/html");
    EXPECT_NE(got.CSRFToken(), page.CSRFToken());
    EXPECT_TRUE(got.Session().has_value());
    // Searching for an empty string succeeds at position 0, so an empty password would look as if
    // the page had leaked it.
    if (!c.Submitted.Password.empty()) {
      EXPECT_EQ(got.Body.find(c.Submitted.Password), std::string::npos);
    }
  }
}

BRINMOR_CO_TEST_F(SetupPageTest, TheNameIsSentBackEscaped) {
  Reply page = co_await Get();
  // The five-byte password makes sure of a refusal, and so of a page that shows the name again.
  Reply got = co_await Submit(page, Form("<b>\"x\"", "short"));
  EXPECT_EQ(got.Code, 400);
  // The name sits inside a quoted attribute, so a raw quote would end the value early; angle
  // brackets alone aren't enough to escape.
  EXPECT_EQ(got.Username(), "&lt;b&gt;&#34;x&#34;");
  EXPECT_EQ(got.Body.find("<b>"), std::string::npos);
}

BRINMOR_CO_TEST_F(SetupPageTest, TokensAreOneShotAndBoundToTheirCookieForTenMinutes) {
  const std::string expired = "Your session has expired. Please reload the page and try again.";
  Form form("root", "s3cret-pass!");

  Reply page = co_await Get();
  // With an empty cookie Send adds no Cookie header, so the handler sees a valid token without its
  // id.
  Reply no_cookie = co_await Post(form, page.CSRFToken(), "");
  EXPECT_EQ(no_cookie.Code, 403);
  EXPECT_EQ(no_cookie.ErrorBox(), expired);
  EXPECT_EQ(no_cookie.Username(), "root");
  EXPECT_FALSE(capture->WithMessage("setup form submitted with missing or invalid CSRF token").empty());

  // An empty token is refused without looking the id up; a wrong one spends it, so the right
  // token fails after it too.
  page = co_await Get();
  std::string session = page.Session()->Value;
  // Not empty, so it gets past the first check in Verify and reaches the lookup that spends the
  // id.
  std::string wrong = page.CSRFToken() + "x";
  EXPECT_EQ((co_await Post(form, "", session)).Code, 403);
  EXPECT_EQ((co_await Post(form, wrong, session)).Code, 403);
  EXPECT_EQ((co_await Submit(page, form)).Code, 403);

  // A refused form spends its token as well: the replay is refused.
  page = co_await Get();
  EXPECT_EQ((co_await Submit(page, Form("root", "short"))).Code, 400);
  EXPECT_EQ((co_await Submit(page, form)).Code, 403);

  // Two tabs: the cookie holds the newer id, so the older tab fails and spends the newer entry.
  Reply older = co_await Get();
  Reply newer = co_await Get();
  EXPECT_EQ((co_await Post(form, older.CSRFToken(), newer.Session()->Value)).Code, 403);
  EXPECT_EQ((co_await Submit(newer, form)).Code, 403);

  // Ten minutes is still in time; a second more is not.
  page = co_await Get();
  // Both pages are issued at the same clock reading, so one can be tried exactly at the limit and
  // the other a second later.
  Reply late_page = co_await Get();
  *now += kSetupTokenLifetime;
  // 400 is the proof that the token was accepted: the password is looked at only after Verify, and
  // an expired token would have given 403.
  EXPECT_EQ((co_await Submit(page, Form("root", "short"))).Code, 400);
  *now += std::chrono::seconds(1);
  // The render just before ran eviction exactly at the limit and kept this entry, so it is
  // Verify's own comparison that refuses it.
  EXPECT_EQ((co_await Submit(late_page, form)).Code, 403);
  EXPECT_FALSE(store->HasUsers());

  // A normal submission still succeeds afterwards, so the refusals above have left nothing behind
  // that blocks setup.
  page = co_await Get();
  EXPECT_EQ((co_await Submit(page, form)).Code, 303);
}

BRINMOR_CO_TEST_F(SetupPageTest, AnOversizedBodyIsAnInvalidForm) {
  Reply page = co_await Get();
  phttp::Values values;
  values.Set("username", "root");
  values.Set("password", "s3cret-pass!");
  values.Set("confirm", "s3cret-pass!");
  values.Set("csrf_token", page.CSRFToken());
  const std::string fields = values.Encode();
  // Padding in a field of its own: exactly at the limit the form is read.
  std::string at_limit = fields + "&pad=" + std::string(kSetupBodyLimit - fields.size() - 5, 'x');
  // The 5 taken off is the length of &pad=, so fields, separator and padding come to 65536 bytes
  // together.
  BRINMOR_CO_ASSERT(at_limit.size() == kSetupBodyLimit);
  // One byte more, 65537, and reading the body fails before a field is parsed, which is why the
  // name comes back empty.
  Reply over = co_await Send("POST", "/", at_limit + "x", page.Session()->Value);
  EXPECT_EQ(over.Code, 400);
  EXPECT_EQ(over.ErrorBox(), "Invalid form submission.");
  EXPECT_EQ(over.Username(), "");

  // The form that was too large never reached Verify, so its pair is still unspent; a new page
  // keeps this half independent of that.
  page = co_await Get();
  values.Set("csrf_token", page.CSRFToken());
  const std::string again = values.Encode();
  at_limit = again + "&pad=" + std::string(kSetupBodyLimit - again.size() - 5, 'x');
  Reply fits = co_await Send("POST", "/", at_limit, page.Session()->Value);
  EXPECT_EQ(fits.Code, 303);
}

BRINMOR_CO_TEST_F(SetupPageTest, ARandomSourceFailureAnswers500WithNothingOfThePage) {
  *random_fails = true;
  // The nonce is the first value Render draws, so the failure is logged for the nonce and no token
  // is issued.
  Reply got = co_await Get();
  EXPECT_EQ(got.Code, 500);
  EXPECT_EQ(got.Body, "Internal Server Error\n");
  // The cookie is set only once the page has been built, so an early failure sends none.
  EXPECT_FALSE(got.Session().has_value());
  EXPECT_FALSE(capture->WithMessage("failed to generate CSP nonce").empty());
}

struct RouteCase {
  const char* Method;
  const char* Target;
  int Code;
};

// A known path with an unsupported method gives 405, an unknown path 404 whatever the method. HEAD
// is answered by the GET route.
std::vector<RouteCase> SetupRoutes() {
  return {
      {"HEAD", "/", 200}, {"PUT", "/", 405}, {"DELETE", "/", 405}, {"GET", "/other", 404}, {"POST", "/other", 404},
  };
}

BRINMOR_CO_TEST_F(SetupPageTest, OnlyTheMountPointAnswers) {
  for (const RouteCase& c : SetupRoutes()) {
    SCOPED_TRACE(std::string(c.Method) + " " + c.Target);
    // POST to "/other" carries no form, but its 404 comes from routing, before PostSetup could
    // look for one.
    EXPECT_EQ((co_await Send(c.Method, c.Target)).Code, c.Code);
  }
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::agent::management
