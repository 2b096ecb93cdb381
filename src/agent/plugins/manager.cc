/*
 * Turns a directory of plug-in releases into tunnel types the agent can serve. NewManager resolves
 * the settings, Discover runs Load on each subdirectory, and RegisterTypes offers the accepted
 * plug-ins' types to the registrar, so the calls must come in that order. Load is a chain of
 * checks that stops at the first failure; Discover logs that failure and goes on with the next
 * release. The plug-in list and the type map are shared under one lock, which Stop and
 * IsPluginType take only for reading.
 */
#include "agent/plugins/manager.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <utility>

#include "platform/base/defer.h"
#include "platform/base/format.h"
#include "plugin/manifest/files.h"
#include "plugin/manifest/manifest.h"

namespace brinmor::agent::plugins {

namespace {

namespace fs = std::filesystem;
using plugin::manifest::PathError;

// The protocol version this agent speaks with its plug-ins.
constexpr int64_t kAgentProtocolVersion = 1;

// The permission bits alone in the usual ten-character form: 0775 is "-rwxrwxr-x".
std::string PermissionText(mode_t mode) {
  std::string out = "-";
  static constexpr char kLetters[] = "rwx";
  // Shift 8 is the owner's read bit and shift 0 the others' execute bit, so (8 - shift) % 3 walks
  // r, w, x three times. For 0775, shift 1 picks 'w' and finds its bit clear, which gives the '-'
  // in the final "r-x".
  for (int shift = 8; shift >= 0; shift--) out.push_back((mode >> shift) & 1 ? kLetters[(8 - shift) % 3] : '-');
  return out;
}

// The names in the directory, sorted by byte order.
Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return PathError("open", dir, errno);
  Defer close_dir([d] { ::closedir(d); });
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it
  // has to be zero before each call.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  if (errno != 0) return PathError("readdirent", dir, errno);
  // readdir promises no order; sorting fixes which release comes first when two claim the same
  // type.
  std::sort(names.begin(), names.end());
  return names;
}

// A directory itself, not a symbolic link to one.
bool IsPlainDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Status CheckPrivate(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return PathError("lstat", path, errno);
  // Comes before the mode test because a link's own permission bits commonly read 0777 and would
  // be reported as a writable file.
  if (S_ISLNK(st.st_mode)) return Errorf("%s is a symlink; plugin files must be regular files and directories", path);
  const mode_t perm = st.st_mode & 0777;
  // 022 holds the write bits of group and others: 0755 & 022 is 0 and passes, 0775 & 022 is 020
  // and fails.
  if ((perm & 022) != 0) return Errorf("%s is group- or world-writable (mode %s)", path, PermissionText(perm));
  const uid_t own = ::getuid();
  if (st.st_uid != 0 && st.st_uid != own) {
    return Errorf("%s is owned by uid %d, not the agent's uid %d or root", path, static_cast<int64_t>(st.st_uid),
                  static_cast<int64_t>(own));
  }
  return Ok();
}

Manager::Manager(std::shared_ptr<const ProcessHost> host, std::string dir,
                 std::optional<plugin::manifest::Ed25519Verifier> verifier)
    : Service(std::string(kKind)), host_(std::move(host)), dir_(std::move(dir)), verifier_(std::move(verifier)) {}

Status Manager::Discover() {
  if (dir_.empty()) return Ok();
  if (Status checked = CheckPrivate(dir_); !checked) return Errorf("plugins directory: %w", checked.error());
  auto names = ListDir(dir_);
  if (!names) return Errorf("read plugins directory: %w", names.error());
  // Collected apart from plugins_ so that file reads and signature checks run without the lock;
  // the finished list then replaces the old one in one step.
  std::vector<PluginProcessPtr> accepted;
  for (const std::string& name : *names) {
    if (!IsPlainDir((fs::path(dir_) / name).string())) continue;  // files and links are not releases
    Result<PluginProcessPtr> loaded = Load(name);
    if (!loaded) {
      host_->Logger.Error().Err(loaded.error()).Str("plugin", name).Msg("plugin rejected");
      continue;
    }
    accepted.push_back(std::move(*loaded));
  }
  std::unique_lock lock(mu_);
  plugins_ = std::move(accepted);
  return Ok();
}

Result<PluginProcessPtr> Manager::Load(const std::string& name) const {
  const std::string release = (fs::path(dir_) / name).string();
  const std::string manifest_path = (fs::path(release) / plugin::manifest::kManifestFile).string();
  const std::string signature_path = (fs::path(release) / plugin::manifest::kSignatureFile).string();
  BRINMOR_TRY(CheckPrivate(release));
  BRINMOR_TRY(CheckPrivate(manifest_path));
  auto bytes = plugin::manifest::ReadFile(manifest_path);
  if (!bytes) return Errorf("read manifest: %w", bytes.error());
  // The signature is settled before parsing, and both steps use the one copy in bytes, so what is
  // parsed is exactly what was verified.
  BRINMOR_TRY_ASSIGN(std::string key_id, VerifySignature(name, *bytes, signature_path));
  BRINMOR_TRY_ASSIGN(plugin::manifest::Manifest manifest, plugin::manifest::Parse(*bytes));
  // The signature policy was decided by the directory's name, so a manifest that carries another
  // name must not pass.
  if (manifest.Name != name) return Errorf("manifest name %q does not match its directory %q", manifest.Name, name);
  if (manifest.ProtocolVersion != kAgentProtocolVersion) {
    return Errorf("plugin speaks protocol version %d; this agent speaks %d", manifest.ProtocolVersion,
                  kAgentProtocolVersion);
  }
  BRINMOR_TRY_ASSIGN(plugin::manifest::Binary binary, manifest.Current());
  BRINMOR_TRY(CheckPrivate((fs::path(release) / binary.File).string()));
  // Logged before the return because the manifest is moved from there.
  host_->Logger.Info()
      .Str("plugin", manifest.Name)
      .Str("plugin_version", manifest.Version)
      .Str("key_id", key_id)
      .Strs("tunnel_types", manifest.TunnelTypes)
      .Msg("plugin verified");
  return std::make_shared<PluginProcess>(host_, release, std::move(manifest), std::move(binary));
}

// Returns the signing key's id, or an empty string for an unsigned release that the settings let
// through.
Result<std::string> Manager::VerifySignature(const std::string& name, const std::string& manifest,
                                             const std::string& signature_path) const {
  auto signature = plugin::manifest::ReadFile(signature_path);
  if (!signature) {
    // Only a missing file means unsigned; a signature that exists but cannot be read is an error
    // whatever the settings say.
    if (!signature.error().Is(plugin::manifest::ErrFileMissing)) {
      return Errorf("read manifest signature: %w", signature.error());
    }
    const Config& cfg = host_->Cfg;
    const bool allowed = std::find(cfg.AllowUnsigned.begin(), cfg.AllowUnsigned.end(), name) != cfg.AllowUnsigned.end();
    // An unset require-signature counts as on. A release without a signature passes when the
    // setting is off or when its directory name is in the allow list.
    if (cfg.RequireSignature.value_or(true) && !allowed) {
      return Error("manifest is not signed and require-signature is on");
    }
    host_->Logger.Warn().Str("plugin", name).Msg("loading unsigned plugin; only do this in development");
    return std::string();
  }
  // This follows the read because a missing signature must reach the unsigned branch above instead
  // of failing lstat here.
  BRINMOR_TRY(CheckPrivate(signature_path));
  // verifier_ is set here: NewManager fills it whenever it resolves a directory, and Discover
  // returns before Load when dir_ is empty. The unsigned settings play no part from this point, so
  // a bad signature is refused even where a missing one would be accepted.
  plugin::manifest::Verification verified = verifier_->Verify(manifest, *signature);
  if (verified.Err) return Errorf("verify manifest signature (key id %q): %w", verified.KeyID, verified.Err);
  return verified.KeyID;
}

// Call it once, after Discover: a second call would find the plug-ins' own types in types_ and
// drop them.
void Manager::RegisterTypes(agent::types::Registrar& registrar) {
  std::unique_lock lock(mu_);
  std::vector<PluginProcessPtr> kept;
  for (const PluginProcessPtr& plugin : plugins_) {
    const std::vector<std::string>& types = plugin->Manifest().TunnelTypes;
    // The whole list is searched before anything is registered, so a rejected plug-in leaves no
    // type behind. types_ is asked as well because the registrar's Get need not show what earlier
    // plug-ins registered.
    auto taken = std::find_if(types.begin(), types.end(), [&](const std::string& type) {
      return registrar.Get(type) != nullptr || types_.contains(type);
    });
    if (taken != types.end()) {
      host_->Logger.Error()
          .Str("plugin", plugin->Name())
          .Str("tunnel_type", *taken)
          .Msg("plugin rejected: tunnel type is already provided by the agent or another plugin");
      continue;
    }
    for (const std::string& type : types) {
      Status registered = registrar.RegisterServerIfAbsent(type, plugin->ServerFunc());
      if (!registered) {
        host_->Logger.Error()
            .Err(registered.error())
            .Str("plugin", plugin->Name())
            .Msg("failed to register plugin tunnel type");
        continue;
      }
      types_.emplace(type, plugin);
    }
    kept.push_back(plugin);
  }
  plugins_ = std::move(kept);
}

bool Manager::IsPluginType(std::string_view tunnel_type) const {
  std::shared_lock lock(mu_);
  return types_.contains(tunnel_type);
}

asio::awaitable<Status> Manager::Start(Context) { co_return Ok(); }

asio::awaitable<Status> Manager::Stop(Context ctx) {
  std::vector<PluginProcessPtr> plugins;
  {
    std::shared_lock lock(mu_);
    // The list is copied so that the lock is not held across the co_await below.
    plugins = plugins_;
  }
  // Each plug-in is told to stop before the first wait, so a slow one does not hold up the request
  // to the rest.
  for (const PluginProcessPtr& plugin : plugins) plugin->Stop();
  for (const PluginProcessPtr& plugin : plugins) co_await plugin->WaitWatchers(ctx);
  co_return Ok();
}

asio::awaitable<Status> Manager::Health(Context) { co_return Ok(); }

Result<std::shared_ptr<Manager>> NewManager(Config cfg, const platform::log::Logger& logger, ManagerOptions options) {
  auto host = std::make_shared<ProcessHost>();
  host->Logger = logger.With().Str("component", "pluginhost").Logger();
  host->NewClient = options.NewClient ? std::move(options.NewClient) : plugin::framework::NewClientFunc(
                                                                           plugin::framework::NewClient);
  host->Clock = options.Clock ? std::move(options.Clock) : tunnel::model::SystemRetryClock();
  std::string dir;
  std::optional<plugin::manifest::Ed25519Verifier> verifier;
  if (cfg.Enabled()) {
    BRINMOR_TRY_ASSIGN(std::vector<plugin::manifest::PublicKey> keys, cfg.ParseTrustedKeys());
    verifier.emplace(plugin::manifest::NewEd25519Verifier(keys));
    BRINMOR_TRY_ASSIGN(dir, cfg.ResolveDirectory());
    BRINMOR_TRY_ASSIGN(host->CacheDir, cfg.ResolveCacheDirectory());
  } else if (!cfg.TrustedKeys.empty() || !cfg.AllowUnsigned.empty() || !cfg.CacheDirectory.empty()) {
    host->Logger.Warn().Msg("plugins is configured without a directory, so no plugins are loaded");
  }
  // Moved last, since the branches above still read cfg. From the next line on the host is shared
  // as const.
  host->Cfg = std::move(cfg);
  return std::make_shared<Manager>(std::move(host), std::move(dir), std::move(verifier));
}

}  // namespace brinmor::agent::plugins
