/*
 * Runs the interactive setup of an agent in one of two modes. The wizard mode settles the output
 * path, asks its questions, stores the admin password, writes a small YAML configuration and then
 * signs in. The preset mode writes no configuration: it checks the one it is given, sets the
 * password in the users file that configuration leads to, and signs in with its identity.
 * Questions go through a Prompter and text through a stream, both handed in by the caller, and
 * answers collect in one ConfigWizard whose steps must run in order. Steps return a status, and
 * the first failure ends the run.
 */
#include "main/init_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/config.h"
#include "agent/identity.h"
#include "agent/management/credential_store.h"
#include "agent/setup_hint.h"
#include "agent/signin/signin.h"
#include "agent/status/urls.h"
#include "agent/status_file.h"
#include "auth/http/basic_config.h"
#include "auth/oidc/client.h"
#include "common/cli/typed_command.h"
#include "main/config_command.h"
#include "main/set_password_command.h"
#include "platform/base/check.h"
#include "platform/base/format.h"
#include "platform/http/client.h"
#include "platform/net/addr_port.h"
#include "platform/net/hostport.h"
#include "platform/record/yaml.h"

namespace brinmor::main::init {
namespace {

namespace asio = boost::asio;
using nlohmann::ordered_json;

// Has to satisfy ValidateListenAddress, since it is written without being asked for in basic mode
// and quoted as the example in that function's messages.
constexpr std::string_view kDefaultListenAddress = "127.0.0.1:4444";
constexpr std::string_view kDefaultStartCommand = "brinmor agent";
constexpr std::string_view kDefaultAuthCommand = "brinmor agent auth";
constexpr std::string_view kAdminUser = "admin";
// Written into the configuration with the tilde as it stands; nothing here expands it.
constexpr std::string_view kLogFile = "~/.config/quarn/brinmor/log/agent.log";
constexpr std::string_view kAutocertDirectory = "~/.config/quarn/brinmor/autocert";
// Bounds the wait that the probe of a running agent can add before the overwrite question.
constexpr Duration kProbeTimeout = 500 * Millisecond;

// One row of the tunnel type menu.
struct TunnelChoice {
  std::string_view Type;
  std::string_view Label;
  std::string_view Description;
};

// The order is the order of the menu, and the first entry is where the menu opens when the
// configured type is empty or matches none. Type is the value written to the file; the other two
// are only shown.
constexpr TunnelChoice kTunnelChoices[] = {
    {"hello", "Hello", "Demo service — great for verifying connectivity"},
    {"file", "File", "Serve a local file or directory over HTTPS"},
    {"httpreverseproxy", "HTTP Reverse Proxy", "Expose a local web server (e.g. localhost:8080)"},
    {"tcp", "TCP", "Expose any TCP service (e.g. SSH on port 22)"},
};

// Must name the same types that PromptTunnelConfig has a question for. It adds that question to
// the step total, so a type present in only one of the two places would put the "Step n/m" labels
// off by one.
bool HasTarget(std::string_view type) { return type == "file" || type == "httpreverseproxy" || type == "tcp"; }

// An unset variable and an empty one look the same to the caller.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Takes the number as an argument so that callers can save errno before another call changes it.
Error Errno(int err) { return Error(std::strerror(err)); }

// A total of 0 means it is not known yet and prints as "?": the first question is "Step 1/?",
// because the answer to it decides how many steps follow.
std::string StepLabel(int n, int total) {
  if (total <= 0) return Sprintf("Step %d/?", n);
  return Sprintf("Step %d/%d", n, total);
}

std::string ShownCommand(const std::string& command, std::string_view fallback, std::string_view version) {
  return agent::ExpandCommand(command.empty() ? fallback : std::string_view(command), version);
}

// Runs one coroutine to its end on an event loop of its own.
template <class T>
T RunToEnd(asio::awaitable<T> task, T if_lost) {
  asio::io_context ioc(1);
  std::optional<T> out;
  asio::co_spawn(ioc, std::move(task), [&out](std::exception_ptr e, T result) {
    if (!e) out = std::move(result);
  });
  ioc.run();
  return out ? std::move(*out) : std::move(if_lost);
}

// The YAML writer of the written file: block style, two blanks a level, list items at their
// key's indentation, strings plain unless a plain scalar would read back as something else.

bool PlainSafe(const std::string& s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) return false;
  if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos) return false;
  // The bytes are taken as unsigned so that UTF-8 bytes from 0x80 up are not mistaken for control
  // characters where char is signed.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  // What the reader makes of it decides the rest (true, 12, null, ~ ...).
  Result<ordered_json> back = platform::record::ParseYaml("k: " + s);
  return back && back->is_object() && back->contains("k") && (*back)["k"].is_string() &&
         (*back)["k"].get<std::string>() == s;
}

std::string YamlScalar(const ordered_json& v) {
  if (v.is_string()) {
    // The replace handler puts a replacement character where the text is not valid UTF-8; the
    // default handler would throw.
    const std::string& s = v.get_ref<const std::string&>();
    // A JSON string is a YAML double-quoted scalar.
    return PlainSafe(s) ? s : v.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  }
  if (v.is_object()) return "{}";
  if (v.is_array()) return "[]";
  return v.dump();
}

void EmitMapping(std::string& out, const ordered_json& map, size_t indent, bool first_inline);

// Writes what follows "key:" and ends the line. Non-empty mappings and lists start on a new line;
// everything else goes after one blank on the same line.
void EmitValue(std::string& out, const ordered_json& v, size_t indent) {
  if (v.is_object() && !v.empty()) {
    out += "\n";
    EmitMapping(out, v, indent + 2, false);
    return;
  }
  if (v.is_array() && !v.empty()) {
    out += "\n";
    // Items stand at the indentation of their key, and an item's own keys two further in. For a
    // tcp tunnel, "tunnels:" is at 2, "- config:" at 2, "target-address:" at 6 and "name:" at 4.
    for (const ordered_json& item : v) {
      out.append(indent, ' ');
      out += "- ";
      if (item.is_object() && !item.empty()) {
        EmitMapping(out, item, indent + 2, true);
      } else {
        out += YamlScalar(item) + "\n";
      }
    }
    return;
  }
  out += " " + YamlScalar(v) + "\n";
}

// With first_inline the first key gets no indentation, because the caller has just written "- " on
// that line; the other keys are indented to line up with it.
void EmitMapping(std::string& out, const ordered_json& map, size_t indent, bool first_inline) {
  bool first = true;
  for (const auto& [key, value] : map.items()) {
    if (!(first && first_inline)) out.append(indent, ' ');
    first = false;
    out += YamlScalar(ordered_json(key)) + ":";
    EmitValue(out, value, indent);
  }
}

std::string ToYaml(const ordered_json& doc) {
  std::string out;
  EmitMapping(out, doc, 0, false);
  return out;
}

// The state of one wizard run.
struct ConfigWizard {
  const Config& Cfg;
  const Options& Opts;
  Prompter& Prompts;
  std::ostream& Out;
  std::string OutputFile = {};
  // The number of steps shown in the labels; 0 until PromptType has its answer.
  int Total = 0;
  const TunnelChoice* Choice = &kTunnelChoices[0];
  std::string TunnelName = {};
  std::optional<ordered_json> TunnelConfig = {};  // the target's settings; none for hello
  // The management fields below count only while this is true, and the user name and password only
  // while LocalAuth is true as well.
  bool MgmtEnabled = false;
  std::string MgmtListenAddress = {};
  bool LocalAuth = false;
  std::string AdminUser = {};
  std::string AdminPassword = {};  // only here and, hashed, in the users file

  std::string OptionListenAddress() const {
    return Cfg.ManagementListenAddress.empty() ? std::string(kDefaultListenAddress) : Cfg.ManagementListenAddress;
  }

  // Steps.

  Status PromptType() {
    std::vector<MenuItem> items;
    size_t start = 0;
    // A configured type that matches no entry is no error: the menu just opens on the first one.
    for (size_t i = 0; i < std::size(kTunnelChoices); ++i) {
      items.push_back(MenuItem{std::string(kTunnelChoices[i].Label), std::string(kTunnelChoices[i].Description)});
      if (kTunnelChoices[i].Type == Cfg.TunnelType) start = i;
    }
    BRINMOR_TRY_ASSIGN(size_t chosen,
                       Prompts.Menu(StepLabel(1, 0) + " — What type of tunnel do you want to expose?", items, start));
    // Guards the index below, as the number comes from the prompter.
    if (chosen >= std::size(kTunnelChoices)) return Error("no such tunnel type");
    Choice = &kTunnelChoices[chosen];
    // Basic mode never asks for a name, so the tunnel is named after its type unless PromptName
    // replaces it.
    TunnelName = std::string(Choice->Type);
    // Basic mode counts type and password, advanced mode type, name, management and summary; a
    // target question adds one. So hello gives 2 or 4, and tcp 3 or 5.
    Total = (Cfg.Advanced ? 4 : 2) + (HasTarget(Choice->Type) ? 1 : 0);
    return Ok();
  }

  Status PromptName() {
    BRINMOR_TRY_ASSIGN(TunnelName,
                       Prompts.Text(StepLabel(2, Total) + " — Tunnel name", std::string(Choice->Type), {}));
    return Ok();
  }

  // The target question follows the name question in advanced mode and the type question directly
  // in basic mode, hence step 3 or 2.
  Status PromptConfig() { return PromptTunnelConfig(Cfg.Advanced ? 3 : 2); }

  Status PromptTunnelConfig(int step) {
    std::string label, fallback, key;
    if (Choice->Type == "file") {
      label = " — Root directory to share";
      fallback = Cfg.FileRootDirectory.empty() ? std::string("./") : Cfg.FileRootDirectory;
      key = "root-directory";
    } else if (Choice->Type == "httpreverseproxy") {
      label = " — Target URL";
      fallback = "http://localhost:8080";
      key = "target-url";
    } else if (Choice->Type == "tcp") {
      label = " — Target address";
      fallback = "127.0.0.1:22";
      key = "target-address";
    } else {
      // A type without a target asks nothing and leaves TunnelConfig unset. Its step number is
      // then simply not used, since later steps count back from Total.
      return Ok();
    }
    BRINMOR_TRY_ASSIGN(std::string answer, Prompts.Text(StepLabel(step, Total) + label, fallback, {}));
    TunnelConfig = ordered_json::object({{key, answer}});
    return Ok();
  }

  // The summary takes the last number, so this step is Total - 1: 4 of 5 for tcp and 3 of 4 for
  // hello. A "no" leaves the other management fields at their defaults, and BuildConfigMap then
  // leaves the whole section out.
  Status PromptMgmt() {
    BRINMOR_TRY_ASSIGN(MgmtEnabled, Prompts.Confirm(StepLabel(Total - 1, Total) + " — Enable management UI", true));
    if (!MgmtEnabled) return Ok();
    return PromptManagement();
  }

  // The follow-up questions belong to the same step, so they are indented and carry no step label.
  Status PromptManagement() {
    BRINMOR_TRY_ASSIGN(MgmtListenAddress,
                       Prompts.Text("  Management listen address", OptionListenAddress(), ValidateListenAddress));
    return PromptLocalAuth();
  }

  Status PromptLocalAuth() {
    BRINMOR_TRY_ASSIGN(
        LocalAuth,
        Prompts.Confirm(
            "  Set up a local admin login for the management UI (separate from your Quarn Brinmor account)", true));
    if (!LocalAuth) {
      Out << "  Skipping local admin login: the management UI will have no authentication unless OIDC identity is "
             "configured separately.\n";
      return Ok();
    }
    // The users file holds only names it can read back as themselves.
    AnswerCheck user_rule = [](const std::string& user) { return agent::management::CheckUserName(user); };
    BRINMOR_TRY_ASSIGN(AdminUser, Prompts.Text("  Local admin username", std::string(kAdminUser), user_rule));
    return PromptLocalAuthPassword();
  }

  Status PromptLocalAuthPassword() {
    BRINMOR_TRY_ASSIGN(AdminPassword, PromptNewPassword(Prompts, Out));
    return Ok();
  }

  // The basic-mode counterpart of PromptMgmt: it fills in the answers the advanced questions would
  // give, with the UI enabled and the default user name, and asks only for the password. It is the
  // last step, so its label reads "Step 3/3" for tcp and "Step 2/2" for hello.
  Status PromptAdminPassword() {
    Out << Sprintf("%s — Choose a password for the management console (user %q)\n", StepLabel(Total, Total),
                   kAdminUser);
    MgmtEnabled = true;
    MgmtListenAddress = OptionListenAddress();
    LocalAuth = true;
    AdminUser = std::string(kAdminUser);
    return PromptLocalAuthPassword();
  }

  // Static so that the preset mode can use it without a wizard. The rule for new passwords is
  // given to the first question only, since the second answer has to equal the first anyway. The
  // loop ends on a match or when a prompt returns an error; there is no limit on attempts.
  static Result<std::string> PromptNewPassword(Prompter& prompts, std::ostream& out) {
    for (;;) {
      BRINMOR_TRY_ASSIGN(std::string password, prompts.Secret("  Local admin password", management::CheckNewPassword));
      BRINMOR_TRY_ASSIGN(std::string confirm, prompts.Secret("  Confirm password", {}));
      if (password == confirm) return password;
      out << "  Passwords do not match, try again.\n";
    }
  }

  // Writing.

  void PrintSummary(const std::string& title) {
    Out << "\n" << title << "\n";
    Out << Sprintf("  Tunnel:        %s (type: %s)\n", TunnelName, Choice->Type);
    if (MgmtEnabled) {
      Out << Sprintf("  Management UI: %s\n", agent::status::ConsoleURL(MgmtListenAddress));
      if (LocalAuth) {
        Out << Sprintf("  Local admin:   %s (password set)\n", AdminUser);
      } else {
        Out << "  Local admin:   disabled (no authentication unless OIDC identity is configured)\n";
      }
    } else {
      Out << "  Management UI: disabled\n";
    }
    Out << Sprintf("  Output:        %s\n", OutputFile);
    Out << "\n";
  }

  // Returns false when the user declines, which is not an error. Basic mode prints the summary but
  // does not ask.
  Result<bool> ConfirmAndWrite() {
    PrintSummary(Cfg.Advanced ? StepLabel(Total, Total) + " — Summary" : std::string("Summary"));
    if (Cfg.Advanced) {
      BRINMOR_TRY_ASSIGN(bool write, Prompts.Confirm("Write this configuration", true));
      if (!write) return false;
    }
    // The credentials come before the configuration, so when storing them fails the configuration
    // file has not been touched. The login is skipped when the UI or the local account was
    // declined.
    if (MgmtEnabled && LocalAuth) {
      const std::string users =
          Opts.UsersFile.empty() ? std::string(agent::management::kDefaultUsersFile) : Opts.UsersFile;
      if (Status set = agent::management::SetPassword(users, AdminUser, AdminPassword); !set)
        return Errorf("failed to write local admin credentials: %w", set.error());
    }
    if (Status written = WriteConfig(); !written) return Errorf("failed to write config: %w", written.error());
    return true;
  }

  // Insertion order matters: ordered_json keeps it, so the sections appear in the written file in
  // the order they are added here.
  ordered_json BuildConfigMap() const {
    // RunAuth builds its identity from the same three built-in values. The two must stay in step,
    // or the token would be saved somewhere other than where the written file tells the agent to
    // look.
    ordered_json identity = {{"client-id", std::string(agent::kBuiltInClientID)},
                             {"token-file", std::string(agent::kBuiltInTokenFile)},
                             {"type", "oidc"},
                             {"url", agent::DefaultOIDCIssuer()}};
    ordered_json log = ordered_json::object();
    // Without a "file" key the section holds only the level.
    if (!Cfg.LogToStdout) log["file"] = std::string(kLogFile);
    log["level"] = "info";
    ordered_json doc = ordered_json::object();
    doc["identity"] = std::move(identity);
    doc["log"] = std::move(log);
    // Either the users file is named or local-auth-disabled is set, so the written file records
    // the user's choice explicitly and never leaves it out.
    if (MgmtEnabled) {
      ordered_json mgmt = {{"listen-address", MgmtListenAddress}};
      if (LocalAuth) {
        mgmt["local-auth"] = {{"htpasswd-file", std::string(agent::management::kDefaultUsersFile)}};
      } else {
        mgmt["local-auth-disabled"] = true;
      }
      doc["management"] = std::move(mgmt);
    }
    ordered_json tunnel = ordered_json::object();
    // The hello tunnel has no settings, so its entry consists of name and type alone.
    if (TunnelConfig && !TunnelConfig->empty()) tunnel["config"] = *TunnelConfig;
    tunnel["name"] = TunnelName;
    tunnel["type"] = std::string(Choice->Type);
    // The explicit array() keeps the single tunnel a list entry; a nested braced list whose
    // elements are pairs starting with a string would become an object.
    doc["traffic"] = {{"tunnels", ordered_json::array({std::move(tunnel)})}};
    doc["tunnel-defaults"] = {
        {"endpoint", std::string(agent::kDefaultTunnelEndpoint)},
        {"tls-server", {{"acme", {{"cache-directory", std::string(kAutocertDirectory)}}}}}};
    return doc;
  }

  Status WriteConfig() const {
    if (Status made = agent::management::MakePrivateFolders(agent::management::FolderOf(OutputFile)); !made)
      return Errorf("failed to create config directory: %w", made.error());
    // The whole text is built before the file is opened, because opening truncates it: a failure
    // while building leaves an existing file as it was. The first line is a YAML comment, so it
    // does not count as a setting.
    const std::string text =
        "# $schema: " + SchemaURL("agent.schema.json") + "\n" + ToYaml(BuildConfigMap());
    const int fd = ::open(OutputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Errorf("failed to open output file: %w", Errno(errno));
    Status wrote = Ok();
    // write() may take only part of the text, so the loop drops what was accepted and goes on with
    // the rest. A call interrupted by a signal is repeated; any other error ends the loop but
    // still lets the descriptor be closed.
    for (std::string_view rest = text; !rest.empty();) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        wrote = Errno(errno);
        break;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    const int closed = ::close(fd);
    // Saved at once, before a later call can change errno. The write error is reported first when
    // both fail; a close error counts as a failure too, since some file systems report a failed
    // write only then.
    const int close_err = errno;
    if (!wrote) return wrote;
    if (closed != 0) return Errorf("failed to close output file: %w", Errno(close_err));
    return Ok();
  }
};

// The overwrite check.

std::string ExistingManagementListenAddress(const std::string& path) {
  Result<ordered_json> doc = platform::record::ReadYamlFile(path);
  if (!doc || !doc->is_object()) return "";
  auto mgmt = doc->find("management");
  if (mgmt == doc->end() || !mgmt->is_object()) return "";
  auto address = mgmt->find("listen-address");
  if (address == mgmt->end() || !address->is_string()) return "";
  return address->get<std::string>();
}

// What a running agent answered: nothing when none did.
struct LiveAgentStatus {
  bool Configured = false;
};

// The parameters are taken by value so that they live in the coroutine's frame until it finishes.
asio::awaitable<std::optional<LiveAgentStatus>> ProbeLiveAgent(Context ctx, std::string address) {
  // Each way out below calls cancel, so the timeout does not stay pending after the probe is done.
  auto [probe_ctx, cancel] = WithTimeout(ctx, kProbeTimeout);
  platform::http::ClientConfig config;
  config.Proxy = nullptr;  // a local agent is never reached through a proxy
  platform::http::Client client(config);
  // A named value: g++ 12 mishandles a temporary argument of a co_await.
  std::string url = "http://" + address + "/api/agent-status";
  Result<platform::http::Response> resp = co_await client.Get(probe_ctx, std::move(url));
  if (!resp) {
    cancel();
    co_return std::nullopt;
  }
  LiveAgentStatus status;
  Result<std::string> body = co_await resp->ReadBody(1 << 16);
  if (resp->Body) resp->Body->Close();
  cancel();
  // Any HTTP answer counts as a live agent, even an error status; only a 200 with a JSON object
  // can set Configured. Parsing runs with exceptions off, so malformed text gives a discarded
  // value that is not an object.
  if (resp->StatusCode == 200 && body) {
    ordered_json doc = ordered_json::parse(*body, nullptr, false);
    if (doc.is_object()) {
      auto configured = doc.find("configured");
      status.Configured = configured != doc.end() && configured->is_boolean() && configured->get<bool>();
    }
  }
  co_return status;
}

// True means go ahead. A file that does not exist needs no question; any other stat failure, such
// as a directory that may not be searched, ends the run because it is unclear whether something
// would be overwritten.
Result<bool> ConfirmOverwrite(Context ctx, const std::string& path, Prompter& prompts, std::ostream& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    return Errorf("checking for existing config file %s: %w", path, Errno(errno));
  }
  const std::string address = ExistingManagementListenAddress(path);
  if (!address.empty()) {
    std::optional<LiveAgentStatus> live =
        RunToEnd(ProbeLiveAgent(std::move(ctx), address), std::optional<LiveAgentStatus>());
    if (live)
      out << Sprintf(
          "An agent appears to be running with this configuration (management interface reachable at http://%s, %s). "
          "Overwriting this file will not affect the running process until it is restarted. Any local admin "
          "credentials or identity already configured via the browser setup wizard are stored separately and will "
          "not be affected.\n\n",
          address, live->Configured ? "setup already completed" : "setup not yet completed");
  }
  // The default is "no", so pressing Enter keeps the existing file.
  return prompts.Confirm(Sprintf("Config file already exists at %s. Overwrite", path), false);
}

// An explicit path wins, then $XDG_CONFIG_HOME, then $HOME: with only HOME=/home/u set, the result
// is /home/u/.config/quarn/brinmor/agent.yaml. An empty variable is treated as unset.
Result<std::string> ResolveOutputFile(const Config& cfg) {
  if (!cfg.OutputFile.empty()) return cfg.OutputFile;
  std::string dir = Env("XDG_CONFIG_HOME");
  if (dir.empty()) {
    const std::string home = Env("HOME");
    if (home.empty())
      return Errorf("could not determine user config directory: %w",
                    Error("neither $XDG_CONFIG_HOME nor $HOME are defined"));
    dir = home + "/.config";
  }
  return dir + "/quarn/brinmor/agent.yaml";
}

// Sign-in.

Result<auth::Token> FetchTokenOnConsole(Context ctx, const auth::oidc::ClientConfig& identity,
                                        const std::vector<std::string>& scopes, const std::string& file) {
  auth::oidc::DeviceCodeUI ui = &auth::oidc::DeviceCodeUIConsoleText;
  // The fallback result is an error, so a sign-in that ended in an exception is reported as
  // failed.
  return RunToEnd(agent::signin::FetchTokenWithUI(std::move(ctx), identity, scopes, file, std::move(ui)),
                  Result<auth::Token>(std::unexpected(Error("sign-in ended without a result"))));
}

// The sign-in shared by both modes. They differ only in where the identity comes from, and the
// token is saved to the file that identity names.
Status RunAuthWith(Context ctx, const auth::oidc::ClientConfig& identity, const Options& options, std::ostream& out) {
  std::vector<std::string> scopes =
      identity.Type == "github" ? agent::signin::GitHubScopes() : agent::signin::OIDCScopes();
  // The conditional makes a temporary copy, and binding it to a const reference keeps it alive to
  // the end of the function.
  const FetchTokenFunc& fetch = options.FetchToken ? options.FetchToken : FetchTokenFunc(&FetchTokenOnConsole);
  Result<auth::Token> token = fetch(std::move(ctx), identity, scopes, identity.TokenFile);
  if (!token) return token.error();
  out << Sprintf("Saved token to %v\n", identity.TokenFile);
  return Ok();
}

Status RunAuth(Context ctx, const Options& options, std::ostream& out) {
  const std::string issuer = agent::DefaultOIDCIssuer();
  out << Sprintf("\nStarting authentication flow against %s\n", issuer);
  if (issuer == agent::kDefaultOIDCIssuer)
    out << Sprintf("(this is the built-in Quarn lab default; set %s or identity.url to use your own)\n",
                   agent::kOIDCIssuerEnv);
  auth::oidc::ClientConfig identity;
  identity.Type = "oidc";
  identity.URL = issuer;
  identity.ClientID = std::string(agent::kBuiltInClientID);
  identity.TokenFile = std::string(agent::kBuiltInTokenFile);
  return RunAuthWith(std::move(ctx), identity, options, out);
}

void PrintSkipSignIn(const Config& cfg, const Options& options, std::ostream& out) {
  out << "\nSkipping sign-in. Tunnels connect once you sign in, from the management console or with:\n";
  out << "  " << ShownCommand(cfg.AuthCommand, kDefaultAuthCommand, options.Version) << "\n";
}

// Skipping is a success and prints how to sign in later. The question is asked only in advanced
// mode, and not when the configuration already says to skip.
Status SignIn(Context ctx, const Config& cfg, const Options& options, Prompter& prompts, std::ostream& out) {
  bool skip = cfg.SkipAuth;
  if (!skip && cfg.Advanced) {
    BRINMOR_TRY_ASSIGN(bool now, prompts.Confirm("Would you like to authenticate with Quarn Brinmor now", true));
    skip = !now;
  }
  if (skip) {
    PrintSkipSignIn(cfg, options, out);
    return Ok();
  }
  return RunAuth(std::move(ctx), options, out);
}

void PrintReady(const Config& cfg, const Options& options, std::ostream& out) {
  out << "\nYou're ready! Start the agent with: " << ShownCommand(cfg.StartCommand, kDefaultStartCommand, options.Version)
      << "\n";
}

void PrintBanner(std::ostream& out, std::string_view line) {
  out << "\nWelcome to Quarn Brinmor!\n";
  // Written in a loop because the line character takes several bytes in UTF-8 and so cannot be
  // repeated as a single char.
  for (int i = 0; i < 41; ++i) out << "─";
  out << "\n" << line;
}

Status ExecWizard(Context ctx, const Config& cfg, const Options& options, Prompter& prompts, std::ostream& out) {
  // An address the agent would refuse is refused before anything is asked: basic mode writes it
  // unasked, and advanced mode offers it as the default that Enter takes.
  if (!cfg.ManagementListenAddress.empty()) {
    if (Status ok = ValidateListenAddress(cfg.ManagementListenAddress); !ok)
      return Errorf("invalid --management-listen-address %q: %w", cfg.ManagementListenAddress, ok.error());
  }
  PrintBanner(out, "This wizard will create a minimal agent config file.\n\n");
  BRINMOR_TRY_ASSIGN(std::string output_file, ResolveOutputFile(cfg));
  // Asked before the wizard's questions, so that a refusal costs the user no answers. The context
  // is copied here because signing in needs it again further down.
  BRINMOR_TRY_ASSIGN(bool overwrite, ConfirmOverwrite(ctx, output_file, prompts, out));
  if (!overwrite) {
    out << "Aborted. Existing config left unchanged.\n";
    return Ok();
  }
  ConfigWizard wizard{.Cfg = cfg, .Opts = options, .Prompts = prompts, .Out = out, .OutputFile = output_file};
  using Step = Status (ConfigWizard::*)();
  std::vector<Step> steps;
  // Both lists begin with PromptType, as the later steps need the choice and total it sets. Basic
  // mode drops the name question and replaces PromptMgmt with PromptAdminPassword.
  if (cfg.Advanced) {
    steps = {&ConfigWizard::PromptType, &ConfigWizard::PromptName, &ConfigWizard::PromptConfig,
             &ConfigWizard::PromptMgmt};
  } else {
    steps = {&ConfigWizard::PromptType, &ConfigWizard::PromptConfig, &ConfigWizard::PromptAdminPassword};
  }
  // The steps only collect answers in the wizard, so an error or cancelled prompt here leaves the
  // disk as it was.
  for (Step step : steps) BRINMOR_TRY((wizard.*step)());
  BRINMOR_TRY_ASSIGN(bool written, wizard.ConfirmAndWrite());
  if (!written) {
    out << "Aborted. No file written.\n";
    return Ok();
  }
  out << Sprintf("\n✓ Config written to %s\n", output_file);
  // Signing in comes after the file is written, so if it fails the configuration and password stay
  // in place and only the closing "ready" line is missing.
  BRINMOR_TRY(SignIn(std::move(ctx), cfg, options, prompts, out));
  PrintReady(cfg, options, out);
  return Ok();
}

// The preset mode.

struct PresetValues {
  std::string UsersFile;  // empty: the preset has no local accounts
  auth::oidc::ClientConfig Identity;
};

// Uses the full configuration check, so a faulty preset ends the run with its findings before
// anything is asked.
Result<PresetValues> LoadPreset(const std::string& path) {
  agent::Config loaded;
  if (Error err = CheckAndLoadAgentConfigFile(path, loaded)) return Errorf("preset config %s: %w", path, err);
  PresetValues values;
  values.Identity = agent::EffectiveIdentityConfig(loaded.Identity);
  // With local accounts enabled but no users file named, the default one is taken, so an empty
  // UsersFile can only mean that local login is off.
  if (!loaded.Management.LocalAuthDisabled) {
    values.UsersFile = loaded.Management.LocalAuth.HTPasswdFile.empty()
                           ? std::string(agent::management::kDefaultUsersFile)
                           : loaded.Management.LocalAuth.HTPasswdFile;
  }
  return values;
}

using AskFunc = std::function<Result<bool>(const std::string& label, bool default_yes)>;
using ReadPasswordFunc = std::function<Result<std::string>()>;

Status SetPresetPassword(const std::string& users_file, const AskFunc& ask, const ReadPasswordFunc& read_password,
                         std::ostream& out) {
  BRINMOR_TRY_ASSIGN(std::shared_ptr<agent::management::LiveStore> store,
                     agent::management::NewLiveStore(users_file, auth::http::basic::ServerConfig{}));
  // The store is opened just to learn whether a password exists. Keeping it is the default and
  // counts as success, so running the command again goes on to sign in without changing the login.
  if (store->HasUsers()) {
    BRINMOR_TRY_ASSIGN(bool replace, ask("The management console already has a password. Replace it", false));
    if (!replace) {
      out << "Keeping the existing management password.\n";
      return Ok();
    }
  }
  out << Sprintf("Choose a password for the management console (user %q)\n", kAdminUser);
  BRINMOR_TRY_ASSIGN(std::string password, read_password());
  if (Status set = agent::management::SetPassword(users_file, kAdminUser, password); !set)
    return Errorf("failed to write local admin credentials: %w", set.error());
  return Ok();
}

// Checks the preset, sets the password, then signs in. There is no overwrite question because the
// preset file is only read, and a preset without local accounts skips the password part.
Status ExecPreset(Context ctx, const Config& cfg, const Options& options, Prompter& prompts, std::ostream& out) {
  BRINMOR_TRY_ASSIGN(PresetValues preset, LoadPreset(cfg.PresetConfig));
  PrintBanner(out, Sprintf("This agent's config is ready-made (%s). Set a management\n"
                           "password and sign in, and it is ready to start.\n\n",
                           cfg.PresetConfig));
  if (!preset.UsersFile.empty()) {
    AskFunc ask = [&prompts](const std::string& label, bool default_yes) { return prompts.Confirm(label, default_yes); };
    ReadPasswordFunc read = [&prompts, &out] { return ConfigWizard::PromptNewPassword(prompts, out); };
    BRINMOR_TRY(SetPresetPassword(preset.UsersFile, ask, read, out));
  }
  if (cfg.SkipAuth) {
    PrintSkipSignIn(cfg, options, out);
  } else {
    out << "\nSign in to Quarn Brinmor. You can create a free account if you don't have one.\n";
    BRINMOR_TRY(RunAuthWith(std::move(ctx), preset.Identity, options, out));
  }
  PrintReady(cfg, options, out);
  return Ok();
}

}  // namespace

const platform::record::Record<Config>& Config::Fields() {
  // Built once, on the first call; C++ makes the initialization of a local static thread-safe. The
  // field names also appear as flags in the help text and in the listen address error, so renaming
  // one means changing those too.
  static const auto fields =
      platform::record::Record<Config>()
          .Field(BRINMOR_FIELD(OutputFile), "output-file")
          .Doc("file the wizard writes")
          .Field(BRINMOR_FIELD(Advanced), "advanced")
          .Doc("also ask for the tunnel name, management address and admin user, and confirm before writing")
          .Field(BRINMOR_FIELD(ManagementListenAddress), "management-listen-address")
          .Doc("management listen address used (basic mode) or offered (advanced mode)")
          .Field(BRINMOR_FIELD(TunnelType), "tunnel-type")
          .Doc("tunnel type the type menu opens on")
          .Field(BRINMOR_FIELD(FileRootDirectory), "file-root-directory")
          .Doc("default answer of the file type's root directory question")
          .Field(BRINMOR_FIELD(LogToStdout), "log-to-stdout")
          .Doc("leave the log file out of the written file")
          .Field(BRINMOR_FIELD(StartCommand), "start-command")
          .Doc("command shown at the end for starting the agent")
          .Field(BRINMOR_FIELD(AuthCommand), "auth-command")
          .Doc("command shown when sign-in is skipped")
          .Field(BRINMOR_FIELD(SkipAuth), "skip-auth")
          .Doc("do not sign in")
          .Field(BRINMOR_FIELD(PresetConfig), "preset-config")
          .Doc("path of a ready-made agent configuration: set its password and sign in only");
  return fields;
}

// An empty address passes, because OptionListenAddress then puts the default in its place. The two
// tests give two messages: "localhost" lacks a port and fails the first, while "localhost:4444"
// splits well but is not an IP address and fails the second.
Status ValidateListenAddress(const std::string& address) {
  if (address.empty()) return Ok();
  if (!platform::net::SplitHostPort(address))
    return Errorf("must be host:port, such as %s", kDefaultListenAddress);
  // The agent's own rule for management.listen-address.
  if (!platform::net::ParseAddrPort(address))
    return Errorf("must be an IP address and port, such as %s", kDefaultListenAddress);
  return Ok();
}

Status Exec(Context ctx, const Config& cfg, const Options& options) {
  // The prompter is required, while a missing output stream falls back to standard output.
  BRINMOR_CHECK(options.Prompts != nullptr);
  std::ostream& out = options.Out ? *options.Out : std::cout;
  Status done = cfg.PresetConfig.empty() ? ExecWizard(std::move(ctx), cfg, options, *options.Prompts, out)
                                         : ExecPreset(std::move(ctx), cfg, options, *options.Prompts, out);
  // Runs on success and failure alike, so the text is out before the caller deals with the status.
  out << std::flush;
  return done;
}

std::unique_ptr<common::cli::Command> NewCommand(std::string_view org, std::string_view app,
                                                 std::string default_output_file) {
  auto cmd = std::make_unique<common::cli::Command>(
      "init", "Interactively create an agent configuration file",
      "Writes a minimal agent.yaml to the default config location, then signs you in.\n\nBy default it asks only "
      "for a tunnel type (and what it should expose) and the\nmanagement console's admin password. --advanced also "
      "asks for the tunnel name,\nthe management address and the admin user name, and confirms before writing.\n\n"
      "With --preset-config (or BRINMOR_PRESET_CONFIG), for an image that ships its own\nconfig, it writes no "
      "config: it checks that one, sets the management password in\nthe password file it names and signs in with "
      "the identity it names.");
  cmd->SetArgs(common::cli::ArbitraryArgs());
  // Taken before cmd is moved: moving the unique_ptr leaves the command at the same address, so
  // the pointer stays good for as long as the command exists.
  const common::cli::Command* self = cmd.get();
  common::cli::TypedRunFunc<Config> run = [self](Context ctx, Config& cfg) -> Status {
    TerminalPrompter prompts(STDIN_FILENO, self->Out());
    Options options;
    // The prompter lives on this function's stack, which is enough because Exec finishes before
    // the function returns.
    options.Prompts = &prompts;
    options.Out = &self->Out();
    options.Version = std::string(agent::ReleaseVersion());
    return Exec(std::move(ctx), cfg, options);
  };
  // Supplies the starting values of the configuration; an output path that is still empty
  // afterwards is worked out by ResolveOutputFile.
  Config prototype;
  prototype.OutputFile = std::move(default_output_file);
  return common::cli::NewCommand<Config>(
      std::move(cmd), std::move(run), prototype,
      {common::cli::SetOrgName(std::string(org)), common::cli::SetAppName(std::string(app))});
}

}  // namespace brinmor::main::init
