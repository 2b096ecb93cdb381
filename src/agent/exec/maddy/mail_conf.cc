/*
 * Turns a TemplateConfig into the text of a maddy mail server configuration and puts that text on
 * disk. RenderConfigToFile drives the path: RenderConfigToBytes checks the values, reshapes them
 * into JSON and executes the template, then WriteOwnerOnlyFile swaps the result into place. The
 * check has to come before the rendering because the template pastes values in unquoted. The
 * masked copy is a second rendering of the same data. The parsed template is the one thing kept
 * between calls.
 */
#include "agent/exec/maddy/mail_conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/log/logger.h"
#include "platform/template/template.h"

namespace brinmor::agent::exec::maddy {

namespace {

using json = nlohmann::ordered_json;

// The endpoint part, the same for the three endpoints: "." is the service's object, which the
// renderer extends with the flags every endpoint shares.
constexpr std::string_view kTemplate = R"tmpl(## Mail server configuration, rendered by the brinmor agent before every start
## of the mail server. Changes made here are lost at the next start.

# ----------------------------------------------------------------------------
# Base variables

$(primary_domain) = {{.PrimaryDomain}}
$(local_domains) = $(primary_domain) {{range .LocalDomains}}{{.}} {{end}}
{{if .StateDir}}
state_dir {{.StateDir}}
{{- end}}
{{- if .RuntimeDir}}
runtime_dir {{.RuntimeDir}}
{{- end}}
{{- if .ACMEDNS.Enable}}

# ----------------------------------------------------------------------------
# Certificates obtained with DNS-01 through the agent's acme-dns API

tls.loader.acme local_tls {
    hostname {{.SMTP.Hostname}}
    email {{.ACMEDNS.Email}}
    agreed
    challenge dns-01
    dns acmedns {
        username {{.ACMEDNS.Username}}
        password {{.ACMEDNS.Password}}
        subdomain {{.ACMEDNS.Subdomain}}
        server_url {{.ACMEDNS.ServerURL}}
    }
}
{{- end}}

# ----------------------------------------------------------------------------
# Local storage and authentication

auth.pass_table local_authdb {
    table sql_table {
        driver sqlite3
        dsn credentials.db
        table_name passwords
    }
}

storage.imapsql local_mailboxes {
    driver sqlite3
    dsn imapsql.db
}
{{- if or .SMTP.Enable .Submission.Enable}}

# ----------------------------------------------------------------------------
# Routing of mail for the local domains (inbound and from local users)

table.chain local_rewrites {
    optional_step regexp "(.+)\+(.+)@(.+)" "$1@$3"
    optional_step static {
        entry postmaster postmaster@$(primary_domain)
    }
    optional_step file aliases
}

msgpipeline local_routing {
    hostname {{if .SMTP.Enable}}{{.SMTP.Hostname}}{{else}}{{.Submission.Hostname}}{{end}}
    destination postmaster $(local_domains) {
        modify {
            replace_rcpt &local_rewrites
        }
        deliver_to &local_mailboxes
    }
    default_destination {
        reject 550 5.1.1 "User doesn't exist"
    }
}
{{- end}}
{{- if .SMTP.Enable}}

# ----------------------------------------------------------------------------
# SMTP: inbound mail for the local domains

smtp {{.SMTP.ListenProtocol}}://{{.SMTP.ListenAddress}} {
{{- template "endpoint" .SMTP}}
    limits {
        all rate 20 1s
        all concurrency 10
    }
    reverse_proxy_mode yes
    dmarc yes
    check {
        require_mx_record
        dkim
        spf
    }
    source $(local_domains) {
        reject 501 5.1.8 "Use Submission for outgoing SMTP"
    }
    default_source {
        destination postmaster $(local_domains) {
            deliver_to &local_routing
        }
        default_destination {
            reject 550 5.1.1 "User doesn't exist"
        }
    }
}
{{- end}}
{{- if .Submission.Enable}}

# ----------------------------------------------------------------------------
# Submission: outgoing mail of the local users

submission {{.Submission.ListenProtocol}}://{{.Submission.ListenAddress}} {
{{- template "endpoint" .Submission}}
    limits {
        all rate 50 1s
    }
    auth &local_authdb
    reverse_proxy_mode yes
    source $(local_domains) {
        check {
            authorize_sender {
                prepare_email &local_rewrites
                user_to_email identity
            }
        }
        destination postmaster $(local_domains) {
            deliver_to &local_routing
        }
        default_destination {
            modify {
                dkim $(primary_domain) $(local_domains) default
            }
            deliver_to &remote_queue
        }
    }
    default_source {
        reject 501 5.1.8 "Non-local sender domain"
    }
}

target.remote outbound_delivery {
    hostname {{.Submission.Hostname}}
{{- if .Socks5.Enable}}
    socks5 {
        host {{.Socks5.Host}}
        port {{.Socks5.Port}}
{{- if .Socks5.User}}
        user {{.Socks5.User}}
{{- if .Socks5.Password}}
        password {{.Socks5.Password}}
{{- end}}
{{- end}}
    }
{{- end}}
    limits {
        destination rate 20 1s
        destination concurrency 10
    }
    mx_auth {
        dane
        mtasts {
            cache fs
            fs_dir mtasts_cache/
        }
        local_policy {
            min_tls_level encrypted
            min_mx_level none
        }
    }
}

target.queue remote_queue {
    hostname {{.Submission.Hostname}}
    target &outbound_delivery
    autogenerated_msg_domain $(primary_domain)
    bounce {
        destination postmaster $(local_domains) {
            deliver_to &local_routing
        }
        default_destination {
            reject 550 5.0.0 "Refusing to send DSNs to non-local addresses"
        }
    }
}
{{- end}}
{{- if .IMAP.Enable}}

# ----------------------------------------------------------------------------
# IMAP: the local mailboxes

imap {{.IMAP.ListenProtocol}}://{{.IMAP.ListenAddress}} {
{{- template "endpoint" .IMAP}}
    auth &local_authdb
    storage &local_mailboxes
}
{{- end}}
{{define "endpoint"}}
{{- if .Hostname}}
    hostname {{.Hostname}}
{{- end}}
{{- if .ProxyProtocol}}
    proxy_protocol {
        trust 127.0.0.1 ::1
        {{template "tls" .}}
    }
{{- end}}
    {{template "tls" .}}
{{- if .Debug}}
    debug yes
{{- end}}
{{- if .IODebug}}
    io_debug yes
{{- end}}
{{- end}}
{{define "tls"}}
{{- if .UseACME}}tls &local_tls{{else}}tls file {{.CertificatePath}} {{.CertificateKeyPath}}{{end}}
{{- end}}
)tmpl";

// Of fixed length, so the masked copy does not give away how long the real password is.
constexpr std::string_view kMasked = "********";

// The first call parses the template and later calls share the outcome, a failure included.
// Initialising a function-local static is thread-safe, so no lock is needed.
const Result<platform::tmpl::Template>& ParsedTemplate() {
  static const Result<platform::tmpl::Template> parsed = platform::tmpl::Template::Parse("maddy.conf", kTemplate);
  return parsed;
}

// Builds the object that is "." inside the "endpoint" and "tls" templates. Those see just the
// object handed to them, so UseACME, Debug and IODebug are copied in from root. Without
// with_hostname the key stays but is empty: the template then drops the hostname line, whereas a
// missing key would run into the MissingKeyError option.
json ServiceJSON(const ServiceConfig& s, const TemplateConfig& root, bool with_hostname) {
  return json{{"Enable", s.Enable},
              {"Hostname", with_hostname ? s.Hostname : std::string()},
              {"ListenAddress", s.ListenAddress},
              {"ListenProtocol", s.ListenProtocol},
              {"CertificatePath", s.CertificatePath},
              {"CertificateKeyPath", s.CertificateKeyPath},
              {"ProxyProtocol", s.ProxyProtocol},
              {"UseACME", root.ACMEDNS.Enable},
              {"Debug", root.Debug},
              {"IODebug", root.IODebug}};
}

// The keys have to match the names in kTemplate letter for letter, which the compiler cannot
// check. A value added to the template needs its key here and, as it is pasted unquoted, a check
// in CheckTemplateConfig.
json TemplateData(const TemplateConfig& c, bool mask_secrets) {
  json local = json::array();
  for (const std::string& d : c.LocalDomains) local.push_back(d);
  // An empty password stays empty even when masking, because the template leaves out the SOCKS5
  // password line for an empty value. Masked, "" gives no such line and "abc" gives one with eight
  // asterisks, as many lines as in the real file.
  const auto secret = [mask_secrets](const std::string& v) {
    return mask_secrets && !v.empty() ? std::string(kMasked) : v;
  };
  json submission = ServiceJSON(c.Submission, c, true);
  return json{{"PrimaryDomain", c.PrimaryDomain},
              {"LocalDomains", std::move(local)},
              {"StateDir", c.StateDir},
              {"RuntimeDir", c.RuntimeDir},
              {"SMTP", ServiceJSON(c.SMTP, c, true)},
              {"Submission", std::move(submission)},
              {"IMAP", ServiceJSON(c.IMAP, c, false)},
              {"Socks5",
               {{"Enable", c.Socks5.Enable},
                {"Host", c.Socks5.Host},
                {"Port", c.Socks5.Port},
                {"User", c.Socks5.User},
                {"Password", secret(c.Socks5.Password)}}},
              {"ACMEDNS",
               {{"Enable", c.ACMEDNS.Enable},
                {"Email", c.ACMEDNS.Email},
                {"ServerURL", c.ACMEDNS.ServerURL},
                {"Username", c.ACMEDNS.Username},
                {"Password", secret(c.ACMEDNS.Password)},
                {"Subdomain", c.ACMEDNS.Subdomain}}}};
}

// A character that could end a directive, open or close a block, split a value in two or
// start a quoted string.
bool Structural(unsigned char ch) {
  // The first test covers tab, carriage return and line feed. The parameter is unsigned because,
  // where plain char is signed, a UTF-8 byte such as 0xc3 would be negative and refused as below
  // 0x20; as 195 it passes.
  return ch < 0x20 || ch == 0x7f || ch == ' ' || ch == '{' || ch == '}' || ch == '"' || ch == '\'' || ch == '\\';
}

Status CheckPlain(std::string_view field, std::string_view value) {
  for (unsigned char ch : value) {
    if (Structural(ch)) {
      return Errorf("invalid value for %s: %q holds a line break, a brace, a blank or a quote", field, value);
    }
  }
  return Ok();
}

// Letters, digits and '-' in labels of 1 to 63 bytes that neither start nor end with '-', at most
// 253 bytes in all, with an optional final dot. Empty is allowed: a tunnel may have no name yet.
bool IsDNSName(std::string_view name) {
  if (name.empty()) return true;
  // Drops one dot only: "example.com." becomes "example.com", while "." becomes empty and is
  // refused next. The 253-byte limit is measured without the dot.
  if (name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  // The comparison is <= so that an empty last label is still looked at. From "a.." one dot has
  // gone, leaving "a." of size 2: the first round takes "a" and sets start to 2, the second finds
  // an empty label and refuses the name. After a valid last label start is one past the size,
  // which ends the loop.
  while (start <= name.size()) {
    size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (unsigned char ch : label) {
      if (!std::isalnum(ch) && ch != '-') return false;
    }
    start = end + 1;
  }
  return true;
}

// CheckPlain goes first for the sake of the message: "mail example.com" is reported for its blank,
// "-a.example" for not being a DNS name.
Status CheckHost(std::string_view field, std::string_view value) {
  BRINMOR_TRY(CheckPlain(field, value));
  if (!IsDNSName(value)) return Errorf("invalid value for %s: %q is not a DNS name", field, value);
  return Ok();
}

Status CheckEmail(std::string_view field, std::string_view value) {
  BRINMOR_TRY(CheckPlain(field, value));
  if (value.empty()) return Ok();
  const size_t at = value.find('@');
  if (at == std::string_view::npos || at == 0 || value.find('@', at + 1) != std::string_view::npos ||
      value.find_first_of(",;<>()[]") != std::string_view::npos || !IsDNSName(value.substr(at + 1)) ||
      value.substr(at + 1).empty()) {
    return Errorf("invalid value for %s: %q is not one e-mail address", field, value);
  }
  return Ok();
}

// The field name is put together from the service's name, giving for example SMTP.ListenAddress.
// The address and the two paths get only CheckPlain, because ':' and '/' belong in them and
// IsDNSName refuses both.
Status CheckService(std::string_view name, const ServiceConfig& s) {
  if (!s.Enable) return Ok();
  BRINMOR_TRY(CheckHost(Sprintf("%s.Hostname", name), s.Hostname));
  BRINMOR_TRY(CheckPlain(Sprintf("%s.ListenAddress", name), s.ListenAddress));
  BRINMOR_TRY(CheckPlain(Sprintf("%s.ListenProtocol", name), s.ListenProtocol));
  BRINMOR_TRY(CheckPlain(Sprintf("%s.CertificatePath", name), s.CertificatePath));
  BRINMOR_TRY(CheckPlain(Sprintf("%s.CertificateKeyPath", name), s.CertificateKeyPath));
  return Ok();
}

}  // namespace

std::string TempDirectory() {
  // getenv returns null for an unset variable and an empty string for one set to nothing; both
  // lead to /tmp.
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp");
}

Status CheckHostName(std::string_view field, std::string_view value) { return CheckHost(field, value); }

Status CheckTemplateConfig(const TemplateConfig& c) {
  BRINMOR_TRY(CheckHost("PrimaryDomain", c.PrimaryDomain));
  for (const std::string& d : c.LocalDomains) {
    BRINMOR_TRY(CheckHost("LocalDomains", d));
    // CheckHost accepts an empty name, which PrimaryDomain may be but an entry of this list may
    // not.
    if (d.empty()) return Error("invalid value for LocalDomains: an empty domain");
  }
  BRINMOR_TRY(CheckPlain("StateDir", c.StateDir));
  BRINMOR_TRY(CheckPlain("RuntimeDir", c.RuntimeDir));
  BRINMOR_TRY(CheckService("SMTP", c.SMTP));
  BRINMOR_TRY(CheckService("Submission", c.Submission));
  BRINMOR_TRY(CheckService("IMAP", c.IMAP));
  if (c.Socks5.Enable) {
    BRINMOR_TRY(CheckHost("Socks5.Host", c.Socks5.Host));
    BRINMOR_TRY(CheckPlain("Socks5.User", c.Socks5.User));
    BRINMOR_TRY(CheckPlain("Socks5.Password", c.Socks5.Password));
  }
  if (c.ACMEDNS.Enable) {
    BRINMOR_TRY(CheckEmail("ACMEDNS.Email", c.ACMEDNS.Email));
    BRINMOR_TRY(CheckPlain("ACMEDNS.ServerURL", c.ACMEDNS.ServerURL));
    BRINMOR_TRY(CheckPlain("ACMEDNS.Username", c.ACMEDNS.Username));
    BRINMOR_TRY(CheckPlain("ACMEDNS.Password", c.ACMEDNS.Password));
    BRINMOR_TRY(CheckPlain("ACMEDNS.Subdomain", c.ACMEDNS.Subdomain));
  }
  return Ok();
}

Result<std::string> RenderConfigToBytes(const TemplateConfig& data, bool mask_secrets) {
  BRINMOR_TRY(CheckTemplateConfig(data));
  const Result<platform::tmpl::Template>& parsed = ParsedTemplate();
  if (!parsed) return parsed.error();
  return parsed->Execute(TemplateData(data, mask_secrets), {.MissingKeyError = true});
}

Status WriteOwnerOnlyFile(const std::string& path, std::string_view text) {
  const std::filesystem::path target(path);
  // The temporary file goes into the target's folder because rename does not work across file
  // systems. For "/etc/maddy/mail.conf" the pattern is "/etc/maddy/.mail.conf.XXXXXX"; a bare
  // "mail.conf" has no parent and uses the current folder. mkostemp replaces the six X's in place,
  // so tmp must be writable and afterwards holds the real name.
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::string tmp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkstemp opens with O_EXCL, so a link planted at the temporary name is never followed.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Errorf("create temporary file in %s: %s", dir.string(), std::strerror(errno));
  // Sets exactly 0600 whatever the umask, before the first byte of text is in the file.
  bool ok = ::fchmod(fd, 0600) == 0;
  size_t done = 0;
  // write may take fewer bytes than asked: if it takes 4096 of 5000, the next round asks for the
  // remaining 904. A call interrupted by a signal is repeated, and a return of 0 counts as failure
  // so the loop cannot spin. Empty text gives an empty file.
  while (ok && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave path naming a file whose
  // contents never arrived.
  if (ok) ok = ::fsync(fd) == 0;
  const int write_errno = errno;
  // Closed whether or not the writing worked, so the descriptor does not leak. A failing close
  // clears ok, which keeps the rename from running.
  if (::close(fd) != 0 && ok) ok = false;
  // rename replaces whatever is at path (a link included) and never writes through it.
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return Ok();
  // If ok is still true here the rename is what failed, and errno has to be read before unlink can
  // change it.
  const int err = ok ? errno : write_errno;
  ::unlink(tmp.c_str());
  return Errorf("write %s: %s", path, std::strerror(err));
}

Status RenderConfigToFile(Context ctx, const TemplateConfig& data, const std::string& path, bool copy) {
  // Rendered before either file is touched, so bad values leave the old copy in place too.
  Result<std::string> text = RenderConfigToBytes(data);
  if (!text) return Errorf("failed to render config to bytes: %w", text.error());
  if (copy) {
    const std::string copy_path = (std::filesystem::path(TempDirectory()) / kConfigCopyName).string();
    Result<std::string> masked = RenderConfigToBytes(data, true);
    // Folds a failed masked rendering and a failed write of the copy into one error for the log.
    Error failed = masked ? WriteOwnerOnlyFile(copy_path, *masked).Err() : masked.error();
    if (failed) {
      platform::log::FromContext(ctx).Warn().Err(failed).Str("path", copy_path).Msg(
          "failed to write the copy of the mail server's configuration");
    }
  }
  Status written = WriteOwnerOnlyFile(path, *text);
  if (!written) return Errorf("failed to write config to %s: %w", path, written.error());
  return Ok();
}

}  // namespace brinmor::agent::exec::maddy
