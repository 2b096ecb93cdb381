#pragma once

// The `maddy` exec type: before every start of the mail server it finds the agent's smtp,
// submission and imap tunnels, copies the certificate each one presents into the mail server's
// state folder (unless the mail server obtains its own through the agent's acme-dns API), and
// renders `mail.conf` for it.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/exec/config.h"
#include "agent/exec/exec_type.h"
#include "agent/exec/maddy/acme_dns_accounts.h"
#include "agent/exec/maddy/mail_conf.h"
#include "agent/types/search.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/record/record.h"
#include "platform/tls/x509.h"

namespace brinmor::agent::exec::maddy {

namespace asio = boost::asio;

// The `acme-dns` section: the mail server's own certificate with DNS-01 through the agent.
struct ACMEDNSConfig {
  bool Enable = false;    // switches the DNS-01 mode on
  std::string Email;      // ACME contact; empty: the first principal e-mail of the mail tunnels
  std::string ServerURL;  // the agent's acme-dns API; empty: kDefaultACMEDNSServerURL
  std::string Username;   // empty: the SMTP host name
  std::string Subdomain;  // empty: the SMTP host name

  static const platform::record::Record<ACMEDNSConfig>& Fields();
};

// The `cert-source` section: the HTTPS tunnel whose certificate cache supplies the certificate.
struct CertSourceConfig {
  std::string Type;  // tunnel type
  std::string Name;  // tunnel name

  static const platform::record::Record<CertSourceConfig>& Fields();
};

// The exec entry's `config` section.
struct Config {
  std::string StateDir;     // the mail server's state folder; empty: the working folder
  std::string RuntimeDir;   // its runtime folder; empty: the working folder
  std::string ConfigDir;    // where mail.conf goes; empty: $TMPDIR, else /tmp
  std::string AliasesPath;  // accepted, unused
  bool Debug = false;       // debug logging of every mail endpoint
  bool IODebug = false;     // protocol I/O logging of every mail endpoint
  std::map<std::string, std::string> Aliases;  // accepted, unused
  bool EnableSocks5 = false;  // outbound mail through a forward tunnel's SOCKS5 listener
  ACMEDNSConfig ACMEDNS;
  CertSourceConfig CertSource;

  static const platform::record::Record<Config>& Fields();
};

inline constexpr std::string_view kDefaultACMEDNSServerURL = "http://127.0.0.1:8556";
inline constexpr uint16_t kFallbackSocksPort = 1080;

// The exec handed to the supervisor: the rendered file, and standard error logged at info.
class ExecImpl final : public Exec, public StderrLeveler {
 public:
  explicit ExecImpl(std::string config_file_path) : config_file_path_(std::move(config_file_path)) {}
  std::string ConfigFile() const override { return config_file_path_; }
  platform::log::Level StderrLevel() const override;

 private:
  std::string config_file_path_;
};

// Makes the HTTPS tunnel's certificate manager obtain or renew the certificate for the host.
using RenewalTrigger = std::function<asio::awaitable<Status>(Context ctx, std::string host)>;
// How long the trigger's request may take.
inline constexpr Duration kRenewalTriggerTimeout = 30 * Second;

// A GET of https://<host>/ within kRenewalTriggerTimeout; any answer counts as success.
asio::awaitable<Status> TriggerAutocertIssuance(Context ctx, std::string host);
// Due once a third of the lifetime, at most 30 days, is left.
bool AutocertDueForRenewal(const platform::tls::Certificate& leaf, std::chrono::system_clock::time_point now);
// The certificate for host from the ACME cache in cache_dir, written as dest/cert.pem and
// dest/key.pem (the folder 0700). A missing or due certificate calls the trigger first; when it
// fails, a still valid cached certificate is used (with a warning), none or an expired one is
// the trigger's error.
asio::awaitable<Status> ExtractAutoCert(Context ctx, std::string cache_dir, std::string host, std::string dest,
                                        RenewalTrigger trigger);

// The type, named "maddy"; accounts may be null (the agent runs no acme-dns API).
ExecTypePtr NewExecType(agent::types::SearchServicePtr search, ACMEDNSAccountsPtr accounts);

// Decodes the entry's `config` section: "failed to decode maddy config: %w".
Result<Config> ConfigFromExecConfig(const ExecConfig& entry);
// The path of mail.conf, its folder created (0750) when missing.
Result<std::string> ConfigFilePathFromConfig(const Config& config);
Result<std::string> ConfigFilePathFromExecConfig(const ExecConfig& entry);

// The template data from the agent's tunnels (copying certificates into the state folder).
asio::awaitable<Result<TemplateConfig>> BuildTemplateConfig(Context ctx, agent::types::SearchServicePtr search,
                                                            Config config, ACMEDNSAccountsPtr accounts);
// BuildTemplateConfig, then the file at path and its masked copy.
asio::awaitable<Status> RenderExecConfigToFile(Context ctx, agent::types::SearchServicePtr search, Config config,
                                               std::string path, ACMEDNSAccountsPtr accounts);

}  // namespace brinmor::agent::exec::maddy
