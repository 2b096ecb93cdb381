/*
 * Runs one table of allow and deny settings through the principal check twice: first by calling
 * AuthRequest directly, then through the wrapped handler and a response recorder. The expected
 * status drives both halves, so a case needs only its lists, its principal and one number. The
 * direct call shows the kind and text of the error, and the recorded response shows what a client
 * would receive.
 */
#include "auth/http/principal_handler.h"

#include <gtest/gtest.h>

#include "auth/authctx.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/http/recorder.h"

namespace brinmor::auth::http::principal {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;
namespace phttp = platform::http;

// Writes without setting a status, so an admitted request ends as 200; its body "in" shows that
// the next handler was reached.
asio::awaitable<void> Ok200(phttp::ResponseWriter& w, phttp::Request&) { (void)co_await w.WriteString("in"); }

BRINMOR_CO_TEST(PrincipalAuthoriser, AllowAndDenyTable) {
  struct Case {
    const char* Name;
    std::vector<std::string> Allow;
    std::vector<std::string> Deny;
    std::optional<bool> AllowByDefault;
    // An empty string is not the same as none: the first is an authenticated principal with no
    // name and is expected to pass, the second is expected to give 401.
    std::optional<std::string> Principal;  // none: no authenticated principal
    int Want;
  };
  // A name on both lists is refused, so deny outweighs allow. The explicit false matters only
  // while the allow list is empty: with "alice" listed she still passes.
  const Case cases[] = {
      {"listed on both", {"alice"}, {"alice"}, std::nullopt, "alice", 403},
      {"empty lists", {}, {}, std::nullopt, "alice", 200},
      {"empty lists, allow-by-default true", {}, {}, true, "alice", 200},
      {"empty lists, explicit allow-by-default false", {}, {}, false, "alice", 403},
      {"allow list holds the name", {"alice"}, {}, false, "alice", 200},
      {"allow list lacks the name", {"alice"}, {}, std::nullopt, "bob", 403},
      {"names are case-sensitive", {"Alice"}, {}, std::nullopt, "alice", 403},
      {"denied", {}, {"bob"}, std::nullopt, "bob", 403},
      {"not denied", {}, {"bob"}, std::nullopt, "alice", 200},
      {"present but empty name", {}, {}, std::nullopt, "", 200},
      {"no principal", {}, {}, std::nullopt, std::nullopt, 401},
      {"no principal, allow list", {"alice"}, {}, std::nullopt, std::nullopt, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    common::acl::PrincipalACLConfig config;
    // Assigning the vector sets the list even when it is empty, so the empty-list cases exercise
    // the empty() half of the condition in AuthRequest, not the half for an unset list.
    config.AllowList = c.Allow;
    config.DenyList = c.Deny;
    config.AllowByDefault = c.AllowByDefault;
    Context ctx = c.Principal ? auth::ContextWithAuthenticatedPrincipal(Background(), *c.Principal) : Background();
    auto req = phttp::NewServerRequest(ctx, "GET", "/");
    BRINMOR_CO_ASSERT_OK(req);

    Handler handler(config);
    auto decided = handler.AuthRequest(*req);
    EXPECT_EQ(decided.has_value(), c.Want == 200);
    // Ends the test if a refusal was expected but not given, because the checks below read the
    // error.
    if (c.Want != 200) BRINMOR_CO_ASSERT(!decided.has_value());
    if (c.Want == 403) {
      // The message carries the name, as in "user alice: forbidden", while Is must still find the
      // wrapped sentinel, since Serve picks the status by it.
      EXPECT_EQ(decided.error().Message(), "user " + *c.Principal + ": forbidden");
      EXPECT_TRUE(decided.error().Is(ErrForbidden));
    }
    if (c.Want == 401) {
      EXPECT_TRUE(decided.error().Is(ErrUnauthorized));
    }

    phttp::ResponseRecorder w;
    co_await handler.Wrap(phttp::MakeHandler(&Ok200))->ServeHTTP(w, *req);
    EXPECT_EQ(w.Code(), c.Want);
    // A refusal's body is the status text and a newline; the exact match also shows that the next
    // handler wrote nothing.
    const char* body = c.Want == 200 ? "in" : c.Want == 401 ? "Unauthorized\n" : "Forbidden\n";
    EXPECT_EQ(w.Body(), body);
    if (c.Want != 200) {
      EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.ResultHeader().Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

}  // namespace
}  // namespace brinmor::auth::http::principal
