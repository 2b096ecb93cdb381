/*
 * Tests the file server type at three depths: the prefix functions alone, the registry's way from
 * a settings block to a built server, and real HTTP requests sent with curl to a loopback
 * listener. The network tests share one shape: the TEST makes a Tree and hands its root to a
 * coroutine, which starts servers under one cancellable context, walks a table of rows, cancels,
 * and waits for the task group. Tables are walked in order, which matters for the download
 * counter, where the rows share one server and one count. A secret kept just outside the served
 * folder makes an escape visible in an answer.
 */
#include "servers/file/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "agent/types/registry.h"
#include "common/util/home.h"
#include "platform/base/format.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/peer.h"
#include "platform/base/testing/run.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/http/testing/server.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/net/listen.h"
#include "servers/testing/serve.h"
#include "tunnel/model/retry.h"

namespace brinmor::servers::file {
namespace BRINMOR_UNITY_ID {

namespace fs = std::filesystem;
using platform::log::Logger;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The stream is a temporary, so the file is flushed and closed when the statement ends, before a
// server can read it. The parent folder must exist already: ofstream creates files but no folders.
void WriteFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A folder to share and something beside it that must stay private: root holds a.txt and
// sub/b.txt, while secret.txt lies one level above. Keep the object alive for as long as a server
// works on its root.
class Tree {
 public:
  // The first call creates both root and root/sub, so it has to come before the writes.
  Tree() {
    fs::create_directories(root() / "sub");
    WriteFile(root() / "a.txt", "file a");
    WriteFile(root() / "sub" / "b.txt", "file b");
    WriteFile(top_ / "secret.txt", "SECRET");
    // A relative link target is resolved from the link's own folder: root/link_out leads to
    // root/../secret.txt, which is the secret beside the root. The link itself is inside the
    // served folder, so checking only the requested name would not stop it.
    fs::create_symlink("../secret.txt", root() / "link_out");
  }
  fs::path root() const { return top_ / "root"; }
  fs::path top() const { return top_; }

 private:
  // Must stay declared above top_: members are initialised in declaration order, and top_ reads
  // its path from here.
  brinmor::testing::TempDir tmp_{"file-type"};
  const fs::path top_ = tmp_.Path();
};

using Answer = platform::http::testing::CurlAnswer;
using platform::http::testing::Curl;
using platform::http::testing::HaveCurl;

TEST(FilePrefixTest, FixedPrefixesAreFramed) {
  struct Row {
    std::string in, want;
  };
  // Slashes at both ends collapse into the frame, so "//a/b//" gives "/a/b/", while "///" has
  // nothing else in it and is kept whole. Such a value passes here and is refused only when
  // NewServer routes it, as kRouteRows shows.
  const Row rows[] = {
      {"", "/"},         {"/", "/"},        {"///", "///"},     {"files", "/files/"},
      {"/files", "/files/"}, {"files/", "/files/"}, {"a/b", "/a/b/"}, {"//a/b//", "/a/b/"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(internal::ResolveStaticPathPrefix(r.in), r.want);
    // The same row goes through the config, so the fixed branch is shown to add nothing to the
    // static rule.
    Config c;
    c.DisableDynamicPrefix = true;
    c.Prefix = r.in;
    EXPECT_EQ(internal::ResolvePathPrefix(c), r.want);
  }
  // The dynamic prefix is a fresh version-4 UUID each time, even when a prefix is set.
  Config dynamic;
  dynamic.Prefix = "files";
  // The third group must start with the version digit 4 and the fourth with a variant digit 8, 9,
  // a or b. regex_match needs the whole string to fit, so the slashes at both ends are checked
  // too.
  const std::regex uuid("/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}/");
  std::set<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    std::string p = internal::ResolvePathPrefix(dynamic);
    EXPECT_TRUE(std::regex_match(p, uuid)) << p;
    seen.insert(p);
  }
  // The set drops duplicates, so five entries mean that no two draws were equal.
  EXPECT_EQ(seen.size(), 5u);
}

TEST(FileServerTypeTest, TheTunnelConstructorBuildsFromTheBlock) {
  // The home folder is found once per process (another test may have asked first), so the path
  // below it is made relative to it instead of moving HOME.
  Tree tree;
  // The result may climb first: with a home of /home/u and a root of /tmp/t/root it is
  // "../../tmp/t/root". Behind "~/" it expands to the same folder again.
  const fs::path from_home = fs::relative(tree.root(), common::util::HomeDir().value());
  agent::types::Registry registry;
  ASSERT_TRUE(registry.Register(NewServerType("file")));
  const std::string root = tree.root().string();
  struct Case {
    std::string Name;
    agent::types::ServerTypeSettings Block;
    std::string Error;  // empty: built; else the start of the message
    std::string Prefix;
  };
  // Error picks the branch of the loop, and Prefix is read only for blocks that build. The home
  // folder row sets no prefix but turns the dynamic one off, so its files are served at "/".
  const Case cases[] = {
      {"fixed prefix", {{"root-directory", root}, {"disable-dynamic-prefix", true}, {"prefix", "files"}}, "", "/files/"},
      {"home folder",
       {{"root-directory", "~/" + from_home.string()}, {"disable-dynamic-prefix", true}},
       "",
       "/"},
      {"missing folder", {{"root-directory", root + "/nope"}}, "open " + root + "/nope: file does not exist", ""},
      {"a file as the folder", {{"root-directory", root + "/a.txt"}}, "open " + root + "/a.txt: not a directory", ""},
      {"another user's home", {{"root-directory", "~nobody/x"}}, "failed to expand root directory path \"~nobody/x\": ", ""},
      {"unknown key", {{"root", root}}, "failed to decode file server config: root: unknown key", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    agent::types::ReverseConfig config;
    config.TunnelType = "file";
    config.TunnelConfig = c.Block;
    tunnel::model::TunnelMetadata granted_md;
    granted_md.EndpointDomains = {"a.example"};
    // Stands in for the granted tunnel: its endpoint domain is what the external URL is made from.
    // The constructor also changes this object, which is why its traffic protocol can be checked
    // after the build.
    agent::types::ReverseConfig granted = agent::types::NewReverseConfigWithMetadata(config, granted_md);
    auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
    auto built = brinmor::testing::RunCoroutine(
        registry.GetServer(platform::log::WithLogger(Background(), Logger(writer)), granted));
    if (!c.Error.empty()) {
      ASSERT_FALSE(built.has_value());
      // Only the start is compared, since a message may go on with a cause, as the one for
      // "~nobody/x" does after its colon.
      EXPECT_THAT(built.error().Message(), StartsWith(c.Error));
      continue;
    }
    ASSERT_TRUE(built.has_value()) << built.error().Message();
    // The registry hands out a wrapper, and the file server sits inside it. A pointer cast gives
    // null for another type, so it is asserted before use.
    auto* server = dynamic_cast<Server*>(built->Server->Inner().get());
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->PathPrefix(), c.Prefix);
    EXPECT_EQ(granted.TrafficProtocol(), "https");
    auto logged = writer->WithMessage("tunnelServerConfig");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["level"], "trace");
    // The configuration as logged carries the tunnel's metadata, taken before it was marked.
    EXPECT_EQ(logged[0]["config"]["metadata"]["endpoint_domains"][0], "a.example");
    auto urls = writer->WithMessage("externalURL");
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_EQ(urls[0]["url"], "https://a.example" + c.Prefix);
  }
}

TEST(FileServerTypeTest, SecretsOfTheAuthenticationSectionAreNotLogged) {
  Tree tree;
  agent::types::Registry registry;
  ASSERT_TRUE(registry.Register(NewServerType("file")));
  agent::types::ReverseConfig config;
  config.TunnelType = "file";
  // The key is placed in the raw block rather than in a Config, so it takes the whole way through
  // decoding and the trace output.
  config.TunnelConfig = agent::types::ServerTypeSettings{
      {"root-directory", tree.root().string()},
      {"authentication", {{"hmac", {{"shared-key", "do-not-log-this-key"}}}}},
  };
  agent::types::ReverseConfig granted = agent::types::NewReverseConfigWithMetadata(config, {});
  auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
  auto built = brinmor::testing::RunCoroutine(
        registry.GetServer(platform::log::WithLogger(Background(), Logger(writer)), granted));
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  // Without this the search below would prove nothing: had the settings not been logged at all,
  // the key would be absent as well.
  ASSERT_EQ(writer->WithMessage("tunnelServerConfig").size(), 1u);
  // Looks at every captured line, so a leak through some other message fails the test too.
  for (const std::string& line : writer->Lines()) EXPECT_THAT(line, Not(HasSubstr("do-not-log-this-key")));
}

TEST(FileServerTypeTest, TheChecksReportUnknownAndMistypedKeys) {
  auto type = NewServerType("file");
  struct Case {
    std::string Name;
    agent::types::ServerTypeSettings Block;
    std::vector<std::string> Findings;
  };
  // Each expected finding starts with "t.config." because the check is given the collector's field
  // "t"; the rest is the path of the key inside the block.
  const Case cases[] = {
      {"valid", {{"root-directory", "/srv"}, {"prefix", "x"}, {"disable-dynamic-prefix", true}}, {}},
      {"unknown key", {{"root", "/srv"}}, {"t.config.root: unknown key"}},
      {"unknown authentication key", {{"authentication", {{"magic", {}}}}}, {"t.config.authentication.magic: unknown key"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    agent::types::ReverseConfig config;
    config.TunnelType = "file";
    config.TunnelConfig = c.Block;
    const common::config::Collector collector = common::config::NewCollector();
    // The call returns nothing. What it finds gathers in the collector, whose Err() is false when
    // there was nothing to report.
    type->CheckConfig(config, collector.Field("t"));
    Error err = collector.Err();
    if (c.Findings.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    for (const std::string& f : c.Findings) EXPECT_THAT(err.Message(), HasSubstr(f));
  }
}

// Its 17 characters are cut from the front of an external URL to get the path prefix, so it has to
// match the domain set in DynamicConfig.
const std::string kDomainURL = "https://a.example";

// One request and its answer. The options go to curl as written, and Body is looked for as a part
// of the answer, so a listing can be checked by a single link.
struct PathRow {
  std::string name, options, path;
  int Status;
  std::string Body;  // empty: not checked
};

const PathRow kPathRows[] = {
    {"a file", "", "/files/a.txt", 200, "file a"},
    {"below a folder", "", "/files/sub/b.txt", 200, "file b"},
    {"a range", "-r 1-3", "/files/a.txt", 206, "ile"},
    {"outside the prefix", "", "/a.txt", 404, ""},
    {"listing", "", "/files/sub/", 200, "<a href=\"./b.txt\">b.txt</a>"},
    {"link out of the root", "", "/files/link_out", 403, ""},
    // The route cleans the path first: out of the prefix, and then out of the files' route.
    {"dot-dot out of the root", "", "/files/../secret.txt", 301, ""},
    // An encoded one reaches the files' handler, whose root refuses it.
    {"encoded dot-dot", "", "/files/%2e%2e/secret.txt", 403, ""},
    {"metrics beside the files", "", "/metrics", 200, ""},
};

// Two domains show that each gets its own URL. The prefix is given without a closing slash, so the
// framing to "/files/" is tested on the way.
Config FixedConfig(const fs::path& root) {
  Config fixed;
  fixed.RootDirectory = root.string();
  fixed.DisableDynamicPrefix = true;
  fixed.Prefix = "/files";
  fixed.EnablePrometheusMetrics = true;
  fixed.Metadata.EndpointDomains = {"a.example", "b.example"};
  return fixed;
}

// Compared as a whole vector, so the URLs must also come in the order of the endpoint domains.
std::vector<std::string> FixedURLs() { return {"https://a.example/files/", "https://b.example/files/"}; }

// DisableDynamicPrefix stays false, so NewServer draws the prefix and the test has to learn it
// from the result.
Config DynamicConfig(const fs::path& root) {
  Config dynamic;
  dynamic.RootDirectory = root.string();
  dynamic.Metadata.EndpointDomains = {"a.example"};
  return dynamic;
}

// The root is taken by value: a coroutine keeps its value parameters in its frame, while a
// reference could outlive the caller's temporary path once the coroutine suspends.
asio::awaitable<void> ServesBelowThePrefix(fs::path root) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  // Parent of every server started below, so one cancel() ends them all.
  auto [ctx, cancel] = WithCancel(Background());
  auto writer = std::make_shared<platform::log::testing::CaptureWriter>();

  Config fixed = FixedConfig(root);
  auto server = NewServer(fixed, Logger(writer));
  BRINMOR_CO_ASSERT_OK(server);
  // NewServer writes the URLs into the config it was given, so the config has to be a named object
  // that can be read afterwards.
  EXPECT_EQ(fixed.Metadata.ExternalURLs, FixedURLs());
  auto served = servers::testing::ServeLoopback(tasks, *server, {.Parent = ctx});
  BRINMOR_CO_ASSERT_OK(served);

  for (const PathRow& r : kPathRows) {
    SCOPED_TRACE(r.name);
    Answer a = co_await Curl(r.options, served->Url + r.path);
    EXPECT_EQ(a.Status, r.Status) << a.Head;
    if (!r.Body.empty()) {
      EXPECT_THAT(a.Body, HasSubstr(r.Body));
    }
    // Checked for every row whatever its status, so an error page or a redirect may not carry the
    // secret either.
    EXPECT_THAT(a.Body, Not(HasSubstr("SECRET")));
  }

  // The default prefix is random, different for each server, and named by the external URL.
  std::set<std::string> prefixes;
  for (int i = 0; i < 2; ++i) {
    Config dynamic = DynamicConfig(root);
    auto s = NewServer(dynamic, Logger(writer));
    BRINMOR_CO_ASSERT_OK(s);
    // The next line takes element 0, so this has to stop the coroutine rather than just record a
    // failure.
    BRINMOR_CO_ASSERT(dynamic.Metadata.ExternalURLs.size() == 1);
    std::string prefix = dynamic.Metadata.ExternalURLs[0].substr(kDomainURL.size());
    EXPECT_EQ((*s)->PathPrefix(), prefix);
    prefixes.insert(prefix);
    auto other = servers::testing::ServeLoopback(tasks, *s, {.Parent = ctx});
    BRINMOR_CO_ASSERT_OK(other);
    Answer hit = co_await Curl("", other->Url + prefix + "a.txt");
    EXPECT_EQ(hit.Status, 200);
    EXPECT_EQ(hit.Body, "file a");
    // The same file asked for without the prefix. It exists in the root, so the 404 shows that the
    // prefix is required.
    Answer miss = co_await Curl("", other->Url + "/a.txt");
    EXPECT_EQ(miss.Status, 404);
  }
  EXPECT_EQ(prefixes.size(), 2u);
  // Must come before the wait: a server runs until its listener closes or its context ends, so
  // without the cancel the ten seconds would run out.
  cancel();
  EXPECT_TRUE(co_await tasks.Wait(10 * Second));
}

TEST(FileServerTypeTest, ServesTheFolderBelowThePrefixOnly) {
  if (!HaveCurl()) BRINMOR_PEER_MISSING() << "curl is not installed";
  Tree tree;
  brinmor::testing::RunCoroutine(ServesBelowThePrefix(tree.root()), 60 * Second);
}

// A row describes either a server that works, with Path and Miss, or a refusal with Error. An
// empty Path decides which.
struct RouteRow {
  std::string name, prefix;
  bool Debug = false, metrics = false;
  std::string Path;   // serves a.txt; empty: the server is refused
  std::string Miss;   // answered 404
  std::string Error;  // the start of the refusal
};

// Paths are percent-encoded and prefixes are plain: "100%" is asked for as "100%25", and the UTF-8
// bytes c3 a9 as "%C3%A9" in either case. Each Miss is a near match that a looser route would
// accept, such as "/y/" if "{x}" were a wildcard. In the literals a hex escape runs on over any
// hex digits that follow, so take care when changing the letter after one.
const RouteRow kRouteRows[] = {
    {"a blank", "my files", false, false, "/my%20files/a.txt", "/my/a.txt", ""},
    {"braces are no wildcard", "{x}", false, false, "/%7Bx%7D/a.txt", "/y/a.txt", ""},
    {"a percent sign", "100%", false, false, "/100%25/a.txt", "/100/a.txt", ""},
    {"letters beyond ASCII", "d\xc3\xa9p\xc3\xb4t", false, false, "/d%C3%A9p%C3%B4t/a.txt", "/dep/a.txt", ""},
    {"lower-case escapes", "d\xc3\xa9p\xc3\xb4t", false, false, "/d%c3%a9p%c3%b4t/a.txt", "/d%c3%a9p/a.txt", ""},
    {"beside the metrics", "metrics", false, true, "/metrics/a.txt", "/a.txt", ""},
    {"a doubled slash", "a//b", false, false, "", "", "invalid prefix \"/a//b/\": "},
    {"a dot-dot", "a/../b", false, false, "", "", "invalid prefix \"/a/../b/\": "},
    {"slashes only", "///", false, false, "", "", "invalid prefix \"///\": "},
    {"over the profiling routes", "debug", true, false, "", "", "invalid prefix \"/debug/\": "},
};

asio::awaitable<void> RoutesPrefixesAsWritten(fs::path root) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto [ctx, cancel] = WithCancel(Background());
  for (const RouteRow& r : kRouteRows) {
    SCOPED_TRACE(r.name);
    Config c;
    c.RootDirectory = root.string();
    c.DisableDynamicPrefix = true;
    c.Prefix = r.prefix;
    c.Debug = r.Debug;
    c.EnablePrometheusMetrics = r.metrics;
    auto server = NewServer(c, Logger());
    // The refusal comes from NewServer itself, before there is a listener. The row ends here
    // because there is no server to dereference.
    if (r.Path.empty()) {
      EXPECT_FALSE(server.has_value());
      // EXPECT_FALSE lets the test go on, and a result that holds a server has no error to read.
      if (!server) {
        EXPECT_THAT(server.error().Message(), StartsWith(r.Error));
      }
      continue;
    }
    BRINMOR_CO_ASSERT_OK(server);
    auto served = servers::testing::ServeLoopback(tasks, *server, {.Parent = ctx});
    BRINMOR_CO_ASSERT_OK(served);
    Answer hit = co_await Curl("", served->Url + r.Path);
    EXPECT_EQ(hit.Status, 200) << hit.Head;
    EXPECT_EQ(hit.Body, "file a");
    Answer miss = co_await Curl("", served->Url + r.Miss);
    EXPECT_EQ(miss.Status, 404) << miss.Head;
  }
  cancel();
  EXPECT_TRUE(co_await tasks.Wait(10 * Second));
}

// A prefix is configuration: whatever it holds is matched as text or refused, never read as
// route syntax (which stopped the agent) or as a wildcard.
TEST(FileServerTypeTest, PrefixesAreRoutedAsWrittenOrRefused) {
  if (!HaveCurl()) BRINMOR_PEER_MISSING() << "curl is not installed";
  Tree tree;
  brinmor::testing::RunCoroutine(RoutesPrefixesAsWritten(tree.root()), 60 * Second);
}

struct CountRow {
  std::string name, options, path;
  int Status;
  bool Close;      // the answer carries Connection: close
  bool Exhausted;  // the signal is given after it
};

// A limit of two; the second download left is the last, so every GET that takes it says close.
const CountRow kCountRows[] = {
    {"first download", "", "/a.txt", 200, false, false},
    {"a miss gives its download back", "", "/nothing", 404, true, false},
    {"HEAD is never counted", "-I", "/a.txt", 200, false, false},
    {"not modified gives it back", "-z 'Fri, 01 Jan 2100 00:00:00 GMT'", "/a.txt", 304, true, false},
    {"the last download", "", "/sub/b.txt", 200, true, true},
    {"beyond the limit", "", "/a.txt", 410, true, true},
    {"HEAD beyond the limit", "-I", "/a.txt", 200, false, true},
};

asio::awaitable<void> CountsDownloads(fs::path root) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto [ctx, cancel] = WithCancel(Background());
  Config c;
  c.RootDirectory = root.string();
  c.DisableDynamicPrefix = true;
  c.MaxDownloads = 2;
  // Needed for the limit to apply at all, since NewCountingHandler returns the handler unchanged
  // without a signal. The test keeps the same Event through c and watches it from outside.
  c.Exhausted = std::make_shared<Event>();
  auto server = NewServer(c, Logger());
  BRINMOR_CO_ASSERT_OK(server);
  auto served = servers::testing::ServeLoopback(tasks, *server, {.Parent = ctx});
  BRINMOR_CO_ASSERT_OK(served);

  // One server takes all rows, so their order is part of the test. Of two downloads the first GET
  // uses one. The 404 and the 304 each take the last one, announce the close and give it back, so
  // /sub/b.txt can still have it and sets the signal. After that a GET gets 410, while HEAD is
  // still answered with 200.
  for (const CountRow& r : kCountRows) {
    SCOPED_TRACE(r.name);
    Answer a = co_await Curl(r.options, served->Url + r.path);
    EXPECT_EQ(a.Status, r.Status) << a.Head;
    EXPECT_EQ(a.Head.find("Connection: close") != std::string::npos, r.Close) << a.Head;
    EXPECT_EQ(c.Exhausted->IsSet(), r.Exhausted);
    if (r.Status == 410) {
      EXPECT_EQ(a.Body, "download limit reached\n");
    }
  }
  cancel();
  EXPECT_TRUE(co_await tasks.Wait(10 * Second));
}

TEST(FileServerTypeTest, TheDownloadLimitCountsSuccessfulGETsOnly) {
  if (!HaveCurl()) BRINMOR_PEER_MISSING() << "curl is not installed";
  Tree tree;
  brinmor::testing::RunCoroutine(CountsDownloads(tree.root()), 60 * Second);
}

TEST(FileServerTypeTest, NoLimitWithoutTheSignal) {
  auto inner = platform::http::NotFoundHandler();
  // Handlers are compared as pointers: equal means that no wrapper was put around the inner one.
  // Either a missing signal or a limit of 0 is enough for that.
  EXPECT_EQ(NewCountingHandler(inner, 2, nullptr), inner);
  EXPECT_EQ(NewCountingHandler(inner, 0, std::make_shared<Event>()), inner);
  EXPECT_NE(NewCountingHandler(inner, 1, std::make_shared<Event>()), inner);
}

struct AuthRow {
  std::string Name;
  std::string Type;
  const char* Htpasswd;  // below the root; null: none
};

// The two rows fail for different reasons: the first names a kind that does not exist, the second
// a known kind whose users file is absent from the root.
const AuthRow kAuthRows[] = {
    {"unknown kind", "nope", nullptr},
    {"missing users file", "basic", "no-such-htpasswd"},
};

// Only the shared key is set and the Type is left empty, which must be enough to turn
// authentication on. With no prefix the files are at "/", so a refused request cannot be mistaken
// for a wrong path.
Config GuardedConfig(const fs::path& root) {
  Config guarded;
  guarded.RootDirectory = root.string();
  guarded.DisableDynamicPrefix = true;
  guarded.AuthConfig.HMACAuthConfig.SharedKey = common::util::MaskedString("k3y", common::util::MaskedConfig{});
  return guarded;
}

asio::awaitable<void> AuthenticationGuardsOrFails(fs::path root) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto [ctx, cancel] = WithCancel(Background());

  // A section that can be built guards every route.
  Config guarded = GuardedConfig(root);
  auto server = NewServer(guarded, Logger());
  BRINMOR_CO_ASSERT_OK(server);
  auto served = servers::testing::ServeLoopback(tasks, *server, {.Parent = ctx});
  BRINMOR_CO_ASSERT_OK(served);
  // Sent without credentials. The path is valid and would give "file a" on an open server, so the
  // 401 comes from the authentication.
  Answer refused = co_await Curl("", served->Url + "/a.txt");
  EXPECT_EQ(refused.Status, 401) << refused.Head;
  EXPECT_THAT(refused.Body, Not(HasSubstr("file a")));

  // One that cannot be built ends the tunnel for good.
  for (const AuthRow& r : kAuthRows) {
    SCOPED_TRACE(r.Name);
    Config broken;
    broken.RootDirectory = root.string();
    broken.AuthConfig.Type = r.Type;
    if (r.Htpasswd) broken.AuthConfig.BasicAuthConfig.HTPasswdFile = (root / r.Htpasswd).string();
    auto s = NewServer(broken, Logger());
    // Building has to succeed even with a broken section, because the authentication is set up
    // only in Serve.
    BRINMOR_CO_ASSERT_OK(s);
    // Port 0 lets the system pick a free port, so parallel runs do not collide.
    auto listener = platform::net::Listen(ex, "tcp", "127.0.0.1:0");
    BRINMOR_CO_ASSERT_OK(listener);
    // Awaited directly instead of through ServeLoopback, so that its Status can be examined. The
    // context is still live here, so the failure cannot come from a cancellation.
    Status served = co_await (*s)->Serve(ctx, *listener);
    BRINMOR_CO_ASSERT(!served.has_value());
    EXPECT_THAT(served.error().Message(), StartsWith("failed to create tunnel server: error creating auth handler: "));
    // Checked apart from the text, since the wording alone does not show that the error counts as
    // permanent.
    EXPECT_TRUE(tunnel::model::IsPermanentError(served.error()));
  }
  cancel();
  EXPECT_TRUE(co_await tasks.Wait(10 * Second));
}

TEST(FileServerTypeTest, AuthenticationGuardsTheFilesOrFailsTheTunnel) {
  if (!HaveCurl()) BRINMOR_PEER_MISSING() << "curl is not installed";
  Tree tree;
  brinmor::testing::RunCoroutine(AuthenticationGuardsOrFails(tree.root()), 60 * Second);
}

}  // namespace
}  // namespace brinmor::servers::file
