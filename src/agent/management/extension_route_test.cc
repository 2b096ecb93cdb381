/*
 * Drives the extension route in process: requests go straight to its handler with a recorder as
 * the response, so no listener or real tunnel is involved. The fixture puts a mutable fake
 * provider behind the search service, and recording extensions note what the route hands on. The
 * tests cover prefix stripping, the redirect of a bare identifier, plain 404 answers, lookup at
 * request time, log fields and the status. Extension and log capture are shared by the requests of
 * one test, so counts add up unless a test resets or clears them.
 */
#include "agent/management/extension_route.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/tunnels/manager.h"
#include "agent/tunnels/search.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/http/recorder.h"
#include "platform/log/logger.h"
#include "platform/log/testing/capture_writer.h"

namespace brinmor::agent::management {
namespace BRINMOR_UNITY_ID {

namespace phttp = platform::http;
namespace log = platform::log;

// A tunnel provider that knows only extensions, which tests add and take away while the route
// serves. An identifier mapped to null is a tunnel whose server type has no extension.
class ExtensionProvider final : public tunnels::Provider {
 public:
  // Replaces an earlier extension under the same id; a null pointer is kept as an entry of its
  // own.
  void Set(const std::string& id, tunnels::ExtensionPtr extension) {
    std::lock_guard lock(mu_);
    extensions_[id] = std::move(extension);
  }
  void Remove(const std::string& id) {
    std::lock_guard lock(mu_);
    extensions_.erase(id);
  }

  log::Logger GetLogger() const override { return {}; }
  bool IsTunnelRunning(const std::string&) const override { return true; }
  std::optional<tunnel::model::State> TunnelCurrentState(const std::string&) const override { return std::nullopt; }
  // An unknown id and an id mapped to null both give null, so callers cannot tell the two apart.
  // The result is copied out while the lock is held, and a later Remove does not touch it.
  tunnels::ExtensionPtr TunnelExtension(const std::string& id) const override {
    std::lock_guard lock(mu_);
    auto it = extensions_.find(id);
    return it == extensions_.end() ? nullptr : it->second;
  }
  std::string TunnelReason(const std::string&) const override { return {}; }
  std::shared_ptr<const tunnels::Statser> TunnelStats(const std::string&) const override { return nullptr; }
  std::vector<tunnels::TunnelConfigPtr> Tunnels() const override { return {}; }

 private:
  mutable std::mutex mu_;
  std::map<std::string, tunnels::ExtensionPtr> extensions_;
};

// What reached an extension.
struct Reached {
  int Calls = 0;
  std::string Method;
  std::string Path;
  std::string EscapedPath;
  std::string RawQuery;
};

// The name and the record are taken by value, so they live in the coroutine's frame across the
// write; w and r are references and must outlive the await.
asio::awaitable<void> ServeRecording(std::string name, std::shared_ptr<Reached> reached, phttp::ResponseWriter& w,
                                     phttp::Request& r) {
  // The count adds up over requests, while the fields below keep only the latest one.
  ++reached->Calls;
  reached->Method = r.Method;
  reached->Path = r.URL.Path;
  reached->EscapedPath = r.URL.EscapedPath();
  reached->RawQuery = r.URL.RawQuery;
  // Logged through the request's context, so the record shows which fields the route had put on
  // that logger before handing over.
  log::FromContext(r.Context()).Info().Msg("extension served");
  w.Header().Set("Content-Type", "text/plain");
  // 202 differs from the 301 and 404 that the tests expect of the route itself, so the code alone
  // tells who answered.
  w.WriteHeader(202);
  (void)co_await w.WriteString(name + " " + r.URL.Path);
}

// An extension that answers 202 "<name> <path>" and keeps what reached it.
class RecordingExtension final : public common::httpserver::Resource {
 public:
  explicit RecordingExtension(std::string name) : name_(std::move(name)) {}
  // The handler holds the Seen pointer as it was at this call. Reset the pointed-to record between
  // requests; assigning a new pointer would leave existing handlers writing to the old one.
  phttp::HandlerPtr Handler() override { return phttp::MakeHandler(std::bind_front(&ServeRecording, name_, Seen)); }

  std::shared_ptr<Reached> Seen = std::make_shared<Reached>();

 private:
  std::string name_;
};

// A copy of the recorded response that stays valid after Send's recorder is gone.
struct Exchange {
  int Code = 0;
  phttp::Header Header;
  std::string Body;
};

// Serves one request on handler, its context carrying a logger on capture; path_value, when
// given, stands for the router's tunnelID.
asio::awaitable<Exchange> Send(phttp::HandlerPtr handler, std::string method, std::string target,
                               std::shared_ptr<log::testing::CaptureWriter> capture,
                               std::optional<std::string> path_value = std::nullopt) {
  // Each request gets a new logger, but all of them write to the given capture, so records pile up
  // over several sends.
  Context ctx = log::WithLogger(Background(), log::Logger(capture));
  auto r = phttp::NewServerRequest(ctx, method, target);
  EXPECT_TRUE(r.has_value()) << target;
  // A plain return, as in gtest's fatal assertions, is not allowed in a coroutine. The empty
  // Exchange has code 0, which fails the caller's own check of the code.
  if (!r.has_value()) co_return Exchange{};
  if (path_value) r->SetPathValue("tunnelID", *path_value);
  phttp::ResponseRecorder w;
  co_await handler->ServeHTTP(w, *r);
  co_return Exchange{w.Code(), w.ResultHeader(), w.Body()};
}

class ExtensionRouteTest : public ::testing::Test {
 protected:
  // The members below are initialized before this body runs. "t 2" has a space so that its escaped
  // form is longer than the id, and "bare" is a known tunnel without an extension.
  ExtensionRouteTest() {
    provider->Set("t1", ui);
    provider->Set("t 2", spaced);
    provider->Set("bare", nullptr);
  }

  std::shared_ptr<ExtensionProvider> provider = std::make_shared<ExtensionProvider>();
  std::shared_ptr<RecordingExtension> ui = std::make_shared<RecordingExtension>("ui");
  std::shared_ptr<RecordingExtension> spaced = std::make_shared<RecordingExtension>("spaced");
  // Must stay declared after provider: members are initialized in declaration order, and the
  // search service is built from it.
  std::shared_ptr<ExtensionResource> resource =
      NewExtensionResource(std::make_shared<tunnels::SearchService>(provider));
  std::shared_ptr<log::testing::CaptureWriter> capture = std::make_shared<log::testing::CaptureWriter>();
};

struct ReachCase {
  const char* Name;
  const char* Method;
  const char* Target;
  const char* Tunnel;       // whose extension must be reached
  const char* Path;         // the path it sees
  const char* EscapedPath;  // and its escaped form
  const char* RawQuery;
};

// Built outside the coroutines: g++ 12 miscompiles a braced list of literals inside one.
std::vector<ReachCase> ReachCases() {
  // The prefix ends at the last "/<id>" and is cut from both path forms. "/t1/x/t1/a%2Fb/c" loses
  // "/t1/x/t1", leaving "/a/b/c" decoded and "/a%2Fb/c" raw. For "/t%202/a%2Fb" the decoded prefix
  // "/t 2" has 4 characters but the raw "/t%202" has 6; cutting 4 from the raw form would leave
  // "02/a%2Fb".
  return {
      {"trailing slash is the root", "GET", "/t1/", "t1", "/", "/", ""},
      {"ui", "GET", "/t1/ui", "t1", "/ui", "/ui", ""},
      {"ui file", "GET", "/t1/ui/element.js", "t1", "/ui/element.js", "/ui/element.js", ""},
      {"last occurrence wins", "GET", "/t1/x/t1/y", "t1", "/y", "/y", ""},
      {"query kept", "GET", "/t1/api/items?limit=2&q=a%20b", "t1", "/api/items", "/api/items", "limit=2&q=a%20b"},
      {"escaped slash survives in the raw form", "GET", "/t1/a%2Fb", "t1", "/a/b", "/a%2Fb", ""},
      {"escaped slash after a repeated id", "GET", "/t1/x/t1/a%2Fb/c", "t1", "/a/b/c", "/a%2Fb/c", ""},
      {"escaped id: the raw prefix is longer", "GET", "/t%202/a%2Fb", "t 2", "/a/b", "/a%2Fb", ""},
      {"POST", "POST", "/t1/api/items", "t1", "/api/items", "/api/items", ""},
      {"PUT", "PUT", "/t1/api/items/7", "t1", "/api/items/7", "/api/items/7", ""},
      {"DELETE of the root", "DELETE", "/t1/", "t1", "/", "/", ""},
  };
}

BRINMOR_CO_TEST_F(ExtensionRouteTest, ReachesTheExtensionWithThePrefixTakenOff) {
  for (const ReachCase& c : ReachCases()) {
    SCOPED_TRACE(c.Name);
    // Compared as a string because Tunnel is a char pointer. The record is then reset, so the call
    // count below covers this case alone.
    auto extension = std::string(c.Tunnel) == "t1" ? ui : spaced;
    *extension->Seen = Reached{};
    Exchange got = co_await Send(resource->Handler(), c.Method, c.Target, capture);
    EXPECT_EQ(got.Code, 202);
    EXPECT_EQ(got.Body, (extension == ui ? "ui " : "spaced ") + std::string(c.Path));
    EXPECT_EQ(extension->Seen->Calls, 1);
    EXPECT_EQ(extension->Seen->Method, c.Method);
    EXPECT_EQ(extension->Seen->Path, c.Path);
    // Path cannot show whether a slash was escaped: "/a/b" may come from "/a%2Fb". Only this check
    // catches a lost raw form.
    EXPECT_EQ(extension->Seen->EscapedPath, c.EscapedPath);
    EXPECT_EQ(extension->Seen->RawQuery, c.RawQuery);
  }
}

std::vector<std::string> RedirectedMethods() { return {"GET", "POST"}; }

BRINMOR_CO_TEST_F(ExtensionRouteTest, BareIdentifierRedirectsBelowItself) {
  for (const std::string& method : RedirectedMethods()) {
    SCOPED_TRACE(method);
    Exchange got = co_await Send(resource->Handler(), method, "/t1", capture);
    EXPECT_EQ(got.Code, 301);
    // The location is relative: against "/t1" it resolves to "/t1/", and it stays right when the
    // route is mounted below some other prefix.
    EXPECT_EQ(got.Header.Get("Location"), "t1/");
    EXPECT_EQ(got.Body, "");
  }
  // Checked after the loop, so it covers both methods: the redirect comes from the route alone.
  EXPECT_EQ(ui->Seen->Calls, 0);
}

struct MissCase {
  const char* Name;
  const char* Target;
  std::optional<std::string> PathValue;  // set by hand when the route handler is called alone
};

// "/bare" expects 404 and not the redirect, so a missing extension takes precedence over a missing
// slash. The last case pairs the id "t1" with a path that does not contain "/t1".
std::vector<MissCase> MissCases() {
  return {
      {"no such tunnel", "/nope/", std::nullopt},
      {"no such tunnel, below", "/nope/ui", std::nullopt},
      {"tunnel without extension", "/bare/", std::nullopt},
      {"tunnel without extension, bare id", "/bare", std::nullopt},
      {"path without the identifier", "/elsewhere/ui", "t1"},
  };
}

BRINMOR_CO_TEST_F(ExtensionRouteTest, AnswersPlainNotFoundWithoutAnExtension) {
  for (const MissCase& c : MissCases()) {
    SCOPED_TRACE(c.Name);
    // A case with a path value bypasses the router, which would supply its own tunnelID.
    phttp::HandlerPtr handler = c.PathValue ? resource->TunnelExtension() : resource->Handler();
    Exchange got = co_await Send(handler, "GET", c.Target, capture, c.PathValue);
    EXPECT_EQ(got.Code, 404);
    EXPECT_EQ(got.Body, "404 page not found\n");
    EXPECT_EQ(got.Header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(got.Header.Get("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(ui->Seen->Calls, 0);
  EXPECT_EQ(spaced->Seen->Calls, 0);
}

// The extension is looked up at each request: one that appears after the router was built is
// reached, one that goes is not.
BRINMOR_CO_TEST_F(ExtensionRouteTest, FollowsTheTunnelsExtensionAsItComesAndGoes) {
  // One handler serves all three requests, so a lookup done only when the handler is built would
  // fail the second.
  phttp::HandlerPtr handler = resource->Handler();
  auto late = std::make_shared<RecordingExtension>("late");
  Exchange before = co_await Send(handler, "GET", "/t3/ui", capture);
  EXPECT_EQ(before.Code, 404);

  provider->Set("t3", late);
  Exchange during = co_await Send(handler, "GET", "/t3/ui", capture);
  EXPECT_EQ(during.Code, 202);
  EXPECT_EQ(during.Body, "late /ui");

  provider->Remove("t3");
  Exchange after = co_await Send(handler, "GET", "/t3/ui", capture);
  EXPECT_EQ(after.Code, 404);
  // The test's own pointer keeps the extension readable after Remove; one call means only the
  // middle request got through.
  EXPECT_EQ(late->Seen->Calls, 1);
}

// The text form of a record's member, or "<absent>".
std::string Member(const nlohmann::ordered_json& record, const char* key) {
  // Checked first because operator[] on a const JSON object must not be given an absent key.
  if (!record.contains(key)) return "<absent>";
  // A string is returned without quotes, since dump() would give "\"t1\"" for t1; other values
  // keep their JSON text.
  return record[key].is_string() ? record[key].get<std::string>() : record[key].dump();
}

BRINMOR_CO_TEST_F(ExtensionRouteTest, NamesTheTunnelInTheRequestsLog) {
  Exchange got = co_await Send(resource->Handler(), "GET", "/t1/x/t1/ui?q=1", capture);
  EXPECT_EQ(got.Code, 202);

  auto called = capture->WithMessage("extension resource called");
  // Stops the test unless there is exactly one record, as the lines below index the first.
  BRINMOR_CO_ASSERT(called.size() == 1);
  EXPECT_EQ(Member(called[0], "level"), "debug");
  EXPECT_EQ(Member(called[0], "tunnel_id"), "t1");
  EXPECT_EQ(Member(called[0], "url"), "/t1/x/t1/ui?q=1");

  auto handling = capture->WithMessage("Handling extension request");
  BRINMOR_CO_ASSERT(handling.size() == 1);
  EXPECT_EQ(Member(handling[0], "url_path"), "/t1/x/t1/ui");
  // The prefix runs through the last "/t1", while url above keeps the query and url_path drops it.
  EXPECT_EQ(Member(handling[0], "prefix"), "/t1/x/t1");

  // The field stays on the request's logger for the extension's own records.
  auto served = capture->WithMessage("extension served");
  BRINMOR_CO_ASSERT(served.size() == 1);
  EXPECT_EQ(Member(served[0], "tunnel_id"), "t1");

  // Drops the first request's records; otherwise the final check would still find its "Handling
  // extension request".
  capture->Clear();
  Exchange missing = co_await Send(resource->TunnelExtension(), "GET", "/elsewhere/", capture, std::string("t1"));
  EXPECT_EQ(missing.Code, 404);
  auto refused = capture->WithMessage("Extension request path does not match expected format. returning 404");
  BRINMOR_CO_ASSERT(refused.size() == 1);
  EXPECT_EQ(Member(refused[0], "url_path"), "/elsewhere/");
  EXPECT_EQ(Member(refused[0], "path_marker"), "/t1");
  EXPECT_TRUE(capture->WithMessage("Handling extension request").empty());
}

BRINMOR_CO_TEST_F(ExtensionRouteTest, StatusIsOK) {
  Result<nlohmann::ordered_json> status = co_await resource->Status(Background());
  // The value may be read only once the result is known to hold one.
  BRINMOR_CO_ASSERT_OK(status);
  EXPECT_EQ(status->dump(), R"({"Status":"OK"})");
}

}  // namespace
}  // namespace brinmor::agent::management
