#include "server/http/root_resource.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/testing/run.h"
#include "platform/http/recorder.h"
#include "platform/log/logger.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/template/html.h"
#include "server/http/root_platform.h"

namespace brinmor::server::http::root {
namespace BRINMOR_UNITY_ID {

namespace asio = boost::asio;
namespace phttp = platform::http;
namespace plog = platform::log;
using brinmor::testing::RunCoroutine;

// Holds its own values, because the recorder they are taken from ends with the coroutine in Serve.
struct Answer {
  int Code = 0;
  phttp::Header Header;
  std::string Body;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// The parameters are values, not references, so that they live in the coroutine's frame for as
// long as the request is being served.
asio::awaitable<Answer> Serve(phttp::ServeFunc serve, std::shared_ptr<platform::log::testing::CaptureWriter> log,
                              std::string method, std::string target, Headers headers) {
  auto req = phttp::NewServerRequest(plog::WithLogger(Background(), plog::Logger(log)), method, target);
  EXPECT_TRUE(req.has_value());
  // The ASSERT macros use a plain return, which a coroutine does not allow, so the failure is
  // recorded above and the coroutine left by hand. The Code of 0 then matches no status that a
  // test expects.
  if (!req.has_value()) co_return Answer{};
  for (const auto& [name, value] : headers) req->Header.Add(name, value);
  phttp::ResponseRecorder rec;
  co_await serve(rec, *req);
  co_return Answer{rec.Code(), rec.ResultHeader(), rec.Body()};
}

// A resource with a fixed version and clock; the random source is the system's unless given.
std::shared_ptr<Resource> NewTestResource(std::string registration_url, RandomFunc random = nullptr) {
  Options options;
  options.Version = "1.2.3";
  options.Now = [] { return std::chrono::sys_days(std::chrono::year(2031) / 5 / 17) + std::chrono::hours(12); };
  // A null argument leaves the function empty, and NewResource then takes its default source.
  options.Random = std::move(random);
  auto r = NewResource(std::move(registration_url), std::move(options));
  // The message after the macro is evaluated only when the check fails, so error() is not called
  // on a result that holds a value.
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  // A null return lets the calling test stop with its own ASSERT_NE, which a function with a
  // return value cannot do for it.
  return r.has_value() ? *r : nullptr;
}

// Goes through Index, so the method reaches the page without the GET and HEAD restriction of
// Handler. The default log is created anew for each call; a test that wants to read the records
// passes its own.
Answer Get(std::shared_ptr<Resource> resource, std::string target, Headers headers = {}, std::string method = "GET",
           std::shared_ptr<platform::log::testing::CaptureWriter> log = std::make_shared<platform::log::testing::CaptureWriter>()) {
  return RunCoroutine(Serve(resource->Index(), log, method, target, headers));
}

// The opening tag that holds `id="<id>"`.
std::string TagWithID(const std::string& page, const std::string& id) {
  // The closing quote is part of the search, so that "tab-linux" cannot match a longer id that
  // starts the same way. From the hit, the tag is cut out between the nearest opening bracket
  // before it and the first closing bracket after it. An absent id gives an empty string, which
  // SelectedTab reports.
  size_t at = page.find("id=\"" + id + "\"");
  if (at == std::string::npos) return "";
  size_t begin = page.rfind('<', at);
  size_t end = page.find('>', at);
  return page.substr(begin, end - begin + 1);
}

// Which of the tabs is shown as selected, and whether exactly its panel is visible.
std::string SelectedTab(const std::string& page, const std::vector<std::string>& names) {
  // Stays empty when no tab is selected; the callers expect a name, so that case fails there.
  std::string selected;
  for (const auto& n : names) {
    std::string tab = TagWithID(page, "tab-" + n);
    std::string panel = TagWithID(page, "panel-" + n);
    EXPECT_FALSE(tab.empty()) << n;
    EXPECT_FALSE(panel.empty()) << n;
    // aria-selected decides which tab counts as selected. The three comparisons below demand that
    // focus order, styling and panel visibility say the same, both for the selected tab and for
    // the others.
    bool on = tab.find("aria-selected=\"true\"") != std::string::npos;
    EXPECT_EQ(on, tab.find("tabindex=\"0\"") != std::string::npos) << tab;
    EXPECT_EQ(on, tab.find("class=\"tab active\"") != std::string::npos) << tab;
    // The leading space makes this match the hidden attribute and not the end of a name such as
    // aria-hidden.
    EXPECT_EQ(on, panel.find(" hidden") == std::string::npos) << panel;
    if (on) {
      EXPECT_TRUE(selected.empty()) << "two selected: " << selected << " and " << n;
      selected = n;
    }
  }
  return selected;
}

// Names no distribution, so the package kind stays at the default, deb.
constexpr std::string_view kLinuxFirefox = "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0";
// Differs from the string above only by the word Fedora, which is what turns deb into rpm.
constexpr std::string_view kFedoraFirefox =
    "Mozilla/5.0 (X11; Fedora; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0";
// Contains "Mac OS X" although it is a phone, so a search for that text alone would wrongly report
// macos.
constexpr std::string_view kIPhone =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148";
constexpr std::string_view kWindowsChrome =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";
// Says Intel, yet the expected architecture for it is empty: the string is not taken as proof of
// the processor.
constexpr std::string_view kMacSafari =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15";

TEST(DetectPlatformTest, ClientHintsFirstThenTheUserAgent) {
  struct Case {
    std::string Name;
    std::vector<std::pair<std::string, std::string>> Headers;
    // In order: operating system, architecture, Linux package kind. An empty string means not
    // recognised, while the package kind falls back to deb even for visitors who are not on Linux.
    Platform Want;
  };
  // Hint values carry their own quotation marks, as browsers send them. A platform hint settles
  // the system even if it is unknown: with "Android" and the Linux Firefox string the system stays
  // empty, but the architecture still comes from the agent string as amd64. The architecture hints
  // do fall back: x86 with bitness 32 gives nothing, so the agent string is asked and yields
  // amd64. Header names match in any case, hint values only exactly.
  const std::vector<Case> cases = {
      {"windows on arm from hints", {{"Sec-CH-UA-Platform", "\"Windows\""}, {"Sec-CH-UA-Arch", "\"arm\""}},
       {"windows", "arm64", "deb"}},
      {"macOS hint, x86", {{"Sec-CH-UA-Platform", "\"macOS\""}, {"Sec-CH-UA-Arch", "\"x86\""}, {"Sec-CH-UA-Bitness", "\"64\""}},
       {"macos", "amd64", "deb"}},
      {"Chrome OS is linux", {{"Sec-CH-UA-Platform", "\"Chrome OS\""}}, {"linux", "", "deb"}},
      {"Chromium OS is linux", {{"sec-ch-ua-platform", "\"Chromium OS\""}}, {"linux", "", "deb"}},
      {"Linux hint", {{"Sec-CH-UA-Platform", "\"Linux\""}, {"User-Agent", std::string(kFedoraFirefox)}},
       {"linux", "amd64", "rpm"}},
      {"an Android hint keeps the agent string out",
       {{"Sec-CH-UA-Platform", "\"Android\""}, {"User-Agent", std::string(kLinuxFirefox)}}, {"", "amd64", "deb"}},
      {"an unknown hint keeps the agent string out",
       {{"Sec-CH-UA-Platform", "\"Fuchsia\""}, {"User-Agent", std::string(kWindowsChrome)}}, {"", "amd64", "deb"}},
      {"hint names compare exactly", {{"Sec-CH-UA-Platform", "\"windows\""}}, {"", "", "deb"}},
      {"desktop linux without hints", {{"User-Agent", std::string(kLinuxFirefox)}}, {"linux", "amd64", "deb"}},
      {"fedora without hints", {{"User-Agent", std::string(kFedoraFirefox)}}, {"linux", "amd64", "rpm"}},
      {"alpine", {{"User-Agent", "Mozilla/5.0 (X11; Alpine Linux aarch64) Firefox/115.0"}}, {"linux", "arm64", "apk"}},
      {"centos", {{"User-Agent", "Mozilla/5.0 (X11; CentOS; Linux x86_64)"}}, {"linux", "amd64", "rpm"}},
      {"an iPhone names Mac OS X but is no Mac", {{"User-Agent", std::string(kIPhone)}}, {"", "", "deb"}},
      {"android names Linux but is no desktop", {{"User-Agent", "Mozilla/5.0 (Linux; Android 14; Pixel 8)"}},
       {"", "", "deb"}},
      {"windows without hints", {{"User-Agent", std::string(kWindowsChrome)}}, {"windows", "amd64", "deb"}},
      {"mac without hints", {{"User-Agent", std::string(kMacSafari)}}, {"macos", "", "deb"}},
      {"ChromeOS agent", {{"User-Agent", "Mozilla/5.0 (X11; CrOS aarch64 15633.69.0)"}}, {"linux", "arm64", "deb"}},
      {"32-bit hint falls back to the agent string",
       {{"Sec-CH-UA-Arch", "\"x86\""}, {"Sec-CH-UA-Bitness", "\"32\""}, {"User-Agent", "Mozilla/5.0 (Windows NT 10.0; WOW64)"}},
       {"windows", "amd64", "deb"}},
      {"32-bit hint and no known token", {{"Sec-CH-UA-Arch", "\"x86\""}, {"Sec-CH-UA-Bitness", "\"32\""}},
       {"", "", "deb"}},
      {"an unknown arch hint falls back", {{"Sec-CH-UA-Arch", "\"riscv\""}, {"User-Agent", "Mozilla/5.0 (X11; Linux aarch64)"}},
       {"linux", "arm64", "deb"}},
      {"nothing at all", {}, {"", "", "deb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new header set for each case, so that no hint is carried over into the next one.
    phttp::Header h;
    for (const auto& [name, value] : c.Headers) h.Add(name, value);
    Platform got = DetectPlatform(h);
    EXPECT_EQ(got.OS, c.Want.OS);
    EXPECT_EQ(got.Arch, c.Want.Arch);
    EXPECT_EQ(got.LinuxPackage, c.Want.LinuxPackage);
  }
}

// Follows the detected platform into the page, including the defaults that the page itself adds
// where detection came back empty.
TEST(LandingPageTest, PreselectsTheVisitorsPlatform) {
  struct Case {
    std::string Name;
    std::vector<std::pair<std::string, std::string>> Headers;
    // The expected main tab, the expected tab inside the Linux panel, the architecture used in the
    // commands, and the one offered as the alternative for Windows.
    std::string tab, linux_tab, arch, other_arch;
  };
  // What DetectPlatform leaves empty becomes macos and amd64 here. The iPhone, for instance, is
  // detected as no system, no architecture and deb, and the page shows the macos tab with amd64
  // file names.
  const std::vector<Case> cases = {
      {"windows on arm", {{"Sec-CH-UA-Platform", "\"Windows\""}, {"Sec-CH-UA-Arch", "\"arm\""}},
       "windows", "deb", "arm64", "amd64"},
      {"android hint", {{"Sec-CH-UA-Platform", "\"Android\""}}, "macos", "deb", "amd64", "arm64"},
      {"fedora", {{"User-Agent", std::string(kFedoraFirefox)}}, "linux", "rpm", "amd64", "arm64"},
      {"another distribution", {{"User-Agent", std::string(kLinuxFirefox)}}, "linux", "deb", "amd64", "arm64"},
      {"alpine on arm", {{"User-Agent", "Mozilla/5.0 (X11; Alpine Linux aarch64)"}}, "linux", "apk", "arm64", "amd64"},
      {"iphone", {{"User-Agent", std::string(kIPhone)}}, "macos", "deb", "amd64", "arm64"},
      {"32-bit with an unknown agent", {{"Sec-CH-UA-Arch", "\"x86\""}, {"Sec-CH-UA-Bitness", "\"32\""}},
       "macos", "deb", "amd64", "arm64"},
  };
  // One resource answers all the cases, so a choice remembered from an earlier visitor would show
  // as a wrong tab in a later case.
  auto resource = NewTestResource("");
  ASSERT_NE(resource, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Answer a = Get(resource, "/", c.Headers);
    ASSERT_EQ(a.Code, 200) << a.Body;
    // The Docker tab and the archive sub-tab are never preselected.
    EXPECT_EQ(SelectedTab(a.Body, {"macos", "docker", "linux", "windows"}), c.tab);
    // Checked for visitors of other systems too: the Linux panel needs one selected tab even while
    // it is hidden.
    EXPECT_EQ(SelectedTab(a.Body, {"deb", "rpm", "apk", "tarball"}), c.linux_tab);
    EXPECT_NE(a.Body.find("quarn-brinmor_1.2.3_linux_" + c.arch + ".deb"), std::string::npos);
    EXPECT_NE(a.Body.find("brinmor_windows_" + c.arch + ".zip -OutFile"), std::string::npos);
    EXPECT_NE(a.Body.find("Use <code>brinmor_windows_" + c.other_arch + ".zip</code>"), std::string::npos);
    // The other architecture may appear in the hint about the Windows archive, but not in the name
    // of a Debian package.
    EXPECT_EQ(a.Body.find("_linux_" + c.other_arch + ".deb"), std::string::npos);
  }
}

TEST(LandingPageTest, InstallStepsCheckWhatTheyDownloadBeforeInstalling) {
  // Without any headers the page falls back to amd64, which is why the file names below carry it.
  Answer a = Get(NewTestResource(""), "/");
  ASSERT_EQ(a.Code, 200);
  // Every package download is followed by the checksum list, and each install step is part of
  // the check's own command line, so that a pasted block whose check fails installs nothing.
  for (std::string install : {"sudo apt install ./quarn-brinmor_1.2.3_linux_amd64.deb",
                              "sudo dnf install ./quarn-brinmor_1.2.3_linux_amd64.rpm",
                              "sudo apk add --allow-untrusted ./quarn-brinmor_1.2.3_linux_amd64.apk",
                              "tar -xzf brinmor_linux_amd64.tar.gz", "sudo mv brinmor /usr/local/bin/",
                              "Expand-Archive brinmor.zip"}) {
    SCOPED_TRACE(install);
    size_t at = a.Body.find(install);
    // Has to stop the test here, because the position is used for the cuts below.
    ASSERT_NE(at, std::string::npos);
    // Searching back to the start of the enclosing panel keeps the checksum list of another tab
    // from satisfying the check.
    size_t panel = a.Body.rfind("role=\"tabpanel\"", at);
    std::string before = a.Body.substr(panel, at - panel);
    EXPECT_NE(before.find("/1.2.3/SHA256SUMS"), std::string::npos) << before;
    // If there is no line break before the command, rfind gives npos, and adding 1 wraps to 0, the
    // start of the page.
    size_t line_start = a.Body.rfind('\n', at) + 1;
    std::string line = a.Body.substr(line_start, at - line_start);
    // The page holds the shell's double ampersand in escaped form. With it the install command
    // runs only if sha256sum exits with success; --ignore-missing lets the list name files that
    // were not downloaded. The PowerShell variant puts the step inside an if block that compares
    // the hash instead.
    const bool joined = line.find("sha256sum --check --ignore-missing SHA256SUMS &amp;&amp; ") != std::string::npos ||
                        line.find("sha256sum -c --ignore-missing SHA256SUMS &amp;&amp; ") != std::string::npos ||
                        line.find("if ($sums -match \"$hash\\s+brinmor_windows_amd64.zip\") { ") != std::string::npos;
    EXPECT_TRUE(joined) << line;
  }
  // The versioned image in both docker steps, and the version in the footer.
  EXPECT_NE(a.Body.find("docker.quarn.dev/brinmor:1.2.3 init"), std::string::npos);
  // Including the end of the paragraph makes sure that nothing follows the version number.
  EXPECT_NE(a.Body.find("Quarn Brinmor 1.2.3</p>"), std::string::npos);
}

TEST(LandingPageTest, HeadersAndAFreshNonceForEveryResponse) {
  auto resource = NewTestResource("");
  ASSERT_NE(resource, nullptr);
  // The whole policy must match this pattern, so an added or loosened directive fails the test.
  // The two groups capture the nonce for scripts and the nonce for styles.
  const std::regex csp(
      "default-src 'none'; img-src 'self'; script-src 'nonce-([A-Za-z0-9+/=]+)'; style-src 'self' "
      "'nonce-([A-Za-z0-9+/=]+)'; font-src 'self'; object-src 'none'");
  // Collects the nonces across all four responses, so a repeat is noticed between the two kinds of
  // page as well as within one.
  std::set<std::string> nonces;
  for (std::string target : {"/", "/", "/favicon.ico", "/favicon.ico"}) {
    SCOPED_TRACE(target);
    Answer a = Get(resource, target);
    EXPECT_EQ(a.Code, target == "/" ? 200 : 404);
    const std::map<std::string, std::string> want = {
        {"Content-Type", "text/html"},
        {"Referrer-Policy", "same-origin"},
        {"Strict-Transport-Security", "max-age=63072000; includeSubdomains; preload"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"X-XSS-Protection", "1; mode=block"},
    };
    for (const auto& [name, value] : want) EXPECT_EQ(a.Header.Get(name), value) << name;
    std::smatch m;
    // Needs to be a named variable, since the match results point into this string.
    std::string policy = a.Header.Get("Content-Security-Policy");
    ASSERT_TRUE(std::regex_match(policy, m, csp)) << policy;
    std::string nonce = m[1];
    EXPECT_EQ(m[2], nonce);
    // Five full groups of 3 bytes give 20 characters; the sixteenth byte gives two more and the
    // padding "==", which makes 24.
    EXPECT_EQ(nonce.size(), 24u);  // 16 bytes in Base64
    EXPECT_TRUE(nonce.ends_with("==")) << nonce;
    EXPECT_TRUE(nonces.insert(nonce).second) << "nonce used twice: " << nonce;
    // The page's one style block and, on the landing page, its one script block carry it.
    EXPECT_NE(a.Body.find("<style nonce=\"" + nonce + "\">"), std::string::npos);
    // Compares two truths, so it also fails if the not-found page contains such a script block.
    EXPECT_EQ(a.Body.find("<script nonce=\"" + nonce + "\">") != std::string::npos, target == "/");
    if (target == "/") {
      EXPECT_EQ(a.Header.Get("Accept-CH"), "Sec-CH-UA-Platform, Sec-CH-UA-Arch, Sec-CH-UA-Bitness");
      EXPECT_EQ(a.Header.Get("Critical-Ch"), "Sec-CH-UA-Arch, Sec-CH-UA-Bitness");
      // The page depends on these four headers; without them in Vary, a cache could hand the
      // Windows page to a visitor on a Mac.
      EXPECT_EQ(a.Header.Get("Vary"), "User-Agent, Sec-CH-UA-Platform, Sec-CH-UA-Arch, Sec-CH-UA-Bitness");
    } else {
      EXPECT_FALSE(a.Header.Has("Accept-CH"));
    }
  }
  // The nonce is drawn from the resource's random source.
  auto counted = std::make_shared<int>(0);
  // The counter sits behind a shared pointer because std::function may copy the lambda, and the
  // copies must count together.
  auto fixed = NewTestResource("", [counted](std::span<uint8_t> out) -> ::brinmor::Status {
    ++*counted;
    for (auto& b : out) b = 0xFB;
    return Ok();
  });
  Answer a = Get(fixed, "/");
  // One draw for the whole response: header and page share the nonce, so a second draw would make
  // them disagree.
  EXPECT_EQ(*counted, 1);
  // Three bytes of 0xFB split into the 6-bit values 62, 63, 47 and 59, which are "+/v7"; five such
  // groups are followed by "+w==" for the last byte. The plus and slash also prove the standard
  // alphabet, not the one for URLs.
  EXPECT_NE(a.Header.Get("Content-Security-Policy").find("'nonce-+/v7+/v7+/v7+/v7+/v7+w=='"), std::string::npos);
}

// Both kinds of page need a nonce, so both must answer 500 with plain text, and none of the page's
// policy may have reached the response by then.
TEST(LandingPageTest, ARandomSourceFailureAnswers500WithoutThePage) {
  auto resource = NewTestResource("", [](std::span<uint8_t>) -> ::brinmor::Status { return Error("no entropy"); });
  auto log = std::make_shared<platform::log::testing::CaptureWriter>();
  for (std::string target : {"/", "/elsewhere"}) {
    SCOPED_TRACE(target);
    // The log is shared by both requests; clearing it makes the count below belong to this one
    // alone.
    log->Clear();
    Answer a = Get(resource, target, {}, "GET", log);
    EXPECT_EQ(a.Code, 500);
    EXPECT_EQ(a.Body, "Internal Server Error\n");
    EXPECT_EQ(a.Header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(a.Header.Has("Content-Security-Policy"));
    int logged = 0;
    for (auto& record : log->TextRecords()) {
      // Other messages are allowed and skipped; only the number of these is fixed.
      if (record["message"] != "error reading random number") continue;
      ++logged;
      EXPECT_EQ(record["level"], "error");
    }
    EXPECT_EQ(logged, 1);
  }
  // The fonts need no nonce.
  EXPECT_EQ(Get(resource, "/assets/fonts/poppins-400.woff2").Code, 200);
}

TEST(LandingPageTest, TheRegistrationURLReachesThePageOnlyEscaped) {
  struct Case {
    std::string Name;
    std::string Url;
    std::string WantHref;  // empty: no button
    // Texts that may not occur anywhere in the page, not just in the button's link.
    std::vector<std::string> Never;
  };
  // A javascript or data scheme is replaced as a whole by the template engine's marker, even with
  // a leading space or mixed case. In an https address the double quote and angle brackets are
  // percent-encoded, while the single quote and the ampersand become HTML entities: "a=1&b=2" is
  // expected with "&amp;" between its parts.
  const std::vector<Case> cases = {
      {"none", "", "", {}},
      {"plain", "https://accounts.example.com/signup?a=1&b=2", "https://accounts.example.com/signup?a=1&amp;b=2", {}},
      {"javascript", "javascript:alert(1)", std::string(platform::tmpl::HTMLEscaper::kUnsafeURL), {"javascript:", "alert(1)"}},
      {"mixed-case javascript", " JaVaScRiPt:alert(document.cookie)", std::string(platform::tmpl::HTMLEscaper::kUnsafeURL),
       {"JaVaScRiPt", "document.cookie"}},
      {"data", "data:text/html;base64,PHNjcmlwdD4=", std::string(platform::tmpl::HTMLEscaper::kUnsafeURL), {"data:text"}},
      {"double quotes", "https://e.com/\"><script>alert(1)</script>", "https://e.com/%22%3E%3Cscript%3Ealert(1)%3C/script%3E",
       {"\"><script>", "<script>alert"}},
      {"single quotes", "https://e.com/' onmouseover='alert(1)", "https://e.com/&#39;%20onmouseover=&#39;alert(1)",
       {"' onmouseover"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Answer a = Get(NewTestResource(c.Url), "/");
    ASSERT_EQ(a.Code, 200) << a.Body;
    const std::string button = "<a class=\"button\" href=\"";
    size_t at = a.Body.find(button);
    if (c.WantHref.empty()) {
      EXPECT_EQ(at, std::string::npos);
      EXPECT_NE(a.Body.find("A free account can be created when you first sign in"), std::string::npos);
    } else {
      ASSERT_NE(at, std::string::npos);
      // Takes one character more than the expected address, so the closing quote must follow at
      // once and nothing can trail behind it.
      EXPECT_EQ(a.Body.substr(at + button.size(), c.WantHref.size() + 1), c.WantHref + "\"");
      EXPECT_NE(a.Body.find("You can also create your account when you first sign in"), std::string::npos);
    }
    for (const auto& n : c.Never) EXPECT_EQ(a.Body.find(n), std::string::npos) << n;
  }
}

// Binary mode keeps the bytes as they are on every platform. A file that cannot be opened gives an
// empty string, which then differs from the served font.
std::string SourceFile(const std::string& path) {
  std::ifstream in(std::string(BRINMOR_SOURCE_DIR) + "/" + path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LandingPageTest, FontsFromTheBinaryAndEverythingElseNotFound) {
  auto resource = NewTestResource("");
  ASSERT_NE(resource, nullptr);
  const std::string fonts = "web/fonts/node_modules/@fontsource/poppins/";
  struct Font {
    std::string path, file;
    // Written out as a number, so that a changed font package is noticed even though the served
    // bytes would still equal the source file.
    size_t Size;
  };
  for (const Font& f : std::vector<Font>{{"/assets/fonts/poppins-400.woff2", "files/poppins-latin-400-normal.woff2", 7884},
                                         {"/assets/fonts/poppins-600.woff2", "files/poppins-latin-600-normal.woff2", 8000},
                                         {"/assets/fonts/poppins-700.woff2", "files/poppins-latin-700-normal.woff2", 7816}}) {
    SCOPED_TRACE(f.path);
    Answer a = Get(resource, f.path);
    EXPECT_EQ(a.Code, 200);
    EXPECT_EQ(a.Header.Get("Content-Type"), "font/woff2");
    EXPECT_EQ(a.Body.size(), f.Size);
    // The signature that starts a WOFF2 file.
    EXPECT_TRUE(a.Body.starts_with("wOF2"));
    EXPECT_EQ(a.Body, SourceFile(fonts + f.file));
    Answer head = Get(resource, f.path, {}, "HEAD");
    EXPECT_EQ(head.Code, 200);
    // HEAD must announce the length that GET would send, although its own body is empty.
    EXPECT_EQ(head.Header.Get("Content-Length"), std::to_string(f.Size));
    EXPECT_EQ(head.Body, "");
  }
  // The fonts' licence travels with them.
  Answer licence = Get(resource, "/assets/fonts/LICENSE");
  EXPECT_EQ(licence.Code, 200);
  EXPECT_EQ(licence.Header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(licence.Body.find("SIL Open Font License"), std::string::npos);

  // Below the fonts' folder, a name that is no font is the file server's plain 404.
  for (std::string target : {"/assets/fonts/poppins-500.woff2", "/assets/fonts/", "/assets/fonts/../fonts/poppins-400.woff2"}) {
    SCOPED_TRACE(target);
    // The path with the dots would lead to an existing font if it were resolved, so the 404 shows
    // that it is not. The bare folder gives no listing either.
    Answer a = Get(resource, target);
    EXPECT_EQ(a.Code, 404);
    EXPECT_EQ(a.Body, "404 page not found\n");
  }
  // Anything else is the not-found page.
  for (std::string target : {"/favicon.ico", "/assets/", "/assets/fonts", "/index.html", "/%3Cscript%3E"}) {
    SCOPED_TRACE(target);
    // "/assets/fonts" without its final slash lies outside the font routes and therefore gets the
    // page instead of the plain text.
    Answer a = Get(resource, target);
    EXPECT_EQ(a.Code, 404);
    EXPECT_NE(a.Body.find("<title>404: Not Found | Quarn Brinmor</title>"), std::string::npos);
    EXPECT_NE(a.Body.find("That address doesn't exist or has moved."), std::string::npos);
    EXPECT_NE(a.Body.find("<a class=\"button\" href=\"/\">"), std::string::npos);
    EXPECT_NE(a.Body.find("&copy; 2031 Quarn Ltd."), std::string::npos);
  }
}

TEST(LandingPageTest, EveryMethodGetsTheLandingPageAndHeadNoBody) {
  auto resource = NewTestResource("");
  Answer get = Get(resource, "/");
  for (std::string method : {"POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    Answer a = Get(resource, "/", {}, method);
    EXPECT_EQ(a.Code, 200);
    EXPECT_NE(a.Body.find("Get started"), std::string::npos);
    // Only the sizes can be compared, because the nonce differs between responses; its length is
    // fixed at 24 characters.
    EXPECT_EQ(a.Body.size(), get.Body.size());
  }
  Answer head = Get(resource, "/", {}, "HEAD");
  EXPECT_EQ(head.Code, 200);
  EXPECT_EQ(head.Body, "");
  EXPECT_TRUE(head.Header.Has("Content-Security-Policy"));
  // The offered handler serves GET and HEAD only.
  auto handler = resource->Handler();
  // Wraps the handler so that Serve can drive it like Index. The captured pointer keeps the
  // handler alive while the coroutine runs.
  phttp::ServeFunc via_handler = [handler](phttp::ResponseWriter& w, phttp::Request& r) {
    return handler->ServeHTTP(w, r);
  };
  auto log = std::make_shared<platform::log::testing::CaptureWriter>();
  EXPECT_EQ(RunCoroutine(Serve(via_handler, log, "GET", "/", {})).Code, 200);
  EXPECT_EQ(RunCoroutine(Serve(via_handler, log, "GET", "/nope", {})).Code, 404);
  // The same request through Index was answered with 200 above; the restriction belongs to Handler
  // alone.
  EXPECT_EQ(RunCoroutine(Serve(via_handler, log, "POST", "/", {})).Code, 405);
  EXPECT_EQ(resource->Status().Status, "OK");
}

}  // namespace
}  // namespace brinmor::server::http::root
