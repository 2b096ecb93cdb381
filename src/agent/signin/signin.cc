/*
 * Signs in with the device flow and writes the token to a file. Exec drives a private event loop
 * around ExecAsync, which settles the client id, issuer and scopes and hands over to the function
 * for the provider. That one builds the client configuration, and ReportSaved passes it to
 * FetchTokenWithUI, which runs the flow and saves the token. Settings travel by value, so each
 * coroutine owns what it still needs after a suspension. Errors return as values along the same
 * path.
 */
#include "agent/signin/signin.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

#include "auth/oidc/token_file.h"
#include "common/cli/paths.h"
#include "platform/base/blocking_pool.h"
#include "platform/base/format.h"

namespace brinmor::agent::signin {

namespace {

// The program's names, from which the settings and persistence folders are formed.
constexpr std::string_view kOrgName = "quarn";
constexpr std::string_view kAppName = "brinmor";

asio::awaitable<Status> ReportSaved(Context ctx, auth::oidc::ClientConfig client, Config cfg, Options options) {
  // Every argument is a named value: g++ 12 mishandles temporaries in a co_await expression.
  auth::oidc::ClientOptions client_options = std::move(options.Client);
  auth::oidc::DeviceCodeUI ui = &auth::oidc::DeviceCodeUIConsoleText;
  // Scopes and the file name are copied out of cfg, because cfg.File is read again for the message
  // below.
  std::vector<std::string> scopes = cfg.Scopes;
  auto token = co_await FetchTokenWithUI(std::move(ctx), std::move(client), std::move(scopes), cfg.File, std::move(ui),
                                         std::move(client_options));
  if (!token) co_return token.error();
  // Reached only once the token is on disk, so the message never announces a file that was not
  // written.
  std::FILE* out = options.Out ? options.Out : stdout;
  const std::string line = Sprintf("Saved token to %v\n", cfg.File);
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
  co_return Ok();
}

}  // namespace

std::string DefaultOIDCIssuer() {
  // getenv needs a null-terminated name, which a string_view does not promise, hence the temporary
  // string.
  const char* env = std::getenv(std::string(kOIDCIssuerEnv).c_str());
  if (env != nullptr && *env != '\0') return env;
  return std::string(kDefaultOIDCIssuer);
}

Result<std::string> DefaultTokenFile() { return common::cli::DefaultPersistenceFile(kOrgName, kAppName, "auth"); }

std::vector<std::string> GitHubScopes() { return {"user:email", "read:user"}; }
std::vector<std::string> OIDCScopes() { return {"openid", "microprofile-jwt"}; }

const platform::record::Record<Config>& Config::Fields() {
  static const auto fields = platform::record::Record<Config>()
                                 .Field(BRINMOR_FIELD(Provider), "provider")
                                 .Doc("identity provider to sign in with: github or oidc")
                                 .Field(BRINMOR_FIELD(File), "file")
                                 .Doc("token file to write")
                                 .Field(BRINMOR_FIELD(URL), "url")
                                 .Doc("OIDC issuer URL; not used for github")
                                 .Field(BRINMOR_FIELD(ClientID), "client-id")
                                 .Hidden()
                                 .Doc("OAuth client identifier; empty: the provider's built-in one")
                                 .Field(BRINMOR_FIELD(Scopes), "scopes")
                                 .Hidden()
                                 .Doc("replaced by the provider's scopes");
  return fields;
}

asio::awaitable<Result<auth::Token>> FetchTokenWithUI(Context ctx, auth::oidc::ClientConfig config,
                                                      std::vector<std::string> scopes, std::string file,
                                                      auth::oidc::DeviceCodeUI ui,
                                                      auth::oidc::ClientOptions client) {
  // Replaces any display already set in the client options, so the ui argument wins.
  client.DeviceUI = std::move(ui);
  // ctx is passed as a copy here and in the next steps, since the flow and the file write both
  // still need it.
  auto made = co_await auth::oidc::NewClientFromConfig(ctx, std::move(config), std::move(client));
  if (!made) co_return Errorf("failed to create oidc client: %w", made.error());
  auto token = co_await (*made)->DeviceToken(ctx, std::move(scopes));
  if (!token) co_return token.error();
  auth::Token saved = *token;
  // The closure holds its own copies of the token and path, so it does not depend on this frame,
  // and the original token can still be moved out at the end. The write goes to the blocking pool
  // to keep file I/O off the event loop.
  std::function<Status()> save = [saved, file]() -> Status { return auth::oidc::SaveTokenToFile(saved, file); };
  Status written = co_await BlockingPool::Default().Run(ctx, std::move(save));
  if (!written) co_return written.error();
  co_return std::move(*token);
}

asio::awaitable<Status> ExecGitHub(Context ctx, Config cfg, Options options) {
  auth::oidc::ClientConfig client;
  client.Type = "github";
  // Copied, not moved: cfg itself is moved on below, and ReportSaved still reads its file and
  // scopes.
  client.ClientID = cfg.ClientID;
  client.TokenFile = cfg.File;
  co_return co_await ReportSaved(std::move(ctx), std::move(client), std::move(cfg), std::move(options));
}

asio::awaitable<Status> ExecOIDC(Context ctx, Config cfg, Options options) {
  auth::oidc::ClientConfig client;
  client.Type = "oidc";
  client.URL = cfg.URL;
  client.ClientID = cfg.ClientID;
  client.TokenFile = cfg.File;
  co_return co_await ReportSaved(std::move(ctx), std::move(client), std::move(cfg), std::move(options));
}

asio::awaitable<Status> ExecAsync(Context ctx, Config cfg, Options options) {
  if (cfg.Provider == "github") {
    if (cfg.ClientID.empty()) cfg.ClientID = std::string(kGitHubClientID);
    cfg.Scopes = GitHubScopes();
    co_return co_await ExecGitHub(std::move(ctx), std::move(cfg), std::move(options));
  }
  if (cfg.Provider == "oidc") {
    if (cfg.ClientID.empty()) cfg.ClientID = std::string(kOIDCClientID);
    // A configured URL wins over the environment variable, which in turn wins over the built-in
    // issuer.
    if (cfg.URL.empty()) cfg.URL = DefaultOIDCIssuer();
    cfg.Scopes = OIDCScopes();
    co_return co_await ExecOIDC(std::move(ctx), std::move(cfg), std::move(options));
  }
  co_return Errorf("unknown provider %v", cfg.Provider);
}

// Blocks the calling thread until the sign-in ends. Options are left at their defaults, so the
// message goes to standard output.
Status Exec(Context ctx, Config cfg) {
  asio::io_context ioc(1);
  // The empty optional tells "never finished" apart from a finished Status. It is shared with the
  // completion handler, which fills it while run() is executing.
  auto out = std::make_shared<std::optional<Status>>();
  // The exception is checked first, because after a throw the result argument holds no outcome of
  // the sign-in.
  asio::co_spawn(ioc, ExecAsync(std::move(ctx), std::move(cfg)), [out](std::exception_ptr e, Status result) {
    if (e) *out = Errorf("sign-in failed with an exception");
    else *out = std::move(result);
  });
  ioc.run();
  if (!out->has_value()) return Errorf("sign-in ended without a result");
  return std::move(**out);
}

}  // namespace brinmor::agent::signin
