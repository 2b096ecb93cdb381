#pragma once

// `agent share`: one local file or folder shared with the internet for as long as the command
// runs. A whole agent runs in the process with one reverse tunnel of a server type that exists
// only for this run; the command prints the public URL (and a QR code of it on request), logs
// every download to standard output and, for a single file with a download limit, stops by
// itself once the limit is used up.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types/config.h"
#include "agent/types/server_type.h"
#include "agent/types/tunnel_config_defaults.h"
#include "auth/oidc/config.h"
#include "common/cli/command.h"
#include "platform/base/context.h"
#include "platform/base/event.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"
#include "platform/record/record.h"

namespace brinmor::main::share {

namespace asio = boost::asio;

// The command's settings: how the tunnel reaches the server and signs in (from the agent
// configuration file), and what is shared how (from the command line).
struct Config {
  agent::types::TunnelConfigDefaults TunnelConfigDefaults;  // key tunnel-defaults
  auth::oidc::ClientConfig Identity;                         // how the agent signs in
  std::string Path;                                          // the file or folder: the argument
  int64_t Count = 0;                                         // downloads of a single file; 0: no limit
  std::string Subdomain;                                     // the tunnel's name; empty: "share"
  bool UseSHAPath = true;                                    // serve a file under its digest prefix
  bool ShowQR = false;                                       // print a QR code of the first URL

  static const platform::record::Record<Config>& Fields();
};

// The settings of the share tunnel's server type: none, so the tunnel's `config` carries nothing.
struct ShareTunnelConfig {
  static const platform::record::Record<ShareTunnelConfig>& Fields();
};

inline constexpr std::string_view kServerTypeName = "file-share-oneshot";
inline constexpr std::string_view kDefaultSubdomain = "share";

// Where a run writes: the share information and the access log, and the notes.
struct Options {
  std::ostream* Out = nullptr;  // null: standard output
  std::ostream* Err = nullptr;  // null: standard error
};

// Shares cfg.Path until ctx ends, the agent stops, or a file's download limit is used up.
Status Exec(Context ctx, Config& cfg, const Options& options = {});

// What was found out about the input before anything starts.
struct ShareInput {
  std::string Digest;  // the file's SHA-256, 64 lower-case hex characters; empty for a folder or without sha-path
  std::string Prefix;  // the digest's first 16 characters, or empty
  int64_t Size = 0;    // the file's size; 0 for a folder
  bool IsDirectory = false;
};

// Checks the path and describes it; clears cfg.Count for a folder (with a warning in ctx's log).
Result<ShareInput> ResolveShareInput(Context ctx, Config& cfg);
// "path is required", or "cannot access path %q: %w" when the path's information cannot be read.
Status ValidatePath(const std::string& path);
Result<bool> IsDirectory(const std::string& path);
// The digest as 64 lower-case hex characters; open and read errors unchanged.
Result<std::string> ComputeFileSHA256(const std::string& path);
// The size (0 when unreadable) and, when wanted, the digest and its prefix.
Result<ShareInput> ComputeFileMetadata(const std::string& path, bool want_digest);

// The one text at most that the server builds offer: the share's URLs joined by ",". An offer
// never waits; one made while a text is held is dropped.
class URLSlot {
 public:
  // notify (may be null) is set by the first offer.
  explicit URLSlot(std::shared_ptr<Event> notify = nullptr);
  void Offer(std::string text);
  // The text, once one was offered.
  std::optional<std::string> Take() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> text_;
  std::shared_ptr<Event> notify_;
};

// What the server type's builds share, fixed once per run.
struct ShareTarget {
  bool IsDirectory = false;
  std::string Path;
  std::string Prefix;  // the digest prefix, or empty
  int64_t Count = 0;   // the download limit of a file; 0: none
  std::shared_ptr<Event> Exhausted;  // set once the limit is used up
  std::shared_ptr<URLSlot> URLs;
  std::ostream* AccessLog = nullptr;  // null: standard output
};

// The type "file-share-oneshot": each server build marks the tunnel as HTTPS and serves the
// target.
agent::types::ServerTypePtr NewShareServerType(std::shared_ptr<const ShareTarget> target);

// The file below its URL path ("/" and the digest prefix, else "/" and the base name); every
// other path is redirected there (302). "resolving path %q: %w" when the path cannot be made
// absolute.
Result<agent::types::ServerPtr> BuildSingleFileServer(Context ctx, agent::types::ReverseConfig& config,
                                                      const ShareTarget& target);
// The file server type's server over the folder, below "/", logging every GET.
Result<agent::types::ServerPtr> BuildDirectoryServer(Context ctx, agent::types::ReverseConfig& config,
                                                     const ShareTarget& target);
// One https URL per non-empty domain, with the path escaped.
std::vector<std::string> BuildExternalURLs(const std::vector<std::string>& domains, std::string_view path);
// Serves the file anew for each request: 404 "file not found" when it cannot be opened, 500
// "internal error" when its information cannot be read, else its content with ranges and
// conditional requests, its type from base_name.
platform::http::HandlerPtr ServeFileHandler(std::string abs_path, std::string base_name);

// Writes one line per GET to out (null: standard output) after the next handler returns:
// "[time] #n  client  status  bytes  ua=%q  ref=%q  duration".
platform::http::HandlerPtr NewAccessLogHandler(platform::http::HandlerPtr next, std::ostream* out = nullptr);
// X-Real-IP, else the first X-Forwarded-For entry, else the remote address's host.
std::string ClientIP(const platform::http::Request& r);
// "1023 B", "1.5 KB", "2.3 MB", "1.0 GB".
std::string FormatBytes(int64_t n);
// The text's segments between commas, empty ones dropped.
std::vector<std::string> SplitNonEmpty(std::string_view text);

// The "Sharing" block, the URLs, the limit, the QR code on request and the Ctrl+C line.
void PrintShareInfo(std::ostream& out, std::ostream& err, const std::string& path, const std::string& urls,
                    int64_t limit, const std::string& digest, int64_t size, bool show_qr);

// A QR code's modules: rows × columns, set for dark.
struct QRMatrix {
  int Rows = 0;
  int Columns = 0;
  std::vector<bool> Dark;  // row by row
  // Unset outside the matrix.
  bool At(int row, int column) const;
};

// Renders a matrix on a terminal, two module rows per text line in half blocks, with a quiet
// zone of two unset modules on every side.
class TermWriter {
 public:
  explicit TermWriter(std::ostream& w) : w_(w) {}
  // Writes the whole rendering in one write; a matrix without rows writes nothing.
  Status Write(const QRMatrix& matrix);
  Status Close() { return Ok(); }

 private:
  std::ostream& w_;
};

// The text line of module rows row and row + 1, columns -2 to columns + 1, ending in a line feed.
void AppendQRRow(std::string& out, const QRMatrix& matrix, int row);
// Encodes text ("generating QR code: %w" on failure) and renders it to w.
Status PrintQRCode(std::string_view text, std::ostream& w);

// Once the limit (above 0) is used up: the note on err, a second's grace for the last answer,
// then cancel. Returns at once for no limit, and when ctx ends.
asio::awaitable<void> WaitForExhaustion(Context ctx, CancelFunc cancel, int64_t limit,
                                        std::shared_ptr<Event> exhausted, std::ostream* err);

// The `share <path>` command under `agent`, its --config defaulting to default_config_file.
std::unique_ptr<common::cli::Command> NewCommand(std::string_view org, std::string_view app,
                                                 std::string default_config_file);

}  // namespace brinmor::main::share
