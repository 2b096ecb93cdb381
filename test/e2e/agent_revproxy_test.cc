// The HTTP reverse-proxy type through the agent and server binaries: curl reaches a loopback web
// server of the test's own through the tunnel with the path and query joined to the target's,
// the forwarding fields set and the hop-by-hop ones dropped both ways; uploads of megabytes come
// back whole; basic credentials name the forwarded user and wrong ones never reach the target; a
// WebSocket echo works through it, behind a login too; a target that is down is a 502; an https
// target needs its certificate trusted for its name; and the address guard refuses loopback
// targets once the tunnel's ranges leave loopback out.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdlib>
#include <random>

#include "test/e2e/agent_setup.h"

namespace brinmor::e2e {
namespace BRINMOR_UNITY_ID {

using std::chrono::seconds;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A message head as text: its first line, its fields (names in lower case, in order) and what
// follows the blank line.
struct Head {
  std::string FirstLine;
  std::vector<std::pair<std::string, std::string>> Fields;
  std::string Rest;

  static Head Parse(const std::string& text) {
    Head h;
    size_t end = text.find("\r\n\r\n");
    std::string head = text.substr(0, end);
    h.Rest = end == std::string::npos ? "" : text.substr(end + 4);
    size_t at = 0;
    bool first = true;
    while (at <= head.size()) {
      size_t eol = head.find("\r\n", at);
      std::string line = head.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
      at = eol == std::string::npos ? head.size() + 1 : eol + 2;
      if (first) {
        h.FirstLine = line;
        first = false;
        continue;
      }
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      size_t value = line.find_first_not_of(' ', colon + 1);
      h.Fields.emplace_back(Lower(line.substr(0, colon)), value == std::string::npos ? "" : line.substr(value));
    }
    return h;
  }
  // Every value of the field, in order.
  std::vector<std::string> Values(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : Fields)
      if (k == Lower(name)) out.push_back(v);
    return out;
  }
  // The status code of an answer's head, 0 when it is not one.
  int Status() const {
    if (!FirstLine.starts_with("HTTP/1.1 ") || FirstLine.size() < 12) return 0;
    return std::atoi(FirstLine.substr(9, 3).c_str());
  }
};

// A plain HTTP server on 127.0.0.1 that answers every request, on kept-alive connections, with
// 200, fields for the next hop only besides one for the client, and, as the body, the request's
// head as it arrived (request line and fields) followed by its body (of a length or in chunks,
// decoded); it keeps the heads it saw.
class EchoTarget {
 public:
  EchoTarget() : server_([this](int fd) { Serve(fd); }) {}
  EchoTarget(const EchoTarget&) = delete;
  EchoTarget& operator=(const EchoTarget&) = delete;

  int Port() const { return server_.Port(); }
  std::vector<std::string> Heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }
  // The heads whose X-Forwarded-Host names host (the tunnel they came through).
  std::vector<Head> HeadsFrom(const std::string& host) const {
    std::vector<Head> out;
    for (const std::string& text : Heads()) {
      Head h = Head::Parse(text);
      for (const std::string& v : h.Values("X-Forwarded-Host"))
        if (v.starts_with(host + ":")) out.push_back(h);
    }
    return out;
  }

 private:
  // Reads from fd into in until it holds `want` bytes; false at the end or on an error.
  static bool FillTo(int fd, std::string& in, size_t want) {
    char buf[65536];
    while (in.size() < want) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Takes a line ended by CRLF from the front of in (reading more as needed), without the CRLF.
  static std::optional<std::string> TakeLine(int fd, std::string& in) {
    size_t eol;
    while ((eol = in.find("\r\n")) == std::string::npos) {
      if (in.size() > 65536 || !FillTo(fd, in, in.size() + 1)) return std::nullopt;
    }
    std::string line = in.substr(0, eol);
    in.erase(0, eol + 2);
    return line;
  }
  static std::optional<std::string> TakeBytes(int fd, std::string& in, size_t n) {
    if (!FillTo(fd, in, n)) return std::nullopt;
    std::string out = in.substr(0, n);
    in.erase(0, n);
    return out;
  }
  // The body of a request with the head `h`, by its length or its chunks.
  static std::optional<std::string> TakeBody(int fd, std::string& in, const Head& h) {
    for (const std::string& v : h.Values("Transfer-Encoding")) {
      if (Lower(v) != "chunked") return std::nullopt;
      std::string body;
      for (;;) {
        std::optional<std::string> size_line = TakeLine(fd, in);
        if (!size_line) return std::nullopt;
        const size_t size = std::strtoul(size_line->c_str(), nullptr, 16);
        if (size == 0) break;
        std::optional<std::string> chunk = TakeBytes(fd, in, size + 2);
        if (!chunk) return std::nullopt;
        body += chunk->substr(0, size);
      }
      for (;;) {  // trailer fields, up to the blank line
        std::optional<std::string> line = TakeLine(fd, in);
        if (!line) return std::nullopt;
        if (line->empty()) return body;
      }
    }
    size_t length = 0;
    for (const std::string& v : h.Values("Content-Length")) length = std::strtoul(v.c_str(), nullptr, 10);
    return TakeBytes(fd, in, length);
  }

  void Serve(int fd) {
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        if (in.size() > 65536 || !FillTo(fd, in, in.size() + 1)) return;
      }
      std::string head = in.substr(0, end + 4);
      in.erase(0, head.size());
      Head parsed = Head::Parse(head);
      std::optional<std::string> body = TakeBody(fd, in, parsed);
      if (!body) return;
      {
        std::lock_guard lock(mu_);
        heads_.push_back(head);
      }
      // Two fields for this hop only (one named by Connection), and one for the client.
      std::string answer = "HTTP/1.1 200 OK\r\nConnection: X-Target-Hop\r\nX-Target-Hop: only-for-this-hop\r\n"
                           "Keep-Alive: timeout=30\r\nX-Target-Kept: passed-back\r\nContent-Type: text/plain\r\nContent-Length: " +
                           std::to_string(head.size() + body->size()) + "\r\n\r\n" + head + *body;
      for (size_t sent = 0; sent < answer.size();) {
        ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
      }
      for (const std::string& v : parsed.Values("Connection"))
        if (Lower(v) == "close") return;
    }
  }

  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  LoopbackServer server_;  // last: its threads use what is above
};

// curl's answer: its head (status and fields) and, as its rest, the body.
struct Answer {
  CurlResult Curl;
  struct Head Head;
  int Status() const { return Curl.ExitCode == 0 ? Head.Status() : 0; }
};

class AgentRevProxyTest : public AgentE2ETest {
 protected:
  // A reverse-proxy tunnel that terminates TLS with the test's certificate; `config` is the
  // type's section, its lines indented by eight blanks.
  std::string ProxyItem(const std::string& name, const std::string& config) const {
    return "    - name: " + name + "\n      type: httpreverseproxy\n      tls-server:\n        local:\n          cert: " +
           cert_.Cert + "\n          key: " + cert_.Key + "\n      config:\n" + config;
  }
  // An authentication section (at the type's level) that admits ann with the password
  // "open-sesame", from a users file written on the first call.
  std::string BasicAuthentication() const {
    const std::filesystem::path users = dir_ / "users.htpasswd";
    if (!std::filesystem::exists(users)) {
      // bcrypt at the least cost, so that a sanitizer build stays quick
      WriteFile(users, "ann:$2b$04$abcdefghijklmnopqrstuuXcjcm5avyCiJoD2uS24xa2lb6fjMB3G\n");
      std::filesystem::permissions(users, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    return "        authentication:\n          basic:\n            htpasswd-file: " + users.string() + "\n";
  }
  std::string Agent(const std::string& items) const { return TunnelDefaults() + "traffic:\n  tunnels:\n" + items; }

  Answer Fetch(const std::string& tunnel, const std::string& path, std::vector<std::string> extra) const {
    extra.insert(extra.begin(), {"-i", "--http1.1"});
    Answer a;
    a.Curl = CurlPath(Host(tunnel), traffic_, cert_.Cert, path, extra);
    a.Head = Head::Parse(a.Curl.Body);
    // With -i curl shows the interim answers (100 Continue) too: the final one comes after them.
    while (a.Head.Status() >= 100 && a.Head.Status() < 200) a.Head = Head::Parse(a.Head.Rest);
    return a;
  }
  // Fetches until the tunnel answers with `status` or the deadline passes; the last answer.
  Answer FetchUntil(const std::string& tunnel, int status, seconds limit) const {
    auto deadline = Clock::now() + limit;
    Answer last;
    while (Clock::now() < deadline) {
      last = Fetch(tunnel, "/", {});
      if (last.Status() == status) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return last;
  }
  // Waits until the log holds `text` or the deadline passes.
  static bool LogShows(const Child& child, const std::string& text, seconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (child.Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return child.Log().find(text) != std::string::npos;
  }
};

TEST_F(AgentRevProxyTest, CurlReachesTheTargetWithTheJoinedPathAndTheForwardingFields) {
  if (!HaveTool("/usr/bin/curl")) GTEST_SKIP() << "curl is missing";
  EchoTarget target;
  ASSERT_GT(target.Port(), 0);
  const std::string target_host = "127.0.0.1:" + std::to_string(target.Port());
  auto server = StartServer();
  auto agent = StartAgent(Agent(ProxyItem("web", "        target-url: http://" + target_host + "/base?k=v\n")));
  Answer up = FetchUntil("web", 200, seconds(60));
  ASSERT_EQ(up.Status(), 200) << up.Curl.Err << up.Curl.Body << agent->Log() << server->Log();

  const std::string public_host = Host("web") + ":" + std::to_string(traffic_);
  // What a client sends that is about its own connection or that it must not decide: none of it
  // reaches the target.
  const std::vector<std::string> client_fields = {
      "-H", "X-Forwarded-For: 203.0.113.9",  "-H", "X-Forwarded-Host: evil.example", "-H", "X-Forwarded-Proto: gopher",
      "-H", "X-Forwarded-User: mallory",     "-H", "Forwarded: for=198.51.100.1",     "-H", "Connection: X-Hop",
      "-H", "X-Hop: only-for-this-hop",      "-H", "Keep-Alive: timeout=5",           "-H", "Proxy-Authorization: Basic eDp5",
      "-H", "X-Kept: passed-on",             "--interface", "127.0.0.2"};
  struct Case {
    std::string Name;
    std::string Path;
    std::vector<std::string> Extra;
    std::string RequestLine;
    std::vector<std::string> Proto;  // X-Forwarded-Proto as the target sees it
  };
  std::vector<std::string> absolute = client_fields;
  absolute.insert(absolute.end(), {"--request-target", "https://" + public_host + "/abs/x?y=2"});
  const std::vector<Case> cases = {
      {"origin-form request", "/api/items?x=1", client_fields, "GET /base/api/items?k=v&x=1 HTTP/1.1", {}},
      {"absolute-form request", "/", absolute, "GET /base/abs/x?k=v&y=2 HTTP/1.1", {"https"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Answer a = Fetch("web", c.Path, c.Extra);
    ASSERT_EQ(a.Status(), 200) << a.Curl.Err << a.Curl.Body;
    Head seen = Head::Parse(a.Head.Rest);
    EXPECT_EQ(seen.FirstLine, c.RequestLine);
    EXPECT_EQ(seen.Values("Host"), std::vector<std::string>{target_host});
    EXPECT_EQ(seen.Values("X-Forwarded-Host"), std::vector<std::string>{public_host});
    // The client's own claim first, then the address it connected from, carried by the tunnel.
    EXPECT_EQ(seen.Values("X-Forwarded-For"), std::vector<std::string>{"203.0.113.9, 127.0.0.2"});
    EXPECT_EQ(seen.Values("X-Forwarded-Proto"), c.Proto);
    EXPECT_EQ(seen.Values("X-Kept"), std::vector<std::string>{"passed-on"});
    for (const char* gone : {"X-Forwarded-User", "Forwarded", "X-Hop", "Keep-Alive", "Proxy-Authorization"})
      EXPECT_TRUE(seen.Values(gone).empty()) << gone << " reached the target:\n" << a.Head.Rest;
    for (const std::string& v : seen.Values("Connection")) EXPECT_EQ(Lower(v).find("x-hop"), std::string::npos) << v;
    // The same holds for the answer on its way back.
    EXPECT_EQ(a.Head.Values("X-Target-Kept"), std::vector<std::string>{"passed-back"});
    for (const char* gone : {"X-Target-Hop", "Keep-Alive"})
      EXPECT_TRUE(a.Head.Values(gone).empty()) << gone << " reached the client:\n" << a.Curl.Body;
  }

  StopCleanly(*agent);
  StopCleanly(*server);
}

TEST_F(AgentRevProxyTest, AnUploadOfMegabytesGoesToTheTargetAndComesBackWhole) {
  if (!HaveTool("/usr/bin/curl")) GTEST_SKIP() << "curl is missing";
  EchoTarget target;
  ASSERT_GT(target.Port(), 0);
  // Bytes of every value, more than any one buffer, window or TLS record on the way holds.
  std::string payload(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 bytes(7);
  for (char& c : payload) c = static_cast<char>(bytes() & 0xff);
  const std::filesystem::path file = dir_ / "upload.bin";
  WriteFile(file, payload);
  auto server = StartServer();
  auto agent = StartAgent(Agent(ProxyItem("web", "        target-url: http://127.0.0.1:" + std::to_string(target.Port()) + "\n")));
  Answer up = FetchUntil("web", 200, seconds(60));
  ASSERT_EQ(up.Status(), 200) << up.Curl.Err << up.Curl.Body << agent->Log() << server->Log();

  struct Case {
    std::string Name;
    std::vector<std::string> Extra;
  };
  const std::vector<Case> cases = {
      // curl asks to go on first (Expect: 100-continue) for a body this large.
      {"with a length", {"--data-binary", "@" + file.string()}},
      {"in chunks", {"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + file.string()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Answer a = Fetch("web", "/upload", c.Extra);
    ASSERT_EQ(a.Status(), 200) << a.Curl.Err << a.Curl.Body.substr(0, 2000);
    const size_t head_end = a.Head.Rest.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    Head seen = Head::Parse(a.Head.Rest);
    EXPECT_EQ(seen.FirstLine, "POST /upload HTTP/1.1");
    EXPECT_EQ(a.Head.Rest.size() - head_end - 4, payload.size());
    EXPECT_TRUE(a.Head.Rest.substr(head_end + 4) == payload) << "the body came back changed";
  }

  StopCleanly(*agent);
  StopCleanly(*server);
}

TEST_F(AgentRevProxyTest, BasicCredentialsNameTheForwardedUserAndWrongOnesNeverReachTheTarget) {
  if (!HaveTool("/usr/bin/curl")) GTEST_SKIP() << "curl is missing";
  EchoTarget target;
  ASSERT_GT(target.Port(), 0);
  auto server = StartServer();
  auto agent = StartAgent(Agent(ProxyItem("private", "        target-url: http://127.0.0.1:" + std::to_string(target.Port()) +
                                                         "\n" + BasicAuthentication())));
  Answer up = FetchUntil("private", 401, seconds(60));
  ASSERT_EQ(up.Status(), 401) << up.Curl.Err << up.Curl.Body << agent->Log() << server->Log();
  ASSERT_TRUE(target.Heads().empty()) << "a request without credentials reached the target";

  struct Case {
    std::string Name;
    std::vector<std::string> Credentials;
    int Status;
  };
  const std::vector<Case> cases = {
      {"right password", {"-u", "ann:open-sesame"}, 200},
      {"wrong password", {"-u", "ann:open-sesam"}, 401},
      {"unknown user", {"-u", "bob:open-sesame"}, 401},
      {"no credentials", {}, 401},
      {"a bearer token instead", {"-H", "Authorization: Bearer open-sesame"}, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> extra = c.Credentials;
    extra.insert(extra.end(), {"-H", "X-Forwarded-User: mallory"});
    const size_t before = target.Heads().size();
    Answer a = Fetch("private", "/who?a=b", extra);
    ASSERT_EQ(a.Status(), c.Status) << a.Curl.Err << a.Curl.Body;
    const std::vector<std::string> heads = target.Heads();
    if (c.Status != 200) {
      EXPECT_EQ(heads.size(), before) << "a refused request reached the target:\n" << heads.back();
      EXPECT_EQ(a.Head.Rest.find("mallory"), std::string::npos);
      continue;
    }
    ASSERT_EQ(heads.size(), before + 1);
    Head seen = Head::Parse(heads.back());
    EXPECT_EQ(seen.FirstLine, "GET /who?a=b HTTP/1.1");
    EXPECT_EQ(seen.Values("X-Forwarded-User"), std::vector<std::string>{"ann"});
  }

  StopCleanly(*agent);
  StopCleanly(*server);
}

TEST_F(AgentRevProxyTest, ADownTargetIsABadGatewayAndAWebSocketEchoesThroughTheTunnelAndItsLogin) {
  if (!HaveTool("/usr/bin/curl")) GTEST_SKIP() << "curl is missing";
  const std::string peers = std::string(BRINMOR_SOURCE_DIR) + "/test/peers";
  if (!HaveTool("/usr/bin/node") || !std::filesystem::exists(peers + "/node_modules/ws")) {
    if (std::getenv("CI") != nullptr) ADD_FAILURE() << "the npm package ws is missing (CI is set, so this fails)";
    GTEST_SKIP() << "node or the npm package ws is missing";
  }
  const int ws_port = FreePort();
  ASSERT_GT(ws_port, 0);
  const std::string target_url = "        target-url: http://127.0.0.1:" + std::to_string(ws_port) + "/ws\n";
  auto server = StartServer();
  auto agent = StartAgent(Agent(ProxyItem("chat", target_url) + ProxyItem("guarded", target_url + BasicAuthentication())));
  // Nothing listens yet: the tunnel is up, and its target is not.
  Answer down = FetchUntil("chat", 502, seconds(60));
  ASSERT_EQ(down.Status(), 502) << down.Curl.Err << down.Curl.Body << agent->Log() << server->Log();
  EXPECT_TRUE(LogShows(*agent, "http: proxy error: ", seconds(10))) << agent->Log();
  Answer guarded = FetchUntil("guarded", 401, seconds(60));
  ASSERT_EQ(guarded.Status(), 401) << guarded.Curl.Err << guarded.Curl.Body << agent->Log();

  struct Case {
    std::string Tunnel;
    std::string Credentials;  // user:password, or none
    std::string ForwardedUser;
    std::string Error;  // empty: the echoes come back
  };
  const std::vector<Case> cases = {
      {"chat", "", "", ""},
      {"guarded", "ann:open-sesame", "ann", ""},
      {"guarded", "ann:wrong", "", "answered 401 instead of 101"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Tunnel + " " + c.Credentials);
    // The script listens on the target's port while it runs.
    const std::string public_host = Host(c.Tunnel) + ":" + std::to_string(traffic_);
    std::vector<std::string> args = {peers + "/ws_echo_peer.js", std::to_string(ws_port), "wss://" + public_host + "/chat?room=7",
                                     cert_.Cert, "10"};
    if (!c.Credentials.empty()) args.push_back(c.Credentials);
    ProcessResult r = RunProcess("/usr/bin/node", args, {}, seconds(40));
    if (!c.Error.empty()) {
      EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
      EXPECT_EQ(r.Out, "{\"error\":\"" + c.Error + "\"}\n") << r.Err;
      continue;
    }
    EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err << agent->Log();
    // Ten texts of up to 256 KiB and one binary message, each echoed in order, then an orderly
    // close; the upgrade reached the target at its base path with the forwarding fields.
    EXPECT_EQ(r.Out, "{\"ok\":true,\"echoes\":11,\"closeCode\":1000,\"seen\":[{\"path\":\"/ws/chat?room=7\",\"forwardedHost\":\"" +
                         public_host + "\",\"forwardedUser\":\"" + c.ForwardedUser + "\"}]}\n")
        << r.Err;
  }

  StopCleanly(*agent);
  StopCleanly(*server);
}

TEST_F(AgentRevProxyTest, AnHTTPSTargetIsReachedOnlyWhenItsCertificateIsTrustedForItsName) {
  if (!HaveTool("/usr/bin/curl")) GTEST_SKIP() << "curl is missing";
  // The target's certificate names 127.0.0.1 only, and no system root signed it.
  const CertFiles target_cert = MakeCertificate(dir_, "target", {}, {"127.0.0.1"});
  TlsTarget target({.Cert = target_cert, .Greeting = "hello over https"});
  ASSERT_TRUE(target.Ok());
  const std::string port = std::to_string(target.Port());
  struct Case {
    std::string Tunnel;
    std::string TargetUrl;
    std::string TlsClient;  // the tls-client section's lines, indented by ten blanks
    int Status;
  };
  const std::vector<Case> cases = {
      {"trusted", "https://127.0.0.1:" + port + "/", "          root-ca-file: " + target_cert.Cert + "\n", 200},
      {"systemroots", "https://127.0.0.1:" + port + "/", "", 502},
      {"othername", "https://localhost:" + port + "/", "          root-ca-file: " + target_cert.Cert + "\n", 502},
      {"unverified", "https://127.0.0.1:" + port + "/", "          insecure-skip-verify: true\n", 200},
  };
  std::string items;
  for (const Case& c : cases) {
    std::string config = "        target-url: " + c.TargetUrl + "\n";
    if (!c.TlsClient.empty()) config += "        tls-client:\n" + c.TlsClient;
    items += ProxyItem(c.Tunnel, config);
  }
  auto server = StartServer();
  auto agent = StartAgent(Agent(items));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Tunnel);
    Answer a = FetchUntil(c.Tunnel, c.Status, seconds(60));
    ASSERT_EQ(a.Status(), c.Status) << a.Curl.Err << a.Curl.Body << agent->Log();
    if (c.Status == 200) {
      EXPECT_EQ(a.Head.Rest, "hello over https\n");
    }
  }

  StopCleanly(*agent);
  StopCleanly(*server);
}

TEST_F(AgentRevProxyTest, TheAddressGuardRefusesLoopbackTargetsThatTheTunnelsRangesLeaveOut) {
  if (!HaveTool("/usr/bin/curl")) GTEST_SKIP() << "curl is missing";
  EchoTarget target;
  ASSERT_GT(target.Port(), 0);
  const std::string port = std::to_string(target.Port());
  struct Case {
    std::string Tunnel;
    std::string TargetHost;
    std::string Validation;  // the address-validation section's lines, indented by ten blanks
    std::string Refusal;     // empty: the target is reached
  };
  const std::string only_ten = "          allowed-ip-ranges: [10.0.0.0/8]\n";
  const std::vector<Case> cases = {
      {"defaults", "127.0.0.1", "", ""},
      {"listed", "127.0.0.1", "          allowed-ip-ranges: [192.168.0.0/16, 127.0.0.0/8]\n", ""},
      {"unlisted", "127.0.0.1", only_ten,
       "target-url validation failed (SSRF protection): IP address 127.0.0.1 is not in allowed ranges"},
      {"byname", "localhost", only_ten, "target-url validation failed (SSRF protection): hostname localhost resolved to disallowed IP "},
      {"disabled", "127.0.0.1", "          enabled: false\n" + only_ten, ""},
  };
  std::string items;
  for (const Case& c : cases) {
    std::string config = "        target-url: http://" + c.TargetHost + ":" + port + "/\n";
    if (!c.Validation.empty()) config += "        address-validation:\n" + c.Validation;
    items += ProxyItem(c.Tunnel, config);
  }
  auto server = StartServer();
  auto agent = StartAgent(Agent(items));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Tunnel);
    if (c.Refusal.empty()) {
      Answer a = FetchUntil(c.Tunnel, 200, seconds(60));
      EXPECT_EQ(a.Status(), 200) << a.Curl.Err << a.Curl.Body << agent->Log();
      EXPECT_EQ(target.HeadsFrom(Host(c.Tunnel)).size(), 1u);
      continue;
    }
    EXPECT_TRUE(LogShows(*agent, c.Refusal, seconds(30))) << agent->Log();
    // The tunnel is refused as a whole: no public request is answered through it.
    Answer a = Fetch(c.Tunnel, "/", {});
    EXPECT_NE(a.Status(), 200) << a.Curl.Body;
    EXPECT_TRUE(target.HeadsFrom(Host(c.Tunnel)).empty());
  }

  StopCleanly(*agent);
  StopCleanly(*server);
}

}  // namespace
}  // namespace brinmor::e2e
