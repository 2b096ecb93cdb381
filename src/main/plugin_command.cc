/*
 * Implements `plugin` and its subcommands for making a signing key, signing a release directory,
 * verifying it and printing its manifest. Each subcommand is a plain function that takes a config
 * record and writes a report to a stream; NewReleaseCommand turns it into a command that supplies
 * its own output stream. Files link the steps: Sign reads a private key such as Keygen writes, and
 * Verify and Inspect read the manifest and signature that Sign leaves in the directory. The report
 * comes last in each function, so a run that fails earlier prints none.
 */
#include "main/plugin_command.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <system_error>
#include <utility>

#include "common/cli/typed_command.h"
#include "platform/base/defer.h"
#include "platform/base/format.h"
#include "plugin/manifest/build_info.h"
#include "plugin/manifest/files.h"
#include "plugin/manifest/keys.h"
#include "plugin/manifest/manifest.h"
#include "plugin/manifest/release.h"
#include "plugin/manifest/signature.h"

namespace brinmor::main {

namespace manifest = plugin::manifest;
namespace record = platform::record;

namespace {

// The last element of a path, as a file name: trailing slashes dropped, "." for the empty path.
std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop keeps one character, so "///" arrives here as "/" and is returned as it is.
  if (path == "/") return "/";
  // "out/echo/" has become "out/echo" by now; the last slash is at 3, so the result is "echo".
  // Without a slash the whole path is the name.
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The base name of the path made absolute and cleaned ("./out/echo/" in /src gives "echo").
Result<std::string> AbsoluteBaseName(const std::string& path) {
  std::filesystem::path p(path);
  // The working directory is needed for paths such as ".": in /src/echo it becomes "/src/echo/.",
  // which normalizes to "/src/echo/" and gives "echo". The normalizing works on the text alone, so
  // the directory need not exist and symbolic links are not followed.
  if (!p.is_absolute()) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return Errorf("getwd: %s", ec.message());
    p = cwd / p;
  }
  return BaseName(p.lexically_normal().string());
}

// The report written whole, or the failure of the stream.
Status WriteReport(std::ostream& out, const std::string& text) {
  out << text;
  // Buffered output may fail only when it is flushed, so the stream is tested after this.
  out.flush();
  if (!out) return Error("write report: the output stream failed");
  return Ok();
}

// Zeroes the characters in place and keeps the length. OPENSSL_cleanse is used because a compiler
// may drop a plain memset on memory that is not read again. Other copies of the secret are not
// reached.
void Wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

// The file written whole in place, created with mode 0600 when new; an existing file keeps its
// mode.
Status WriteWhole(const std::string& path, std::string_view bytes) {
  // O_TRUNC empties an existing file at once, so a failure further down does not bring its old
  // content back.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return manifest::PathError("open", path, errno);
  size_t done = 0;
  // A write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the 6
  // from offset 4. An interrupted write is simply tried again.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved because close may change errno.
      int err = errno;
      ::close(fd);
      return manifest::PathError("write", path, err);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return manifest::PathError("close", path, errno);
  return Ok();
}

// "rel" and "rel/" both give "rel/manifest.json" for that name; an empty dir gives the bare name,
// which is relative to the working directory.
std::string JoinDir(const std::string& dir, std::string_view name) {
  return dir.empty() || dir.back() == '/' ? dir + std::string(name) : dir + "/" + std::string(name);
}

// The settled inputs of sign.
struct SignInputs {
  // Not empty once Resolve has succeeded.
  std::string KeyPath;
  std::string Name;
  std::vector<std::string> Types;
};

// Settles what the options leave open, without touching the release directory. With --dir
// ./out/echo and neither --name nor --type, Name is "echo" and Types is {"echo"}. Types that are
// given replace that default and are not added to it.
Result<SignInputs> Resolve(const SignConfig& cfg) {
  if (cfg.Dir.empty() || cfg.Version.empty()) return Error("--dir and --version are required");
  SignInputs in;
  in.KeyPath = cfg.Key;
  if (in.KeyPath.empty()) {
    const char* env = std::getenv(std::string(kSigningKeyEnv).c_str());
    // getenv returns null for an unset variable; mapping it to "" lets unset and empty share the
    // error below.
    in.KeyPath = env ? env : "";
  }
  if (in.KeyPath.empty()) return Errorf("--key or $%s is required", kSigningKeyEnv);
  if (!cfg.Name.empty()) {
    in.Name = cfg.Name;
  } else {
    BRINMOR_TRY_ASSIGN(in.Name, AbsoluteBaseName(cfg.Dir));
  }
  // Relies on in.Name, so the name must be settled first.
  in.Types = cfg.Types.empty() ? std::vector<std::string>{in.Name} : cfg.Types;
  return in;
}

}  // namespace

const record::Record<KeygenConfig>& KeygenConfig::Fields() {
  static const auto fields = record::Record<KeygenConfig>()
      .Field(BRINMOR_FIELD(Out), "out").Doc("Path prefix for the key pair: writes <out>.key and <out>.pub");
  return fields;
}

const record::Record<SignConfig>& SignConfig::Fields() {
  static const auto fields = record::Record<SignConfig>()
      .Field(BRINMOR_FIELD(Dir), "dir").Doc("Plugin release directory holding brinmor-plugin-<name>_<os>_<arch> binaries")
      .Field(BRINMOR_FIELD(Name), "name").Doc("Plugin name (default: the directory's base name)")
      .Field(BRINMOR_FIELD(Version), "version").Doc("Plugin release version")
      .Field(BRINMOR_FIELD(Types), "type").Flag("type")
      .Doc("Tunnel type the plugin provides; repeat for several (default: the plugin name)")
      .Field(BRINMOR_FIELD(Key), "key").Doc("Private key file from 'brinmor plugin keygen' (default: $BRINMOR_PLUGIN_SIGNING_KEY)");
  return fields;
}

const record::Record<VerifyConfig>& VerifyConfig::Fields() {
  static const auto fields = record::Record<VerifyConfig>()
      .Field(BRINMOR_FIELD(Dir), "dir").Doc("Plugin release directory")
      .Field(BRINMOR_FIELD(PublicKeys), "public-key").Flag("public-key")
      .Doc("Trusted public key (ed25519:...); repeat for several");
  return fields;
}

const record::Record<InspectConfig>& InspectConfig::Fields() {
  static const auto fields = record::Record<InspectConfig>().Field(BRINMOR_FIELD(Dir), "dir").Doc("Plugin release directory");
  return fields;
}

namespace internal {

// Prepares the complete file under a temporary name and gives it the final name only if that is
// free. The path therefore never shows a half-written file, and an existing one is left as it was.
// mode is applied exactly, whatever the umask.
Status WriteNew(const std::string& path, std::string_view bytes, unsigned mode) {
  const Error exists = Error("file exists (key files are never overwritten)");
  const std::filesystem::path target(path);
  // The temporary file goes beside the target, since neither a rename nor a hard link can cross
  // file systems. "keys/acme.key" gives "keys", and a bare "acme.key" gives ".".
  const std::string dir = target.has_parent_path() ? target.parent_path().string() : ".";
  std::string tmp = JoinDir(dir, "." + target.filename().string() + ".tmp-XXXXXX");
  // Replaces the X's inside tmp itself, so from here on tmp holds the real name, which the
  // messages and the cleanup use.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Errorf("create %s: %w", path, manifest::PathError("open", tmp, errno));
  // Each later return removes the temporary file unless this is dismissed.
  Defer remove_tmp([&tmp] { ::unlink(tmp.c_str()); });
  // Takes the error number as an argument so that it is read before close can change it. It closes
  // fd, so it may be used only while fd is open; the failed close below builds its own error.
  const auto write_failed = [&](int err) {
    ::close(fd);
    return Errorf("write %s: %w", path, manifest::PathError("write", tmp, err));
  };
  // Done before any byte is written, so the content is at no time readable under another mode.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return write_failed(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return write_failed(errno);
    done += static_cast<size_t>(n);
  }
  // The content is forced to disk before the final name appears, so the name is not given to data
  // that could not be stored.
  if (::fsync(fd) != 0) return write_failed(errno);
  if (::close(fd) != 0) return Errorf("write %s: %w", path, manifest::PathError("close", tmp, errno));
  // Renamed only where nothing is, so a file made meanwhile is not replaced either.
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
    // The temporary name is gone after the rename, so there is nothing left to remove.
    remove_tmp.Dismiss();
    return Ok();
  }
  int err = errno;
  if (err == EEXIST) return Errorf("create %s: %w", path, exists);
  // EINVAL means that the file system does not support the flag and ENOSYS that the kernel lacks
  // the call; only these two lead to the hard link, and other errors end the attempt.
  if (err != EINVAL && err != ENOSYS) return Errorf("create %s: %w", path, manifest::PathError("rename", tmp, err));
  // A file system without the no-replace rename: a hard link fails the same way on an existing file.
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    if (err == EEXIST) return Errorf("create %s: %w", path, exists);
    return Errorf("create %s: %w", path, manifest::PathError("link", tmp, err));
  }
  // Both names now refer to the same file; the deferred unlink drops the temporary one and the
  // target stays.
  return Ok();
}

}  // namespace internal

// Writes the private key first: if <out>.key is taken, the run ends before <out>.pub is touched.
// With --out keys/acme the files are keys/acme.key and keys/acme.pub, and the printed config entry
// is named "acme".
Status Keygen(const KeygenConfig& cfg, std::ostream& out) {
  if (cfg.Out.empty()) return Error("--out is required");
  Result<manifest::PrivateKey> key = manifest::GenerateKey();
  if (!key) return Errorf("generate key: %w", key.error());
  BRINMOR_TRY_ASSIGN(std::string pem, manifest::MarshalPrivateKey(*key));
  // Clears the encoded private key on each way out, failed writes included.
  Defer wipe_pem([&pem] { Wipe(pem); });
  const manifest::PublicKey pub = key->Public();
  const std::string pub_text = manifest::FormatPublicKey(pub);
  BRINMOR_TRY(internal::WriteNew(cfg.Out + ".key", pem, 0600));
  BRINMOR_TRY(internal::WriteNew(cfg.Out + ".pub", pub_text + "\n", 0600));
  return WriteReport(out, Sprintf("Private key: %s.key (keep it secret)\nPublic key:  %s.pub\nKey ID:      %s\n\n"
                                  "Add to the agent config:\n\nplugins:\n  trusted-keys:\n    - name: %s\n"
                                  "      public-key: %q\n",
                                  cfg.Out, cfg.Out, manifest::KeyID(pub), BaseName(cfg.Out), pub_text));
}

// The key is read and parsed, and the manifest built and signed in memory, before anything is
// written. A bad key or a failed build thus leaves the release directory unchanged.
Status Sign(const SignConfig& cfg, std::ostream& out) {
  BRINMOR_TRY_ASSIGN(SignInputs in, Resolve(cfg));
  Result<std::string> key_text = manifest::ReadFile(in.KeyPath);
  if (!key_text) return Errorf("read signing key: %w", key_text.error());
  Result<manifest::PrivateKey> key = manifest::ParsePrivateKey(*key_text);
  // Comes before the result is checked, so the text is cleared when parsing fails as well.
  Wipe(*key_text);
  if (!key) return key.error();
  BRINMOR_TRY_ASSIGN(manifest::Manifest m,
                     manifest::Build(cfg.Dir, in.Name, cfg.Version, manifest::kProtocolVersion, "", in.Types));
  // Takes the built manifest as input, and must be set before Marshal so that the signature covers
  // it.
  m.SDKVersion = manifest::SDKVersion(cfg.Dir, m);
  // The same bytes are signed and written. The signature holds for exactly these bytes, so the
  // manifest must not be changed or marshalled again in between.
  const std::string bytes = m.Marshal();
  BRINMOR_TRY_ASSIGN(std::string signature, manifest::Sign(*key, bytes));
  BRINMOR_TRY(WriteWhole(JoinDir(cfg.Dir, manifest::kManifestFile), bytes));
  BRINMOR_TRY(WriteWhole(JoinDir(cfg.Dir, manifest::kSignatureFile), signature));
  return WriteReport(out, Sprintf("Signed %s %s (%d binaries) with key %s\n", in.Name, cfg.Version, m.Binaries.size(),
                                  manifest::KeyID(key->Public())));
}

// Goes from the keys to the signature, then the manifest, then the binaries, and stops at the
// first failure.
Status Verify(const VerifyConfig& cfg, std::ostream& out) {
  if (cfg.Dir.empty() || cfg.PublicKeys.empty()) return Error("--dir and at least one --public-key are required");
  std::vector<manifest::PublicKey> keys;
  // All keys are parsed before the release is read, so one malformed key fails the run even if
  // another would have matched.
  for (const std::string& text : cfg.PublicKeys) {
    BRINMOR_TRY_ASSIGN(manifest::PublicKey key, manifest::ParsePublicKey(text));
    keys.push_back(key);
  }
  BRINMOR_TRY_ASSIGN(manifest::ReleaseFiles files, manifest::ReadRelease(cfg.Dir));
  // The signature is optional in what ReadRelease returns, because Inspect accepts an unsigned
  // release; here it is required, and must be tested before it is dereferenced.
  if (!files.Signature) return Error("release is not signed: manifest.json.sig is missing");
  const manifest::Ed25519Verifier verifier = manifest::NewEd25519Verifier(keys);
  // Checked over the raw bytes of the file and before Parse, so the content is not interpreted
  // until one of the given keys is known to have signed it.
  manifest::Verification v = verifier.Verify(files.Manifest, *files.Signature);
  if (v.Err) return v.Err;
  BRINMOR_TRY_ASSIGN(manifest::Manifest m, manifest::Parse(files.Manifest));
  // Last, because the digests compared here come from the manifest and mean something only once
  // its signature holds.
  BRINMOR_TRY(manifest::CheckDigests(cfg.Dir, m));
  return WriteReport(out, Sprintf("OK: %s %s signed by key %s\n", m.Name, m.Version, v.KeyID));
}

// Needs no key and accepts an unsigned release. The SHA-256 values printed are those the manifest
// states; they are not compared with the binaries.
Status Inspect(const InspectConfig& cfg, std::ostream& out) {
  if (cfg.Dir.empty()) return Error("--dir is required");
  BRINMOR_TRY_ASSIGN(manifest::ReleaseFiles files, manifest::ReadRelease(cfg.Dir));
  BRINMOR_TRY_ASSIGN(manifest::Manifest m, manifest::Parse(files.Manifest));
  // The key ID is read from the signature file alone and nothing here checks it against the
  // manifest, hence the remark in the output.
  const std::string signature =
      files.Signature ? "key " + manifest::SignatureKeyID(*files.Signature) + " (not verified; use 'brinmor plugin verify')"
                      : std::string("unsigned");
  std::string types;
  // The separator goes before each type but the first: {"echo", "tcp"} gives "echo, tcp", and a
  // single type has no comma.
  for (const std::string& t : m.TunnelTypes) types += (types.empty() ? "" : ", ") + t;
  std::string report = Sprintf("Name:             %s\n", m.Name);
  report += Sprintf("Version:          %s\n", m.Version);
  report += Sprintf("Protocol version: %d\n", m.ProtocolVersion);
  report += Sprintf("SDK version:      %s\n", m.SDKVersion);
  report += Sprintf("Tunnel types:     %s\n", types);
  report += Sprintf("Signature:        %s\n", signature);
  report += "Binaries:\n";
  for (const auto& [platform, binary] : m.Binaries)
    report += Sprintf("  %-14s %s  %s\n", platform, binary.SHA256, binary.File);
  return WriteReport(out, report);
}

namespace {

template <record::HasFields T>
std::unique_ptr<common::cli::Command> NewReleaseCommand(std::string_view org, std::string_view app,
                                                        std::unique_ptr<common::cli::Command> cmd,
                                                        Status (*run)(const T&, std::ostream&)) {
  cmd->SetArgs(common::cli::ArbitraryArgs());
  // The command outlives its runs: it is a node of the tree that runs it.
  const common::cli::Command* self = cmd.get();
  // The stream is asked for at each run and not stored when the command is built. self stays valid
  // although cmd is moved below, since moving a unique_ptr leaves the object where it is.
  common::cli::TypedRunFunc<T> typed = [self, run](Context, T& cfg) -> Status { return run(cfg, self->Out()); };
  return common::cli::NewCommand<T>(std::move(cmd), std::move(typed), T{},
                                    {common::cli::SetOrgName(std::string(org)), common::cli::SetAppName(std::string(app))});
}

}  // namespace

// Hands each subcommand over to the `plugin` node, which owns it from then on. The template
// argument has to be the config type that the passed function takes; a mismatched pair does not
// compile.
std::unique_ptr<common::cli::Command> NewPluginCommand(std::string_view org, std::string_view app) {
  auto plugin = std::make_unique<common::cli::Command>(
      "plugin", "Sign, verify and inspect external tunnel server plugins",
      "Plugins are separate executables that add tunnel types to the agent. The agent runs only a\n"
      "plugin whose manifest is signed by a key in plugins.trusted-keys, so publishing a plugin means\n"
      "generating a key once and signing each release with it.");
  plugin->AddCommand(NewReleaseCommand<KeygenConfig>(
      org, app,
      std::make_unique<common::cli::Command>(
          "keygen", "Generate an ed25519 key pair for signing plugin releases",
          "Writes the private key to <out>.key (mode 0600) and the public key to <out>.pub, and prints the\n"
          "plugins.trusted-keys entry for an agent config. Existing files are never overwritten."),
      &Keygen));
  plugin->AddCommand(NewReleaseCommand<SignConfig>(
      org, app,
      std::make_unique<common::cli::Command>(
          "sign", "Write and sign the manifest for a plugin release directory",
          "Writes manifest.json for the binaries named brinmor-plugin-<name>_<os>_<arch> (plus .exe on\n"
          "Windows) in a release directory, with the SHA-256 of each, and signs it into manifest.json.sig."),
      &Sign));
  plugin->AddCommand(NewReleaseCommand<VerifyConfig>(
      org, app,
      std::make_unique<common::cli::Command>(
          "verify", "Verify a plugin release as the agent would",
          "Checks a release directory as the agent would: the manifest signature against the given public\n"
          "keys, the manifest itself, and the SHA-256 of every binary present."),
      &Verify));
  // The only subcommand here that reports on a release without requiring a key.
  plugin->AddCommand(NewReleaseCommand<InspectConfig>(
      org, app,
      std::make_unique<common::cli::Command>(
          "inspect", "Print a plugin release's manifest",
          "Prints a release's manifest without verifying its signature; use 'brinmor plugin verify' for that."),
      &Inspect));
  return plugin;
}

}  // namespace brinmor::main
