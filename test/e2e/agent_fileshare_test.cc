// A folder shared by a `file` tunnel through the agent and server binaries, fetched with curl:
// whole files, ranges, listings whose links lead back to their entries, index pages; paths and
// symbolic links that try to leave the folder; downloads in flight when the file shrinks or the
// agent stops; and what the type's settings change for a client (the drawn prefix, a login,
// metrics and profiling, a folder that cannot be opened).

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string_view>
#include <thread>

#include "test/e2e/agent_setup.h"

namespace brinmor::e2e {
namespace BRINMOR_UNITY_ID {

using std::chrono::seconds;

// What the outside folder holds; no answer may ever carry it.
constexpr const char* kSecret = "outside-the-share-7f3a9c";
// The user and password of the login tunnel, and the password's bcrypt hash.
constexpr const char* kUser = "carol";
constexpr const char* kPassword = "bramble-42";
constexpr const char* kPasswordHash = "$2b$05$e2eFileShareSaltSaltSO.WoNa5NNOm8XMPteWocvhx0AWdhxLza";
// A listed name that HTML would otherwise read as markup.
constexpr const char* kMarkupName = "x<y>&\"z\".txt";

// Names that a link must escape to lead back to them; each file holds its own name.
constexpr const char* kOddNames[] = {"100%.txt",      "hash#tag.txt", "q?.txt",       "colon:name.txt",
                                     "semi;colon.txt", "plus+sign.txt", "apos'.txt",    "back\\slash",
                                     "\xc3\xbcn\xc3\xaf.txt", "-dash"};

// The final answer of a curl run (after redirects when -L was given).
struct Answer {
  int ExitCode = -1;
  int Status = 0;
  std::map<std::string, std::string> Headers;  // names in lower case
  std::string Body;
  std::string Err;
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The status and headers of the last response in a file written by curl -D.
void ParseHead(const std::string& dump, Answer& out) {
  size_t at = dump.rfind("HTTP/");
  while (at != std::string::npos && at != 0 && dump[at - 1] != '\n') at = dump.rfind("HTTP/", at - 1);
  if (at == std::string::npos) return;
  std::string_view head = std::string_view(dump).substr(at);
  size_t eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  size_t sp = status_line.find(' ');
  if (sp != std::string_view::npos) out.Status = std::atoi(std::string(status_line.substr(sp + 1, 3)).c_str());
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    out.Headers[Lower(std::string(line.substr(0, colon)))] = std::string(value);
  }
}

std::string HTMLUnescape(std::string_view text) {
  static const std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}, {"&quot;", '"'}, {"&#39;", '\''}};
  std::string out;
  while (!text.empty()) {
    bool matched = false;
    for (const auto& [entity, c] : kEntities) {
      if (text.starts_with(entity)) {
        out += c;
        text.remove_prefix(entity.size());
        matched = true;
        break;
      }
    }
    if (!matched) {
      out += text.front();
      text.remove_prefix(1);
    }
  }
  return out;
}

// The links of a listing page: each entry's shown name and its href, both unescaped from HTML.
std::map<std::string, std::string> ListedLinks(const std::string& page) {
  std::map<std::string, std::string> links;
  const std::string open = "<a href=\"";
  for (size_t at = page.find(open); at != std::string::npos; at = page.find(open, at)) {
    at += open.size();
    size_t quote = page.find("\">", at);
    size_t close = page.find("</a>", quote);
    if (quote == std::string::npos || close == std::string::npos) break;
    links[HTMLUnescape(std::string_view(page).substr(quote + 2, close - quote - 2))] =
        HTMLUnescape(std::string_view(page).substr(at, quote - at));
    at = close;
  }
  return links;
}

// A link relative to its page as a browser resolves it: without the leading "./".
std::string Resolved(std::string_view href) {
  if (href.starts_with("./")) href.remove_prefix(2);
  return std::string(href);
}

class AgentFileShareTest : public AgentE2ETest {
 protected:
  void SetUp() override {
    AgentE2ETest::SetUp();
    share_ = dir_ / "share";
    outside_ = dir_ / "outside";
    std::filesystem::create_directories(share_ / "list" / "sub");
    std::filesystem::create_directories(share_ / "docs");
    std::filesystem::create_directories(outside_);
    // Larger than one read of the file server and many tunnel frames, with every byte value.
    std::mt19937 bits(21);
    content_.resize(300 * 1024 + 7);
    for (char& c : content_) c = static_cast<char>(bits() & 0xff);
    WriteFile(share_ / "a.bin", content_);
    WriteFile(share_ / "list" / "plain.txt", "plain\n");
    WriteFile(share_ / "list" / kMarkupName, "markup\n");
    WriteFile(share_ / "list" / "with space.txt", "spaced\n");
    for (const char* name : kOddNames) WriteFile(share_ / "list" / name, name);
    std::filesystem::create_directories(share_ / "list" / "a folder#1");
    WriteFile(share_ / "docs" / "index.html", "<p>the docs index</p>\n");
    WriteFile(share_ / "docs" / "notes.txt", "notes\n");
    WriteFile(outside_ / "secret.txt", kSecret);
    std::filesystem::create_symlink("../outside/secret.txt", share_ / "leak");
    std::filesystem::create_symlink(outside_ / "secret.txt", share_ / "leak-abs");
    std::filesystem::create_symlink(outside_, share_ / "outdir");
    std::filesystem::create_symlink("a.bin", share_ / "inside");
  }

  // A tunnel of type file that terminates TLS with the test's certificate.
  std::string FileItem(const std::string& name, const std::string& config) const {
    return "    - name: " + name + "\n      type: file\n      tls-server:\n        local:\n          cert: " +
           cert_.Cert + "\n          key: " + cert_.Key + "\n      config:\n" + config;
  }

  // curl for `path` on the tunnel's name, kept as sent (--path-as-is).
  Answer Fetch(const std::string& tunnel, const std::string& path, std::vector<std::string> extra = {}) {
    const std::filesystem::path head = dir_ / ("head-" + std::to_string(++fetches_) + ".txt");
    extra.insert(extra.end(), {"--path-as-is", "-D", head.string()});
    CurlResult r = CurlPath(Host(tunnel), traffic_, cert_.Cert, path, extra);
    Answer out;
    out.ExitCode = r.ExitCode;
    out.Body = r.Body;
    out.Err = r.Err;
    if (std::filesystem::exists(head)) ParseHead(ReadFile(head), out);
    return out;
  }

  // Fetches until the answer has the status or the deadline passes; the last answer.
  Answer FetchUntil(const std::string& tunnel, const std::string& path, int status, std::vector<std::string> extra,
                    seconds limit) {
    auto deadline = Clock::now() + limit;
    Answer last;
    while (Clock::now() < deadline) {
      last = Fetch(tunnel, path, extra);
      if (last.ExitCode == 0 && last.Status == status) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return last;
  }

  // Starts the server and an agent that shares share_ below /files/, and waits until it is served.
  void ShareFiles(const std::string& shutdown_timeout) {
    server_ = StartServer();
    agent_ = StartAgent(TunnelDefaults() + "traffic:\n  tunnels:\n" +
                            FileItem("files", "        root-directory: " + share_.string() +
                                                  "\n        disable-dynamic-prefix: true\n        prefix: files\n"),
                        shutdown_timeout);
    Answer up = FetchUntil("files", "/files/a.bin", 200, {}, seconds(60));
    ASSERT_EQ(up.Status, 200) << up.Err << agent_->Log() << server_->Log();
  }

  std::unique_ptr<Child> server_, agent_;
  std::filesystem::path share_, outside_;
  std::string content_;
  int fetches_ = 0;
};

struct FetchCase {
  const char* Name;
  std::string Path;
  std::vector<std::string> Extra;
  int Status;
  std::optional<std::string> Body = std::nullopt;    // the whole body, when given
  std::vector<std::string> Contains = {};            // in the body
  std::vector<std::string> Lacks = {};               // never in the body
  std::map<std::string, std::string> Headers = {};   // lower-case name: exact value
};

void ExpectAnswer(const Answer& a, const FetchCase& c) {
  ASSERT_EQ(a.ExitCode, 0) << a.Err;
  EXPECT_EQ(a.Status, c.Status);
  if (c.Body) {
    EXPECT_EQ(a.Body.size(), c.Body->size());
    EXPECT_TRUE(a.Body == *c.Body) << "the body differs";
  }
  for (const std::string& s : c.Contains) EXPECT_NE(a.Body.find(s), std::string::npos) << s << " in\n" << a.Body;
  for (const std::string& s : c.Lacks) EXPECT_EQ(a.Body.find(s), std::string::npos) << s;
  for (const auto& [name, value] : c.Headers) {
    auto it = a.Headers.find(name);
    ASSERT_NE(it, a.Headers.end()) << name;
    EXPECT_EQ(it->second, value) << name;
  }
}

TEST_F(AgentFileShareTest, CurlFetchesFilesRangesListingsAndIndexPages) {
  if (!HaveTool("/usr/bin/curl")) GTEST_SKIP() << "curl is missing";
  ASSERT_NO_FATAL_FAILURE(ShareFiles("4s"));

  const std::string size = std::to_string(content_.size());
  const std::vector<FetchCase> cases = {
      {.Name = "a whole file, every byte",
       .Path = "/files/a.bin",
       .Extra = {},
       .Status = 200,
       .Body = content_,
       .Headers = {{"content-length", size}, {"accept-ranges", "bytes"}}},
      {.Name = "a range",
       .Path = "/files/a.bin",
       .Extra = {"-r", "5-9"},
       .Status = 206,
       .Body = content_.substr(5, 5),
       .Headers = {{"content-range", "bytes 5-9/" + size}, {"content-length", "5"}}},
      {.Name = "the last bytes",
       .Path = "/files/a.bin",
       .Extra = {"-r", "-3"},
       .Status = 206,
       .Body = content_.substr(content_.size() - 3),
       .Headers = {{"content-range", "bytes " + std::to_string(content_.size() - 3) + "-" +
                                         std::to_string(content_.size() - 1) + "/" + size}}},
      {.Name = "a range past the end",
       .Path = "/files/a.bin",
       .Extra = {"-r", size + "-"},
       .Status = 416,
       .Headers = {{"content-range", "bytes */" + size}}},
      {.Name = "a listing, names escaped",
       .Path = "/files/list/",
       .Extra = {},
       .Status = 200,
       .Contains = {">plain.txt</a>", ">sub/</a>", ">with space.txt</a>", ">x&lt;y&gt;&amp;&#34;z&#34;.txt</a>"},
       .Lacks = {"<y>", "\"z\""},
       .Headers = {{"content-type", "text/html; charset=utf-8"}}},
      {.Name = "a folder without its slash",
       .Path = "/files/list",
       .Extra = {},
       .Status = 301,
       .Headers = {{"location", "list/"}}},
      {.Name = "a folder with an index page",
       .Path = "/files/docs/",
       .Extra = {},
       .Status = 200,
       .Body = "<p>the docs index</p>\n",
       .Headers = {{"content-type", "text/html; charset=utf-8"}}},
      {.Name = "an escaped name",
       .Path = "/files/list/with%20space.txt",
       .Extra = {},
       .Status = 200,
       .Body = "spaced\n"},
      {.Name = "a name escaped as markup would be",
       .Path = "/files/list/x%3Cy%3E%26%22z%22.txt",
       .Extra = {},
       .Status = 200,
       .Body = "markup\n"},
      {.Name = "a symbolic link that stays inside",
       .Path = "/files/inside",
       .Extra = {},
       .Status = 200,
       .Body = content_},
      {.Name = "HEAD gives the length",
       .Path = "/files/a.bin",
       .Extra = {"-I"},
       .Status = 200,
       .Headers = {{"content-length", size}}},
      {.Name = "a missing file", .Path = "/files/nope.txt", .Extra = {}, .Status = 404},
      {.Name = "outside the prefix", .Path = "/a.bin", .Extra = {}, .Status = 404, .Lacks = {content_.substr(0, 64)}},
      {.Name = "no metrics unless asked", .Path = "/metrics", .Extra = {}, .Status = 404},
      {.Name = "no profiling unless asked", .Path = "/debug/cmdline", .Extra = {}, .Status = 404},
      {.Name = "another method", .Path = "/files/a.bin", .Extra = {"-X", "DELETE"}, .Status = 405,
       .Headers = {{"allow", "GET, HEAD"}}},
  };
  for (const FetchCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ExpectAnswer(Fetch("files", c.Path, c.Extra), c);
  }

  // Every link of a listing leads back to its entry.
  Answer listing = Fetch("files", "/files/list/");
  ASSERT_EQ(listing.Status, 200);
  std::map<std::string, std::string> links = ListedLinks(listing.Body);
  EXPECT_EQ(links.size(), 5 + std::size(kOddNames)) << listing.Body;
  for (const char* name : kOddNames) {
    SCOPED_TRACE(name);
    auto it = links.find(name);
    ASSERT_NE(it, links.end()) << listing.Body;
    Answer a = Fetch("files", "/files/list/" + Resolved(it->second));
    EXPECT_EQ(a.Status, 200) << it->second;
    EXPECT_EQ(a.Body, name) << it->second;
  }
  auto folder = links.find("a folder#1/");
  ASSERT_NE(folder, links.end()) << listing.Body;
  Answer inner = Fetch("files", "/files/list/" + Resolved(folder->second));
  EXPECT_EQ(inner.Status, 200) << folder->second;
  EXPECT_NE(inner.Body.find("<pre>"), std::string::npos) << inner.Body;

  StopCleanly(*agent_);
  StopCleanly(*server_);
}

// The path with every slash escaped, so that routing sees one name.
std::string EscapeSlashes(const std::filesystem::path& p) {
  std::string out;
  for (char c : p.string()) out += c == '/' ? std::string("%2f") : std::string(1, c);
  return out;
}

struct EscapeCase {
  const char* Name;
  std::string Path;
  int Status;  // of the last answer, redirects followed
};

TEST_F(AgentFileShareTest, NoPathOrLinkLeavesTheSharedFolder) {
  if (!HaveTool("/usr/bin/curl")) GTEST_SKIP() << "curl is missing";
  ASSERT_NO_FATAL_FAILURE(ShareFiles("4s"));

  // A "..": the path is cleaned before routing, which takes it out of the prefix; escaped dots
  // and slashes reach the folder as they are, and the folder refuses to climb out.
  const std::vector<EscapeCase> cases = {
      {"dot-dot", "/files/../outside/secret.txt", 404},
      {"dot-dot below a folder", "/files/list/../../outside/secret.txt", 404},
      {"escaped dots", "/files/%2e%2e/outside/secret.txt", 403},
      {"escaped dots, upper case", "/files/%2E%2E/outside/secret.txt", 403},
      {"escaped slashes", "/files/..%2foutside%2fsecret.txt", 403},
      {"escaped dots below a folder", "/files/list/%2e%2e/%2e%2e/outside/secret.txt", 403},
      {"a relative link out", "/files/leak", 403},
      {"an absolute link out", "/files/leak-abs", 403},
      {"a file behind a folder link out", "/files/outdir/secret.txt", 403},
      {"the folder link out listed", "/files/outdir/", 403},
      {"the folder link out without its slash", "/files/outdir", 403},
      {"an absolute path, escaped", "/files/" + EscapeSlashes(outside_ / "secret.txt"), 404},
      {"a doubled slash", "/files/" + outside_.string() + "/secret.txt", 404},
      {"a NUL cuts no name short", "/files/a.bin%00.txt", 404},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Answer a = Fetch("files", c.Path, {"-L"});
    ASSERT_EQ(a.ExitCode, 0) << a.Err;
    EXPECT_EQ(a.Status, c.Status) << a.Body;
    EXPECT_EQ(a.Body.find(kSecret), std::string::npos) << a.Body;
  }
  // The listing shows the links by name only.
  Answer listing = Fetch("files", "/files/");
  ASSERT_EQ(listing.Status, 200);
  EXPECT_NE(listing.Body.find(">outdir</a>"), std::string::npos) << listing.Body;
  EXPECT_EQ(listing.Body.find("secret.txt"), std::string::npos) << listing.Body;

  StopCleanly(*agent_);
  StopCleanly(*server_);
}

// Waits until the file has bytes; false at the deadline.
bool WaitForBytes(const std::filesystem::path& file, seconds limit) {
  auto deadline = Clock::now() + limit;
  std::error_code ec;
  while (Clock::now() < deadline) {
    if (std::filesystem::file_size(file, ec) > 0 && !ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(AgentFileShareTest, ADownloadInFlightEndsWithItsFileOrWithTheAgent) {
  if (!HaveTool("/usr/bin/curl")) GTEST_SKIP() << "curl is missing";
  // Far more than every buffer between the file and curl holds, so the agent is still reading
  // the file while curl takes it slowly.
  const std::filesystem::path big = share_ / "big.bin";
  const uintmax_t size = uintmax_t{256} << 20;
  WriteFile(big, "");
  std::filesystem::resize_file(big, size);
  ASSERT_NO_FATAL_FAILURE(ShareFiles("3s"));
  auto download = [&](const std::filesystem::path& out) {
    return std::async(std::launch::async, [this, out] {
      return CurlPath(Host("files"), traffic_, cert_.Cert, "/files/big.bin",
                      {"--limit-rate", "4M", "-o", out.string()}, seconds(60));
    });
  };

  // A file that shrinks under a download ends the answer short: curl hears the connection end
  // instead of waiting for bytes that will not come.
  const std::filesystem::path first = dir_ / "first.out";
  auto cut = download(first);
  ASSERT_TRUE(WaitForBytes(first, seconds(30))) << agent_->Log();
  std::filesystem::resize_file(big, 1024);
  CurlResult cut_short = cut.get();
  EXPECT_EQ(cut_short.ExitCode, 18) << cut_short.Err;  // "transfer closed with bytes remaining"
  EXPECT_LT(std::filesystem::file_size(first), size);

  // The next client is served as before.
  Answer after = Fetch("files", "/files/a.bin");
  EXPECT_EQ(after.Status, 200) << after.Err;
  EXPECT_TRUE(after.Body == content_);

  // A download in flight does not hold the agent past its shutdown budget.
  std::filesystem::resize_file(big, size);
  const std::filesystem::path second = dir_ / "second.out";
  auto held = download(second);
  ASSERT_TRUE(WaitForBytes(second, seconds(30))) << agent_->Log();
  agent_->Signal(SIGTERM);
  auto code = agent_->WaitExit(seconds(5));  // the budget of 3 s and a little
  ASSERT_TRUE(code.has_value()) << "still running 5 s after SIGTERM with a budget of 3 s" << agent_->Log();
  EXPECT_EQ(*code, 0) << agent_->Log();
  CurlResult ended = held.get();
  EXPECT_NE(ended.ExitCode, 0) << "a whole download in the time of a shutdown";
  EXPECT_NE(ended.ExitCode, 28) << "the download outlived the agent: " << ended.Err;
  StopCleanly(*server_);
}

// The prefixes the agent drew for the tunnel so far, from its "pathPrefix" log lines.
std::vector<std::string> DrawnPrefixes(const std::filesystem::path& log, const std::string& tunnel) {
  std::vector<std::string> out;
  std::istringstream lines(ReadFile(log));
  for (std::string line; std::getline(lines, line);) {
    auto entry = nlohmann::json::parse(line, nullptr, false);
    if (!entry.is_object() || entry.value("message", "") != "pathPrefix" || entry.value("tunnel_name", "") != tunnel)
      continue;
    out.push_back(entry.value("prefix", ""));
  }
  return out;
}

// Waits until the agent has drawn `count` prefixes for the tunnel; the last one, or "".
std::string WaitForPrefix(const std::filesystem::path& log, const std::string& tunnel, size_t count, seconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    std::vector<std::string> drawn = DrawnPrefixes(log, tunnel);
    if (drawn.size() >= count) return drawn.back();
    if (Clock::now() >= deadline) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

TEST_F(AgentFileShareTest, PrefixesALoginAndMetricsAsConfigured) {
  if (!HaveTool("/usr/bin/curl")) GTEST_SKIP() << "curl is missing";
  const std::filesystem::path users = dir_ / "users";
  WriteFile(users, std::string(kUser) + ":" + kPasswordHash + "\n");
  std::filesystem::permissions(users, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, std::filesystem::perm_options::replace);
  // Serving the tunnel's listener, the type opens no listener of its own.
  const int unused = FreePort();
  const std::string missing = (dir_ / "no-such-folder").string();
  const std::string config =
      TunnelDefaults() + "traffic:\n  tunnels:\n" +
      FileItem("private", "        root-directory: " + share_.string() +
                              "\n        enable-prometheus-metrics: true\n        debug: true\n"
                              "        local-listen-address: 127.0.0.1:" + std::to_string(unused) + "\n"
                              "        authentication:\n"
                              "          basic:\n            htpasswd-file: " + users.string() + "\n") +
      FileItem("broken", "        root-directory: " + missing + "\n") +
      FileItem("spaced", "        root-directory: " + share_.string() +
                             "\n        disable-dynamic-prefix: true\n        prefix: \"/my files/d\xc3\xa9p\xc3\xb4t/\"\n");
  auto server = StartServer();
  auto agent = StartAgent(config);
  const std::filesystem::path log = dir_ / "agent.out";
  const std::string prefix = WaitForPrefix(log, "private", 1, seconds(60));
  ASSERT_EQ(prefix.size(), 38u) << prefix << agent->Log();  // "/" + a UUID + "/"
  const std::string login = std::string(kUser) + ":" + kPassword;
  Answer up = FetchUntil("private", prefix + "a.bin", 200, {"-u", login}, seconds(60));
  ASSERT_EQ(up.Status, 200) << up.Err << agent->Log() << server->Log();

  const std::vector<FetchCase> cases = {
      {.Name = "no login",
       .Path = prefix + "a.bin",
       .Extra = {},
       .Status = 401,
       .Lacks = {content_.substr(0, 64)},
       .Headers = {{"www-authenticate", "Basic realm=\"Quarn Brinmor\""}}},
      {.Name = "a wrong password",
       .Path = prefix + "a.bin",
       .Extra = {"-u", std::string(kUser) + ":bramble-43"},
       .Status = 401,
       .Lacks = {content_.substr(0, 64)}},
      {.Name = "an unknown user", .Path = prefix + "a.bin", .Extra = {"-u", std::string("mallory:") + kPassword},
       .Status = 401},
      {.Name = "the login", .Path = prefix + "a.bin", .Extra = {"-u", login}, .Status = 200, .Body = content_},
      {.Name = "the listing needs the login too", .Path = prefix, .Extra = {}, .Status = 401, .Lacks = {"a.bin"}},
      {.Name = "without the drawn prefix", .Path = "/a.bin", .Extra = {"-u", login}, .Status = 404},
      {.Name = "metrics beside the files", .Path = "/metrics", .Extra = {"-u", login}, .Status = 200,
       .Contains = {"# TYPE "}},
      {.Name = "metrics need the login", .Path = "/metrics", .Extra = {}, .Status = 401, .Lacks = {"# TYPE "}},
      {.Name = "profiling beside the files", .Path = "/debug/cmdline", .Extra = {"-u", login}, .Status = 200,
       .Contains = {"agent"}},
      {.Name = "profiling needs the login", .Path = "/debug/cmdline", .Extra = {}, .Status = 401, .Lacks = {"agent"}},
  };
  for (const FetchCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ExpectAnswer(Fetch("private", c.Path, c.Extra), c);
  }
  // A fixed prefix with a blank and letters beyond ASCII is reached in its escaped form.
  Answer spaced = Fetch("spaced", "/my%20files/d%C3%A9p%C3%B4t/a.bin");
  EXPECT_EQ(spaced.Status, 200) << spaced.Body;
  EXPECT_TRUE(spaced.Body == content_);
  EXPECT_NE(ReadFile(log).find("\"url\":\"https://" + Host("spaced") + "/my%20files/d%C3%A9p%C3%B4t/\""),
            std::string::npos)
      << agent->Log();

  const int local = ConnectLoopback(unused, seconds(1));
  EXPECT_EQ(local, -1) << "something listens on the local listen address";
  if (local >= 0) ::close(local);

  // The URL the agent announces is the tunnel's name with the drawn prefix.
  EXPECT_NE(ReadFile(log).find("\"url\":\"https://" + Host("private") + prefix + "\""), std::string::npos)
      << agent->Log();
  // A folder that cannot be opened fails its own tunnel only, and says why.
  EXPECT_NE(ReadFile(log).find("\"failed to create tunnel server: open " + missing + ": file does not exist\""),
            std::string::npos)
      << agent->Log();

  // A new agent draws a new prefix; the old one leads nowhere.
  StopCleanly(*agent);
  agent = StartAgent(config);
  const std::string again = WaitForPrefix(log, "private", 2, seconds(60));
  ASSERT_EQ(again.size(), 38u) << agent->Log();
  EXPECT_NE(again, prefix);
  Answer fresh = FetchUntil("private", again + "a.bin", 200, {"-u", login}, seconds(60));
  EXPECT_EQ(fresh.Status, 200) << fresh.Err << agent->Log();
  Answer stale = Fetch("private", prefix + "a.bin", {"-u", login});
  EXPECT_EQ(stale.Status, 404);

  StopCleanly(*agent);
  StopCleanly(*server);
}

}  // namespace
}  // namespace brinmor::e2e
