#pragma once

// The mail server's configuration file: the template data the supervisor assembles from the
// agent's tunnels, and the rendering of `mail.conf` (and of a copy with its secrets masked in
// the temporary folder). Every value is checked before it is rendered, since the file's
// directive language has no quoting that would keep a hostile value from adding directives.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"

namespace brinmor::agent::exec::maddy {

// One mail endpoint's settings.
struct ServiceConfig {
  bool Enable = false;             // the service exists
  std::string Domain;              // the tunnel's base domain (not rendered)
  std::string Hostname;            // the tunnel's first endpoint domain
  std::string ListenAddress;       // host:port where the mail server listens
  std::string ListenProtocol;      // "tls", or "tcp" when a PROXY header comes first
  std::string CertificatePath;     // the certificate chain file
  std::string CertificateKeyPath;  // its private key file
  bool ProxyProtocol = false;      // a PROXY header precedes TLS
};

// Outbound delivery through a local SOCKS5 listener.
struct Socks5Config {
  std::string Host;      // "127.0.0.1"
  std::string User;      // empty: none
  std::string Password;  // empty: none
  uint16_t Port = 0;
  bool Enable = false;
};

// The mail server obtaining its own certificate with DNS-01 through the agent's acme-dns API.
struct TemplateACMEDNSConfig {
  bool Enable = false;
  std::string Email;      // ACME account contact
  std::string ServerURL;  // base URL of the acme-dns API
  std::string Username;
  std::string Password;
  std::string Subdomain;
};

// Everything the template renders.
struct TemplateConfig {
  std::string PrimaryDomain;              // base domain of the SMTP tunnel; empty without one
  std::vector<std::string> LocalDomains;  // endpoint domains of the first tunnel tagged "mail"
  std::string StateDir;
  std::string RuntimeDir;
  bool Debug = false;
  bool IODebug = false;
  ServiceConfig Submission;
  ServiceConfig IMAP;
  ServiceConfig SMTP;
  Socks5Config Socks5;
  TemplateACMEDNSConfig ACMEDNS;
};

// The name of the copy written beside the temporary folder's other files.
inline constexpr std::string_view kConfigCopyName = "maddy.conf";

// $TMPDIR, or /tmp when it is empty.
std::string TempDirectory();

// Refuses a value that could change the file's structure, naming the field: host names must be
// DNS names, the e-mail one address, and no value may hold a line break, a brace, a blank or a
// quote.
Status CheckTemplateConfig(const TemplateConfig& data);

// Refuses a host name that is not a DNS name (or holds a line break, a brace, a blank or a
// quote), naming the field; empty is allowed.
Status CheckHostName(std::string_view field, std::string_view value);

// The text of the file, after CheckTemplateConfig. With mask_secrets the passwords are replaced
// by asterisks (the form of the copy in the temporary folder).
Result<std::string> RenderConfigToBytes(const TemplateConfig& data, bool mask_secrets = false);

// Renders and writes the file at path, owner-only, through a temporary file beside it and a
// rename, so that a symbolic link or another user's file there is replaced, never written
// through. With copy, the masked copy goes to kConfigCopyName in $TMPDIR (or /tmp) first; a
// failure there is logged and does not keep the file from being written. When the render fails
// the file at path is left as it was.
Status RenderConfigToFile(Context ctx, const TemplateConfig& data, const std::string& path, bool copy);

// Writes text to path, mode 0600, through a temporary file opened without following links in
// the same folder, then a rename over path.
Status WriteOwnerOnlyFile(const std::string& path, std::string_view text);

}  // namespace brinmor::agent::exec::maddy
