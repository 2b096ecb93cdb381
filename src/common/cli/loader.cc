#include "common/cli/loader.h"
#include "platform/base/strings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/cli/command.h"
#include "platform/base/format.h"
#include "platform/record/json.h"
#include "platform/record/toml.h"
#include "platform/record/yaml.h"

namespace brinmor::common::cli {
namespace {

using nlohmann::ordered_json;

// The most dotted parts in one key of an environment file, as deep as a TOML file may nest.
constexpr size_t kMaxEnvKeyDepth = platform::record::kMaxTomlDepth;

bool IsFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Result<std::string> ReadFile(const std::string& path) {
  // A folder opens and reads as empty here; it must fail like any other unreadable file.
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Errorf("read %s: is a directory", path);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open %s: %s", path, std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Errorf("read %s: %s", path, std::strerror(errno));
  return text.str();
}

// The settings of an environment file, built in time linear in the file: every key and section
// met so far is indexed by its dotted path in a tree of our own, whose nodes never move, and the
// JSON value is made from the tree once at the end. (Pointers into the JSON value itself would not
// stay valid: a section's entries are copied, not moved, when its storage grows.)
class DottedBuilder {
 public:
  DottedBuilder() { root_.Section = true; }

  // Sets value at the dotted key, making the sections on the way. A key that is already a value
  // cannot become a section, nor a section a value; a later value for a key replaces the earlier.
  Status Set(std::string_view key, ordered_json value) {
    Node* node = &root_;
    size_t start = 0;
    for (;;) {
      const size_t dot = key.find('.', start);
      const std::string_view part = key.substr(start, dot == std::string_view::npos ? dot : dot - start);
      const bool last = dot == std::string_view::npos;
      std::string path(key.substr(0, dot));
      auto it = index_.find(path);
      if (it == index_.end()) {
        node->Children.push_back(std::make_unique<Node>());
        Node* child = node->Children.back().get();
        child->Key = std::string(part);
        child->Section = !last;
        it = index_.emplace(std::move(path), child).first;
      }
      Node* child = it->second;
      if (last) {
        if (child->Section) return Errorf("%q is a section", std::string(part));
        child->Value = std::move(value);
        return Ok();
      }
      if (!child->Section) return Errorf("%q is a setting, not a section", std::string(part));
      node = child;
      start = dot + 1;
    }
  }

  ordered_json Take() { return Build(root_); }

 private:
  struct Node {
    std::string Key;
    bool Section = false;
    ordered_json Value;                          // a setting's value
    std::vector<std::unique_ptr<Node>> Children;  // a section's keys, in the order met
  };

  // Keys are unique by the index, so entries are appended without the object's own look-up, into
  // storage sized once.
  static ordered_json Build(Node& node) {
    if (!node.Section) return std::move(node.Value);
    ordered_json out = ordered_json::object();
    auto& entries = static_cast<ordered_json::object_t::Container&>(out.get_ref<ordered_json::object_t&>());
    entries.reserve(node.Children.size());
    for (auto& child : node.Children) entries.emplace_back(std::move(child->Key), Build(*child));
    return out;
  }

  Node root_;
  std::unordered_map<std::string, Node*> index_;
};

bool IsEnvKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

// The value of one line after its "=": a double-quoted value takes the escapes \n, \t, \r, \",
// \\ and \$; a single-quoted one is taken as written; an unquoted one ends at a " #" comment and
// is trimmed. Nothing but a comment may follow a closing quote.
Result<std::string> EnvValue(std::string_view raw) {
  std::string_view v = TrimSpace(raw);
  if (v.empty() || (v.front() != '"' && v.front() != '\'')) {
    for (size_t i = 0; i < v.size(); ++i)
      if (v[i] == '#' && (i == 0 || v[i - 1] == ' ' || v[i - 1] == '\t')) return std::string(TrimSpace(v.substr(0, i)));
    return std::string(v);
  }
  char quote = v.front();
  std::string out;
  size_t i = 1;
  for (; i < v.size() && v[i] != quote; ++i) {
    if (quote == '"' && v[i] == '\\' && i + 1 < v.size()) {
      char e = v[++i];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '"':
        case '\\':
        case '$': out += e; break;
        default:
          out += '\\';
          out += e;
          break;
      }
      continue;
    }
    out += v[i];
  }
  if (i == v.size()) return Error("unterminated quoted value");
  std::string_view rest = TrimSpace(v.substr(i + 1));
  if (!rest.empty() && rest.front() != '#') return Errorf("unexpected %q after the quoted value", rest);
  return out;
}

// KEY=value lines; blank lines and lines beginning with "#" are skipped, "export " is allowed in
// front. A dotted key names a setting in a section (log.level=debug). Every value is a text; the
// decoder converts it, as it converts variables.
Result<ordered_json> ParseEnvFile(const std::string& path, std::string_view text) {
  DottedBuilder out;
  int number = 0;
  std::istringstream in{std::string(text)};
  for (std::string raw; std::getline(in, raw);) {
    ++number;
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = TrimSpace(line.substr(7));
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Errorf("%s:%d: want KEY=value", path, number);
    std::string_view key = TrimSpace(line.substr(0, eq));
    bool valid = !key.empty() && key.front() != '.' && key.back() != '.' && key.find("..") == std::string_view::npos;
    for (char c : key) valid = valid && IsEnvKeyChar(c);
    if (!valid) return Errorf("%s:%d: invalid key %q", path, number, CutText(key, 200));
    // Every part is a level of nesting that later readers walk; keep them few.
    if (size_t parts = std::count(key.begin(), key.end(), '.') + 1; parts > kMaxEnvKeyDepth)
      return Errorf("%s:%d: key of %d dotted parts nests deeper than %d levels", path, number, parts, kMaxEnvKeyDepth);
    Result<std::string> value = EnvValue(line.substr(eq + 1));
    if (!value) return Errorf("%s:%d: %s", path, number, value.error());
    if (Status s = out.Set(key, std::move(*value)); !s) return Errorf("%s:%d: %s", path, number, s.error());
  }
  return out.Take();
}

// A flag's value as a setting. Texts that do not read as the flag's kind stay texts: the decoder
// converts them, as it converts variables.
ordered_json FlagSetting(const Flag& flag) {
  const std::vector<std::string>& values = flag.Values();
  std::string text = flag.Text();
  switch (flag.Spec().Kind) {
    case FlagKind::kBool:
      if (auto b = ParseBool(text)) return *b;
      return text;
    case FlagKind::kInt: {
      int64_t v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return v;
      return text;
    }
    case FlagKind::kUint: {
      uint64_t v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return v;
      return text;
    }
    case FlagKind::kFloat:
    case FlagKind::kString:
    case FlagKind::kDuration:
      return text;
    case FlagKind::kStringList:
      return ordered_json(values);
    case FlagKind::kStringMap: {
      ordered_json m = ordered_json::object();
      for (const std::string& pair : values) {
        size_t eq = pair.find('=');
        m[pair.substr(0, eq)] = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
      }
      return m;
    }
  }
  return text;
}

// The parts of a "."-joined key.
std::vector<std::string> SplitKey(const std::string& key) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = key.find('.', start);
    parts.push_back(key.substr(start, dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

// The object that holds the last part of path, matching sections without regard to case; null
// when a section on the way is missing or no map.
const ordered_json* FindSection(const ordered_json& root, const std::vector<std::string>& path) {
  const ordered_json* node = &root;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    const ordered_json* next = nullptr;
    for (auto it = node->begin(); it != node->end(); ++it)
      if (EqualFold(it.key(), path[i]) && it.value().is_object()) next = &it.value();
    if (next == nullptr) return nullptr;
    node = next;
  }
  return node->is_object() ? node : nullptr;
}

// The object that holds the last part of path, made where missing (a section that is no map is
// replaced).
ordered_json& MakeSection(ordered_json& root, const std::vector<std::string>& path) {
  ordered_json* node = &root;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    ordered_json* next = nullptr;
    for (auto it = node->begin(); it != node->end(); ++it)
      if (EqualFold(it.key(), path[i])) next = &it.value();
    if (next == nullptr) next = &(*node)[path[i]];
    if (!next->is_object()) *next = ordered_json::object();
    node = next;
  }
  return *node;
}

}  // namespace

struct Loader::Impl {
  std::string EnvPrefix;
  bool AutomaticEnv = false;
  std::vector<const Flag*> Flags;
  std::string ConfigFile;
  std::string ConfigName;
  std::vector<std::string> ConfigPaths;
  std::string Used;
  ordered_json File = ordered_json::object();

  std::string EnvName(std::string_view key) const {
    std::string name = EnvPrefix.empty() ? std::string(key) : EnvPrefix + "_" + std::string(key);
    name = ToUpper(name);
    std::replace(name.begin(), name.end(), '-', '_');
    std::replace(name.begin(), name.end(), '.', '_');
    return name;
  }

  std::optional<std::string> Env(std::string_view key) const {
    if (!AutomaticEnv) return std::nullopt;
    const char* v = std::getenv(EnvName(key).c_str());
    if (v == nullptr || v[0] == '\0') return std::nullopt;
    return std::string(v);
  }

  // Replaces every leaf of the file whose variable is set.
  void OverlayEnv(ordered_json& node, const std::string& path) const {
    for (auto it = node.begin(); it != node.end(); ++it) {
      std::string key = path.empty() ? it.key() : path + "." + it.key();
      if (it.value().is_object()) {
        OverlayEnv(it.value(), key);
      } else if (auto v = Env(key)) {
        it.value() = *v;
      }
    }
  }
};

Loader::Loader() : impl_(std::make_unique<Impl>()) {}
Loader::~Loader() = default;
Loader::Loader(Loader&&) noexcept = default;
Loader& Loader::operator=(Loader&&) noexcept = default;

void Loader::SetEnvPrefix(std::string prefix) { impl_->EnvPrefix = std::move(prefix); }
void Loader::AutomaticEnv() { impl_->AutomaticEnv = true; }

void Loader::BindFlags(const Command& cmd) {
  for (const auto& flag : cmd.Flags()) impl_->Flags.push_back(flag.get());
}

void Loader::SetConfigFile(std::string path) { impl_->ConfigFile = std::move(path); }
void Loader::SetConfigName(std::string name) { impl_->ConfigName = std::move(name); }
void Loader::AddConfigPath(std::string dir) { impl_->ConfigPaths.push_back(std::move(dir)); }
const std::string& Loader::ConfigFileUsed() const { return impl_->Used; }

const std::vector<std::string>& SupportedConfigExtensions() {
  // Never destroyed: a read on the blocking pool may still look at it while the process exits.
  static const auto* exts = new std::vector<std::string>{"json", "toml",   "yaml",   "yml", "properties", "props",
                                                         "prop", "hcl",    "tfvars", "dotenv", "env",      "ini"};
  return *exts;
}

Status Loader::ReadInConfig() {
  Impl& m = *impl_;
  std::string path;
  std::string type;
  if (!m.ConfigFile.empty()) {
    path = m.ConfigFile;
    std::string base = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    size_t dot = base.find_last_of('.');
    type = dot == std::string::npos ? "" : base.substr(dot + 1);
    const auto& exts = SupportedConfigExtensions();
    if (std::find(exts.begin(), exts.end(), type) == exts.end()) return Errorf("unsupported config type %q", type);
  } else {
    for (const std::string& dir : m.ConfigPaths) {
      std::string stem = (dir.empty() || dir.back() == '/' ? dir : dir + "/") + m.ConfigName;
      for (const std::string& ext : SupportedConfigExtensions()) {
        if (IsFile(stem + "." + ext)) {
          path = stem + "." + ext;
          break;
        }
      }
      if (path.empty() && IsFile(stem)) path = stem;
      if (!path.empty()) break;
    }
    if (path.empty()) return Errorf("%w: %q in %v", ErrConfigFileNotFound, m.ConfigName, m.ConfigPaths);
    // A file found by the search is YAML, whatever its name says.
    type = "yaml";
  }

  // A reader's error names the line; the file is named here.
  auto in_file = [&path](Result<ordered_json> parsed) -> Result<ordered_json> {
    if (!parsed.has_value()) return Errorf("%s: %w", path, parsed.error());
    return parsed;
  };
  ordered_json doc;
  if (type == "yaml" || type == "yml") {
    BRINMOR_TRY_ASSIGN(std::string text, ReadFile(path));
    BRINMOR_TRY_ASSIGN(doc, in_file(platform::record::ParseYaml(text)));
  } else if (type == "json") {
    BRINMOR_TRY_ASSIGN(std::string text, ReadFile(path));
    BRINMOR_TRY_ASSIGN(doc, in_file(platform::record::ParseJson(text)));
  } else if (type == "toml") {
    BRINMOR_TRY_ASSIGN(std::string text, ReadFile(path));
    BRINMOR_TRY_ASSIGN(doc, in_file(platform::record::ParseToml(text)));
  } else if (type == "env" || type == "dotenv") {
    BRINMOR_TRY_ASSIGN(std::string text, ReadFile(path));
    BRINMOR_TRY_ASSIGN(doc, ParseEnvFile(path, text));
  } else {
    return Errorf("no reader for config type %q", type);
  }
  if (doc.is_null()) doc = ordered_json::object();
  if (!doc.is_object()) return Errorf("%s: the file does not hold a map of settings", path);
  m.File = std::move(doc);
  m.Used = path;
  return Ok();
}

ordered_json Loader::AllSettings() const {
  const Impl& m = *impl_;
  ordered_json out = m.File;
  m.OverlayEnv(out, "");
  for (const Flag* flag : m.Flags) {
    const std::string& key = flag->Spec().Key.empty() ? flag->Name() : flag->Spec().Key;
    std::vector<std::string> path = SplitKey(key);
    // A flag of a section's key acts only when given: the key's variable keeps its own rule (it
    // applies where the file has the key), and the record's default is the load's start.
    if (path.size() > 1 && !flag->Changed()) continue;
    // A key written without a value sets nothing, so the flag's default still applies to it.
    const ordered_json* parent = FindSection(out, path);
    bool file_has = false;
    if (parent != nullptr) {
      for (auto it = parent->begin(); it != parent->end(); ++it)
        file_has = file_has || (EqualFold(it.key(), path.back()) && !it.value().is_null());
    }
    ordered_json value;
    if (flag->Changed()) {
      value = FlagSetting(*flag);
    } else if (auto env = m.Env(key)) {
      value = *env;
    } else if (file_has) {
      continue;  // already laid over by its own variable, if any
    } else if (flag->Spec().LayDefault) {
      value = FlagSetting(*flag);
    } else {
      continue;
    }
    ordered_json& section = MakeSection(out, path);
    // One key per name, whatever letter case the file wrote it in.
    for (auto it = section.begin(); it != section.end();) {
      if (EqualFold(it.key(), path.back()))
        it = section.erase(it);
      else
        ++it;
    }
    section[path.back()] = std::move(value);
  }
  return out;
}

}  // namespace brinmor::common::cli
