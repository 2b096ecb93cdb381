#include "common/cli/typed_command.h"

#include <nlohmann/json.hpp>

#include "common/cli/loader.h"
#include "common/config/collector.h"
#include "platform/log/logger.h"
#include "platform/record/flags.h"

namespace brinmor::common::cli {
namespace {

namespace record = platform::record;

struct StrictResult {
  std::string Path;  // the file the check read; empty when none was read
  Status Result;
};

// Reads the file on its own (no flags, no variables) and checks it. A file that cannot be read is
// not checked: the load reports real read errors.
StrictResult CheckConfigFile(const Command& cmd, const CommandOptions& opts) {
  StrictResult out;
  Loader loader;
  ConfigureConfigFile(loader, opts.OrgName, opts.AppName, cmd);
  if (!loader.ReadInConfig()) return out;
  out.Path = loader.ConfigFileUsed();
  out.Result = opts.CheckFile(loader.AllSettings());
  return out;
}

Error InvalidConfigError(const std::string& path, const Error& findings) {
  if (path.empty()) return Errorf("invalid configuration:\n%w", findings);
  return Errorf("invalid configuration in %s:\n%w", path, findings);
}

// The strict findings first (as the check sorted them), then the record's own in the order it
// recorded them.
Status ValidateConfig(const StrictResult& strict, const std::function<Status()>& validate) {
  common::config::Collector findings = common::config::NewCollector();
  findings.Add(strict.Result.Err());
  if (validate) findings.Add(validate().Err());
  if (Error err = findings.Err()) return InvalidConfigError(strict.Path, err);
  return Ok();
}

FlagKind KindOf(const record::Leaf& leaf) {
  if (leaf.IsBool) return FlagKind::kBool;
  if (leaf.IsList) return FlagKind::kStringList;
  if (leaf.IsMap) return FlagKind::kStringMap;
  const record::TypeInfo* type = leaf.Type;
  if (type->Kind == record::Kind::kOptional) type = &type->Elem();
  switch (type->Kind) {
    case record::Kind::kInt:
      return FlagKind::kInt;
    case record::Kind::kUint:
      return FlagKind::kUint;
    case record::Kind::kFloat:
      return FlagKind::kFloat;
    case record::Kind::kDuration:
      return FlagKind::kDuration;
    default:
      return FlagKind::kString;
  }
}

std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

}  // namespace

CommandOption SetOrgName(std::string name) {
  return [name = std::move(name)](CommandOptions& o) { o.OrgName = name; };
}

CommandOption SetAppName(std::string name) {
  return [name = std::move(name)](CommandOptions& o) { o.AppName = name; };
}

CommandOption WithConfigFlag(std::string default_path) {
  return [default_path = std::move(default_path)](CommandOptions& o) { o.ConfigFlagDefault = default_path; };
}

CommandOption WithConfigValidation() {
  return [](CommandOptions& o) { o.Validate = true; };
}

namespace internal {

Result<brinmor::Context> PrepareRun(brinmor::Context ctx, const Command& cmd, const CommandOptions& opts,
                                    const record::TypeInfo& type, void* cfg, const std::function<Status()>& validate) {
  if (opts.OrgName.empty() || opts.AppName.empty())
    return Error("cli: org name and app name must be set in context via SetOrgName/SetAppName");

  StrictResult strict;
  if (opts.CheckFile) strict = CheckConfigFile(cmd, opts);

  Result<CommonConfig> loaded = InitConfigValue(opts.OrgName, opts.AppName, cmd, type, cfg, {});
  if (!loaded) {
    // A text where a number belongs fails both; the findings say where.
    if (!strict.Result) return ValidateConfig(strict, {}).error();
    return loaded.error();
  }
  BRINMOR_TRY(ValidateConfig(strict, opts.Validate ? validate : std::function<Status()>()));
  return platform::log::WithLogger(ctx, platform::log::Default());
}

Status RegisterFlags(Command& cmd, const record::RecordInfo& info, const void* prototype) {
  std::vector<record::Leaf> leaves = record::FlagLeaves(info);
  std::shared_ptr<void> scratch = info.Make();
  for (const record::Leaf& leaf : leaves) {
    // --help is every command's own.
    if (cmd.LookupFlag(leaf.FlagName) != nullptr || leaf.FlagName == "help")
      return Errorf("flag redefined: %s", leaf.FlagName);
    FlagSpec spec;
    spec.Name = leaf.FlagName;
    // A flag the help shows for a field in a section stands for that field's key, so that it
    // takes effect; the hidden flags of whole sections stay accepted and change nothing.
    if (!leaf.Hidden && leaf.KeyPath.find('.') != std::string::npos) spec.Key = leaf.KeyPath;
    spec.Usage = leaf.Doc;
    spec.Kind = KindOf(leaf);
    spec.Hidden = leaf.Hidden;
    if (leaf.Deprecated) spec.Deprecated = leaf.DeprecatedNotice;
    // A secret's default is never shown.
    std::string text = leaf.Secret ? std::string() : record::LeafText(leaf, prototype);
    // A default that is the record's own needs no laying over: the load starts from a fresh record.
    spec.LayDefault = record::LeafText(leaf, prototype) != record::LeafText(leaf, info.Defaults.get());
    if (spec.Kind == FlagKind::kStringList || spec.Kind == FlagKind::kStringMap)
      spec.Defaults = SplitCommas(text);
    else
      spec.Defaults = {text};
    spec.Check = [leaf, scratch](std::string_view given) { return record::SetLeafFromText(leaf, scratch.get(), given); };
    cmd.AddFlag(std::move(spec));
  }
  return Ok();
}

}  // namespace internal
}  // namespace brinmor::common::cli
