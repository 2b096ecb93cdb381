/*
 * Runs Exec against scripted answers and checks what it prints, which files it leaves behind and
 * how it signs in. The fixture's Run builds a new script for each call, keeps the output and users
 * files in a temporary folder and passes a sign-in function that only records its arguments. The
 * scripted prompter and the command write to one stream, so questions, answers and messages are
 * compared as a single transcript in their real order. A small loopback HTTP server plays the
 * running agent that an existing configuration may point to. The preset tests derive from the same
 * fixture and differ in the options they pass.
 */
#include "main/init_command.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/management/credential_store.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/record/yaml.h"

namespace brinmor::main::init {
namespace BRINMOR_UNITY_ID {

// Answers the questions in order and writes each, with its answer, into the command's output,
// so that a test reads one transcript. A check's refusal is written too and the next answer
// taken. A menu answer is the label of the row to choose; empty keeps the starting row.
class InitScript final : public Prompter {
 public:
  // The stream is kept by reference and must outlive the script. The answers are copied into a
  // deque because Next takes them from the front, one per question.
  InitScript(std::ostream& out, std::vector<std::string> answers) : out_(out), answers_(answers.begin(), answers.end()) {}

  // Each refused answer costs one scripted answer, so the loop cannot run forever: once the script
  // is used up, Next returns ErrPromptEOF and the macro hands that error to the caller.
  Result<std::string> Text(const std::string& label, const std::string& default_value,
                           const AnswerCheck& check) override {
    for (;;) {
      BRINMOR_TRY_ASSIGN(std::string answer, Next(label + " [" + default_value + "]"));
      // An empty answer takes the default before the check runs, so a default is never put through
      // the check here. An option's own value has to be validated by the command itself.
      if (answer.empty()) return default_value;
      if (!check) return answer;
      Status ok = check(answer);
      if (ok) return answer;
      out_ << ok.error().Message() << "\n";
      refusals_.push_back(ok.error().Message());
    }
  }
  // The question mark and the hint are added here, so a label "Overwrite" with a default of no
  // reads "Overwrite? [y/N]". Empty takes the default; apart from "y" and "Y", any other text
  // counts as no.
  Result<bool> Confirm(const std::string& label, bool default_yes) override {
    BRINMOR_TRY_ASSIGN(std::string answer, Next(label + (default_yes ? "? [Y/n]" : "? [y/N]")));
    if (answer.empty()) return default_yes;
    return answer == "y" || answer == "Y";
  }
  // There is no default to fall back on, so unlike in Text an empty answer goes to the check like
  // any other. Passing true to Next masks the answer in the transcript.
  Result<std::string> Secret(const std::string& label, const AnswerCheck& check) override {
    for (;;) {
      BRINMOR_TRY_ASSIGN(std::string answer, Next(label, true));
      if (!check) return answer;
      Status ok = check(answer);
      if (ok) return answer;
      out_ << ok.error().Message() << "\n";
      refusals_.push_back(ok.error().Message());
    }
  }
  // The label of the starting row is appended after " @", which lets a test see where the menu
  // opened. A start beyond the last row makes at() throw instead of reading past the items.
  Result<size_t> Menu(const std::string& label, const std::vector<MenuItem>& items, size_t start) override {
    BRINMOR_TRY_ASSIGN(std::string answer, Next(label + " @" + items.at(start).Label));
    if (answer.empty()) return start;
    for (size_t i = 0; i < items.size(); ++i)
      if (items[i].Label == answer) return i;
    // An unknown label ends the run with an error instead of asking again, so a misspelled row in
    // a test shows up at once and does not use up the answers meant for later questions.
    return Error("no row " + answer);
  }

  const std::vector<std::string>& Asked() const { return asked_; }
  const std::vector<std::string>& Refusals() const { return refusals_; }
  size_t Left() const { return answers_.size(); }

 private:
  // The question is recorded before the script is checked for answers, so Asked() also holds the
  // one that met the end of the script. Tests that pass no answers rely on this to see the first
  // question.
  Result<std::string> Next(const std::string& question, bool secret = false) {
    asked_.push_back(question);
    if (answers_.empty()) {
      out_ << question << ": <EOF>\n";
      return Error(ErrPromptEOF);
    }
    std::string answer = answers_.front();
    answers_.pop_front();
    // A secret shows as one star per byte, so its length stays checkable: "password1" appears as
    // nine stars.
    out_ << question << ": " << (secret ? std::string(answer.size(), '*') : answer) << "\n";
    return answer;
  }

  std::ostream& out_;
  std::deque<std::string> answers_;
  std::vector<std::string> asked_;
  std::vector<std::string> refusals_;
};

// One HTTP answer to every request on a loopback port, each connection on the server's thread.
class InitStatusServer {
 public:
  // The zeroed address leaves the port at 0, so the system picks a free one and getsockname reads
  // it back. The socket already listens when the constructor returns, so a client may connect
  // before the thread reaches accept. If a step fails, no thread is started and the port stays 0.
  explicit InitStatusServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~InitStatusServer() {
    // The order matters: shutdown makes the blocked accept return, join waits for Serve to finish,
    // and only then is the descriptor closed. Closing it earlier could let the thread call accept
    // on a number already reused for something else.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Requests() const { return requests_; }

 private:
  // Handles one connection at a time and returns when accept fails, which is how the destructor's
  // shutdown ends the thread.
  void Serve() {
    for (;;) {
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      std::string request;
      char buf[1024];
      // Reads up to the blank line that ends the request headers. The search covers everything
      // received so far, so a terminator split over two reads is still found; a client that closes
      // early ends the loop through n <= 0.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(conn, buf, sizeof(buf));
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      // Only a GET of this exact path counts, the trailing space being the end of the path in the
      // request line. Other requests get the same answer but leave the count alone.
      if (request.starts_with("GET /api/agent-status ")) ++requests_;
      if (!answer_.empty()) {
        (void)!::write(conn, answer_.data(), answer_.size());
        ::close(conn);
      } else {
        // The client sees an open connection on which nothing arrives, so only its own time limit
        // can end the wait. Closing the connection here would test a different case, an early end
        // of stream.
        held_.push_back(conn);  // never answered; closed at the end
      }
    }
    for (int c : held_) ::close(c);
  }

  std::string answer_;  // empty: the connection is held without an answer
  int fd_ = -1;
  int port_ = 0;
  // Written by the server's thread and read by the test's thread while the server still runs,
  // hence atomic. The held connections need no such care, as only Serve touches them.
  std::atomic<int> requests_{0};
  std::vector<int> held_;
  std::thread thread_;
};

// The length is taken from the body so that a client knows where it ends: {"configured":false}
// gives "Content-Length: 20". "Connection: close" matches the server, which closes after one
// answer.
std::string InitHttpAnswer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The variables the command reads, set for one test and put back after it.
class InitEnv {
 public:
  // An unset variable is saved as nullopt, distinct from one set to the empty string, so that the
  // destructor can unset it again. The issuer is then removed, as a value from the developer's
  // shell would change the identity URL the tests expect. HOME and XDG_CONFIG_HOME keep their
  // values until a test changes them.
  InitEnv() {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "BRINMOR_AGENT_OIDC_ISSUER"}) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    ::unsetenv("BRINMOR_AGENT_OIDC_ISSUER");
  }
  ~InitEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The line character takes several bytes in UTF-8, so the rule is built by appending a string 41
// times; the std::string constructor that repeats a single char could not do it.
std::string InitRuleLine() {
  std::string line;
  for (int i = 0; i < 41; ++i) line += "─";
  return line;
}

// GoogleTest makes a new fixture object for each test, so recorded sign-ins and settings never
// pass from one test to the next. Within a test they do persist across calls of Run.
class InitCommandTest : public ::testing::Test {
 protected:
  // Runs the command with the answers; the transcript is in out_.
  Status Run(Config cfg, std::vector<std::string> answers) {
    // Only the transcript and the script start anew with each run. The recorded sign-ins add up,
    // so a test that counts them over several runs has to clear them itself.
    out_.str("");
    script_ = std::make_unique<InitScript>(out_, std::move(answers));
    Options options;
    options.Prompts = script_.get();
    options.Out = &out_;
    options.Version = version_;
    options.UsersFile = UsersFile();
    // Records the call before deciding whether to fail, so a refused sign-in is counted too. It
    // saves no token file; it only keeps the identity, scopes and file name for the test to
    // compare.
    options.FetchToken = [this](Context, const auth::oidc::ClientConfig& identity,
                                const std::vector<std::string>& scopes, const std::string& file) -> Result<auth::Token> {
      signed_in_.push_back(identity);
      scopes_ = scopes;
      token_file_ = file;
      if (!sign_in_error_.empty()) return Error(sign_in_error_);
      return auth::Token{};
    };
    return Exec(Background(), cfg, options);
  }
  // Sign-in is off by default here, and the tests about signing in turn it back on. The output
  // file lies in a folder that does not exist at first, so the command has to create it.
  Config Basic() const {
    Config cfg;
    cfg.OutputFile = OutputFile();
    cfg.SkipAuth = true;
    return cfg;
  }
  Config Advanced() const {
    Config cfg = Basic();
    cfg.Advanced = true;
    return cfg;
  }
  std::string OutputFile() const { return dir_.File("conf/agent.yaml"); }
  std::string UsersFile() const { return dir_.File("users/htpasswd"); }
  // A missing or unreadable file yields a null document. Looking up keys in it gives null values,
  // so the comparison in the test fails normally and no exception is thrown.
  nlohmann::ordered_json Written() const {
    Result<nlohmann::ordered_json> doc = platform::record::ReadYamlFile(OutputFile());
    return doc ? *doc : nlohmann::ordered_json();
  }
  bool Has(const std::string& text) const { return out_.str().find(text) != std::string::npos; }
  // Removes what an earlier run wrote.
  void Fresh() const {
    // Needed between runs in one test: with the configuration still there, the next run would
    // first ask about overwriting, and that question would swallow the answer meant for the type
    // menu.
    std::filesystem::remove_all(dir_.Path() / "conf");
    std::filesystem::remove_all(dir_.Path() / "users");
  }

  InitEnv env_;
  brinmor::testing::TempDir dir_{"init-command"};
  std::ostringstream out_;
  std::unique_ptr<InitScript> script_;
  std::string version_ = "dev";
  std::vector<auth::oidc::ClientConfig> signed_in_;
  std::vector<std::string> scopes_;
  std::string token_file_;
  std::string sign_in_error_;
};

TEST_F(InitCommandTest, BasicHelloWritesTheWholeFileAndTheUsersFile) {
  // The empty answer keeps the row Hello, which has no target to ask for, so two steps remain. The
  // first heading says "1/?" because the total depends on the type: the same wizard counts three
  // steps for TCP.
  ASSERT_TRUE(Run(Basic(), {"", "password1", "password1"}).has_value()) << out_.str();
  const std::string path = OutputFile();
  EXPECT_EQ(out_.str(),
            "\nWelcome to Quarn Brinmor!\n" + InitRuleLine() +
                "\nThis wizard will create a minimal agent config file.\n\n"
                "Step 1/? — What type of tunnel do you want to expose? @Hello: \n"
                "Step 2/2 — Choose a password for the management console (user \"admin\")\n"
                "  Local admin password: *********\n"
                "  Confirm password: *********\n"
                "\nSummary\n"
                "  Tunnel:        hello (type: hello)\n"
                "  Management UI: http://127.0.0.1:4444\n"
                "  Local admin:   admin (password set)\n"
                "  Output:        " + path + "\n\n"
                "\n✓ Config written to " + path + "\n"
                "\nSkipping sign-in. Tunnels connect once you sign in, from the management console or with:\n"
                "  brinmor agent auth\n"
                "\nYou're ready! Start the agent with: brinmor agent\n");
  // The text is compared as a whole, so the schema line, the indentation and the alphabetical key
  // order within each mapping are all part of the contract. The htpasswd path is the console's
  // default although the test's password goes to another file: Options::UsersFile redirects only
  // the storing.
  EXPECT_EQ(dir_.Read("conf/agent.yaml"),
            "# $schema: https://quarn.dev/brinmor/schema/agent.schema.json\n"
            "identity:\n"
            "  client-id: brinmor-cli\n"
            "  token-file: ~/.config/quarn/brinmor/auth.yaml\n"
            "  type: oidc\n"
            "  url: https://id.quarn.io/realms/brinmor\n"
            "log:\n"
            "  file: ~/.config/quarn/brinmor/log/agent.log\n"
            "  level: info\n"
            "management:\n"
            "  listen-address: 127.0.0.1:4444\n"
            "  local-auth:\n"
            "    htpasswd-file: ~/.config/quarn/brinmor/htpasswd\n"
            "traffic:\n"
            "  tunnels:\n"
            "  - name: hello\n"
            "    type: hello\n"
            "tunnel-defaults:\n"
            "  endpoint: https://tunnel.quarn.io/brinmor/https\n"
            "  tls-server:\n"
            "    acme:\n"
            "      cache-directory: ~/.config/quarn/brinmor/autocert\n");
  // The hash is salted, so the line differs from run to run. The test can only check the user
  // name, the bcrypt prefix and that the plain password does not occur.
  const std::string users = dir_.Read("users/htpasswd");
  EXPECT_TRUE(users.starts_with("admin:$2b$")) << users;
  EXPECT_EQ(users.find("password1"), std::string::npos);
  EXPECT_TRUE(signed_in_.empty()) << "skip-auth signs nobody in";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. Only the owner may read or write
  // the file, and the folder created for it is closed to everyone else as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.File("conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(InitCommandTest, EachTypeAsksForItsTargetAndWritesIt) {
  struct Case {
    std::string Row;
    std::string Type;
    std::string Question;  // the target question as asked
    std::string Answer;
    std::string Key;
    std::string Value;
  };
  const Case cases[] = {
      {"TCP", "tcp", "Step 2/3 — Target address [127.0.0.1:22]", "", "target-address", "127.0.0.1:22"},
      {"TCP", "tcp", "Step 2/3 — Target address [127.0.0.1:22]", "10.0.0.1:5432", "target-address", "10.0.0.1:5432"},
      {"HTTP Reverse Proxy", "httpreverseproxy", "Step 2/3 — Target URL [http://localhost:8080]", "", "target-url",
       "http://localhost:8080"},
      {"File", "file", "Step 2/3 — Root directory to share [./]", "", "root-directory", "./"},
      // Answers that a plain scalar would misread are quoted, and read back as written.
      {"File", "file", "Step 2/3 — Root directory to share [./]", "true", "root-directory", "true"},
      {"File", "file", "Step 2/3 — Root directory to share [./]", "#tmp: x", "root-directory", "#tmp: x"},
      {"File", "file", "Step 2/3 — Root directory to share [./]", "- a \"b\" ", "root-directory", "- a \"b\" "},
      {"File", "file", "Step 2/3 — Root directory to share [./]", "0755", "root-directory", "0755"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Type + " " + c.Answer);
    Fresh();
    ASSERT_TRUE(Run(Basic(), {c.Row, c.Answer, "password1", "password1"}).has_value()) << out_.str();
    // Menu, target, password and confirmation: basic mode never asks for a tunnel name and uses
    // the type as the name.
    ASSERT_EQ(script_->Asked().size(), 4u);
    EXPECT_EQ(script_->Asked()[1], c.Question);
    EXPECT_TRUE(Has("Step 3/3 — Choose a password for the management console (user \"admin\")\n")) << out_.str();
    nlohmann::ordered_json tunnel = Written()["traffic"]["tunnels"][0];
    // An ordered_json comparison also respects key order, so the expected keys are listed as the
    // file holds them: config, name, type. The value is a string on both sides; an answer of
    // "true" written without quotes would read back as a boolean and fail here.
    EXPECT_EQ(tunnel, nlohmann::ordered_json({{"config", {{c.Key, c.Value}}}, {"name", c.Type}, {"type", c.Type}}));
  }
}

TEST_F(InitCommandTest, TheMenuOpensOnTheTypeOption) {
  struct Case {
    std::string Option;
    std::string Row;
  };
  // "nonsense" and the empty option both open on the first row. The runs below get no answers and
  // so end at the first question, which is all this test looks at; that is why their result is
  // ignored.
  const Case cases[] = {{"tcp", "TCP"}, {"file", "File"}, {"nonsense", "Hello"}, {"", "Hello"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Option);
    Fresh();
    Config cfg = Basic();
    cfg.TunnelType = c.Option;
    (void)Run(cfg, {});
    ASSERT_FALSE(script_->Asked().empty());
    EXPECT_EQ(script_->Asked()[0], "Step 1/? — What type of tunnel do you want to expose? @" + c.Row);
  }
}

TEST_F(InitCommandTest, AdvancedFileAsksEveryStepInOrder) {
  Config cfg = Advanced();
  cfg.FileRootDirectory = "/srv/share";
  // Ten answers for ten questions; the empty ones accept the offered value. The follow-up
  // questions under the management step are indented and carry no number, so the total stays at
  // five, the summary included.
  ASSERT_TRUE(Run(cfg, {"File", "docs", "", "", "", "", "", "pass-word", "pass-word", ""}).has_value()) << out_.str();
  EXPECT_EQ(script_->Asked(),
            (std::vector<std::string>{
                "Step 1/? — What type of tunnel do you want to expose? @Hello",
                "Step 2/5 — Tunnel name [file]",
                "Step 3/5 — Root directory to share [/srv/share]",
                "Step 4/5 — Enable management UI? [Y/n]",
                "  Management listen address [127.0.0.1:4444]",
                "  Set up a local admin login for the management UI (separate from your Quarn Brinmor account)? [Y/n]",
                "  Local admin username [admin]",
                "  Local admin password",
                "  Confirm password",
                "Write this configuration? [Y/n]",
            }));
  EXPECT_TRUE(Has("\nStep 5/5 — Summary\n  Tunnel:        docs (type: file)\n")) << out_.str();
  nlohmann::ordered_json doc = Written();
  EXPECT_EQ(doc["traffic"]["tunnels"][0]["name"], "docs");
  EXPECT_EQ(doc["traffic"]["tunnels"][0]["config"]["root-directory"], "/srv/share");
  EXPECT_EQ(doc["management"]["listen-address"], "127.0.0.1:4444");
  EXPECT_TRUE(dir_.Read("users/htpasswd").starts_with("admin:$2b$"));
}

TEST_F(InitCommandTest, AdvancedManagementAnswers) {
  // Management is optional so that a mapping that must be absent can be told from one with given
  // contents. The last answer of each case confirms the summary.
  struct Case {
    const char* Name;
    std::vector<std::string> Answers;  // after the type (Hello) and the name
    std::optional<nlohmann::ordered_json> Management;  // none: no management mapping
    std::string SummaryLines;
    std::string UsersFileStart;  // empty: no users file
    bool SkipNote = false;       // the note on a console without local admin
  };
  // With management off, the expected text runs straight from the "disabled" line to "Output:",
  // which proves that no local admin line is printed between them.
  const Case cases[] = {
      {"management off", {"n", ""}, std::nullopt, "  Management UI: disabled\n  Output:", ""},
      {"local admin declined",
       {"", "[::1]:9000", "n", ""},
       nlohmann::ordered_json({{"listen-address", "[::1]:9000"}, {"local-auth-disabled", true}}),
       "  Management UI: http://[::1]:9000\n"
       "  Local admin:   disabled (no authentication unless OIDC identity is configured)\n",
       "", true},
      {"another admin name",
       {"", "127.0.0.1:5000", "", "alice", "pass-word", "pass-word", ""},
       nlohmann::ordered_json(
           {{"listen-address", "127.0.0.1:5000"}, {"local-auth", {{"htpasswd-file", "~/.config/quarn/brinmor/htpasswd"}}}}),
       "  Local admin:   alice (password set)\n",
       "alice:$2b$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Fresh();
    // The two empty answers keep the type Hello and the offered tunnel name, so each case starts
    // at the management question.
    std::vector<std::string> answers = {"", ""};
    answers.insert(answers.end(), c.Answers.begin(), c.Answers.end());
    ASSERT_TRUE(Run(Advanced(), answers).has_value()) << out_.str();
    // An answer left over would mean that an expected question was not asked, even though the run
    // succeeded.
    EXPECT_EQ(script_->Left(), 0u);
    EXPECT_TRUE(Has(c.SummaryLines)) << out_.str();
    // Compared with the flag in both directions, so the note must also be absent wherever a local
    // admin is set up or management is off.
    EXPECT_EQ(Has("  Skipping local admin login: the management UI will have no authentication unless OIDC identity "
                  "is configured separately.\n"),
              c.SkipNote);
    nlohmann::ordered_json doc = Written();
    if (c.Management) {
      EXPECT_EQ(doc["management"], *c.Management);
    } else {
      EXPECT_FALSE(doc.contains("management")) << doc.dump();
    }
    if (c.UsersFileStart.empty()) {
      EXPECT_FALSE(std::filesystem::exists(UsersFile()));
    } else {
      EXPECT_TRUE(dir_.Read("users/htpasswd").starts_with(c.UsersFileStart));
    }
  }
}

TEST_F(InitCommandTest, DecliningTheSummaryWritesNothing) {
  // The refusal comes after both password entries, so the missing users file shows that the
  // password is held back until the summary is confirmed. Declining still counts as success.
  ASSERT_TRUE(Run(Advanced(), {"", "", "", "", "", "", "pass-word", "pass-word", "n"}).has_value()) << out_.str();
  EXPECT_TRUE(out_.str().ends_with("Write this configuration? [Y/n]: n\nAborted. No file written.\n")) << out_.str();
  EXPECT_FALSE(std::filesystem::exists(OutputFile()));
  EXPECT_FALSE(std::filesystem::exists(UsersFile()));
  EXPECT_TRUE(signed_in_.empty());
}

TEST_F(InitCommandTest, PasswordsAreCheckedAndConfirmed) {
  // "seven77" has 7 characters and is refused by the check, which asks again. "eight888" passes
  // with 8, but its confirmation "eight889" differs, so the command starts over at the password
  // itself. "nine99999" then matches.
  ASSERT_TRUE(Run(Basic(), {"", "seven77", "eight888", "eight889", "nine99999", "nine99999"}).has_value())
      << out_.str();
  // Only one refusal is recorded: the mismatch is found by the command after the prompter has
  // returned, not by the answer check.
  EXPECT_EQ(script_->Refusals(), std::vector<std::string>{"password must be at least 8 characters"});
  EXPECT_TRUE(Has("  Confirm password: ********\n  Passwords do not match, try again.\n  Local admin password: *********\n"))
      << out_.str();
  EXPECT_EQ(script_->Left(), 0u);
}

TEST_F(InitCommandTest, ListenAddressRule) {
  struct Case {
    std::string Address;
    std::string Want;  // empty: accepted
  };
  const Case cases[] = {
      {"", ""},
      {"127.0.0.1:4444", ""},
      {"0.0.0.0:80", ""},
      {"[::1]:4444", ""},
      {"4444", "must be host:port, such as 127.0.0.1:4444"},
      {"[::1", "must be host:port, such as 127.0.0.1:4444"},
      {":4444", "must be an IP address and port, such as 127.0.0.1:4444"},
      {"localhost:4444", "must be an IP address and port, such as 127.0.0.1:4444"},
      {"127.0.0.1:http", "must be an IP address and port, such as 127.0.0.1:4444"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Address);
    Status s = ValidateListenAddress(c.Address);
    EXPECT_EQ(s ? std::string() : s.error().Message(), c.Want);
  }
}

TEST_F(InitCommandTest, TheListenAddressQuestionAsksAgainUntilTheAgentWouldTakeIt) {
  ASSERT_TRUE(Run(Advanced(), {"", "", "", "4444", ":4444", "127.0.0.2:4445", "n", ""}).has_value()) << out_.str();
  EXPECT_EQ(script_->Refusals(), (std::vector<std::string>{"must be host:port, such as 127.0.0.1:4444",
                                                           "must be an IP address and port, such as 127.0.0.1:4444"}));
  EXPECT_EQ(Written()["management"]["listen-address"], "127.0.0.2:4445");
}

TEST_F(InitCommandTest, AListenAddressOptionTheAgentWouldRefuseFailsBeforeAnyQuestion) {
  // Both modes matter: basic mode never asks for the address, and in advanced mode it would be
  // offered as a default. Checking the option first means nobody answers questions for a run that
  // cannot succeed.
  for (bool advanced : {false, true}) {
    SCOPED_TRACE(advanced);
    Config cfg = advanced ? Advanced() : Basic();
    cfg.ManagementListenAddress = "localhost:4444";
    Status s = Run(cfg, {});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(),
              "invalid --management-listen-address \"localhost:4444\": must be an IP address and port, such as "
              "127.0.0.1:4444");
    EXPECT_EQ(out_.str(), "");
    EXPECT_TRUE(script_->Asked().empty());
  }
  // A valid option reaches the written file in basic mode without any question about it.
  Config other = Basic();
  other.ManagementListenAddress = "127.0.0.1:5555";
  ASSERT_TRUE(Run(other, {"", "password1", "password1"}).has_value()) << out_.str();
  EXPECT_EQ(Written()["management"]["listen-address"], "127.0.0.1:5555");
}

TEST_F(InitCommandTest, AnExistingFileIsOverwrittenOnlyWhenAsked) {
  InitStatusServer configured(InitHttpAnswer(200, R"({"configured":true,"local_auth_enabled":true})"));
  InitStatusServer fresh(InitHttpAnswer(200, R"({"configured":false})"));
  InitStatusServer failing(InitHttpAnswer(500, R"({"configured":true})"));
  InitStatusServer silent("");
  // The server is destroyed when the lambda returns, so the address names a port that was free a
  // moment ago and on which nothing listens any more.
  const std::string closed = [] {
    InitStatusServer gone(InitHttpAnswer(200, "{}"));
    return gone.Address();
  }();
  const std::string completed = "setup already completed). Overwriting this file";
  const std::string pending = "setup not yet completed). Overwriting this file";
  struct Case {
    const char* Name;
    std::string Existing;
    std::string Notice;  // empty: none
  };
  // Any HTTP answer counts as a running agent. With status 500 the body still says configured, yet
  // the notice reads "not yet completed", so only the body of a successful answer is believed. No
  // answer, no address or an unreadable file gives no notice and no error.
  const Case cases[] = {
      {"configured agent", "management:\n  listen-address: " + configured.Address() + "\n", completed},
      {"agent not set up", "management:\n  listen-address: " + fresh.Address() + "\n", pending},
      {"an error answer is a running agent", "management:\n  listen-address: " + failing.Address() + "\n", pending},
      {"no answer in time", "management:\n  listen-address: " + silent.Address() + "\n", ""},
      {"nothing listens", "management:\n  listen-address: " + closed + "\n", ""},
      {"no management address", "log: {level: info}\n", ""},
      {"not YAML", "management: [unclosed\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    dir_.Write("conf/agent.yaml", c.Existing);
    // The single empty answer takes the default, which is no. Any further question would meet the
    // end of the script and fail the assertion.
    ASSERT_TRUE(Run(Basic(), {""}).has_value()) << out_.str();
    EXPECT_TRUE(
        out_.str().ends_with("Config file already exists at " + OutputFile() +
                             ". Overwrite? [y/N]: \nAborted. Existing config left unchanged.\n"))
        << out_.str();
    EXPECT_EQ(Has("An agent appears to be running with this configuration (management interface reachable at http://"),
              !c.Notice.empty())
        << out_.str();
    if (!c.Notice.empty()) {
      EXPECT_TRUE(Has(c.Notice)) << out_.str();
    }
    // The old file must stay byte for byte as it was, even when it is not valid YAML.
    EXPECT_EQ(dir_.Read("conf/agent.yaml"), c.Existing);
    EXPECT_FALSE(std::filesystem::exists(UsersFile()));
  }
  // One run asks the agent for its status exactly once.
  EXPECT_EQ(configured.Requests(), 1);
  dir_.Write("conf/agent.yaml", "old: file\n");
  ASSERT_TRUE(Run(Basic(), {"y", "", "password1", "password1"}).has_value()) << out_.str();
  EXPECT_EQ(Written()["traffic"]["tunnels"][0]["type"], "hello");
}

// Walks through the fallback order: XDG_CONFIG_HOME first, then .config under HOME, and an error
// before the first question when neither is set. The fixture's InitEnv puts both variables back
// afterwards.
TEST_F(InitCommandTest, TheOutputFileDefaultsToTheUserConfigFolder) {
  Config cfg = Basic();
  cfg.OutputFile = "";
  ::setenv("XDG_CONFIG_HOME", dir_.File("xdg").c_str(), 1);
  ASSERT_TRUE(Run(cfg, {"", "password1", "password1"}).has_value()) << out_.str();
  EXPECT_TRUE(std::filesystem::exists(dir_.Path() / "xdg" / "quarn" / "brinmor" / "agent.yaml"));

  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", dir_.File("home").c_str(), 1);
  ASSERT_TRUE(Run(cfg, {"", "password1", "password1"}).has_value()) << out_.str();
  EXPECT_TRUE(std::filesystem::exists(dir_.Path() / "home" / ".config" / "quarn" / "brinmor" / "agent.yaml"));

  ::unsetenv("HOME");
  Status s = Run(cfg, {});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(),
            "could not determine user config directory: neither $XDG_CONFIG_HOME nor $HOME are defined");
  EXPECT_TRUE(script_->Asked().empty());
}

TEST_F(InitCommandTest, LogToStdoutLeavesTheLogFileOut) {
  Config cfg = Basic();
  cfg.LogToStdout = true;
  ASSERT_TRUE(Run(cfg, {"", "password1", "password1"}).has_value()) << out_.str();
  // The whole mapping is compared, so the file key has to be absent, not merely empty.
  EXPECT_EQ(Written()["log"], nlohmann::ordered_json({{"level", "info"}}));
}

TEST_F(InitCommandTest, ShownCommandsCarryTheReleaseVersion) {
  struct Case {
    std::string Version;
    std::string Start;
    std::string Auth;
    std::string WantStart;
    std::string WantAuth;
  };
  // Only a full three-part version goes into the command: "1.2.3" is inserted as it is, while
  // "dev" and "1.2" both become "latest". Empty commands fall back to the built-in ones.
  const Case cases[] = {
      {"1.2.3", "run-{version} agent", "auth {version}", "run-1.2.3 agent", "auth 1.2.3"},
      {"dev", "run-{version} agent", "auth {version}", "run-latest agent", "auth latest"},
      {"1.2", "{version}", "{version}", "latest", "latest"},
      {"1.2.3", "", "", "brinmor agent", "brinmor agent auth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Version + " " + c.Start);
    Fresh();
    version_ = c.Version;
    Config cfg = Basic();
    cfg.StartCommand = c.Start;
    cfg.AuthCommand = c.Auth;
    ASSERT_TRUE(Run(cfg, {"", "password1", "password1"}).has_value()) << out_.str();
    EXPECT_TRUE(out_.str().ends_with("or with:\n  " + c.WantAuth + "\n\nYou're ready! Start the agent with: " +
                                     c.WantStart + "\n"))
        << out_.str();
  }
}

TEST_F(InitCommandTest, SignInAgainstTheIssuerTheFileNames) {
  struct Case {
    const char* Name;
    std::optional<std::string> IssuerEnv;
    std::string WantURL;
    bool DefaultNote;
  };
  const Case cases[] = {
      {"built-in issuer", std::nullopt, "https://id.quarn.io/realms/brinmor", true},
      {"issuer from the environment", "https://login.example.test/realm", "https://login.example.test/realm", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.IssuerEnv) {
      ::setenv("BRINMOR_AGENT_OIDC_ISSUER", c.IssuerEnv->c_str(), 1);
    } else {
      ::unsetenv("BRINMOR_AGENT_OIDC_ISSUER");
    }
    // Sign-ins add up over runs, so without this the second case would find two entries where it
    // expects one.
    signed_in_.clear();
    Fresh();
    Config cfg = Basic();
    cfg.SkipAuth = false;
    ASSERT_TRUE(Run(cfg, {"", "password1", "password1"}).has_value()) << out_.str();
    // The same URL must appear in the written file, in the message and in the identity used for
    // signing in; otherwise the agent would later run against another issuer than the one that
    // gave the token. The hint about the lab default is shown only when the built-in issuer is
    // used.
    EXPECT_EQ(Written()["identity"]["url"], c.WantURL);
    EXPECT_TRUE(Has("\nStarting authentication flow against " + c.WantURL + "\n")) << out_.str();
    EXPECT_EQ(Has("(this is the built-in Quarn lab default; set BRINMOR_AGENT_OIDC_ISSUER or identity.url to use your "
                  "own)\n"),
              c.DefaultNote);
    ASSERT_EQ(signed_in_.size(), 1u);
    EXPECT_EQ(signed_in_[0].Type, "oidc");
    EXPECT_EQ(signed_in_[0].URL, c.WantURL);
    EXPECT_EQ(signed_in_[0].ClientID, "brinmor-cli");
    EXPECT_EQ(token_file_, "~/.config/quarn/brinmor/auth.yaml");
    EXPECT_EQ(scopes_, (std::vector<std::string>{"openid", "microprofile-jwt"}));
    EXPECT_TRUE(out_.str().ends_with(
        "Saved token to ~/.config/quarn/brinmor/auth.yaml\n\nYou're ready! Start the agent with: brinmor agent\n"))
        << out_.str();
  }
}

TEST_F(InitCommandTest, AdvancedAsksBeforeSigningInAndAFailedSignInKeepsTheFiles) {
  Config cfg = Advanced();
  cfg.SkipAuth = false;
  // The answers keep type and name, switch management off, confirm the summary and decline to sign
  // in.
  ASSERT_TRUE(Run(cfg, {"", "", "n", "", "n"}).has_value()) << out_.str();
  EXPECT_EQ(script_->Asked().back(), "Would you like to authenticate with Quarn Brinmor now? [Y/n]");
  EXPECT_TRUE(signed_in_.empty());
  EXPECT_TRUE(Has("\nSkipping sign-in.")) << out_.str();

  sign_in_error_ = "device flow refused";
  // The file from the first run is still there, so the script starts with "y" to overwrite it. The
  // last empty answer accepts the sign-in, which then fails.
  Status s = Run(cfg, {"y", "", "", "n", "", ""});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "device flow refused");
  EXPECT_EQ(signed_in_.size(), 1u);
  // The configuration is written before the sign-in and survives its failure, so the user can sign
  // in later without repeating the wizard. The closing "ready" line must not appear in that case.
  EXPECT_TRUE(std::filesystem::exists(OutputFile()));
  EXPECT_FALSE(Has("You're ready!"));
}

TEST_F(InitCommandTest, AnInterruptedQuestionEndsWithItsErrorAndWritesNothing) {
  // The script ends at the password confirmation, after every other answer was given. Is() checks
  // that the prompter's error keeps its identity on the way out, and the missing files show that
  // nothing is written until all questions are answered.
  Status s = Run(Basic(), {"TCP", "127.0.0.1:22", "password1"});
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(ErrPromptEOF));
  EXPECT_FALSE(std::filesystem::exists(OutputFile()));
  EXPECT_FALSE(std::filesystem::exists(UsersFile()));
}

// The preset mode.

class InitPresetTest : public InitCommandTest {
 protected:
  // The output file is set as well, although this mode has no use for it, so that a test can check
  // that no configuration appears there.
  Config Preset(const std::string& yaml) {
    Config cfg;
    cfg.PresetConfig = dir_.Write("preset.yaml", yaml);
    cfg.SkipAuth = true;
    cfg.OutputFile = OutputFile();
    return cfg;
  }
  // The users file lies in the temporary folder, as Run also passes it in the options. The rest is
  // appended after the management mapping and has to start at the left margin to become a
  // top-level key.
  std::string WithUsers(const std::string& rest = "") const {
    return "management:\n  listen-address: 127.0.0.1:4444\n  local-auth:\n    htpasswd-file: " + UsersFile() + "\n" +
           rest;
  }
};

TEST_F(InitPresetTest, AnUnknownKeyFailsBeforeAnyOutput) {
  // The misspelled key is the point: an unknown name must stop the run with an error that quotes
  // it, before the welcome text and before any password is stored.
  Config cfg = Preset(WithUsers("tunels: []\n"));
  Status s = Run(cfg, {});
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Message().starts_with("preset config " + cfg.PresetConfig + ": ")) << s.error().Message();
  EXPECT_NE(s.error().Message().find("tunels"), std::string::npos) << s.error().Message();
  EXPECT_EQ(out_.str(), "");
  EXPECT_FALSE(std::filesystem::exists(UsersFile()));

  // A file that cannot be read fails with the same prefix, so the message names the preset in both
  // cases.
  Config absent;
  absent.PresetConfig = dir_.File("no-such.yaml");
  Status s2 = Run(absent, {});
  ASSERT_FALSE(s2.has_value());
  EXPECT_TRUE(s2.error().Message().starts_with("preset config " + absent.PresetConfig + ": "));
  EXPECT_EQ(out_.str(), "");
}

TEST_F(InitPresetTest, SetsThePasswordOfAdminInTheNamedFile) {
  Config cfg = Preset(WithUsers());
  // Two answers are enough: the preset fixes the type, target and address, so only the password
  // and its confirmation are asked, and the heading carries no step number.
  ASSERT_TRUE(Run(cfg, {"password1", "password1"}).has_value()) << out_.str();
  EXPECT_EQ(out_.str(),
            "\nWelcome to Quarn Brinmor!\n" + InitRuleLine() + "\nThis agent's config is ready-made (" +
                cfg.PresetConfig +
                "). Set a management\npassword and sign in, and it is ready to start.\n\n"
                "Choose a password for the management console (user \"admin\")\n"
                "  Local admin password: *********\n"
                "  Confirm password: *********\n"
                "\nSkipping sign-in. Tunnels connect once you sign in, from the management console or with:\n"
                "  brinmor agent auth\n"
                "\nYou're ready! Start the agent with: brinmor agent\n");
  EXPECT_TRUE(dir_.Read("users/htpasswd").starts_with("admin:$2b$"));
  EXPECT_FALSE(std::filesystem::exists(OutputFile())) << "the preset mode writes no configuration";
}

TEST_F(InitPresetTest, AnExistingPasswordIsKeptUnlessReplaced) {
  Config cfg = Preset(WithUsers());
  ASSERT_TRUE(Run(cfg, {"password1", "password1"}).has_value()) << out_.str();
  const std::string first = dir_.Read("users/htpasswd");

  // The empty answer takes the default, no. The replace question must be the only one asked, and
  // the users file must keep its exact bytes.
  ASSERT_TRUE(Run(cfg, {""}).has_value()) << out_.str();
  EXPECT_EQ(script_->Asked(), std::vector<std::string>{"The management console already has a password. Replace it? [y/N]"});
  EXPECT_TRUE(Has("Keeping the existing management password.\n")) << out_.str();
  EXPECT_EQ(dir_.Read("users/htpasswd"), first);

  // Replacing changes the stored line, but it still belongs to admin and stands at the start of
  // the file.
  ASSERT_TRUE(Run(cfg, {"y", "password2", "password2"}).has_value()) << out_.str();
  const std::string second = dir_.Read("users/htpasswd");
  EXPECT_NE(second, first);
  EXPECT_TRUE(second.starts_with("admin:$2b$")) << second;
}

TEST_F(InitPresetTest, AChosenPasswordIsForAdminEvenWhenTheFileHoldsAnotherUser) {
  // One entry for any user is enough to bring up the replace question, hence the leading "y" in
  // the answers.
  ASSERT_TRUE(agent::management::SetPassword(UsersFile(), "bob", "bob-password").has_value());
  const std::string bob = dir_.Read("users/htpasswd");
  ASSERT_TRUE(Run(Preset(WithUsers()), {"y", "password1", "password1"}).has_value()) << out_.str();
  const std::string users = dir_.Read("users/htpasswd");
  // The new admin line comes before the existing text, and bob's entry stays unchanged at the end,
  // so replacing the password does not lock out other users.
  EXPECT_TRUE(users.starts_with("admin:$2b$")) << users;
  EXPECT_TRUE(users.ends_with(bob)) << users;
}

TEST_F(InitPresetTest, LocalAuthDisabledAsksNothing) {
  Config cfg = Preset("management:\n  listen-address: 127.0.0.1:4444\n  local-auth-disabled: true\n");
  // The script holds no answers, so any question at all would end the run with ErrPromptEOF.
  ASSERT_TRUE(Run(cfg, {}).has_value()) << out_.str();
  EXPECT_TRUE(script_->Asked().empty());
  EXPECT_FALSE(Has("Choose a password"));
}

TEST_F(InitPresetTest, SignsInWithTheIdentityThePresetNames) {
  struct Case {
    const char* Name;
    std::string Identity;
    std::string WantType;
    std::string WantURL;
    std::string WantFile;
    std::vector<std::string> WantScopes;
  };
  // The scopes follow the type: github gets its own pair and an empty URL. The second preset names
  // no type; the field stays empty in the identity passed on, yet the OpenID scopes are used.
  const Case cases[] = {
      {"github", "identity:\n  type: github\n  client-id: gh-app\n  token-file: " + dir_.File("gh.yaml") + "\n",
       "github", "", dir_.File("gh.yaml"), {"user:email", "read:user"}},
      {"oidc", "identity:\n  url: https://login.example.test/r\n  client-id: c1\n  token-file: " +
                   dir_.File("o.yaml") + "\n",
       "", "https://login.example.test/r", dir_.File("o.yaml"), {"openid", "microprofile-jwt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    signed_in_.clear();
    // Local authentication is disabled so that no password question comes up and the run goes
    // straight to the sign-in.
    Config cfg = Preset("management:\n  local-auth-disabled: true\n" + c.Identity);
    cfg.SkipAuth = false;
    ASSERT_TRUE(Run(cfg, {}).has_value()) << out_.str();
    ASSERT_EQ(signed_in_.size(), 1u);
    EXPECT_EQ(signed_in_[0].Type, c.WantType);
    EXPECT_EQ(signed_in_[0].URL, c.WantURL);
    EXPECT_EQ(token_file_, c.WantFile);
    EXPECT_EQ(scopes_, c.WantScopes);
    EXPECT_TRUE(Has("\nSign in to Quarn Brinmor. You can create a free account if you don't have one.\nSaved token to " +
                    c.WantFile + "\n"))
        << out_.str();
  }
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::main::init
