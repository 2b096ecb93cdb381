#pragma once

// Signing the agent in from a terminal: the device flow against GitHub or an OpenID Connect
// issuer, the code shown on the console, the token saved in the agent's token file, where the
// running agent's identity reads it.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "auth/oidc/client.h"
#include "auth/oidc/config.h"
#include "auth/token.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/record/record.h"

namespace brinmor::agent::signin {

namespace asio = boost::asio;

// The issuer of the built-in sign-in: the identity realm the maker hosts for its users. The
// environment variable BRINMOR_AGENT_OIDC_ISSUER, when set and not empty, takes its place.
inline constexpr std::string_view kDefaultOIDCIssuer = "https://id.quarn.io/realms/brinmor";
inline constexpr std::string_view kOIDCIssuerEnv = "BRINMOR_AGENT_OIDC_ISSUER";
// The public client of the built-in sign-in, and the maker's GitHub OAuth application.
inline constexpr std::string_view kOIDCClientID = "brinmor-cli";
inline constexpr std::string_view kGitHubClientID = "Ov23liQuarnBrinmor01";

// BRINMOR_AGENT_OIDC_ISSUER when set and not empty, else kDefaultOIDCIssuer.
std::string DefaultOIDCIssuer();

// The token file that `agent auth` writes unless told otherwise and that the built-in identity
// reads: auth.yaml in the persistence folder (/persist in a container, else the settings folder).
Result<std::string> DefaultTokenFile();

// The scopes each provider is asked for; a configured list is replaced by them.
std::vector<std::string> GitHubScopes();
std::vector<std::string> OIDCScopes();

// The settings of `agent auth`.
struct Config {
  // "github" or "oidc", compared exactly.
  std::string Provider = "oidc";
  // The token file to write.
  std::string File;
  // The OIDC issuer; not used for GitHub.
  std::string URL;
  // The OAuth client; empty: the provider's built-in one.
  std::string ClientID;
  // Replaced by the provider's scopes before use.
  std::vector<std::string> Scopes = OIDCScopes();

  static const platform::record::Record<Config>& Fields();
};

// What the sign-in may be given besides its settings; tests pass a loopback client here.
struct Options {
  // The client's HTTP, clock and poll wait; its id, secret and device display are set by the
  // sign-in.
  auth::oidc::ClientOptions Client;
  // Where "Saved token to FILE" goes; null: standard output.
  std::FILE* Out = nullptr;
};

// The run of `agent auth`: fills the provider's client id, issuer and scopes, signs in and saves
// the token; "unknown provider %v" for a provider other than the two.
Status Exec(Context ctx, Config cfg);
asio::awaitable<Status> ExecAsync(Context ctx, Config cfg, Options options = {});
// Sign in with the filled settings and report the saved file.
asio::awaitable<Status> ExecGitHub(Context ctx, Config cfg, Options options = {});
asio::awaitable<Status> ExecOIDC(Context ctx, Config cfg, Options options = {});

// The one device-flow sign-in: the client of config ("failed to create oidc client: %w"), the
// flow for scopes with the code shown by ui, then the token saved to file (0600, through a
// temporary file and a rename). Nothing is written unless the flow succeeded.
asio::awaitable<Result<auth::Token>> FetchTokenWithUI(Context ctx, auth::oidc::ClientConfig config,
                                                      std::vector<std::string> scopes, std::string file,
                                                      auth::oidc::DeviceCodeUI ui,
                                                      auth::oidc::ClientOptions client = {});

}  // namespace brinmor::agent::signin
