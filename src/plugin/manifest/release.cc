/*
 * Reads a release directory from disk and decides whether the agent takes it. LoadRelease runs the
 * whole chain, with CheckPrivate applied to the directory and to the files it uses, and returns at
 * the first failure. ReadRelease and CheckDigests are separate helpers that LoadRelease does not
 * call: one fetches the raw bytes, the other gathers every mismatch before reporting. No state is
 * kept between calls.
 */
#include "plugin/manifest/release.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/format.h"
#include "platform/record/json.h"
#include "plugin/manifest/files.h"

namespace brinmor::plugin::manifest {

namespace {

// An empty dir gives the bare name, relative to the working directory. A trailing "/" is not
// doubled: "plugins/" and "echo" give "plugins/echo".
std::string ReleasePath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return dir.back() == '/' ? dir + std::string(name) : dir + "/" + std::string(name);
}

// The permission bits as a listing shows them, always with a leading "-".
std::string PermissionText(mode_t mode) {
  static constexpr char kLetters[] = "rwxrwxrwx";
  std::string out = "-";
  // The mask moves from the owner's read bit (0400) down to the others' execute bit (0001), so
  // 0775 gives "-rwxrwxr-x".
  for (int i = 0; i < 9; ++i) out += (mode & (0400 >> i)) ? kLetters[i] : '-';
  return out;
}

}  // namespace

Status CheckPrivate(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return PathError("lstat", path, errno);
  // Tested before the permission bits because Linux reports links with mode 0777, which would
  // otherwise be refused with a misleading message about writability.
  if (S_ISLNK(st.st_mode)) return Errorf("%s is a symlink; plugin files must be regular files and directories", path);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return Errorf("%s is group- or world-writable (mode %s)", path, PermissionText(st.st_mode));
  // The effective user counts, since its rights are the ones that apply when this process opens
  // files.
  const uid_t own = ::geteuid();
  if (st.st_uid != 0 && st.st_uid != own)
    return Errorf("%s is owned by uid %d, not the agent's uid %d or root", path, st.st_uid, own);
  return Ok();
}

Result<ReleaseFiles> ReadRelease(const std::string& dir) {
  ReleaseFiles files;
  Result<std::string> manifest = ReadFile(ReleasePath(dir, kManifestFile));
  if (!manifest) return Errorf("read manifest: %w", manifest.error());
  files.Manifest = std::move(*manifest);
  Result<std::string> signature = ReadFile(ReleasePath(dir, kSignatureFile));
  if (signature) {
    files.Signature = std::move(*signature);
  } else if (!signature.error().Is(ErrFileMissing)) {
    return Errorf("read signature: %w", signature.error());
  }
  return files;
}

Status CheckDigests(const std::string& dir, const Manifest& manifest) {
  std::vector<std::string> problems;
  for (const auto& [platform, binary] : manifest.Binaries) {
    Result<std::string> digest = FileSHA256(ReleasePath(dir, binary.File));
    if (!digest) {
      if (digest.error().Is(ErrFileMissing)) continue;
      problems.push_back(Sprintf("%s: %v", platform, digest.error()));
      continue;
    }
    // Exact: the manifest's text is what was signed.
    if (*digest != binary.SHA256)
      problems.push_back(
          Sprintf("%s: %s has sha256 %s, manifest says %s", platform, binary.File, *digest, binary.SHA256));
  }
  if (problems.empty()) return Ok();
  std::string joined;
  // The separator goes in front of every problem but the first, whose line break is already in the
  // format below.
  for (const std::string& p : problems) joined += (joined.empty() ? "" : "\n  ") + p;
  return Errorf("binary digest mismatch:\n  %s", joined);
}

std::string SignatureKeyID(std::string_view signature) {
  Signature doc;
  // The result is used to tell whether the text could be read at all; an object without a key
  // identifier gives whatever KeyID starts as.
  if (!platform::record::FromJsonText(signature, doc)) return "(unreadable signature)";
  return doc.KeyID;
}

Result<LoadedRelease> LoadRelease(const std::string& plugins_dir, const std::string& name, const LoadOptions& options) {
  BRINMOR_CHECK(options.Keys != nullptr, "LoadRelease needs the trusted keys");
  LoadedRelease release;
  release.Dir = ReleasePath(plugins_dir, name);
  const std::string manifest_path = ReleasePath(release.Dir, kManifestFile);
  const std::string signature_path = ReleasePath(release.Dir, kSignatureFile);
  BRINMOR_TRY(CheckPrivate(release.Dir));
  BRINMOR_TRY(CheckPrivate(manifest_path));
  Result<std::string> bytes = ReadFile(manifest_path);
  if (!bytes) return Errorf("read manifest: %w", bytes.error());

  Result<std::string> signature = ReadFile(signature_path);
  if (!signature) {
    if (!signature.error().Is(ErrFileMissing)) return Errorf("read manifest signature: %w", signature.error());
    if (!options.AcceptUnsigned) return Error("manifest is not signed and require-signature is on");
  } else {
    BRINMOR_TRY(CheckPrivate(signature_path));
    // Works on the bytes as read, before any parsing, so a manifest whose signature fails never
    // reaches Parse.
    Verification v = options.Keys->Verify(*bytes, *signature);
    if (v.Err) return Errorf("verify manifest signature (key id %q): %w", v.KeyID, v.Err);
    release.KeyID = std::move(v.KeyID);
  }

  // Parses the same buffer that was verified. Reading the file again here could yield content the
  // signature does not cover.
  BRINMOR_TRY_ASSIGN(release.Manifest, Parse(*bytes));
  if (release.Manifest.Name != name)
    return Errorf("manifest name %q does not match its directory %q", release.Manifest.Name, name);
  if (release.Manifest.ProtocolVersion != options.ProtocolVersion)
    return Errorf("plugin speaks protocol version %d; this agent speaks %d", release.Manifest.ProtocolVersion,
                  options.ProtocolVersion);
  // Each half falls back on its own: OS "windows" with an empty Arch means windows on the running
  // architecture.
  const std::string_view os = options.OS.empty() ? CurrentOS() : std::string_view(options.OS);
  const std::string_view arch = options.Arch.empty() ? CurrentArch() : std::string_view(options.Arch);
  BRINMOR_TRY_ASSIGN(release.Binary, release.Manifest.BinaryFor(os, arch));
  // Has to come last, as the executable's file name is known just after the manifest is parsed and
  // the platform chosen.
  BRINMOR_TRY(CheckPrivate(ReleasePath(release.Dir, release.Binary.File)));
  return release;
}

}  // namespace brinmor::plugin::manifest
