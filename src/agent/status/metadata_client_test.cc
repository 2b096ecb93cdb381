/*
 * Runs the search client against a loopback HTTP server and checks both the request it sends and
 * how it treats the reply. Serve records each request into a shared Route and answers with the
 * status and text the test put there; Management starts that server and stops it once. The search
 * cases set Route first, then search, then compare what was recorded and decoded. The failure
 * cases use the same path with replies that must not decode, and end with the server gone.
 */
#include "agent/status/metadata_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/fake_fixture.h"
#include "platform/base/testing/run.h"
#include "platform/http/handler.h"
#include "platform/http/server.h"
#include "platform/http/testing/server.h"

namespace brinmor::agent::status::metadata {
namespace BRINMOR_UNITY_ID {

namespace phttp = platform::http;

// What the management route saw, and what it answers.
struct Route {
  int Status = 200;
  std::string Answer = "[]";
  int Requests = 0;
  std::string method, path, content_type, authorization, body;
};

asio::awaitable<void> Serve(std::shared_ptr<Route> route, phttp::ResponseWriter& w, phttp::Request& r) {
  ++route->Requests;
  route->method = r.Method;
  route->path = r.URL.Path;
  route->content_type = r.Header.Get("Content-Type");
  route->authorization = r.Header.Get("Authorization");
  auto body = co_await r.ReadBody(1 << 20);
  // A body that cannot be read is recorded as empty text, so the handler still answers.
  route->body = body ? *body : "";
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(route->Status);
  (void)co_await w.WriteString(route->Answer);
}

// The management route on loopback.
struct Management {
  static Result<std::unique_ptr<Management>> Start(TaskGroup& tasks) {
    auto m = std::make_unique<Management>();
    // The handler binds its own copy of the shared_ptr, so the Route stays alive for it without
    // relying on this Management.
    BRINMOR_TRY_ASSIGN(m->Served, platform::http::testing::StartServer(
                                      tasks, phttp::MakeHandler(std::bind_front(&Serve, m->Route))));
    // Set only once the server has started, so a null tasks_ means there is nothing to stop.
    m->tasks_ = &tasks;
    return m;
  }
  // Shuts the route down, once: a test may end it before the fixture does.
  asio::awaitable<void> Stop() {
    // The pointer is cleared before the wait, so a second call, even one made while the first is
    // suspended, finds null and does nothing.
    if (TaskGroup* tasks = std::exchange(tasks_, nullptr)) co_await platform::http::testing::Stop(Served, tasks);
  }

  // The member has the same name as its type, so the type needs the struct keyword here.
  std::shared_ptr<struct Route> Route = std::make_shared<struct Route>();
  platform::http::testing::Served Served;

 private:
  TaskGroup* tasks_ = nullptr;
};

// The route, serving for the whole test.
using MetadataClientTest = brinmor::testing::FakeFixture<Management>;

// The first tunnel leaves out reason and the second leaves out endpoint, tags and some stats, so
// decoding also has to cope with absent keys. Ping is in nanoseconds: 2500000 is the 2500
// microseconds expected below.
constexpr const char* kTwoTunnels = R"([
  {"tunnel_config": {"name": "web", "type": "tcp", "endpoint": "https://tunnels.example.test/brinmor/tls",
                     "tags": ["a", "b"]},
   "metadata": {"id": "id-1", "endpoint_domains": ["web.example.test"]},
   "stats": {"established": true, "ping": 2500000, "bytes_read": 10, "bytes_written": 20},
   "has_extension": true, "state": "running"},
  {"tunnel_config": {"name": "mail", "type": "tcp"}, "metadata": {"id": "id-2"},
   "stats": {"established": false}, "has_extension": false, "state": "failed", "reason": "quota_exceeded"}
])";

struct SearchCase {
  std::string Name;
  std::string BasePath;  // after the address
  SearchOpts Opts;
  int Status;
  std::string WantPath;
  // Empty means the body is not compared.
  std::string WantBody;
};

// Kept out of the coroutine: g++ 12 miscompiles braced lists of string literals inside one.
std::vector<SearchCase> SearchCases() {
  SearchOpts some;
  some.Name = "web";
  some.Tags = std::vector<std::string>{"a", "b"};
  // A list that is set but empty goes out as [], while an unset one goes out as null; the expected
  // body holds both.
  some.EndpointDomains = std::vector<std::string>{};
  some.Visibility = "public";
  return {
      {"nothing set", "/", SearchOpts{}, 200, "/api/search",
       R"({"id":"","type":"","types":null,"name":"","names":null,"tags":null,"service_type":"","service_types":null,)"
       R"("visibility_type":"","endpoint":"","endpoints":null})"
       "\n"},
      {"some set, under a prefix with a doubled slash", "/console//", some, 200, "/console/api/search",
       R"({"id":"","type":"","types":null,"name":"web","names":null,"tags":["a","b"],"service_type":"",)"
       R"("service_types":null,"visibility_type":"public","endpoint":"","endpoints":[]})"
       "\n"},
      {"an error status with a list", "", SearchOpts{}, 500, "/api/search", ""},
  };
}

// The request as the management route sees it, and the answer whatever its status.
BRINMOR_CO_TEST_F(MetadataClientTest, SearchesTheManagementRoute) {
  Management& m = Fake();
  const std::vector<SearchCase> cases = SearchCases();
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.Name);
    m.Route->Status = c.Status;
    m.Route->Answer = kTwoTunnels;
    auto client = NewMetadataClient(m.Served.Url + c.BasePath);
    BRINMOR_CO_ASSERT(client.has_value());
    Result<std::vector<Tunnel>> found = co_await client->Search(Background(), c.Opts);
    BRINMOR_CO_ASSERT(found.has_value());
    EXPECT_EQ(m.Route->method, "POST");
    EXPECT_EQ(m.Route->path, c.WantPath);
    EXPECT_EQ(m.Route->content_type, "text/json");
    EXPECT_EQ(m.Route->authorization, "");
    if (!c.WantBody.empty()) {
      EXPECT_EQ(m.Route->body, c.WantBody);
    }
    // An assertion, not an expectation, because the lines below index both elements.
    BRINMOR_CO_ASSERT(found->size() == 2u);
    const Tunnel& web = (*found)[0];
    EXPECT_EQ(web.ID(), "id-1");
    EXPECT_EQ(web.TunnelConfig.Name, "web");
    EXPECT_EQ(web.TunnelConfig.Tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(web.Metadata.EndpointDomains, (std::vector<std::string>{"web.example.test"}));
    EXPECT_TRUE(web.Stats.Established);
    EXPECT_EQ(web.Stats.Ping, 2500 * Microsecond);
    EXPECT_EQ(web.Stats.BytesWritten, 20u);
    EXPECT_TRUE(web.HasExtension);
    EXPECT_EQ(web.State, "running");
    EXPECT_EQ(web.Reason, "");
    EXPECT_EQ((*found)[1].ID(), "id-2");
    EXPECT_EQ((*found)[1].State, "failed");
    EXPECT_EQ((*found)[1].Reason, "quota_exceeded");
  }
}

// A reply that must not decode. The status has no part in the outcome, so the same error object is
// tried with 500 and with 200.
struct BadAnswer {
  std::string Name;
  int Status;
  std::string Answer;
};

std::vector<BadAnswer> BadAnswers() {
  return {
      {"an error object", 500, R"({"error":"search failed"})"},
      {"an error object with 200", 200, R"({"error":"search failed"})"},
      {"not JSON", 502, "Bad Gateway\n"},
      {"a cut list", 200, R"([{"state":"running")"},
  };
}

// Answers that are not a list of tunnels fail with the decoder's error; nothing is made up.
BRINMOR_CO_TEST_F(MetadataClientTest, AnswersThatAreNotAListFail) {
  Management& m = Fake();
  const std::vector<BadAnswer> cases = BadAnswers();
  auto client = NewMetadataClient(m.Served.Url + "/");
  BRINMOR_CO_ASSERT(client.has_value());
  // A named value: a braced temporary in the argument list of a co_await corrupts the heap (g++ 12).
  const SearchOpts nothing;
  for (const BadAnswer& c : cases) {
    SCOPED_TRACE(c.Name);
    m.Route->Status = c.Status;
    m.Route->Answer = c.Answer;
    Result<std::vector<Tunnel>> found = co_await client->Search(Background(), nothing);
    EXPECT_FALSE(found.has_value());
  }
  // Ends the server while the client is still usable. Stop clears tasks_, so a later call by the
  // fixture does nothing.
  co_await m.Stop();
  // Nothing listens any more: the transport's error, as it came.
  Result<std::vector<Tunnel>> gone = co_await client->Search(Background(), nothing);
  EXPECT_FALSE(gone.has_value());
}

TEST_F(MetadataClientTest, ABaseURLThatDoesNotParseIsNamed) {
  // The IPv6 bracket is left open, so the host cannot be parsed and the failure comes from
  // building the client, before any request. The expected text ends at the colon because the rest
  // is the parser's own wording.
  auto client = NewMetadataClient("http://[::1");
  ASSERT_FALSE(client.has_value());
  EXPECT_TRUE(client.error().Message().starts_with("failed to parse base URL \"http://[::1\": "))
      << client.error().Message();
}

}  // namespace
}  // namespace brinmor::agent::status::metadata
