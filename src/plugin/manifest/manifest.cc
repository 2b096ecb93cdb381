#include "plugin/manifest/manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/base/check.h"
#include "platform/base/defer.h"
#include "platform/base/format.h"
#include "plugin/manifest/encoding.h"
#include "plugin/manifest/files.h"
#include "plugin/manifest/json_text.h"

namespace brinmor::plugin::manifest {

namespace record = platform::record;

namespace {

constexpr size_t kMaxNameLength = 63;
constexpr size_t kHashChunk = 64 * 1024;

bool IsNameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

struct DirEntryName {
  std::string Name;
  bool IsDir = false;
};

// The entries of dir sorted by name, "." and ".." left out; whether each is a directory is
// seen without following symbolic links.
Result<std::vector<DirEntryName>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return PathError("open", dir, errno);
  Defer close_dir([d] { ::closedir(d); });
  std::vector<DirEntryName> out;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return PathError("readdirent", dir, errno);
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) is_dir = S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), is_dir});
  }
  std::sort(out.begin(), out.end(), [](const DirEntryName& a, const DirEntryName& b) { return a.Name < b.Name; });
  return out;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

bool ValidName(std::string_view text) {
  if (text.empty() || text.size() > kMaxNameLength || text.front() == '-') return false;
  return std::all_of(text.begin(), text.end(), IsNameChar);
}

const record::Record<Binary>& Binary::Fields() {
  static const auto fields = record::Record<Binary>()
      .Field(BRINMOR_FIELD(File), "file").Doc("bare file name of the executable in the release directory")
      .Field(BRINMOR_FIELD(SHA256), "sha256").Doc("SHA-256 of the executable in hexadecimal");
  return fields;
}

Status Binary::Validate() const {
  if (File.empty() || File == "." || File == ".." || File.find('/') != std::string::npos ||
      File.find('\\') != std::string::npos)
    return Errorf("file %q must be a bare file name", File);
  std::optional<std::string> digest = internal::HexDecode(SHA256);
  if (!digest || digest->size() != 32) return Errorf("sha256 %q is not a hex SHA-256 digest", SHA256);
  return Ok();
}

std::array<uint8_t, 32> Binary::Digest() const {
  std::array<uint8_t, 32> out{};
  std::optional<std::string> digest = internal::HexDecode(SHA256);
  if (digest && digest->size() == out.size()) std::copy(digest->begin(), digest->end(), out.begin());
  return out;
}

const record::Record<Manifest>& Manifest::Fields() {
  static const auto fields = record::Record<Manifest>()
      .Field(BRINMOR_FIELD(Schema), "schema").Doc("manifest schema, 1")
      .Field(BRINMOR_FIELD(Name), "name").Doc("plug-in name")
      .Field(BRINMOR_FIELD(Version), "version").Doc("release version")
      .Field(BRINMOR_FIELD(ProtocolVersion), "protocol-version").Doc("plug-in protocol version the executables speak")
      .Field(BRINMOR_FIELD(SDKVersion), "sdk-version").OmitEmpty().Doc("plug-in SDK version the executables were built with")
      .Field(BRINMOR_FIELD(TunnelTypes), "tunnel-types").Doc("tunnel types the plug-in provides")
      .Field(BRINMOR_FIELD(Capabilities), "capabilities").Doc("optional features of the plug-in")
      .Field(BRINMOR_FIELD(Binaries), "binaries").Doc("platform key to its executable");
  return fields;
}

Status Manifest::Validate() const {
  if (Schema != kSchema) return Errorf("unsupported manifest schema %d (want %d)", Schema, kSchema);
  if (!ValidName(Name)) return Errorf("invalid plugin name %q: use lowercase letters, digits and hyphens", Name);
  if (Version.empty()) return Error("manifest has no version");
  if (TunnelTypes.empty()) return Error("manifest declares no tunnel types");
  for (const std::string& type : TunnelTypes)
    if (!ValidName(type)) return Errorf("invalid tunnel type %q", type);
  if (Binaries.empty()) return Error("manifest lists no binaries");
  for (const auto& [platform, binary] : Binaries)
    if (Status s = binary.Validate(); !s) return Errorf("binary for %s: %w", platform, s.error());
  return Ok();
}

Result<Binary> Manifest::BinaryFor(std::string_view os, std::string_view arch) const {
  std::string key = std::string(os) + "/" + std::string(arch);
  auto it = Binaries.find(key);
  if (it == Binaries.end()) return Errorf("plugin %s has no binary for %s", Name, key);
  return it->second;
}

Result<Binary> Manifest::Current() const { return BinaryFor(CurrentOS(), CurrentArch()); }

std::string Manifest::Marshal() const { return internal::IndentedJson(*this); }

Result<Manifest> Parse(std::string_view bytes) {
  Manifest m;
  if (Status s = internal::DecodeStrictJson(bytes, m); !s) return Errorf("decode manifest: %w", s.error());
  BRINMOR_TRY(m.Validate());
  return m;
}

Result<Manifest> Build(const std::string& dir, std::string_view name, std::string_view version,
                       int64_t protocol_version, std::string_view sdk_version, std::vector<std::string> types) {
  Result<std::vector<DirEntryName>> entries = ListDir(dir);
  if (!entries) return Errorf("read plugin directory: %w", entries.error());
  Manifest m;
  m.Schema = kSchema;
  m.Name = std::string(name);
  m.Version = std::string(version);
  m.ProtocolVersion = protocol_version;
  m.SDKVersion = std::string(sdk_version);
  std::sort(types.begin(), types.end());
  m.TunnelTypes = std::move(types);
  const std::string prefix = std::string(kBinaryPrefix) + std::string(name) + "_";
  for (const DirEntryName& e : *entries) {
    if (e.IsDir || !e.Name.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(e.Name).substr(prefix.size());
    if (rest.size() >= 4 && rest.ends_with(".exe")) rest.remove_suffix(4);
    size_t cut = rest.find('_');
    if (cut == std::string_view::npos) continue;
    std::string os(rest.substr(0, cut));
    std::string arch(rest.substr(cut + 1));
    // A windows executable must end in ".exe" and no other may.
    if (e.Name != prefix + os + "_" + arch + (os == "windows" ? ".exe" : "")) continue;
    BRINMOR_TRY_ASSIGN(std::string digest, FileSHA256(JoinPath(dir, e.Name)));
    m.Binaries[os + "/" + arch] = Binary{.File = e.Name, .SHA256 = std::move(digest)};
  }
  BRINMOR_TRY(m.Validate());
  return m;
}

Result<std::string> FileSHA256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  Defer close_fd([fd] { ::close(fd); });
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  BRINMOR_CHECK(ctx != nullptr && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1,
                "failed to start a SHA-256 digest");
  std::unique_ptr<char[]> buf(new char[kHashChunk]);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kHashChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("hash %s: %w", path, PathError("read", path, errno));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return internal::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace brinmor::plugin::manifest
