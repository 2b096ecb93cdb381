#include "agent/exec/maddy/exec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "agent/exec/dependencies.h"
#include "agent/exec/manager.h"
#include "agent/tunnels/events.h"
#include "agent/types/config.h"
#include "common/httpserver/server.h"
#include "common/httpserver/testing/server.h"
#include "common/pubsub/chan.h"
#include "common/tlsconfig/server_config.h"
#include "common/util/filter.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/peer.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/net/listen.h"
#include "platform/tls/self_signed.h"
#include "servers/dns/acme_dns.h"
#include "servers/dns/challenge_store.h"
#include "servers/dns/server_type.h"

namespace brinmor::agent::exec::maddy {
namespace {

using ::testing::HasSubstr;
using common::pubsub::Chan;
using tunnel::model::State;

// Reads the whole file. One that can't be opened gives an empty string, so an absent record shows
// up as a failed comparison, not as an error of its own.
std::string MaddyRead(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The agent's tunnels as the exec type and the supervisor see them; tests change them between
// starts.
class MaddySearch final : public agent::types::SearchService, public TunnelStateSource {
 public:
  // One row of the table, from which Response builds what a search returns. ID is the key; an
  // empty CacheDir means a tunnel without a TLS server section.
  struct Tunnel {
    std::string ID;
    std::string Type;
    std::string Name;
    std::string ServiceType;
    std::vector<std::string> Tags;
    std::vector<std::string> Endpoints;
    std::string TrafficProtocol;
    std::string Email;
    agent::types::Block Config;
    std::string CacheDir;
  };
  // Stores a copy under the tunnel's ID. The same ID replaces the earlier row, so a second tunnel
  // of the same kind needs an ID of its own.
  void Put(const Tunnel& t) { tunnels_[t.ID] = t; }
  // Gives the stored row itself, so a change made through it shows in the next search. An unknown
  // ID throws std::out_of_range.
  Tunnel& At(const std::string& id) { return tunnels_.at(id); }

  // Results come in the order of the IDs, since the table is a sorted map: "web-1" comes before
  // "web-2" whichever was put first.
  asio::awaitable<std::vector<agent::types::SearchResponse>> Search(agent::types::SearchOpts opts) override {
    std::vector<agent::types::SearchResponse> out;
    for (const auto& [id, t] : tunnels_) {
      if (Matches(t, opts)) out.push_back(Response(t));
    }
    co_return out;
  }
  // Collects every match before deciding, so that no tunnel and several tunnels give different
  // errors. Both wrap the sentinel of common::util, whose text ends the message.
  asio::awaitable<Result<agent::types::SearchResponse>> SearchOne(agent::types::SearchOpts opts) override {
    std::vector<agent::types::SearchResponse> out;
    for (const auto& [id, t] : tunnels_) {
      if (Matches(t, opts)) out.push_back(Response(t));
    }
    if (out.empty()) co_return Errorf("failed to find exactly one matching tunnel: %w", common::util::ErrNoElement);
    if (out.size() > 1) {
      co_return Errorf("failed to find exactly one matching tunnel: %w", common::util::ErrTooManyElements);
    }
    co_return out.front();
  }
  // Answers at once from the current table and leaves the context and the waiter unused. A tunnel
  // that isn't there is an error here, not something to wait for.
  asio::awaitable<Result<agent::types::SearchResponse>> SearchOneWithWaiter(
      Context, std::shared_ptr<tunnel::model::Waiter<agent::types::SearchResponse>>, agent::types::SearchOpts opts) override {
    co_return co_await SearchOne(std::move(opts));
  }
  std::shared_ptr<common::httpserver::Resource> TunnelExtension(const std::string&) override { return nullptr; }

  // Every tunnel is connected from the start.
  Chan<common::pubsub::Event> Events(Context) override { return events_; }
  asio::awaitable<std::vector<agent::tunnels::SearchResponse>> SearchTunnels(tunnel::model::SearchOpts opts) override {
    std::vector<agent::tunnels::SearchResponse> out;
    for (const auto& [id, t] : tunnels_) {
      if (!Matches(t, opts)) continue;
      agent::tunnels::SearchResponse r;
      // Assigns only the base part of the derived response; the fields that the derived type adds
      // keep their defaults.
      static_cast<agent::types::SearchResponse&>(r) = Response(t);
      out.push_back(r);
    }
    co_return out;
  }
  // A tunnel in the table counts as connected and an unknown ID has no state, so an entry that
  // depends on a tunnel put beforehand isn't held back.
  std::optional<State> TunnelCurrentState(const std::string& id) const override {
    if (!tunnels_.count(id)) return std::nullopt;
    return State::kConnected;
  }

 private:
  // An empty criterion matches any tunnel, and all the criteria that are set must hold together.
  // For example, Type "tcp" with ServiceType "smtp" takes the row of MaddySmtpTunnel, but not the
  // same row with its type changed to "echo".
  static bool Matches(const Tunnel& t, const agent::types::SearchOpts& o) {
    // An empty list sets no limit; otherwise the value has to be one of its elements.
    auto in = [](const std::vector<std::string>& list, const std::string& v) {
      return list.empty() || std::find(list.begin(), list.end(), v) != list.end();
    };
    if (!o.ID.empty() && o.ID != t.ID) return false;
    if (!o.Type.empty() && o.Type != t.Type) return false;
    if (!o.Name.empty() && o.Name != t.Name) return false;
    if (!o.ServiceType.empty() && o.ServiceType != t.ServiceType) return false;
    if (!in(o.ServiceTypes, t.ServiceType)) return false;
    // The rows have no direction field: all of them count as reverse tunnels, so a search for
    // another direction finds nothing.
    if (!o.DirectionType.empty() && o.DirectionType != "reverse") return false;
    if (!o.TrafficProtocol.empty() && o.TrafficProtocol != t.TrafficProtocol) return false;
    if (!o.Endpoint.empty() && std::find(t.Endpoints.begin(), t.Endpoints.end(), o.Endpoint) == t.Endpoints.end())
      return false;
    // All the tags asked for must be on the tunnel, which may carry more. Endpoint above works on
    // a single name that has to be among the tunnel's endpoints.
    for (const std::string& tag : o.Tags) {
      if (std::find(t.Tags.begin(), t.Tags.end(), tag) == t.Tags.end()) return false;
    }
    return true;
  }
  // Builds a new config object on each call, so a later change to the row reaches the next search
  // and leaves responses already handed out as they were.
  static agent::types::SearchResponse Response(const Tunnel& t) {
    auto config = std::make_shared<agent::types::ReverseConfig>();
    config->TunnelName = t.Name;
    config->TunnelType = t.Type;
    config->TunnelConfig = t.Config;
    // The TLS section exists only for a tunnel with a cache folder. This is how the exec type gets
    // from the HTTPS tunnel to the certificate cache.
    if (!t.CacheDir.empty()) {
      config->TunnelTLSServer = std::make_shared<common::tlsconfig::ServerConfig>();
      config->TunnelTLSServer->ACME.CacheDirectory = t.CacheDir;
    }
    agent::types::SearchResponse r;
    r.Config = config;
    r.Metadata.ID = t.ID;
    r.Metadata.ServiceType = tunnel::model::ServiceKind(t.ServiceType);
    r.Metadata.EndpointDomains = t.Endpoints;
    r.Metadata.BaseDomain = "example.test";
    r.Metadata.PrincipalEmail = t.Email;
    r.Metadata.TrafficProtocol = t.TrafficProtocol;
    return r;
  }

  std::map<std::string, Tunnel> tunnels_;
  // This class sends nothing on the channel, so tunnel states have to come from SearchTunnels and
  // TunnelCurrentState.
  Chan<common::pubsub::Event> events_ = Chan<common::pubsub::Event>::Make(16);
};

// The restart wait, held until the test releases it.
class MaddyHeldClock final : public tunnel::model::RetryClock {
 public:
  // A wait in progress: the length that was asked for and the event that ends it. The event is
  // shared, because the sleeping coroutine and the test both hold it.
  struct Held {
    Duration Length;
    std::shared_ptr<Event> Release;
  };
  TimePoint Now() const override { return Clock::now(); }
  // Puts the wait on the channel for Next, then blocks on its event under the caller's context.
  // The duration is only reported, not timed, so a restart happens when the test sets Release and
  // not after a real back-off.
  asio::awaitable<Status> Sleep(Context ctx, Duration d) override {
    Held h{d, std::make_shared<Event>()};
    (void)sleeps_.TrySend(h);
    co_return co_await h.Release->Wait(ctx);
  }
  // Takes the next announced wait. After 20 seconds without one it returns nothing, so a restart
  // that never comes fails the test instead of hanging it.
  asio::awaitable<std::optional<Held>> Next() {
    auto [ctx, cancel] = WithTimeout(Background(), 20 * Second);
    auto got = co_await sleeps_.Receive(ctx);
    cancel();
    if (!got) co_return std::nullopt;
    co_return *got;
  }

 private:
  Chan<Held> sleeps_ = Chan<Held>::Make(16);
};

// An account source that hands out one fixed password.
class MaddyFixedAccounts final : public ACMEDNSAccounts {
 public:
  // Notes the three arguments joined with "|" and in call order, so a test can check both what was
  // asked for and how often.
  Result<std::string> Account(std::string_view username, std::string_view subdomain, std::string_view domain) override {
    asked.push_back(std::string(username) + "|" + std::string(subdomain) + "|" + std::string(domain));
    return std::string("fixed-pw");
  }
  std::vector<std::string> asked;
};

// A tunnel of type tcp that serves smtp. The ID is always "smtp-1", so a test that wants two of
// them has to change it on one. An empty endpoint list stands for a tunnel that has no host name
// yet.
MaddySearch::Tunnel MaddySmtpTunnel(std::string target, std::vector<std::string> endpoints = {"mx.example.test"}) {
  MaddySearch::Tunnel t;
  t.ID = "smtp-1";
  t.Type = "tcp";
  t.Name = "smtp";
  t.ServiceType = "smtp";
  t.Endpoints = std::move(endpoints);
  t.Email = "owner@example.test";
  t.Config = {{"target-address", std::move(target)}};
  return t;
}

// An entry that keeps the state, runtime and config folders inside the test's own folder, away
// from the working folder and /tmp defaults. The keys of extra are laid over the block one by one
// at the top level: a key that is already there is replaced whole, not merged.
ExecConfig MaddyEntry(const brinmor::testing::TempDir& dir, nlohmann::ordered_json extra) {
  ExecConfig c;
  c.Name = "mail";
  c.Type = "maddy";
  c.Command = BRINMOR_FAKE_MAIL_SERVER;
  // The supervisor puts the path of the rendered mail.conf in place of the braces; the first test
  // checks the resulting command line.
  c.Args = {"--config", "{{.ConfigFile}}", "run"};
  c.Environment = {{"FAKE_MAIL_RECORD", dir.File("record")}};
  agent::types::Block block = {{"state-dir", dir.File("state")},
                               {"runtime-dir", dir.File("run")},
                               {"config-dir", dir.File("conf")}};
  for (auto& [k, v] : extra.items()) block[k] = v;
  c.Config = block;
  // Made ahead of the start because the tests and the fake server put files into it, and opening a
  // file for writing doesn't create its folder.
  std::filesystem::create_directories(dir / "record");
  return c;
}

// Waits up to 20 seconds for the log text. The tests use it to know that a run has got far enough
// for its record files to be read.
asio::awaitable<Status> MaddyLogged(std::shared_ptr<platform::log::testing::CaptureWriter> writer, std::string m) {
  auto [ctx, cancel] = WithTimeout(Background(), 20 * Second);
  Status seen = co_await writer->WaitFor(ctx, std::move(m));
  cancel();
  co_return seen;
}

// The supervisor renders mail.conf before every start, passes its path on the command line,
// starts the program again after it exits (rendering first, from the tunnels as they are then)
// and stops it at the end.
BRINMOR_CO_TEST(MaddyExecTest, RendersBeforeEveryStartRestartsAndStops) {
  auto ex = co_await asio::this_coro::executor;
  brinmor::testing::TempDir dir("maddy-exec");
  auto search = std::make_shared<MaddySearch>();
  search->Put(MaddySmtpTunnel("127.0.0.1:2525"));
  auto accounts = std::make_shared<MaddyFixedAccounts>();
  auto registry = std::make_shared<Registry>();
  BRINMOR_CO_ASSERT_OK(registry->Register(NewExecType(search, accounts)));
  auto clock = std::make_shared<MaddyHeldClock>();
  auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
  ManagerServiceOptions options;
  options.ExecTypes = registry;
  options.Clock = clock;
  auto manager = std::make_shared<ManagerService>(ex, platform::log::Logger(writer), options);
  // With acme-dns on, the mail server gets its own certificate, so this test needs no HTTPS tunnel
  // and no certificate cache.
  ExecConfig entry = MaddyEntry(dir, {{"acme-dns", {{"enable", true}}}});
  Dependency dep;
  dep.Name = "smtp";
  dep.Type = "tcp";
  entry.DependsOn = {dep};
  manager->Add({entry});
  // The marker has to be there before StartAll, since it is the first run that should find it and
  // exit.
  std::ofstream(dir / "record" / "exit-once") << "";

  BRINMOR_CO_ASSERT_OK(co_await manager->StartAll(Background(), search));
  auto restart = co_await clock->Next();  // the first run exited at once
  BRINMOR_CO_ASSERT(restart.has_value());
  const std::string first = MaddyRead(dir / "record" / "config.1");
  // The change falls between the two runs: the first config has been read and the restart is still
  // held. Only after Release is set can the second render begin, so port 2526 in config.2 proves a
  // fresh look at the tunnels.
  search->At("smtp-1").Config = {{"target-address", "127.0.0.1:2526"}};
  restart->Release->Set();
  BRINMOR_CO_ASSERT_OK(co_await MaddyLogged(writer, "fake mail server running 2"));

  const std::string conf = dir.File("conf") + "/mail.conf";
  // One line per start with the arguments separated by tabs. Comparing the whole file also shows
  // that there were exactly two starts, both with the same path.
  EXPECT_EQ(MaddyRead(dir / "record" / "starts"),
            "--config\t" + conf + "\trun\n--config\t" + conf + "\trun\n");
  EXPECT_THAT(first, HasSubstr("smtp tls://127.0.0.1:2525 {\n    hostname mx.example.test\n    tls &local_tls\n"));
  const std::string second = MaddyRead(dir / "record" / "config.2");
  EXPECT_THAT(second, HasSubstr("smtp tls://127.0.0.1:2526 {"));
  EXPECT_THAT(second, HasSubstr("email owner@example.test\n"));
  EXPECT_THAT(second, HasSubstr("password fixed-pw\n"));
  EXPECT_THAT(second, HasSubstr("state_dir " + dir.File("state") + "\n"));
  // The file on disk is still the one the second run was given, so nothing rendered again after
  // that start.
  EXPECT_EQ(MaddyRead(conf), second);
  struct stat st {};
  BRINMOR_CO_ASSERT(::stat(conf.c_str(), &st) == 0);
  // The mask drops the file type bits and keeps the permissions. Only the owner may read the file,
  // because it holds the account password.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The entry sets neither username nor subdomain, so both fall back to the SMTP host name and the
  // three parts are equal. Two records mean that the account is asked for again at each render.
  EXPECT_EQ(accounts->asked, (std::vector<std::string>{"mx.example.test|mx.example.test|mx.example.test",
                                                       "mx.example.test|mx.example.test|mx.example.test"}));

  auto [ctx, cancel] = WithTimeout(Background(), 20 * Second);
  Status stopped = co_await manager->StopAll(ctx);
  cancel();
  BRINMOR_CO_ASSERT_OK(stopped);
  EXPECT_TRUE(std::filesystem::exists(dir / "record" / "stopped.2"));
  EXPECT_EQ(manager->Stat("mail").Status, "exited: exit status 0");
}

// A hostile endpoint name from tunnel metadata refuses the start; the file from before stays,
// and no folder is made for the name.
BRINMOR_CO_TEST(MaddyExecTest, AHostileHostNameFromMetadataKeepsTheOldFile) {
  // Host becomes the tunnel's only endpoint, and Message is the whole error expected for it. The
  // line break appears escaped in the message, so the error stays on one line.
  struct Case {
    const char* Name;
    std::string Host;
    std::string Message;
  };
  const std::vector<Case> cases = {
      {"line break", "mx.example.test\nstate_dir /",
       "invalid value for smtp host name: \"mx.example.test\\nstate_dir /\" holds a line break, a brace, a blank or a quote"},
      {"brace", "mx}.example.test",
       "invalid value for smtp host name: \"mx}.example.test\" holds a line break, a brace, a blank or a quote"},
      {"not a DNS name", "-mx.example.test", "invalid value for smtp host name: \"-mx.example.test\" is not a DNS name"},
  };
  brinmor::testing::TempDir dir("maddy-exec");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // With acme-dns off, a name that passed would next need an HTTPS tunnel, and the search has
    // none. Getting the host name error in both modes shows that the name is checked before a
    // certificate source is looked for.
    for (bool acme : {false, true}) {
      auto search = std::make_shared<MaddySearch>();
      search->Put(MaddySmtpTunnel("127.0.0.1:2525", {c.Host}));
      ExecTypePtr type = NewExecType(search, std::make_shared<MaddyFixedAccounts>());
      ExecConfig entry = MaddyEntry(dir, {{"acme-dns", {{"enable", acme}}}});
      std::filesystem::create_directories(dir / "conf");
      // Written anew in each round, so every combination starts from the same old content and a
      // partial overwrite would show.
      std::ofstream(dir / "conf" / "mail.conf") << "old\n";
      Result<ExecPtr> made = co_await type->PrepareExec(Background(), entry);
      BRINMOR_CO_ASSERT(!made);
      EXPECT_EQ(made.error().Message(), c.Message);
      EXPECT_EQ(MaddyRead(dir / "conf" / "mail.conf"), "old\n");
      EXPECT_FALSE(std::filesystem::exists(dir / "state" / "autocert"));
    }
  }
}

// Without acme-dns the certificate comes from the HTTPS tunnel's cache for the host name, split
// into the two files that mail.conf names.
BRINMOR_CO_TEST(MaddyExecTest, TheCertificateComesFromTheHTTPSTunnelsCache) {
  brinmor::testing::TempDir dir("maddy-exec");
  platform::tls::SelfSignedOptions so;
  so.DnsNames = {"mx.example.test"};
  // Renewal is due when a third of the lifetime, at most 30 days, is left. For 90 days that is 30,
  // and a certificate made just now has about 90 left, so the cached one is used and no request
  // goes out to the host.
  so.Validity = 90 * 24 * Hour;
  auto pair = platform::tls::CreateSelfSigned(so);
  BRINMOR_CO_ASSERT_OK(pair);
  std::filesystem::create_directories(dir / "cache");
  // The cache keeps one file per host, named after it, with the private key first and the
  // certificate after it.
  std::ofstream(dir / "cache" / "mx.example.test") << *pair->Key.PEM() << pair->Leaf().PEM();

  auto search = std::make_shared<MaddySearch>();
  search->Put(MaddySmtpTunnel("127.0.0.1:2525"));
  MaddySearch::Tunnel web;
  web.ID = "web-1";
  web.Type = "httpreverseproxy";
  web.Name = "web";
  web.ServiceType = "https";
  web.TrafficProtocol = "https";
  web.Endpoints = {"mx.example.test"};
  web.CacheDir = dir.File("cache");
  search->Put(web);
  // Accounts may be null here because the entry leaves acme-dns off.
  ExecTypePtr type = NewExecType(search, nullptr);
  Result<ExecPtr> made = co_await type->PrepareExec(Background(), MaddyEntry(dir, nlohmann::ordered_json::object()));
  BRINMOR_CO_ASSERT_OK(made);
  const std::string conf = MaddyRead((*made)->ConfigFile());
  const std::string cert = dir.File("state") + "/autocert/mx.example.test/cert.pem";
  const std::string key = dir.File("state") + "/autocert/mx.example.test/key.pem";
  EXPECT_THAT(conf, HasSubstr("    tls file " + cert + " " + key + "\n"));
  // Only the certificate goes into cert.pem. Equality with the leaf's PEM shows that the key block
  // of the cache file was left out.
  EXPECT_EQ(MaddyRead(cert), pair->Leaf().PEM());
  struct stat st {};
  BRINMOR_CO_ASSERT(::stat(key.c_str(), &st) == 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A second HTTPS tunnel for the name makes the source ambiguous.
  web.ID = "web-2";
  web.Name = "web2";
  // The new ID makes this a second row with the same endpoint, service type and traffic protocol.
  // Neither tunnel is preferred: the build refuses and lists both as type/name, the form that
  // cert-source asks for.
  search->Put(web);
  Result<ExecPtr> ambiguous = co_await type->PrepareExec(Background(), MaddyEntry(dir, nlohmann::ordered_json::object()));
  BRINMOR_CO_ASSERT(!ambiguous);
  EXPECT_EQ(ambiguous.error().Message(),
            "2 https tunnels serve domain \"mx.example.test\", so the certificate source is ambiguous: "
            "[httpreverseproxy/web httpreverseproxy/web2] - set config.cert-source: {type, name} to one of them: "
            "too many elements");
}

// With acme-dns on, the program posts its challenge value to the agent's acme-dns API with the
// account the supervisor rendered, and the value lands under the SMTP host name's challenge name.
BRINMOR_CO_TEST(MaddyExecTest, ThePostedChallengeValueReachesTheStore) {
  auto ex = co_await asio::this_coro::executor;
  brinmor::testing::TempDir dir("maddy-exec");
  // The one store ties the test together: the HTTP handler writes the posted value into it and the
  // DNS server further down answers from it.
  auto store = servers::dns::NewChallengeStore();
  // The resource serves the update API and is also the account source of the exec type below. The
  // credentials rendered into mail.conf are therefore ones that this API knows.
  auto resource = servers::dns::NewACMEDNSResource(store, {});
  BRINMOR_CO_ASSERT_OK(resource);
  auto server = common::httpserver::NewServer({});
  server->AddHandler("/update", (*resource)->UpdateHandler());
  TaskGroup tasks(ex);
  // The server has to run before the entry is built, because its URL is only known then and goes
  // into the entry as server-url.
  auto running = co_await common::httpserver::testing::Start(tasks, server);
  BRINMOR_CO_ASSERT_OK(running);

  auto search = std::make_shared<MaddySearch>();
  search->Put(MaddySmtpTunnel("127.0.0.1:2525"));
  auto registry = std::make_shared<Registry>();
  BRINMOR_CO_ASSERT_OK(registry->Register(NewExecType(search, *resource)));
  auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
  ManagerServiceOptions options;
  options.ExecTypes = registry;
  auto manager = std::make_shared<ManagerService>(ex, platform::log::Logger(writer), options);
  ExecConfig entry = MaddyEntry(
      dir, {{"acme-dns", {{"enable", true}, {"email", "hostmaster@example.test"}, {"server-url", running->Url}}}});
  // Gives the fake mail server the value to post as its challenge; the same text is looked for in
  // the store and in the DNS answer.
  entry.Environment["FAKE_MAIL_ACME_TXT"] = "challenge-value-1";
  manager->Add({entry});
  BRINMOR_CO_ASSERT_OK(co_await manager->StartAll(Background(), search));
  // The API answer and the config copy of run 1 are read only after this line has been logged.
  BRINMOR_CO_ASSERT_OK(co_await MaddyLogged(writer, "fake mail server running 1"));
  EXPECT_EQ(MaddyRead(dir / "record" / "acme.1"), "200\n");
  // The store is asked with the full name including the final dot, while the kdig query below
  // leaves the dot out.
  EXPECT_EQ(store->Lookup("_acme-challenge.mx.example.test."), std::vector<std::string>{"challenge-value-1"});
  EXPECT_THAT(MaddyRead(dir / "record" / "config.1"), HasSubstr("server_url " + running->Url + "\n"));

  // A DNS tunnel over the same store answers the value at the SMTP host name's challenge name.
  if (brinmor::testing::RunCommand("command -v kdig").empty()) {
    // A coroutine cannot skip: the DNS half is left out, and fails where CI expects every peer.
    if (brinmor::testing::InCI()) ADD_FAILURE() << "kdig is not installed";
  } else {
    const std::string cert_file = dir.File("dns.crt"), key_file = dir.File("dns.key");
    brinmor::testing::RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key_file + " -out " +
                                 cert_file + " -days 1 -subj /CN=dns.test -addext subjectAltName=IP:127.0.0.1 2>/dev/null");
    // Port 0 lets the system choose a free port. The number is needed ahead of the DNS server,
    // since it goes into listen-address and into the kdig command.
    auto probe = platform::net::Listen(ex, "tcp", "127.0.0.1:0");
    BRINMOR_CO_ASSERT_OK(probe);
    const std::string addr = (*probe)->Address().Address;
    (*probe)->Close();
    auto dns = std::make_shared<agent::types::ReverseConfig>();
    dns->TunnelName = "dns";
    dns->TunnelType = "coredns";
    agent::types::ServerTypeSettings settings;
    settings["listen-address"] = addr;
    settings["tls-server"] = nlohmann::ordered_json{{"local", {{"cert", cert_file}, {"key", key_file}}}};
    dns->TunnelConfig = settings;
    tunnel::model::TunnelMetadata md;
    md.OriginAddr = "127.0.0.1:1";
    md.BaseDomain = "example.test";
    dns->MergeMetadata(md);
    // Built over the same store as the HTTP API, so a value posted there can be answered here
    // without any copying.
    agent::types::ServerTypePtr dns_type = servers::dns::NewServerType("coredns", search, store);
    auto [dns_ctx, stop_dns] = WithCancel(Background());
    auto dns_server = co_await dns_type->NewServerAsync(dns_ctx, dns);
    BRINMOR_CO_ASSERT_OK(dns_server);
    const std::string port = addr.substr(addr.rfind(':') + 1);
    // Running the command off the loop leaves this coroutine's executor free while kdig waits for
    // its answer. One attempt of 5 seconds is allowed, well within the 30 seconds for the whole
    // command.
    std::string answer = co_await brinmor::testing::RunCommandOffLoop(
        "kdig @127.0.0.1 -p " + port + " +tls +timeout=5 +retry=0 +short _acme-challenge.mx.example.test TXT 2>&1",
        30 * Second);
    stop_dns();
    // The short output form prints a TXT value in double quotes and ends the line, hence the
    // quotes in the expected text.
    EXPECT_EQ(answer, "\"challenge-value-1\"\n");
  }

  auto [ctx, cancel] = WithTimeout(Background(), 20 * Second);
  BRINMOR_CO_ASSERT_OK(co_await manager->StopAll(ctx));
  cancel();
  // The API server goes last, after the program that posts to it has been stopped.
  co_await common::httpserver::testing::Stop(tasks, *running);
}

// What the build makes of the tunnels and the entry, and the refusals, each before anything is
// written.
BRINMOR_CO_TEST(MaddyExecTest, BuildTemplateConfigCases) {
  brinmor::testing::TempDir dir("maddy-exec");
  // Tunnels fills the table, Entry is laid over the default config, and WithAccounts decides
  // whether the agent has an acme-dns API. Check is called only when Error is empty, which is why
  // the refusals can leave it null.
  struct Case {
    const char* Name;
    std::function<void(MaddySearch&)> Tunnels;
    nlohmann::ordered_json Entry;
    bool WithAccounts;
    std::string Error;  // empty: the build succeeds
    std::function<void(const TemplateConfig&)> Check;
  };
  auto smtp = [](MaddySearch& s) { s.Put(MaddySmtpTunnel("127.0.0.1:2525")); };
  const nlohmann::ordered_json acme = {{"acme-dns", {{"enable", true}}}};
  // Successful cases with a usable smtp tunnel switch acme-dns on, because without it the build
  // would also need an HTTPS tunnel for the host name. Each refusal lacks or doubles just the
  // thing that its message names.
  const std::vector<Case> cases = {
      {"no mail tunnels", [](MaddySearch&) {}, nlohmann::ordered_json::object(), false, "",
       [](const TemplateConfig& c) {
         EXPECT_FALSE(c.SMTP.Enable);
         EXPECT_FALSE(c.Submission.Enable);
         EXPECT_FALSE(c.IMAP.Enable);
         EXPECT_EQ(c.PrimaryDomain, "");
       }},
      {"a PROXY header first",
       [](MaddySearch& s) {
         auto t = MaddySmtpTunnel("127.0.0.1:2525");
         t.Config["proxy-protocol-version"] = 1;
         s.Put(t);
       },
       acme, true, "",
       [](const TemplateConfig& c) {
         // A PROXY header arrives in the clear ahead of the TLS handshake, so the listener has to
         // be plain tcp. Without the header, as in the next case, it is tls from the first byte.
         EXPECT_EQ(c.SMTP.ListenProtocol, "tcp");
         EXPECT_TRUE(c.SMTP.ProxyProtocol);
         EXPECT_EQ(c.PrimaryDomain, "example.test");
       }},
      {"no PROXY header", smtp, acme, true, "",
       [](const TemplateConfig& c) {
         EXPECT_EQ(c.SMTP.ListenProtocol, "tls");
         EXPECT_FALSE(c.SMTP.ProxyProtocol);
         // The entry sets no server-url, so kDefaultACMEDNSServerURL is used. No certificate path
         // is filled in, since the mail server obtains the certificate itself.
         EXPECT_EQ(c.ACMEDNS.ServerURL, "http://127.0.0.1:8556");
         EXPECT_EQ(c.SMTP.CertificatePath, "");
       }},
      {"an smtp tunnel of another type is ignored",
       [](MaddySearch& s) {
         auto t = MaddySmtpTunnel("127.0.0.1:2525");
         // The service type is still smtp, so this shows that the tunnel type counts too: the
         // endpoint stays off and the build succeeds without an error.
         t.Type = "echo";
         s.Put(t);
       },
       nlohmann::ordered_json::object(), false, "", [](const TemplateConfig& c) { EXPECT_FALSE(c.SMTP.Enable); }},
      {"local domains from the tunnel tagged mail",
       [](MaddySearch& s) {
         MaddySearch::Tunnel t;
         t.ID = "tagged";
         t.Type = "echo";
         // This tunnel has no service type and enables no mail endpoint. The tag alone makes its
         // endpoints the local domains, in the order they are listed.
         t.Tags = {"mail"};
         t.Endpoints = {"a.example", "b.example"};
         s.Put(t);
       },
       nlohmann::ordered_json::object(), false, "",
       [](const TemplateConfig& c) { EXPECT_EQ(c.LocalDomains, (std::vector<std::string>{"a.example", "b.example"})); }},
      {"socks5 without a forward tunnel", [](MaddySearch&) {}, {{"enable-socks5", true}}, false, "",
       [](const TemplateConfig& c) {
         EXPECT_TRUE(c.Socks5.Enable);
         EXPECT_EQ(c.Socks5.Host, "127.0.0.1");
         EXPECT_EQ(c.Socks5.Port, 1080);
       }},
      {"two smtp tunnels",
       [](MaddySearch& s) {
         s.Put(MaddySmtpTunnel("127.0.0.1:2525"));
         auto t = MaddySmtpTunnel("127.0.0.1:2526");
         // Without an ID of its own this tunnel would replace the first one in the table, and
         // there would be nothing ambiguous.
         t.ID = "smtp-2";
         s.Put(t);
       },
       acme, true, "failed to find exactly one smtp service tunnel: too many elements", nullptr},
      {"no target address",
       [](MaddySearch& s) { s.Put(MaddySmtpTunnel("")); }, acme, true,
       "target-address not found in tunnel config for tunnel smtp-1", nullptr},
      {"cert-source with only a type", smtp, {{"cert-source", {{"type", "httpreverseproxy"}}}}, false,
       "exec config.cert-source requires both type and name (got type=\"httpreverseproxy\" name=\"\")", nullptr},
      {"no https tunnel for the name", smtp, nlohmann::ordered_json::object(), false,
       "no https tunnel found for domain \"mx.example.test\": no element - set config.cert-source: {type, name} to "
       "name the tunnel explicitly",
       nullptr},
      {"acme-dns without the API", smtp, acme, false,
       "exec config.acme-dns.enable is set but this agent runs no acme-dns API", nullptr},
      {"acme-dns without an e-mail",
       [](MaddySearch& s) {
         auto t = MaddySmtpTunnel("127.0.0.1:2525");
         t.Email = "";
         s.Put(t);
       },
       acme, true,
       "exec config.acme-dns.enable is set but no email is available: config.acme-dns.email is empty and this "
       "tunnel's principal has no email on record - set config.acme-dns.email explicitly",
       nullptr},
      {"acme-dns before the smtp tunnel has a name",
       [](MaddySearch& s) { s.Put(MaddySmtpTunnel("127.0.0.1:2525", {})); }, acme, true,
       "exec config.acme-dns.enable is set but no smtp tunnel hostname is known yet, so there is no name to get a "
       "certificate for",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto search = std::make_shared<MaddySearch>();
    c.Tunnels(*search);
    ExecConfig entry = MaddyEntry(dir, c.Entry);
    Result<Config> config = ConfigFromExecConfig(entry);
    BRINMOR_CO_ASSERT_OK(config);
    ACMEDNSAccountsPtr accounts;
    // Otherwise the pointer stays null, which is how an agent without an acme-dns API looks to the
    // build.
    if (c.WithAccounts) accounts = std::make_shared<MaddyFixedAccounts>();
    Result<TemplateConfig> built = co_await BuildTemplateConfig(Background(), search, *config, accounts);
    if (c.Error.empty()) {
      BRINMOR_CO_ASSERT_OK(built);
      c.Check(*built);
    } else {
      BRINMOR_CO_ASSERT(!built);
      EXPECT_EQ(built.error().Message(), c.Error);
    }
  }
}

// What the trigger should do and what it was asked. The test and the bound trigger share one
// instance, so the calls can be read after the extraction has ended.
struct MaddyTriggerState {
  std::vector<std::string> Hosts;  // every call's host
  Status Result;                   // what each call returns
  std::string WriteFile;           // written with WriteText before returning, unless empty
  std::string WriteText;
};

// Stands in for the HTTPS request. It takes the state by value, so the coroutine holds its own
// reference to it. The cache file is written before the result is returned, as the extraction
// reads the cache again after a successful trigger.
asio::awaitable<Status> MaddyTrigger(std::shared_ptr<MaddyTriggerState> state, Context, std::string host) {
  state->Hosts.push_back(host);
  if (!state->WriteFile.empty()) std::ofstream(state->WriteFile) << state->WriteText;
  co_return state->Result;
}

// The renewal trigger runs only when the cache has no usable certificate; its failure then is
// the error, and what it left in the cache is used.
BRINMOR_CO_TEST(MaddyExecTest, ExtractAutoCertTriggersOnlyWithoutAUsableCertificate) {
  brinmor::testing::TempDir dir("maddy-exec");
  platform::tls::SelfSignedOptions options;
  options.DnsNames = {"mx.example.test"};
  options.Validity = 90 * 24 * Hour;
  auto pair = platform::tls::CreateSelfSigned(options);
  BRINMOR_CO_ASSERT_OK(pair);
  // Key first, then the leaf, the same layout as a cache file; both the prepared cache and the
  // trigger's output use it.
  const std::string pem = *pair->Key.PEM() + pair->Leaf().PEM();
  struct Case {
    const char* Name;
    std::string Cached;      // the cache file before; empty: none
    Status TriggerResult;
    std::string TriggerWrites;  // what the trigger leaves in the cache; empty: nothing
    bool WantTrigger;
    std::string WantError;  // empty: cert.pem holds the leaf
  };
  const std::string cache_file = dir.File("cache") + "/mx.example.test";
  // In the first case the trigger would fail if called, but a failed trigger with a valid cached
  // certificate still succeeds, so only the recorded hosts reveal a needless call. In the fourth
  // case the trigger reports success and leaves nothing: the error then comes from reading the
  // cache again.
  const std::vector<Case> cases = {
      {"valid cached certificate", pem, Error("unreachable"), "", false, ""},
      {"no cache, the trigger fills it", "", Ok(), pem, true, ""},
      {"no cache, the trigger fails", "", Error("failed to fetch url: refused"), "", true, "failed to fetch url: refused"},
      {"no cache, the trigger leaves none", "", Ok(), "", true,
       "failed to load key pair and certs from " + cache_file + ": open " + cache_file + ": no such file or directory"},
      {"unparsable cache, the trigger fills it", "garbage", Ok(), pem, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(dir / "cache");
    // Both folders are cleared so that a cert.pem or a cache file from the case before can't pass
    // for this one's result.
    std::filesystem::remove_all(dir / "dest");
    std::filesystem::create_directories(dir / "cache");
    // An empty Cached leaves no file at all, which is a different state from a file that can't be
    // parsed.
    if (!c.Cached.empty()) std::ofstream(cache_file) << c.Cached;
    auto state = std::make_shared<MaddyTriggerState>();
    state->Result = c.TriggerResult;
    if (!c.TriggerWrites.empty()) {
      state->WriteFile = cache_file;
      state->WriteText = c.TriggerWrites;
    }
    // Binds the state as the first argument; the context and the host that a RenewalTrigger
    // receives fill the other two.
    RenewalTrigger trigger = std::bind_front(MaddyTrigger, state);
    Status got = co_await ExtractAutoCert(Background(), dir.File("cache"), "mx.example.test", dir.File("dest"), trigger);
    // Compares the whole list, so a second call for the same host would fail as well.
    EXPECT_EQ(state->Hosts, c.WantTrigger ? std::vector<std::string>{"mx.example.test"} : std::vector<std::string>{});
    if (c.WantError.empty()) {
      BRINMOR_CO_ASSERT_OK(got);
      EXPECT_EQ(MaddyRead(dir / "dest" / "cert.pem"), pair->Leaf().PEM());
      struct stat st {};
      BRINMOR_CO_ASSERT(::stat(dir.File("dest").c_str(), &st) == 0);
      // The folder holds the private key, so only its owner may enter it.
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    } else {
      BRINMOR_CO_ASSERT(!got);
      EXPECT_EQ(got.error().Message(), c.WantError);
      // The destination folder is created only once a certificate has been loaded, so a failure
      // leaves nothing behind there.
      EXPECT_FALSE(std::filesystem::exists(dir / "dest"));
    }
  }
}

}  // namespace
}  // namespace brinmor::agent::exec::maddy
