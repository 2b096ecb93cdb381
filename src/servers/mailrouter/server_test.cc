/*
 * Tests the mail router from its registry up to a served tunnel. The first tests need no server:
 * they cover handler names, config findings and route names. The later ones go through the shared
 * serving helper, first with blocks that must fail to build, then with nothing but a domain. In
 * that last case a compressed report is sent over a socket as an SMTP script and read back through
 * the extension's HTTP handler.
 */
#include "servers/mailrouter/server.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/types/extension_resource.h"
#include "common/config/collector.h"
#include "mail/testing/archives.h"
#include "platform/base/format.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/http/recorder.h"
#include "platform/net/dial.h"
#include "servers/mailrouter/config.h"
#include "servers/mailrouter/handler_types.h"
#include "servers/testing/serve.h"
#include "tunnel/model/kinds.h"

namespace brinmor::servers::mailrouter {
namespace BRINMOR_UNITY_ID {

namespace net = platform::net;
namespace types = agent::types;

// Returns a new registry per call, so what one test registers does not reach another.
std::shared_ptr<Registry> RouterRegistry() {
  auto registry = std::make_shared<Registry>();
  Status registered = RegisterHandlerTypes(*registry);
  EXPECT_TRUE(registered.has_value());
  return registry;
}

TEST(MailRouterRegistry, NamesAreTakenOnce) {
  auto registry = RouterRegistry();
  for (const char* name : {"dmarc", "attachment", "tls-rpt"}) {
    SCOPED_TRACE(name);
    HandlerTypePtr found = registry->Get(name);
    ASSERT_TRUE(found != nullptr);
    EXPECT_EQ(found->Name(), name);
  }
  // The name is already taken by the helper's registration. The refusal must be recognisable by
  // its error identity as well as by its text.
  Status again = registry->RegisterType(NewDmarcHandlerType("dmarc"));
  ASSERT_TRUE(!again.has_value());
  EXPECT_EQ(again.error().Message(), R"(mail handler type already registered: "dmarc")");
  EXPECT_TRUE(again.error().Is(ErrHandlerTypeRegistered));
  // The name is a registered one plus one letter, so a lookup that matched prefixes would fail
  // here. Find reports a miss as an error that names the type asked for.
  auto missing = registry->Find("dmarcx");
  ASSERT_TRUE(!missing.has_value());
  EXPECT_EQ(missing.error().Message(), R"(no mail handler type registered for "dmarcx")");
}

// Runs CheckConfig alone, with no server built, and compares the findings in order.
TEST(MailRouterConfig, RoutesCheck) {
  auto registry = RouterRegistry();
  const types::ServerTypePtr type = NewServerType("mailrouter", registry);
  struct Case {
    const char* Name;
    nlohmann::ordered_json Routes;
    // An entry that ends in a space is compared as a prefix only, which leaves open the wording
    // that follows the path. Entries must not be empty, since their last character is read.
    std::vector<std::string> Findings;
  };
  const std::vector<Case> cases = {
      {"known types", R"([{"type":"dmarc"},{"type":"tls-rpt","recipients":["tls"]}])"_json, {}},
      {"unknown type", R"([{"type":"dmarc"},{"type":"dmarcx"}])"_json,
       {R"(config.routes[1].type: unknown mail handler type "dmarcx")"}},
      {"missing type", R"([{"recipients":["a"]}])"_json, {R"(config.routes[0].type: unknown mail handler type "")"}},
      {"a handler setting it does not know", R"([{"type":"dmarc","config":{"no-such-key":1}}])"_json,
       {"config.routes[0].config.no-such-key: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    types::ReverseConfig config;
    // The block has no domain, yet the first case expects no finding: a missing domain is refused
    // only when the server is built, because the tunnel may supply one.
    config.TunnelConfig = types::ServerTypeSettings{{"routes", c.Routes}};
    common::config::Collector collector = common::config::NewCollector();
    type->CheckConfig(config, collector);
    std::vector<std::string> got;
    for (const auto& f : collector.Findings()) got.push_back(f.String());
    // Equal sizes are asserted first, so the loop below can index both lists. On a mismatch the
    // first finding is printed.
    ASSERT_TRUE(got.size() == c.Findings.size()) << (got.empty() ? "" : got.front());
    for (size_t i = 0; i < got.size(); ++i) {
      if (c.Findings[i].back() == ' ') {
        EXPECT_TRUE(got[i].starts_with(c.Findings[i])) << got[i];
      } else {
        EXPECT_EQ(got[i], c.Findings[i]);
      }
    }
  }
}

// Pins how names are given out: a route's own name first, else its type, else the type with a
// number.
TEST(MailRouterConfig, RouteNames) {
  struct Case {
    const char* Name;
    std::vector<RouteConfig> Routes;
    std::vector<std::string> Want;
  };
  auto route = [](std::string name, std::string type) {
    return RouteConfig{.Name = std::move(name), .Recipients = {}, .Type = std::move(type), .Config = std::nullopt};
  };
  // In the last case the third route has index 2. Its type "dmarc" is taken by the second route
  // and "dmarc-2" by the first, so it must end up as "dmarc-3". In the case before, "dmarc-2" is
  // still free and is used at once, although no "dmarc-1" was made up by a suffix there.
  const std::vector<Case> cases = {
      {"two unnamed dmarc routes", {route("", "dmarc"), route("", "dmarc")}, {"dmarc", "dmarc-1"}},
      {"a name beside a type", {route("", "attachment"), route("tls", "tls-rpt")}, {"attachment", "tls"}},
      {"a suffixed name already taken", {route("dmarc-1", "dmarc"), route("", "dmarc"), route("", "dmarc")},
       {"dmarc-1", "dmarc", "dmarc-2"}},
      {"a suffix that clashes counts on", {route("dmarc-2", "dmarc"), route("", "dmarc"), route("", "dmarc")},
       {"dmarc-2", "dmarc", "dmarc-3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // One set per case, carried from route to route. The names depend on the order of the calls,
    // so the routes are named in list order.
    std::set<std::string> used;
    std::vector<std::string> got;
    for (size_t i = 0; i < c.Routes.size(); ++i) got.push_back(RouteName(c.Routes[i], static_cast<int>(i), used));
    EXPECT_EQ(got, c.Want);
  }
}

// Each block must fail the build with its own message, and no server may come back.
BRINMOR_CO_TEST(MailRouterServer, BuildFailures) {
  TaskGroup tasks(co_await asio::this_coro::executor);
  const types::ServerTypePtr type = NewServerType("mailrouter", RouterRegistry());
  struct Case {
    const char* Name;
    types::ServerTypeSettings Block;
    // As in the config test, a trailing space marks a prefix.
    std::string Error;
  };
  // The third case puts a valid attachment route before the faulty dmarc one, so the error must
  // carry index 1 and the dmarc type. The last case misspells "routes" and has to fail while the
  // block is decoded, before any route is looked at.
  std::vector<Case> cases = {
      {"no domain and no endpoint domain", {}, "mailrouter: domain is required"},
      {"an unregistered type", {{"domain", "example.test"}, {"routes", R"([{"type":"dmarcx"}])"_json}},
       R"(route 0: no mail handler type registered for "dmarcx")"},
      {"handler settings that do not decode",
       {{"domain", "example.test"}, {"routes", R"([{"type":"attachment"},{"type":"dmarc","config":{"max-message-bytes":"x"}}])"_json}},
       R"(route 1 (type "dmarc"): building handler: decoding dmarc handler config: )"},
      {"a key the router does not know", {{"domain", "example.test"}, {"route", 1}}, "failed to decode mailrouter server config: "},
  };
  // The cases are taken by mutable reference because each block is moved into the serving call.
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto served = co_await servers::testing::Serve(&tasks, type, std::move(c.Block));
    BRINMOR_CO_ASSERT(!served.has_value());
    const std::string got = served.error().Message();
    if (c.Error.back() == ' ') {
      EXPECT_TRUE(got.starts_with(c.Error)) << got;
    } else {
      EXPECT_EQ(got, c.Error);
    }
  }
  EXPECT_TRUE(co_await tasks.Stop(5 * Second));
}

// Writes the whole SMTP script at once, without waiting for replies between the commands, and
// returns all that the server sent. A failed dial comes back as text, so the caller's checks print
// it in place of a dialogue.
asio::awaitable<std::string> RouterSmtp(std::string addr, std::string script) {
  auto conn = co_await net::Dial(Background(), "tcp", std::move(addr), 5 * Second);
  if (!conn) co_return "dial failed: " + conn.error().Message();
  (void)co_await (*conn)->Write(net::AsBytes(script));
  std::string out;
  std::vector<uint8_t> buf(4096);
  // Reply 221 answers QUIT and so ends the dialogue. The search runs over everything read so far,
  // because a reply may be split between two reads.
  while (out.find("221 ") == std::string::npos) {
    auto n = co_await (*conn)->Read(buf);
    // A failed read ends the loop too; what has arrived by then is still returned for the caller
    // to judge.
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (*conn)->Close();
  co_return out;
}

// Encodes three bytes at a time as four letters of six bits each. Bytes missing at the end count
// as zero and show as "=": the single byte "M" is 0x4D, which gives the indexes 19 and 16 and so
// "TQ==".
std::string RouterBase64(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < data.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<uint8_t>(data[i + 1]) << 8;
    if (i + 2 < data.size()) v |= static_cast<uint8_t>(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < data.size() ? kAlphabet[v & 63] : '=';
    // Breaks the text into lines of 76 letters, the most MIME allows for base64. A full line with
    // its CRLF is 78 characters, so the remainder is 76 exactly when the current line is full.
    if (out.size() % 78 == 76) out += "\r\n";
  }
  // The closing CRLF matters to the SMTP script: the dot that ends the message must stand at the
  // start of a line.
  return out + "\r\n";
}

BRINMOR_CO_TEST_LIMIT(MailRouterServer, DefaultRouteTakesReportsForAnyRecipient, 30 * Second) {
  TaskGroup tasks(co_await asio::this_coro::executor);
  const types::ServerTypePtr type = NewServerType("mailrouter", RouterRegistry());
  // Only the domain is set, so the router has to supply its default route.
  types::ServerTypeSettings block = {{"domain", "example.test"}};
  auto served = co_await servers::testing::Serve(&tasks, type, std::move(block));
  BRINMOR_CO_ASSERT_OK(served);
  // The one route's API is the extension's API itself, with no admin interface beside it.
  auto* extension = dynamic_cast<types::ExtensionResource*>(served->Extension.get());
  BRINMOR_CO_ASSERT(extension != nullptr);
  EXPECT_NE(extension->APIResource, nullptr);
  EXPECT_EQ(extension->UIResource, nullptr);
  // The build changed the metadata through its own copy of the config, and the change must be
  // visible on the tunnel itself.
  const auto metadata = served->Tunnel->Metadata();
  EXPECT_EQ(metadata.ServiceType, tunnel::model::kServiceTypeSMTP);
  EXPECT_EQ(metadata.TrafficProtocol, std::string("tls"));

  const std::string report =
      "<?xml version=\"1.0\"?><feedback><report_metadata><org_name>org.example</org_name>"
      "<report_id>r1</report_id><date_range><begin>1</begin><end>2</end></date_range></report_metadata>"
      "<policy_published><domain>example.test</domain><p>none</p></policy_published></feedback>";
  // The envelope names an ordinary mailbox at the configured domain, which no route lists. The
  // gzip bytes are binary, so they travel as base64, and the lone dot ends the message before
  // QUIT.
  std::string script =
      "EHLO client\r\nMAIL FROM:<reports@org.example>\r\nRCPT TO:<postmaster@example.test>\r\nDATA\r\n"
      "Subject: Report\r\nContent-Type: application/gzip\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      RouterBase64(mail::testing::Gzip(report)) + ".\r\nQUIT\r\n";
  std::string out = co_await RouterSmtp(served->Addr, std::move(script));
  // The CRLF in front makes sure the match is a reply line of its own.
  const bool queued = out.find("\r\n250 2.0.0 OK: queued\r\n") != std::string::npos;
  EXPECT_TRUE(queued) << out;
  // The first bytes must be the reply to EHLO, which runs over several lines and so starts with
  // "250-". A 220 greeting ahead of it would fail this check.
  EXPECT_TRUE(out.starts_with("250-")) << "a greeting was sent: " << out;
  // The report is listed through the route's API under the extension.
  auto request = platform::http::NewServerRequest(Background(), "GET", "/api/reports");
  BRINMOR_CO_ASSERT_OK(request);
  platform::http::ResponseRecorder recorder;
  auto handler = served->Extension->Handler();
  // The handler is called directly with a recorder, so no HTTP connection is needed. There is no
  // wait after the SMTP dialogue, so the report must be listed by the time that dialogue ends.
  co_await handler->ServeHTTP(recorder, *request);
  EXPECT_EQ(recorder.Code(), 200);
  const bool listed = recorder.Body().find(R"("org_name":"org.example")") != std::string::npos;
  EXPECT_TRUE(listed) << recorder.Body();
  served->Stop();
  EXPECT_TRUE(co_await tasks.Stop(5 * Second));
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::servers::mailrouter
